// SPDX-License-Identifier: MIT
// Telling the host that the stream ended by itself (the receiver was unplugged, or its
// completions keep failing) or was lost by a rate switch that could not restart it. The library
// reports the first on its conversion thread, which is ending, the switch on the host's thread;
// the host may answer 108 with StopHW or CloseHW at once, so the word goes out from a thread of
// the plug-in's own that no stop joins, once for each stream the host started.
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
    bool pending = false;  // the library said that a stream ended by itself
    bool armed = false;    // a stream the host started is on: its end is to be told
    bool lost = false;     // a host call lost that stream (a failed rate switch): tell it
    bool told = false;     // the word for that stream has gone out: one per stream, never two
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
        g_watcher.wake.wait(lock,
                            [] { return g_watcher.pending || g_watcher.lost || g_watcher.quit; });
        if (g_watcher.quit) return;
        // A stream the host has stopped meanwhile needs no word.
        const bool ended = g_watcher.pending && g_watcher.armed;
        const bool tell = !g_watcher.told && (ended || g_watcher.lost);
        g_watcher.pending = false;
        g_watcher.lost = false;
        if (tell) g_watcher.told = true;
        lock.unlock();
        if (tell) {
            // A lost stream has been logged by the call that lost it.
            if (ended) log_line("  Error: streaming ended by itself!\n");
            notify_host(kStatusStopRequest);
        }
        lock.lock();
    }
}

// Starts the watcher unless it runs. No exception may leave an export: without a watcher the
// stream runs, only its end goes untold.
void run_watcher(std::unique_lock<std::mutex>& lock) {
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
    try {
        g_watcher.thread = std::thread(watch);
    } catch (const std::system_error&) {
    }
}

}  // namespace

void stream_watch_arm() {
    std::unique_lock<std::mutex> lock(g_watcher.mutex);
    run_watcher(lock);
    g_watcher.armed = true;
    g_watcher.told = false;
    g_watcher.lost = false;
}

void stream_watch_forget() {
    std::lock_guard<std::mutex> lock(g_watcher.mutex);
    g_watcher.pending = false;
    g_watcher.lost = false;
    g_watcher.armed = false;
}

void stream_watch_lost() {
    {
        std::unique_lock<std::mutex> lock(g_watcher.mutex);
        run_watcher(lock);
        g_watcher.armed = false;
        g_watcher.lost = true;
    }
    g_watcher.wake.notify_all();
}

void stream_watch_stop() {
    {
        std::lock_guard<std::mutex> lock(g_watcher.mutex);
        g_watcher.quit = true;
        g_watcher.pending = false;
        g_watcher.lost = false;
        g_watcher.armed = false;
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
