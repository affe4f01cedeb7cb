// SPDX-License-Identifier: MIT
#include "block_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <new>

namespace kelvra::soapy {

namespace {

// The wake-up word is filled_ itself: the consumer sleeps while it still holds the value it saw.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::microseconds timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &limit,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

}  // namespace

namespace {
constexpr std::align_val_t kAlignment{64};
}  // namespace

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
    if (filled - released_.load(std::memory_order_acquire) >= slot_count_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return slots_[filled % slot_count_].data;
}

void BlockQueue::publish(size_t samples, uint64_t lost_before) {
    const uint32_t filled = filled_.load(std::memory_order_relaxed);
    Block& block = slots_[filled % slot_count_];
    next_sample_ += lost_before;
    block.samples = samples;
    block.first_sample = next_sample_;
    block.after_gap = lost_before > 0;
    next_sample_ += samples;
    filled_.store(filled + 1, std::memory_order_seq_cst);
    if (consumer_waiting_.load(std::memory_order_seq_cst) != 0) futex_wake(filled_);
}

Block* BlockQueue::front(std::chrono::microseconds timeout) {
    const uint32_t released = released_.load(std::memory_order_relaxed);
    uint32_t filled = filled_.load(std::memory_order_acquire);
    if (filled == released && timeout.count() > 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        consumer_waiting_.store(1, std::memory_order_seq_cst);
        for (;;) {
            filled = filled_.load(std::memory_order_seq_cst);
            if (filled != released) break;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            futex_wait(filled_, filled, left);
            // A wake() without a block ends the wait too.
            if (consumer_waiting_.load(std::memory_order_seq_cst) == 0) break;
        }
        consumer_waiting_.store(0, std::memory_order_relaxed);
        filled = filled_.load(std::memory_order_acquire);
    }
    return filled == released ? nullptr : &slots_[released % slot_count_];
}

void BlockQueue::pop() {
    const uint32_t released = released_.load(std::memory_order_relaxed);
    if (released != filled_.load(std::memory_order_acquire)) {
        released_.store(released + 1, std::memory_order_release);
    }
}

void BlockQueue::wake() {
    consumer_waiting_.store(0, std::memory_order_seq_cst);
    futex_wake(filled_);
}

void BlockQueue::reset() {
    released_.store(filled_.load(std::memory_order_acquire), std::memory_order_release);
    next_sample_ = 0;
}

}  // namespace kelvra::soapy
