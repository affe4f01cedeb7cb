// SPDX-License-Identifier: MIT
// The plug-in's one process-wide record and its diagnostic log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "extio_exports.h"
#include "kelvra.h"
#include "platform.h"

// Every field holds its initial value from load on; nothing resets the record while the module
// stays loaded. Host calls own every field; the library's conversion thread reads only rx_active
// and host_callback and writes only delivering_thread (in on_sample_block), hence the atomics.
// device is set, read and cleared by host calls alone: the library's threads work on the record it
// points to, never through it.
struct PluginState {
    platform_module_handle module_handle = nullptr;
    bool init_ok = false;
    std::FILE* log_file = nullptr;
    int32_t log_enabled = 0;
    char log_path[1024] = "";
    char host_name[33] = "";
    int32_t host_ver_major = -1;
    int32_t host_ver_minor = -1;
    bool host_stores_settings = false;
    bool settings_match = false;
    bool host_asked_att = false;
    bool host_asked_mgc = false;
    bool full_control = false;
    kelvra_device* device = nullptr;
    std::atomic<bool> rx_active{false};
    int64_t lo_freq = 10000000;
    int32_t srate_idx = 0;  // a host_srate_idx: position in output_rates, not the receiver's index
    int32_t rf_gain_idx = 16;
    int32_t bias_mode = 0;
    int32_t bias_min_khz = 0;
    int32_t bias_max_khz = 2147000;
    int32_t if_shift_off_hz = 0;
    int32_t if_shift_on_hz = 0;
    int32_t bias_state = -1;
    int32_t agc_idx = 0;
    int32_t device_number = 0;
    int32_t found_devices = 0;
    char dll_path[261] = "";
    char firmware_version[1024] = "unknown";
    std::atomic<host_callback_fn> host_callback{nullptr};
    // thread_token() of the thread inside on_sample_block's host call; 0 when none.
    std::atomic<std::size_t> delivering_thread{0};
};

extern PluginState g_state;

// A nonzero number for the calling thread, different for threads that run at the same time.
std::size_t thread_token();

// Called by the platform's module entry point on process and thread attach.
void on_module_attach(platform_module_handle handle);

// The log (log.cpp): a file on the desktop, opened on the first log_open or log_line that finds
// log_enabled set, never closed. Each operation runs whole under one lock; none reports a
// failure; none may run on the sample path.
// Opens the log if log_enabled is set and it is not open yet.
void log_open();
// The timestamp prefix alone, if the log is open; no flush.
void log_stamp();
// text as it is, if the log is open; never tries to open it.
void log_plain(const char* text);
// Opens the log if needed, then the timestamp prefix and text.
void log_line(const char* text);
// printf-style helpers: format first, then write as one text.
void log_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_plainf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once InitHW has run; otherwise logs "  Error: previous InitHW() failed!\n" and is false.
bool require_init();

// Sends notification status (count -1) to the host's callback, if it has given one.
void notify_host(int32_t status);
