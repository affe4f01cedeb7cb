// SPDX-License-Identifier: MIT
#include "block_queue.h"

#include <cstring>
#include <new>

// Fills and empties the ring through two counters that only grow: push copies a block in and
// advances head, peek points at the oldest block and release advances tail. The semaphore gets one
// permit per pushed block and peek takes one, so each successful peek needs exactly one release
// before the next peek. Init must have succeeded first.
bool block_queue_init(BlockQueue* queue, uint32_t slot_count, uint32_t slot_bytes) {
    if (slot_count == 0 || slot_bytes == 0) return false;
    queue->storage.reset(new (std::nothrow) uint8_t[size_t{slot_count} * slot_bytes]);
    queue->lengths.reset(new (std::nothrow) uint32_t[slot_count]);
    queue->arrival_ns.reset(new (std::nothrow) int64_t[slot_count]);
    if (!queue->storage || !queue->lengths || !queue->arrival_ns) return false;
    queue->slot_count = slot_count;
    queue->slot_bytes = slot_bytes;
    return true;
}

bool block_queue_push(BlockQueue* queue, const void* data, size_t bytes, int64_t arrival_ns) {
    const uint64_t head = queue->head.load(std::memory_order_relaxed);
    const uint64_t tail = queue->tail.load(std::memory_order_acquire);
    // With 4 slots, head 6 and tail 3, three blocks are held and the next goes to slot 6 % 4 = 2;
    // with tail 2 the ring is full.
    if (head - tail >= queue->slot_count) {
        queue->overflows.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (bytes > queue->slot_bytes) {
        queue->truncated.fetch_add(1, std::memory_order_relaxed);
        bytes = queue->slot_bytes;
    }
    const uint32_t slot = static_cast<uint32_t>(head % queue->slot_count);
    std::memcpy(queue->storage.get() + size_t{slot} * queue->slot_bytes, data, bytes);
    queue->lengths[slot] = static_cast<uint32_t>(bytes);
    queue->arrival_ns[slot] = arrival_ns;
    queue->head.store(head + 1, std::memory_order_release);
    queue->ready.release();
    return true;
}

bool block_queue_peek(BlockQueue* queue, std::chrono::milliseconds timeout, const uint8_t** data,
                      uint32_t* bytes, int64_t* arrival_ns) {
    if (!queue->ready.try_acquire_for(timeout)) return false;
    const uint64_t tail = queue->tail.load(std::memory_order_relaxed);
    // The semaphore's release/acquire pair orders the slot's contents before this read.
    const uint32_t slot = static_cast<uint32_t>(tail % queue->slot_count);
    *data = queue->storage.get() + size_t{slot} * queue->slot_bytes;
    *bytes = queue->lengths[slot];
    *arrival_ns = queue->arrival_ns[slot];
    return true;
}

void block_queue_release(BlockQueue* queue) {
    // Release order pairs with the acquire load in push, so the consumer's reads of the slot are
    // over before the producer can reuse it.
    queue->tail.store(queue->tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
