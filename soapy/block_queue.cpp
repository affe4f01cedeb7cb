// SPDX-License-Identifier: MIT
#include "block_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <new>

namespace kelvra::soapy {

namespace {

// The consumer sleeps while the wake-up word still holds the value it saw.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::microseconds timeout) {
    // Seconds and microseconds apart: a timeout of years does not overflow nanoseconds.
    const auto us = timeout.count();
    // The limit is relative, so 2,500,000 us becomes 2 s and 500,000,000 ns. The call's result is
    // ignored because front() checks its conditions again after every return.
    timespec limit{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &limit,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// The futex calls cast the atomic to a plain 32-bit word, which needs the two to have the same
// size.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

}  // namespace

namespace {
constexpr std::align_val_t kAlignment{64};
}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::microseconds timeout) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    if (timeout.count() <= 0) return now;
    // Rounded down to whole microseconds, so adding any timeout below it cannot pass the clock's
    // end.
    const auto room =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::time_point::max() - now);
    return timeout >= room ? clock::time_point::max() : now + timeout;
}

BlockQueue::BlockQueue(size_t slot_count, size_t block_bytes)
    : slot_count_(slot_count),
      block_bytes_(block_bytes),
      slots_(new Block[slot_count]),
      arena_(static_cast<uint8_t*>(::operator new(slot_count* block_bytes, kAlignment))) {
    for (size_t i = 0; i < slot_count_; ++i) {
        slots_[i].data = arena_ + i * block_bytes_;
    }
}

BlockQueue::~BlockQueue() {
    ::operator delete(arena_, kAlignment);
}

uint8_t* BlockQueue::acquire() {
    const uint32_t filled = filled_.load(std::memory_order_relaxed);
    // With 4 slots, filled 6 and released 2 the difference is 4 and the ring is full. The acquire
    // load pairs with the release in pop(), so the consumer is done with a slot before it is
    // written again.
    if (filled - released_.load(std::memory_order_acquire) >= slot_count_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return slots_[filled % slot_count_].data;
}

void BlockQueue::publish(size_t samples, uint64_t lost_before) {
    const uint32_t filled = filled_.load(std::memory_order_relaxed);
    Block& block = slots_[filled % slot_count_];
    // At position 1000, with 200 lost and 500 samples, the block starts at 1200 and the next
    // position is 1700.
    next_sample_ += lost_before;
    block.samples = samples;
    block.first_sample = next_sample_;
    block.after_gap = lost_before > 0;
    next_sample_ += samples;
    // Stored after the block's fields, so a consumer that sees the new count also sees them
    // complete.
    filled_.store(filled + 1, std::memory_order_seq_cst);
    if (consumer_waiting_.load(std::memory_order_seq_cst) != 0) {
        // The word changes before the wake, so a consumer just about to sleep on the old value
        // returns at once.
        events_.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(events_);
    }
}

// The block stays in the ring, so further calls return the same one until pop(). A timeout of zero
// or less only polls.
Block* BlockQueue::front(std::chrono::microseconds timeout, uint32_t events_seen) {
    const uint32_t released = released_.load(std::memory_order_relaxed);
    uint32_t filled = filled_.load(std::memory_order_acquire);
    if (filled == released && timeout.count() > 0) {
        const auto deadline = deadline_after(timeout);
        // seq_cst against the producer's store of filled_ and its look at this flag: either this
        // thread sees the block or the producer sees it waiting and changes events_.
        consumer_waiting_.store(1, std::memory_order_seq_cst);
        for (;;) {
            filled = filled_.load(std::memory_order_seq_cst);
            if (filled != released) break;
            // A wake() (or a publish while waiting) since the caller looked ends the wait.
            if (events_.load(std::memory_order_seq_cst) != events_seen) break;
            // Worked out afresh each round, so an early return from the futex does not lengthen
            // the whole wait.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            futex_wait(events_, events_seen, left);
        }
        // A producer that still reads the old 1 only adds an extra event and wake.
        consumer_waiting_.store(0, std::memory_order_relaxed);
        filled = filled_.load(std::memory_order_acquire);
    }
    return filled == released ? nullptr : &slots_[released % slot_count_];
}

void BlockQueue::pop() {
    const uint32_t released = released_.load(std::memory_order_relaxed);
    // Popping an empty ring does nothing; otherwise released_ would overtake filled_ and acquire()
    // would take the ring for full.
    if (released != filled_.load(std::memory_order_acquire)) {
        released_.store(released + 1, std::memory_order_release);
    }
}

void BlockQueue::wake() {
    events_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(events_);
}

void BlockQueue::reset() {
    // Catching up with filled_ empties the ring without writing the producer's counter.
    // next_sample_ is not atomic, hence the need for a stopped producer.
    released_.store(filled_.load(std::memory_order_acquire), std::memory_order_release);
    next_sample_ = 0;
}

}  // namespace kelvra::soapy
