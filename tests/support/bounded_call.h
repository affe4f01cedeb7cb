// SPDX-License-Identifier: MIT
// A call into the library or the plug-in that must not hang on the emulated receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "kelvra_emulator.h"

namespace kelvra_test_support {

// Clears the testbed's faults (what a call waits for is then answered) unless it is destroyed
// within limit.
class FaultWatchdog {
  public:
    FaultWatchdog(kelvra_emu::Testbed& testbed, std::chrono::milliseconds limit)
        : thread_([this, &testbed, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) testbed.clear_faults();
          }) {}
    FaultWatchdog(const FaultWatchdog&) = delete;
    FaultWatchdog& operator=(const FaultWatchdog&) = delete;
    ~FaultWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

// Runs call on this thread, stores in *took how long it took and returns its result. A call
// still running after limit gets the testbed's faults cleared, so that a call that would hang
// shows as a slow one instead of stopping the test.
template <typename Call>
auto bounded_call(kelvra_emu::Testbed& testbed, std::chrono::milliseconds limit, Call call,
                  std::chrono::steady_clock::duration* took) {
    const FaultWatchdog watchdog(testbed, limit);
    const auto begin = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
        call();
        *took = std::chrono::steady_clock::now() - begin;
    } else {
        auto result = call();
        *took = std::chrono::steady_clock::now() - begin;
        return result;
    }
}

}  // namespace kelvra_test_support
