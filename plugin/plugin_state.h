// The plug-in's one process-wide record and its diagnostic log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "kelvra.h"
#include "platform.h"

// The host's callback: data blocks (count pairs, status 0) and notifications (count -1, status).
extern "C" {
typedef void (*host_callback_fn)(int32_t count, int32_t status, float iq_offset, void* data);
}

// Every field holds its initial value from load on; nothing resets the record while the module
// stays loaded. Host calls own all fields but rx_active, host_callback and device, which the
// conversion thread reads in the block callback.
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
    int32_t srate_idx = 0;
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
};

extern PluginState g_state;

// Called by the platform's module entry point on process and thread attach.
void on_module_attach(platform_module_handle handle);

// The log. Each operation runs whole under one lock; none reports a failure; none may run on the
// sample path.
void log_open();
void log_stamp();
void log_plain(const char* text);
void log_line(const char* text);
// printf-style helpers: format first, then write as one text.
void log_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_plainf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once InitHW has run; otherwise logs "  Error: previous InitHW() failed!\n" and is false.
bool require_init();

// Sends notification status (count -1) to the host's callback, if it has given one.
void notify_host(int32_t status);
