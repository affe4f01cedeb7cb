// SPDX-License-Identifier: MIT
// The block hand-over that the SoapySDR module and kelvra-host share: order across the wrap, a
// full ring that drops and counts, a consumer that sleeps and wakes for a block, for a wake and at
// its timeout, and the two sides racing (run under TSan with the threaded tests).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "futex_wait.h"
#include "block_queue.h"

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

struct Info {
    uint64_t sequence = 0;
    size_t words = 0;
};
using Queue = kelvra::BlockQueue<Info>;

// Fills the block the producer was given with words that all hold its sequence number.
void fill(Queue::Slot* slot, uint64_t sequence, size_t words) {
    auto* data = reinterpret_cast<uint64_t*>(slot->data);
    for (size_t i = 0; i < words; ++i)
        data[i] = sequence;
    slot->info = {sequence, words};
}

bool push(Queue& queue, uint64_t sequence, size_t words = 4) {
    Queue::Slot* slot = queue.acquire();
    if (slot == nullptr) return false;
    fill(slot, sequence, words);
    queue.publish();
    return true;
}

// The sequence number of an intact block (every word the one in its info), or -1.
int64_t intact(const Queue::Slot* slot) {
    const auto* data = reinterpret_cast<const uint64_t*>(slot->data);
    for (size_t i = 0; i < slot->info.words; ++i) {
        if (data[i] != slot->info.sequence) return -1;
    }
    return static_cast<int64_t>(slot->info.sequence);
}

