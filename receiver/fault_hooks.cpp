#include "fault_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int site_count = static_cast<int>(fault_site::count);
std::atomic<int> countdown[site_count];
std::atomic<int> armed_code[site_count];
std::atomic<int> conversion_delay_us{0};
std::atomic<long> live_allocations{0};

}  // namespace

void fault_arm(fault_site site, int nth, int code) {
    const int index = static_cast<int>(site);
    armed_code[index].store(code == 0 ? -1 : code, std::memory_order_relaxed);
    countdown[index].store(nth < 0 ? 0 : nth, std::memory_order_release);
}

void fault_clear_all() {
    for (auto& c : countdown)
        c.store(0, std::memory_order_release);
    conversion_delay_us.store(0, std::memory_order_relaxed);
}

bool fault_armed(fault_site site) {
    return countdown[static_cast<int>(site)].load(std::memory_order_acquire) > 0;
}

int fault_check(fault_site site) {
    const int index = static_cast<int>(site);
    int remaining = countdown[index].load(std::memory_order_relaxed);
    if (remaining == 0) return 0;
    while (remaining > 0 && !countdown[index].compare_exchange_weak(remaining, remaining - 1,
                                                                    std::memory_order_acq_rel)) {
    }
    if (remaining != 1) return 0;
    return armed_code[index].load(std::memory_order_relaxed);
}

void fault_set_conversion_start_delay_us(int delay_us) {
    conversion_delay_us.store(delay_us < 0 ? 0 : delay_us, std::memory_order_relaxed);
}

int fault_conversion_start_delay_us() {
    return conversion_delay_us.load(std::memory_order_relaxed);
}

long fault_live_allocations() {
    return live_allocations.load(std::memory_order_relaxed);
}

void* library_alloc(std::size_t size, bool zero) {
    if (fault_check(fault_site::allocation) != 0) return nullptr;
    constexpr std::size_t alignment = 64;
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* block = std::aligned_alloc(alignment, rounded);
    if (block == nullptr) return nullptr;
    if (zero) std::memset(block, 0, rounded);
    live_allocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void library_free(void* block) {
    if (block == nullptr) return;
    live_allocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}
