// SPDX-License-Identifier: MIT
// The hand-over of sample blocks from one producer thread to one consumer thread, for the
// programs over the receiver library: the SoapySDR module (the library's conversion thread
// converts into a slot, the reader of the stream takes it) and kelvra-host (the plug-in's
// callback copies each block into a slot, the writer thread takes it). A ring of slots allocated
// up front; each side works in the slot's own memory, so the queue itself copies no sample data.
// Internal and header-only: neither installed nor part of libkelvra. Linux only (both users are):
// a consumer with nothing to read sleeps on a futex, which gives the wait a timeout and lets any
// thread end it.
//
// Not a library's queue: boost::lockfree::spsc_queue copies every element in and out, so with
// blocks as elements it copies the samples twice; with slot pointers as elements it still leaves
// the timed wait, the wake and the free-slot bookkeeping to us, which is most of this file.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>

namespace kelvra {

// steady_clock::now() + timeout; now for a timeout of zero or less; the clock's end for one that
// would run past it (a caller's "wait for ever", such as LONG_MAX microseconds).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::microseconds timeout) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    if (timeout.count() <= 0) return now;
    const auto room =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::time_point::max() - now);
    return timeout >= room ? clock::time_point::max() : now + timeout;
}

// Threads. One producer calls acquire() and publish(); one consumer calls events(), front(),
// pop() and, with the producer stopped, reset(). wake(), dropped() and the sizes may be called
// from any thread. init() comes before either side runs (starting their threads publishes it).
//
// Memory order. filled_ (blocks published, written by the producer only) and released_ (blocks
// popped, written by the consumer only) are free-running 64-bit counts that never wrap, so
// filled_ - released_ is the number of blocks held, from 0 to slot_count(): counts, not indices,
// tell full from empty, and the slot of count n is n % slot_count() for any slot count.
// - Publishing a slot: the producer writes the slot's data and info, then stores filled_ + 1
//   (seq_cst, a release); the consumer's acquire load of filled_ that sees it sees the slot.
// - Releasing a slot: the consumer's reads of the slot come before its release store of
//   released_ + 1; the producer's acquire load of released_ that sees it writes the slot after.
// - No lost wake-up: a consumer about to sleep stores consumer_waiting_ = 1 and then loads
//   filled_; the producer stores filled_ and then loads consumer_waiting_, all seq_cst. In their
//   single order one of the two sees the other's store: the consumer sees the block and does not
//   sleep, or the producer sees the waiter and bumps events_ before FUTEX_WAKE. The futex sleeps
//   only while events_ still holds the consumer's events_seen, so a bump that comes between the
//   consumer's look and its sleep makes the sleep return at once. wake() bumps events_ always.
//
// Full: every slot holds a published block not yet popped (the one the consumer is reading
// included). acquire() then gives no slot and counts a drop; the producer drops its block and
// goes on. The producer never allocates, locks or waits: acquire() and publish() are a few atomic
// operations and, only when they find the consumer waiting, one FUTEX_WAKE.
//
// Info is what the producer tells about each block (its length, its time, its place in the
// stream): default-constructible, written by the producer between acquire() and publish(), read
// by the consumer between front() and pop().
template <typename Info>
class BlockQueue {
  public:
    struct Slot {
        // slot_bytes(), 64-byte aligned; the same memory for the queue's life.
        uint8_t* data = nullptr;
        Info info{};
    };

    BlockQueue() = default;
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;
    ~BlockQueue() {
        delete[] slots_;
        ::operator delete(arena_, kAlignment);
    }

    // Once, before either side runs: slot_count slots of slot_bytes each, all allocated here.
    // False, with no slot, when either is 0, the memory is not there, or the queue has its slots.
    bool init(size_t slot_count, size_t slot_bytes) {
        if (slots_ != nullptr || slot_count == 0 || slot_bytes == 0) return false;
        const size_t stride = (slot_bytes + kAlign - 1) / kAlign * kAlign;
        if (stride < slot_bytes || stride > SIZE_MAX / slot_count) return false;
        Slot* slots = new (std::nothrow) Slot[slot_count];
        auto* arena =
            static_cast<uint8_t*>(::operator new(stride* slot_count, kAlignment, std::nothrow));
        if (slots == nullptr || arena == nullptr) {
            delete[] slots;
            ::operator delete(arena, kAlignment);
            return false;
        }
        for (size_t i = 0; i < slot_count; ++i) {
            slots[i].data = arena + i * stride;
        }
        slots_ = slots;
        arena_ = arena;
        slot_count_ = slot_count;
        slot_bytes_ = slot_bytes;
        return true;
    }

