#include "seam.h"

#include <atomic>

namespace kelvra_seam {
namespace {

constexpr int kSiteCount = static_cast<int>(site::count);
std::atomic<int> countdown[kSiteCount];
std::atomic<int> armed_code[kSiteCount];

}  // namespace

void arm(site s, int nth, int code) {
    const int index = static_cast<int>(s);
    armed_code[index].store(code == 0 ? -1 : code, std::memory_order_relaxed);
    countdown[index].store(nth < 0 ? 0 : nth, std::memory_order_release);
}

void clear_all() {
    for (auto& c : countdown)
        c.store(0, std::memory_order_release);
}

bool armed(site s) {
    return countdown[static_cast<int>(s)].load(std::memory_order_acquire) > 0;
}

int check(site s) {
    const int index = static_cast<int>(s);
    int remaining = countdown[index].load(std::memory_order_relaxed);
    if (remaining == 0) return 0;
    while (remaining > 0 && !countdown[index].compare_exchange_weak(remaining, remaining - 1,
                                                                    std::memory_order_acq_rel)) {
    }
    if (remaining != 1) return 0;
    return armed_code[index].load(std::memory_order_relaxed);
}

}  // namespace kelvra_seam