TEST(BlockQueue, KeepsOrderAcrossTheWrapInTheSlotsOwnMemory) {
    Queue queue;
    ASSERT_TRUE(queue.init(3, 40));  // not a power of two, nor a multiple of 64 bytes
    EXPECT_EQ(queue.slot_count(), 3u);
    EXPECT_EQ(queue.slot_bytes(), 40u);
    const uint8_t* slot_of[3] = {};
    uint64_t next_in = 0;
    uint64_t next_out = 0;
    for (int round = 0; round < 5; ++round) {  // 10 blocks through 3 slots
        for (int i = 0; i < 2; ++i) {
            Queue::Slot* slot = queue.acquire();
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(queue.acquire(), slot) << "the same slot until it is published";
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot->data) % 64, 0u);
            if (next_in >= 3) {
                EXPECT_EQ(slot->data, slot_of[next_in % 3]) << "block " << next_in;
            }
            slot_of[next_in % 3] = slot->data;
            fill(slot, next_in++, 5);
            queue.publish();
        }
        for (int i = 0; i < 2; ++i) {
            Queue::Slot* block = queue.front(microseconds(0));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(queue.front(microseconds(0)), block) << "the same block until it is popped";
            EXPECT_EQ(intact(block), static_cast<int64_t>(next_out++));
            queue.pop();
        }
    }
    EXPECT_EQ(queue.front(microseconds(0)), nullptr);
    queue.pop();  // nothing to pop: nothing changes
    ASSERT_TRUE(push(queue, next_in));
    Queue::Slot* block = queue.front(microseconds(0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->info.sequence, next_in);
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(BlockQueue, AFullRingDropsAndCountsWhatComesUntilASlotIsPopped) {
    Queue queue;
    ASSERT_TRUE(queue.init(3, 32));
    for (uint64_t s = 0; s < 3; ++s)
        ASSERT_TRUE(push(queue, s));
    // Every slot is taken, the one the consumer is reading included.
    Queue::Slot* reading = queue.front(microseconds(0));
    Queue::Slot* block = nullptr;
    ASSERT_NE(reading, nullptr);
    EXPECT_FALSE(push(queue, 3));
    EXPECT_FALSE(push(queue, 4));
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(intact(reading), 0) << "a drop leaves the held blocks alone";
    queue.pop();
    Queue::Slot* freed = queue.acquire();
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->data, reading->data) << "the popped slot is the free one";
    fill(freed, 5, 4);
    queue.publish();
    EXPECT_FALSE(push(queue, 6));
    EXPECT_EQ(queue.dropped(), 3u);
    for (const int64_t expected : {1, 2, 5}) {
        block = queue.front(microseconds(0));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(intact(block), expected);
        queue.pop();
    }
    EXPECT_EQ(queue.front(microseconds(0)), nullptr);

    // reset forgets what is held; the drops stay counted.
    ASSERT_TRUE(push(queue, 7));
    ASSERT_TRUE(push(queue, 8));
    queue.reset();
    EXPECT_EQ(queue.front(microseconds(0)), nullptr);
    for (uint64_t s = 9; s < 12; ++s)
        EXPECT_TRUE(push(queue, s)) << "every slot is free again";
    block = queue.front(microseconds(0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->info.sequence, 9u);
    EXPECT_EQ(queue.dropped(), 3u);
}

TEST(BlockQueue, WithoutItsSlotsNothingIsHandedOut) {
    Queue queue;
    EXPECT_EQ(queue.acquire(), nullptr);
    EXPECT_EQ(queue.front(microseconds(0)), nullptr);
    EXPECT_FALSE(queue.init(0, 64));
    EXPECT_FALSE(queue.init(4, 0));
    EXPECT_FALSE(queue.init(SIZE_MAX / 2, 4096)) << "a size that overflows";
    EXPECT_EQ(queue.slot_count(), 0u);
    ASSERT_TRUE(queue.init(2, 8));
    EXPECT_FALSE(queue.init(4, 8)) << "once only";
    EXPECT_EQ(queue.slot_count(), 2u);
}

TEST(DeadlineAfter, SaturatesAtTheClocksEnd) {
    using clock = steady_clock;
    EXPECT_EQ(kelvra::deadline_after(microseconds(LONG_MAX)), clock::time_point::max());
    EXPECT_EQ(kelvra::deadline_after(microseconds::max()), clock::time_point::max());
    const auto before = clock::now();
    EXPECT_GE(kelvra::deadline_after(microseconds(0)), before);
    const auto at_once = kelvra::deadline_after(microseconds(-5));
    EXPECT_LE(at_once, clock::now());
    const auto in_a_second = kelvra::deadline_after(std::chrono::seconds(1));
    EXPECT_GE(in_a_second, before + std::chrono::seconds(1));
    EXPECT_LE(in_a_second, clock::now() + std::chrono::seconds(1));
}

using kelvra_test::waiting_in_futex;

using kelvra_test::eventually;

// A consumer that waits in front() on a thread of its own.
struct Waiter {
    Waiter(Queue& queue, microseconds timeout)
        : queue(queue), thread([this, timeout] {
              tid.store(gettid());
              Queue::Slot* block = this->queue.front(timeout);
              sequence = block != nullptr ? static_cast<int64_t>(block->info.sequence) : -1;
              done.store(true);
          }) {}
    ~Waiter() {
        if (!thread.joinable()) return;
        queue.wake();  // a failed test leaves no thread asleep
        thread.join();
    }
    bool asleep() const { return tid.load() != 0 && waiting_in_futex(tid.load()); }
    void join() { thread.join(); }

    Queue& queue;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int64_t sequence = -2;  // read after join
    std::thread thread;
};

TEST(BlockQueue, ASleepingConsumerWakesForABlockOrAWakeWhateverItsTimeout) {
    struct Case {
        const char* name;
        microseconds timeout;
        std::function<void(Queue&)> end;
        int64_t sequence;  // what the consumer then gets: -1 for nothing
    };
    const Case cases[] = {
        {"a block", std::chrono::seconds(60), [](Queue& q) { push(q, 7); }, 7},
        {"a wake", std::chrono::seconds(60), [](Queue& q) { q.wake(); }, -1},
        {"a block, waiting for ever", microseconds(LONG_MAX), [](Queue& q) { push(q, 8); }, 8},
        {"a wake, waiting for ever", microseconds(LONG_MAX), [](Queue& q) { q.wake(); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        ASSERT_TRUE(queue.init(2, 64));
        Waiter waiter(queue, c.timeout);
        ASSERT_TRUE(eventually([&] { return waiter.asleep(); })) << "the consumer never slept";
        EXPECT_FALSE(waiter.done.load());
        c.end(queue);
        // A lost wake-up would leave the consumer asleep for its whole timeout.
        ASSERT_TRUE(eventually([&] { return waiter.done.load(); })) << "it never woke";
        waiter.join();
        EXPECT_EQ(waiter.sequence, c.sequence);
    }
}

TEST(BlockQueue, AWakeBeforeTheWaitIsNotLostAndAQuietQueueTimesOut) {
    Queue queue;
    ASSERT_TRUE(queue.init(2, 64));
    // The consumer read events() before looking elsewhere; the wake came before front().
    const uint32_t seen = queue.events();
    queue.wake();
    auto begin = steady_clock::now();
    EXPECT_EQ(queue.front(std::chrono::seconds(60), seen), nullptr);
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(30)) << "it slept through it";
    // A block waiting is handed out whatever happened to the events.
    ASSERT_TRUE(push(queue, 3));
    ASSERT_NE(queue.front(std::chrono::seconds(60), seen), nullptr);
    queue.pop();

    begin = steady_clock::now();
    EXPECT_EQ(queue.front(microseconds(20000)), nullptr);
    EXPECT_GE(steady_clock::now() - begin, std::chrono::milliseconds(20));
    begin = steady_clock::now();
    EXPECT_EQ(queue.front(microseconds(-1)), nullptr);
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(30)) << "no wait for less than 0";
}

// The producer runs in bursts that overrun the ring, bursts at the consumer's pace and pauses; a
// third thread wakes the consumer now and then through the first half. Every block that is not
// dropped arrives once, in order and intact, and the consumer never sleeps through the last
// block or the producer's closing wake.
TEST(BlockQueue, ProducerAndConsumerRaceWithoutLosingOrTearingABlock) {
    constexpr uint64_t kBlocks = 40000;
    constexpr size_t kWords = 32;
    Queue queue;
    ASSERT_TRUE(queue.init(4, kWords * sizeof(uint64_t)));
    std::atomic<bool> produced{false};
    std::atomic<uint64_t> progress{0};
    uint64_t pushed = 0;  // read after the join
    std::thread producer([&] {
        for (uint64_t s = 0; s < kBlocks; ++s) {
            if (push(queue, s, 1 + s % kWords)) ++pushed;
            progress.store(s + 1, std::memory_order_relaxed);
            if (s % 64 == 63) {
                std::this_thread::sleep_for(microseconds(100));
            } else if (s / 64 % 2 == 1) {
                // Every other burst at about the consumer's pace: it empties the ring and goes
                // to sleep between blocks, where a lost wake-up would show.
                const auto until = steady_clock::now() + microseconds(2);
                while (steady_clock::now() < until) {
                }
            }
        }
        produced.store(true, std::memory_order_seq_cst);
        queue.wake();
    });
    std::thread waker([&] {
        while (progress.load(std::memory_order_relaxed) < kBlocks / 2) {
            queue.wake();
            std::this_thread::sleep_for(microseconds(700));
        }
    });
    uint64_t received = 0;
    int64_t last = -1;
    bool in_order = true;
    bool torn = false;
    bool timed_out = false;
    for (;;) {
        // As the module's reader does: events first, then what ends the wait, then the wait.
        const uint32_t seen = queue.events();
        Queue::Slot* block = queue.front(microseconds(0));
        if (block == nullptr) {
            if (produced.load(std::memory_order_seq_cst)) {
                block = queue.front(microseconds(0));
                if (block == nullptr) break;
            } else {
                const auto begin = steady_clock::now();
                block = queue.front(std::chrono::seconds(60), seen);
                if (block == nullptr && steady_clock::now() - begin >= std::chrono::seconds(60)) {
                    timed_out = true;
                    break;
                }
                if (block == nullptr) continue;
            }
        }
        const int64_t sequence = intact(block);
        torn = torn || sequence < 0;
        in_order = in_order && sequence > last;
        last = sequence;
        ++received;
        queue.pop();
    }
    producer.join();
    waker.join();
    EXPECT_FALSE(timed_out) << "the consumer slept through the end";
    EXPECT_FALSE(torn);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, pushed);
    EXPECT_EQ(pushed + queue.dropped(), kBlocks);
    EXPECT_GT(received, 0u);
}

}  // namespace
