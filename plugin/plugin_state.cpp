// SPDX-License-Identifier: MIT
// The process-wide record and the guards every export shares.
#include "plugin_state.h"

#include <functional>
#include <thread>

constinit PluginState g_state{};

void on_module_attach(platform_module_handle handle) {
    g_state.module_handle = handle;
}

bool require_init() {
    if (g_state.init_ok) return true;
    log_line("  Error: previous InitHW() failed!\n");
    return false;
}

void notify_host(int32_t status) {
    const host_callback_fn callback = g_state.host_callback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(-1, status, 0.0f, nullptr);
}

std::size_t thread_token() {
    // The hash is the thread's handle or number, which are aligned: setting bit 0 keeps it off
    // 0 without making two threads alike.
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
}