    size_t slot_count() const { return slot_count_; }
    size_t slot_bytes() const { return slot_bytes_; }

    // Producer. The free slot that the next publish() makes readable, to be filled until then;
    // nullptr when the queue is full (counted in dropped()) or has no slots. Asking again before
    // the publish gives the same slot.
    Slot* acquire() {
        const uint64_t filled = filled_.load(std::memory_order_relaxed);
        if (filled - released_.load(std::memory_order_acquire) >= slot_count_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        return &slots_[filled % slot_count_];
    }
    // Producer, only after an acquire() that gave a slot: the slot becomes the newest block.
    void publish() {
        filled_.store(filled_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        if (consumer_waiting_.load(std::memory_order_seq_cst) != 0) {
            events_.fetch_add(1, std::memory_order_seq_cst);
            futex_wake();
        }
    }

    // Consumer. A count of wakes (and of publishes that found the consumer waiting): read it
    // before looking at whatever else ends the caller's wait, and hand it to front(), which then
    // returns at once for a wake() that came after the reading.
    uint32_t events() const { return events_.load(std::memory_order_seq_cst); }
    // Consumer. The oldest block, at once when there is one. Otherwise nullptr: at once for a
    // timeout of zero or less, else once `timeout` has passed (one past the clock's end waits
    // without a limit) or events() no longer gives `events_seen`, whichever comes first. The block
    // stays the consumer's, and front() gives it again, until pop().
    Slot* front(std::chrono::microseconds timeout, uint32_t events_seen) {
        const uint64_t released = released_.load(std::memory_order_relaxed);
        uint64_t filled = filled_.load(std::memory_order_acquire);
        if (filled == released && timeout.count() > 0) {
            const auto deadline = deadline_after(timeout);
            consumer_waiting_.store(1, std::memory_order_seq_cst);
            for (;;) {
                filled = filled_.load(std::memory_order_seq_cst);
                if (filled != released) break;
                if (events_.load(std::memory_order_seq_cst) != events_seen) break;
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                futex_wait(events_seen, left);
            }
            consumer_waiting_.store(0, std::memory_order_relaxed);
            filled = filled_.load(std::memory_order_acquire);
        }
        return filled == released ? nullptr : &slots_[released % slot_count_];
    }
    Slot* front(std::chrono::microseconds timeout) { return front(timeout, events()); }
    // Consumer. Frees the slot of the block front() gave; nothing when the queue is empty.
    void pop() {
        const uint64_t released = released_.load(std::memory_order_relaxed);
        if (released != filled_.load(std::memory_order_acquire)) {
            released_.store(released + 1, std::memory_order_release);
        }
    }
    // Consumer, with the producer stopped: forgets every block. dropped() keeps counting.
    void reset() {
        released_.store(filled_.load(std::memory_order_acquire), std::memory_order_release);
    }

    // Any thread. Ends a front() that waits or is about to wait with the events() read before
    // this call; that front() returns what there is, maybe nothing.
    void wake() {
        events_.fetch_add(1, std::memory_order_seq_cst);
        futex_wake();
    }
    // Any thread. The times acquire() found the queue full since init().
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    static constexpr size_t kAlign = 64;
    static constexpr std::align_val_t kAlignment{kAlign};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word");

    // Sleeps while events_ holds `seen`, up to `timeout`; seconds and microseconds apart, so a
    // timeout of centuries does not overflow.
    void futex_wait(uint32_t seen, std::chrono::microseconds timeout) {
        const auto us = timeout.count();
        timespec limit{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&events_), FUTEX_WAIT_PRIVATE, seen, &limit,
                nullptr, 0);
    }
    void futex_wake() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&events_), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
    }

    Slot* slots_ = nullptr;
    uint8_t* arena_ = nullptr;  // every slot's data
    size_t slot_count_ = 0;
    size_t slot_bytes_ = 0;
    std::atomic<uint64_t> filled_{0};
    std::atomic<uint64_t> released_{0};
    std::atomic<uint32_t> consumer_waiting_{0};  // consumer only
    std::atomic<uint32_t> events_{0};            // the futex word
    std::atomic<uint64_t> dropped_{0};           // producer only
};

}  // namespace kelvra
