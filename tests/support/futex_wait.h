// SPDX-License-Identifier: MIT
// Whether a thread of this process sleeps in a futex wait (and a bounded wait for an event), as a
// consumer or a reader waiting for a block does: a test waits for that event before it publishes or
// wakes, instead of sleeping.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace kelvra_test {

// The number of the system call that /proc/self/task/TID/syscall names while thread TID is in
// it, or -1 while it runs.
inline long syscall_in_proc(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

// /proc names the kernel's system call, and under user-mode emulation (qemu-aarch64) that is the
// host's futex, not the target's SYS_futex: so the number is learnt once from a thread that
// waits in nothing but a futex. -1 when it could not be learnt within the bound.
inline long futex_number_in_proc() {
    static const long number = [] {
        std::atomic<uint32_t> word{0};
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            while (word.load() == 0) {
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0,
                        nullptr, nullptr, 0);
            }
        });
        long seen = -1;
        int same = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (same < 3 && std::chrono::steady_clock::now() < deadline) {
            const pid_t id = tid.load();
            const long now = id == 0 ? -1 : syscall_in_proc(id);
            same = now != -1 && now == seen ? same + 1 : (now != -1 ? 1 : 0);
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        word.store(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        waiter.join();
        return same >= 3 ? seen : -1L;
    }();
    return number;
}

// Waits (polling every millisecond, at most `bound`) until done() holds; false when it never did.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool waiting_in_futex(pid_t tid) {
    const long futex = futex_number_in_proc();
    return futex != -1 && syscall_in_proc(tid) == futex;
}

}  // namespace kelvra_test
