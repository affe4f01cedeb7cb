// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "seam.h"
#include "seam_internal.h"

namespace kelvra_seam {
namespace {

// Keeps one countdown per site and a separate one for thread creation, so that the wrappers can
// ask on each call whether this is the one to fail or to hold. A test arms them from its own
// thread while library threads count down through check and take_hold, which is why they are
// atomics. A held thread sleeps on hold_changed until hold_released turns true. A countdown of 0
// means disarmed.
constexpr int kSiteCount = static_cast<int>(site::kCount);
std::atomic<int> countdown[kSiteCount];
std::atomic<int> armed_code[kSiteCount];
std::atomic<submit_observer> observer{nullptr};

constexpr auto kLongestHold = std::chrono::seconds(20);
std::atomic<int> hold_countdown{0};
std::mutex hold_mutex;
std::condition_variable hold_changed;
bool hold_released = true;  // under hold_mutex

}  // namespace

std::atomic<long> live_blocks{0};

void arm(site s, int nth, int code) {
    const int index = static_cast<int>(s);
    // Stored before the countdown is published with release order, so the thread whose decrement
    // fires in check reads this code and not an earlier one.
    armed_code[index].store(code == 0 ? -1 : code, std::memory_order_relaxed);
    countdown[index].store(nth < 0 ? 0 : nth, std::memory_order_release);
}

void clear_all() {
    for (auto& c : countdown)
        c.store(0, std::memory_order_release);
    hold_thread(0);
    release_thread();
}

bool armed(site s) {
    return countdown[static_cast<int>(s)].load(std::memory_order_acquire) > 0;
}

int check(site s) {
    const int index = static_cast<int>(s);
    int remaining = countdown[index].load(std::memory_order_relaxed);
    if (remaining == 0) return 0;
    // A failed exchange reloads remaining, so two threads cannot take the same number. After
    // arm(s, 3) the calls see 3, 2 and 1, and the one that saw 1 fails.
    while (remaining > 0 && !countdown[index].compare_exchange_weak(remaining, remaining - 1,
                                                                    std::memory_order_acq_rel)) {
    }
    if (remaining != 1) return 0;
    return armed_code[index].load(std::memory_order_relaxed);
}

void hold_thread(int nth) {
    {
        std::lock_guard lock(hold_mutex);
        // Set before the countdown is published, or the thread to hold could find an earlier
        // release still standing and run on.
        hold_released = nth <= 0;
    }
    hold_countdown.store(nth < 0 ? 0 : nth, std::memory_order_release);
}

void release_thread() {
    {
        std::lock_guard lock(hold_mutex);
        hold_released = true;
    }
    hold_changed.notify_all();
}

bool take_hold() {
    int remaining = hold_countdown.load(std::memory_order_relaxed);
    while (remaining > 0 && !hold_countdown.compare_exchange_weak(remaining, remaining - 1,
                                                                  std::memory_order_acq_rel)) {
    }
    return remaining == 1;
}

void wait_for_release() {
    std::unique_lock lock(hold_mutex);
    hold_changed.wait_for(lock, kLongestHold, [] { return hold_released; });
}

long live_allocations() {
    return live_blocks.load(std::memory_order_relaxed);
}

void set_submit_observer(submit_observer fn) {
    observer.store(fn, std::memory_order_release);
}

submit_observer current_submit_observer() {
    return observer.load(std::memory_order_acquire);
}

}  // namespace kelvra_seam
