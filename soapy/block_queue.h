// SPDX-License-Identifier: MIT
// The hand-over between the receiver library's conversion thread (the one producer) and the
// thread that reads the stream (the one consumer): a ring of blocks allocated up front, which the
// library converts into directly. Neither side allocates, locks or copies; a consumer with nothing
// to read sleeps on a futex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvra::soapy {

struct Block {
    uint64_t first_sample = 0;  // stream position of the block's first sample
    size_t samples = 0;
    bool after_gap = false;   // blocks were lost just before this one
    uint8_t* data = nullptr;  // block_bytes, 64-byte aligned
};

// steady_clock::now() + timeout, or the clock's end for a timeout that would overflow it.
std::chrono::steady_clock::time_point deadline_after(std::chrono::microseconds timeout);

class BlockQueue {
  public:
    // slot_count blocks of block_bytes each, all allocated here.
    BlockQueue(size_t slot_count, size_t block_bytes);
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;
    ~BlockQueue();

    size_t slot_count() const { return slot_count_; }
    size_t block_bytes() const { return block_bytes_; }

    // Producer. The data of the free slot the next publish() fills, to be written until then;
    // nullptr when every slot is full (counted in dropped()). Asking again before the publish
    // gives the same slot.
    uint8_t* acquire();
    // Producer, only after an acquire() that gave a slot. Makes the acquired slot readable with
    // `samples` samples in it; `lost_before` samples that never came precede them (the block is
    // then marked as after a gap).
    void publish(size_t samples, uint64_t lost_before);

    // Consumer. A count of publishes and wakes: read it before checking what else would end a
    // wait, then hand it to front(), which a wake() after the reading does not miss.
    uint32_t events() const { return events_.load(std::memory_order_seq_cst); }
    // Consumer. The oldest block, or nullptr after waiting up to `timeout` for one (any length:
    // a huge one waits for ever) or after a wake() since events() gave `events_seen`.
    Block* front(std::chrono::microseconds timeout, uint32_t events_seen);
    Block* front(std::chrono::microseconds timeout) { return front(timeout, events()); }
    // Frees the slot of the block front() returned.
    void pop();
    // Times acquire() found no free slot since the start.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Wakes a consumer waiting in front() (it then finds what there is, maybe nothing), also one
    // about to wait with the events() it read before this call.
    void wake();

    // Consumer, with the producer stopped: forgets every block and the stream position.
    void reset();

  private:
    const size_t slot_count_;
    const size_t block_bytes_;
    std::unique_ptr<Block[]> slots_;
    uint8_t* arena_;  // every slot's data
    // Free-running: written by the producer (filled_) and by the consumer (released_).
    std::atomic<uint32_t> filled_{0};
    std::atomic<uint32_t> released_{0};
    std::atomic<uint32_t> consumer_waiting_{0};
    // The futex word a waiting consumer sleeps on: changed by a publish that finds it waiting and
    // by every wake().
    std::atomic<uint32_t> events_{0};
    std::atomic<uint64_t> dropped_{0};
    // Producer only: the next block's position.
    uint64_t next_sample_ = 0;
};

}  // namespace kelvra::soapy
