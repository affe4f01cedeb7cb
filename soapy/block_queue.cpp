#include "block_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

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

BlockQueue::BlockQueue(size_t slot_count, size_t block_bytes)
    : slot_count_(slot_count), block_bytes_(block_bytes), slots_(new Block[slot_count]) {
    for (size_t i = 0; i < slot_count_; ++i) {
        slots_[i].data.reset(new uint8_t[block_bytes_]);
    }
}

bool BlockQueue::push(const void* source, size_t samples, size_t sample_bytes,
                      uint64_t lost_before) {
    next_sample_ += lost_before;
    gap_ = gap_ || lost_before > 0;
    const uint32_t filled = filled_.load(std::memory_order_relaxed);
    if (filled - released_.load(std::memory_order_acquire) >= slot_count_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        next_sample_ += samples;
        gap_ = true;
        return false;
    }
    Block& block = slots_[filled % slot_count_];
    const size_t bytes = std::min(samples * sample_bytes, block_bytes_);
    std::memcpy(block.data.get(), source, bytes);
    block.samples = bytes / sample_bytes;
    block.first_sample = next_sample_;
    block.after_gap = gap_;
    next_sample_ += samples;
    gap_ = false;
    filled_.store(filled + 1, std::memory_order_seq_cst);
    if (consumer_waiting_.load(std::memory_order_seq_cst) != 0) futex_wake(filled_);
    return true;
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
    gap_ = false;
}

}  // namespace kelvra::soapy
