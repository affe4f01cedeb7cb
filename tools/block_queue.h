// SPDX-License-Identifier: MIT
// Hand-over of sample blocks from the plug-in's conversion thread (the host callback) to the
// host's writer thread: a preallocated single-producer, single-consumer ring. The producer never
// allocates, locks or waits; when the ring is full it counts an overflow and drops the block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>

struct BlockQueue {
    uint32_t slot_count = 0;
    uint32_t slot_bytes = 0;
    std::unique_ptr<uint8_t[]> storage;     // slot_count * slot_bytes
    std::unique_ptr<uint32_t[]> lengths;    // bytes held by each slot
    std::unique_ptr<int64_t[]> arrival_ns;  // steady-clock time the producer took the block
    std::atomic<uint64_t> head{0};          // blocks pushed; written by the producer only
    std::atomic<uint64_t> tail{0};          // blocks released; written by the consumer only
    std::atomic<uint64_t> overflows{0};     // blocks dropped because the ring was full (producer)
    std::atomic<uint64_t> truncated{0};  // blocks longer than a slot, cut to slot_bytes (producer)
    std::counting_semaphore<> ready{0};
};

// Allocates slot_count slots of slot_bytes each. False when the memory is not there.
bool block_queue_init(BlockQueue* queue, uint32_t slot_count, uint32_t slot_bytes);

// Producer side, callable from the sample path: copies bytes (cut to slot_bytes) into the next
// free slot. False, with the overflow counted, when the ring is full.
bool block_queue_push(BlockQueue* queue, const void* data, size_t bytes, int64_t arrival_ns);

// Consumer side: waits up to timeout for a block. On true, *data, *bytes and *arrival_ns describe
// the oldest block, which stays valid until block_queue_release.
bool block_queue_peek(BlockQueue* queue, std::chrono::milliseconds timeout, const uint8_t** data,
                      uint32_t* bytes, int64_t* arrival_ns);
void block_queue_release(BlockQueue* queue);
