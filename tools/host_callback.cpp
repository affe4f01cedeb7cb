// SPDX-License-Identifier: MIT
#include "host_callback.h"

#include <chrono>
#include <cstring>

namespace {

// Sorts each call from the plug-in into a notification or a block of samples and records it in the
// CallbackShared that g_shared points to. The pointer is stored with release and loaded with
// acquire, so a callback that sees it also sees the record as it was set up before. The plain
// counters are relaxed because no other data is ordered by them.
std::atomic<CallbackShared*> g_shared{nullptr};

}  // namespace

void callback_install(CallbackShared* shared) {
    g_shared.store(shared, std::memory_order_release);
}

int status_slot(int32_t status) {
    // Stops before the last slot, which takes the codes not in the list: 125 gives 2, an unlisted
    // code gives 7.
    for (int i = 0; i < kStatusSlots - 1; ++i) {
        if (kKnownStatus[i] == status) return i;
    }
    return kStatusSlots - 1;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blocks are copied into the preallocated queue at once: the plug-in's buffer is only valid
// during the call, and files and FFTs belong on the writer thread.
extern "C" void host_callback(int32_t count, int32_t status, float /*iq_offset*/, void* data) {
    CallbackShared* shared = g_shared.load(std::memory_order_acquire);
    if (shared == nullptr) return;
    if (count < 0) {
        const int slot = status_slot(status);
        // Counted before the bit is set, so a host thread that acquires pending finds the count in
        // place. Slot 2 sets the bit of value 4.
        shared->status_count[slot].fetch_add(1, std::memory_order_relaxed);
        shared->pending.fetch_or(1u << slot, std::memory_order_release);
        return;
    }
    if (count == 0 || data == nullptr) {
        shared->bad_blocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int64_t arrival_ns = now_ns();
    // Counted ahead of the queue, so blocks includes those dropped when it is full.
    shared->blocks.fetch_add(1, std::memory_order_relaxed);
    shared->last_block_ns.store(arrival_ns, std::memory_order_relaxed);
    HostQueue::Slot* slot = shared->queue.acquire();
    if (slot == nullptr) return;
    // A sample takes 4 bytes here, so a count of 1000 makes 4000 bytes.
    size_t bytes = size_t(count) * 4;
    if (bytes > shared->queue.slot_bytes()) {
        shared->truncated.fetch_add(1, std::memory_order_relaxed);
        bytes = shared->queue.slot_bytes();
    }
    std::memcpy(slot->data, data, bytes);
    slot->info = {uint32_t(bytes), arrival_ns};
    shared->queue.publish();
}

namespace {

// What each status code told the host, in the order of kKnownStatus.
constexpr const char* kStatusNames[kStatusSlots - 1] = {
    "LO changed",         "stop requested", "gain changed",         "IQ order told",
    "gain lists changed", "AGC changed",    "bias-tee mode changed"};

}  // namespace

std::string notification_summary(const CallbackShared& shared) {
    std::string text;
    // Entries follow slot order, not the order of arrival, and slots with a count of 0 are left
    // out.
    for (int i = 0; i < kStatusSlots; ++i) {
        const uint32_t n = shared.status_count[i].load(std::memory_order_relaxed);
        if (n == 0) continue;
        if (!text.empty()) text += ", ";
        text += (i < kStatusSlots - 1 ? std::to_string(kKnownStatus[i]) + " " + kStatusNames[i]
                                      : std::string("other")) +
                " x" + std::to_string(n);
    }
    return text.empty() ? "none" : text;
}

uint32_t notification_total(const CallbackShared& shared) {
    uint32_t total = 0;
    for (const auto& count : shared.status_count)
        total += count.load(std::memory_order_relaxed);
    return total;
}
