/*
 * Keeps a countdown and a result code per fault site in atomics shared by all threads. fault_arm
 * sets the pair, and fault_check counts down and hands out the code on the call that reaches the
 * armed number. The allocator consults its own site this way and counts live blocks, while a gate
 * and a probe pointer let a test hold or watch streaming.
 */
#include "fault_hooks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr int site_count = static_cast<int>(fault_site::count);
std::atomic<int> countdown[site_count];
std::atomic<int> armed_code[site_count];
std::atomic<bool> conversion_gate_closed{false};
std::atomic<completion_probe_fn> completion_probe{nullptr};
std::atomic<long> live_allocations{0};

}  // namespace

void fault_arm(fault_site site, int nth, int code) {
    const int index = static_cast<int>(site);
    // Callers read 0 as "go on", so a code of 0 is stored as -1. It must be written before the
    // countdown's release store, so that the thread taking the last count sees it.
    armed_code[index].store(code == 0 ? -1 : code, std::memory_order_relaxed);
    countdown[index].store(nth < 0 ? 0 : nth, std::memory_order_release);
}

void fault_clear_all() {
    for (auto& c : countdown)
        c.store(0, std::memory_order_release);
    conversion_gate_closed.store(false, std::memory_order_release);
}

bool fault_armed(fault_site site) {
    return countdown[static_cast<int>(site)].load(std::memory_order_acquire) > 0;
}

int fault_check(fault_site site) {
    const int index = static_cast<int>(site);
    int remaining = countdown[index].load(std::memory_order_relaxed);
    if (remaining == 0) return 0;
    // A failed exchange reloads remaining, so concurrent callers each take a different count.
    // Armed with 3, calls take 3, 2 and 1; the one that took 1 fails.
    while (remaining > 0 && !countdown[index].compare_exchange_weak(remaining, remaining - 1,
                                                                    std::memory_order_acq_rel)) {
    }
    if (remaining != 1) return 0;
    return armed_code[index].load(std::memory_order_relaxed);
}

void fault_close_conversion_gate(bool closed) {
    conversion_gate_closed.store(closed, std::memory_order_release);
}

void fault_pass_conversion_gate() {
    // The bounded loop lets the thread go on even if the gate stays closed.
    for (int waited_ms = 0; waited_ms < 20000; ++waited_ms) {
        if (!conversion_gate_closed.load(std::memory_order_acquire)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void fault_set_completion_probe(completion_probe_fn probe) {
    completion_probe.store(probe, std::memory_order_release);
}

completion_probe_fn fault_completion_probe() {
    return completion_probe.load(std::memory_order_relaxed);
}

long fault_live_allocations() {
    return live_allocations.load(std::memory_order_relaxed);
}

constexpr std::size_t kLibraryAlignment = 64;

void* library_alloc(std::size_t size, bool zero) {
    if (fault_check(fault_site::allocation) != 0) return nullptr;
    // Rounds up to whole 64-byte units: 100 becomes 128, 64 stays 64.
    const std::size_t rounded =
        (size + kLibraryAlignment - 1) / kLibraryAlignment * kLibraryAlignment;
    // The aligned operator new is the one aligned allocation every C++ runtime has.
    void* block = ::operator new (rounded, std::align_val_t{kLibraryAlignment}, std::nothrow);
    if (block == nullptr) return nullptr;
    if (zero) std::memset(block, 0, rounded);
    live_allocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void library_free(void* block) {
    if (block == nullptr) return;
    live_allocations.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete (block, std::align_val_t{kLibraryAlignment});
}
