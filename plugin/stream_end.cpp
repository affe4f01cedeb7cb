// SPDX-License-Identifier: MIT
// Telling the host that the stream ended by itself (the receiver was unplugged, or its
// completions keep failing). The library reports it on its conversion thread, which is ending;
// the host may answer 108 with StopHW or CloseHW at once, so the word goes out from a thread of
// the plug-in's own that no stop joins.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "plugin_internal.h"

namespace {

constexpr int32_t kStatusStopRequest = 108;

struct Watcher {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool quit = false;
    std::thread thread;

    // A watcher that CloseHW left running (CloseHW from its own notification) ends right after
    // that notification returns; only the module's end joins it then.
    ~Watcher() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
};

Watcher g_watcher;

void watch() {
    std::unique_lock<std::mutex> lock(g_watcher.mutex);
    for (;;) {
        g_watcher.wake.wait(lock, [] { return g_watcher.pending || g_watcher.quit; });
        if (g_watcher.quit) return;
        g_watcher.pending = false;
        lock.unlock();
        // A stream the host has stopped meanwhile needs no word.
        if (g_state.rx_active.load(std::memory_order_acquire)) {
            log_line("  Error: streaming ended by itself!\n");
            notify_host(kStatusStopRequest);
        }
        lock.lock();
    }
}

}  // namespace

void stream_watch_start() {
    std::unique_lock<std::mutex> lock(g_watcher.mutex);
    if (g_watcher.thread.joinable()) {
        if (!g_watcher.quit) return;
        if (g_watcher.thread.get_id() == std::this_thread::get_id()) {
            g_watcher.quit = false;  // started again from its own notification: it goes on
            return;
        }
        lock.unlock();
        g_watcher.thread.join();
        lock.lock();
    }
    g_watcher.quit = false;
    // No exception may leave an export: without a watcher the stream runs, only its end goes
    // untold.
    try {
        g_watcher.thread = std::thread(watch);
    } catch (const std::system_error&) {
    }
}

void stream_watch_forget() {
    std::lock_guard<std::mutex> lock(g_watcher.mutex);
    g_watcher.pending = false;
}

void stream_watch_stop() {
    {
        std::lock_guard<std::mutex> lock(g_watcher.mutex);
        g_watcher.quit = true;
        g_watcher.pending = false;
    }
    g_watcher.wake.notify_all();
    if (g_watcher.thread.joinable() && g_watcher.thread.get_id() != std::this_thread::get_id()) {
        g_watcher.thread.join();
    }
}

void on_stream_end(kelvra_device* /*device*/, void* /*ctx*/) {
    {
        std::lock_guard<std::mutex> lock(g_watcher.mutex);
        g_watcher.pending = true;
    }
    g_watcher.wake.notify_all();
}
