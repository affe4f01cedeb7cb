// The hand-over between the receiver library's conversion thread (the one producer) and the
// thread that reads the stream (the one consumer): a ring of converted blocks allocated up front.
// Neither side allocates or locks; a consumer with nothing to read sleeps on a futex.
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
    bool after_gap = false;  // blocks were lost just before this one
    std::unique_ptr<uint8_t[]> data;
};

class BlockQueue {
  public:
    // slot_count blocks of block_bytes each, all allocated here.
    BlockQueue(size_t slot_count, size_t block_bytes);
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    size_t slot_count() const { return slot_count_; }
    size_t block_bytes() const { return block_bytes_; }

    // Producer. Copies `samples` samples of sample_bytes each (at most block_bytes in all) into
    // the next free slot; `lost_before` samples that never came precede them. False when every
    // slot is full: the block is dropped and counted into the next one's gap.
    bool push(const void* source, size_t samples, size_t sample_bytes, uint64_t lost_before);

    // Consumer. The oldest block, or nullptr after waiting up to `timeout` for one.
    Block* front(std::chrono::microseconds timeout);
    // Frees the slot of the block front() returned.
    void pop();
    // Blocks the producer dropped since the start.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Wakes a consumer waiting in front() (it then finds what there is, maybe nothing).
    void wake();

    // Consumer, with the producer stopped: forgets every block and the stream position.
    void reset();

  private:
    const size_t slot_count_;
    const size_t block_bytes_;
    std::unique_ptr<Block[]> slots_;
    // Free-running: written by the producer (filled_) and by the consumer (released_).
    std::atomic<uint32_t> filled_{0};
    std::atomic<uint32_t> released_{0};
    std::atomic<uint32_t> consumer_waiting_{0};
    std::atomic<uint64_t> dropped_{0};
    // Producer only: the next block's position and whether blocks went missing before it.
    uint64_t next_sample_ = 0;
    bool gap_ = false;
};

}  // namespace kelvra::soapy
