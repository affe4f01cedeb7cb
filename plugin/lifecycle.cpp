// SPDX-License-Identifier: MIT
// Lifecycle exports: names, host capability check, opening and configuring the receiver, start
// and stop of the stream, and delivery of converted blocks to the host.
#include <cstring>

#include "plugin_internal.h"
#include "receiver_description.h"

namespace {

constexpr int32_t kBlockSamples = 65536;
constexpr std::size_t kBytesPerSample = 4;  // one int16 I and one int16 Q
constexpr char kDeviceName[] = "Kelvra One";
constexpr std::size_t kHostNameChars = sizeof g_state.host_name - 1;

// An operation that cannot go on: logged, and shown to the user with the same text.
void fail_with_box(const char* text) {
    log_line(text);
    platform_message_box("Error", text);
}

void fail_with_boxf(const char* format, int code) {
    char text[256];
    std::snprintf(text, sizeof text, format, code, kelvra_error_name(code));
    fail_with_box(text);
}

bool host_has_full_control() {
    if (!g_state.host_stores_settings) return false;
    const bool hdsdr_by_name = std::strncmp(g_state.host_name, "HDSDR", kHostNameChars) == 0 &&
                               (g_state.host_ver_major > 2 ||
                                (g_state.host_ver_major == 2 && g_state.host_ver_minor > 51));
    return hdsdr_by_name || (g_state.host_asked_att && g_state.host_asked_mgc);
}

// device_number follows the first digit of the module's file name, if it has one.
void read_module_file() {
    g_state.dll_path[0] = '\0';
    platform_module_path(g_state.module_handle, g_state.dll_path, sizeof g_state.dll_path);
    const char* file_name = std::strrchr(g_state.dll_path, platform_path_separator());
    if (file_name == nullptr) file_name = g_state.dll_path;
    for (const char* c = file_name; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            g_state.device_number = *c - '0';
            return;
        }
    }
}

// Stops a running stream and closes the receiver; device is none afterwards in every case.
void release_receiver() {
    if (g_state.rx_active.load(std::memory_order_acquire)) StopHW();
    const int result = kelvra_close(g_state.device);
    if (result != KELVRA_SUCCESS) {
        log_linef("Error at kelvra_close()! Code %d: '%s'\n", result, kelvra_error_name(result));
    }
    g_state.device = nullptr;
}

struct KnownStateStep {
    int (*request)(kelvra_device*, uint8_t);
    const char* error_format;
};

constexpr KnownStateStep kKnownState[] = {
    {kelvra_set_rf_bias, "Error at kelvra_set_rf_bias() in OpenHW()! Code %d: '%s'\n"},
    {kelvra_set_lna_gain, "Error at kelvra_set_lna_gain() in OpenHW()! Code %d: '%s'\n"},
    {kelvra_set_mixer_gain, "Error at kelvra_set_mixer_gain() in OpenHW()! Code %d: '%s'\n"},
    {kelvra_set_vga_gain, "Error at kelvra_set_vga_gain() in OpenHW()! Code %d: '%s'\n"},
    {kelvra_set_lna_agc, "Error at kelvra_set_lna_agc() in OpenHW()! Code %d: '%s'\n"},
    {kelvra_set_mixer_agc, "Error at kelvra_set_mixer_agc() in OpenHW()! Code %d: '%s'\n"},
};

}  // namespace

bool EXTIO_CALL InitHW(char* name, char* model, int32_t* type) {
    if (type != nullptr) *type = 3;
    if (name != nullptr) std::memcpy(name, kDeviceName, sizeof kDeviceName);
    if (model != nullptr) std::memcpy(model, kDeviceName, sizeof kDeviceName);
    g_state.firmware_version[0] = '\0';
    log_line("InitHW()\n");
    g_state.init_ok = true;
    g_state.lo_freq = 10000000;
    log_plainf("  return with %d\n", 1);
    return true;
}

void EXTIO_CALL VersionInfo(const char* progname, int32_t ver_major, int32_t ver_minor) {
    g_state.host_name[0] = '\0';
    g_state.host_ver_major = -1;
    g_state.host_ver_minor = -1;
    if (progname == nullptr) return;
    std::size_t length = 0;
    while (length < kHostNameChars && progname[length] != '\0')
        ++length;
    std::memcpy(g_state.host_name, progname, length);
    g_state.host_name[length] = '\0';
    g_state.host_ver_major = ver_major;
    g_state.host_ver_minor = ver_minor;
}

void EXTIO_CALL SetCallback(host_callback_fn callback) {
    g_state.host_callback.store(callback, std::memory_order_release);
}

int32_t EXTIO_CALL GetStatus() {
    return 0;
}

bool EXTIO_CALL OpenHW() {
    log_line("OpenHW()\n");
    if (!require_init()) return false;

    g_state.full_control = host_has_full_control();
    if (!g_state.full_control) {
        log_plain("  SDR program not supported\n");
        log_plain("  HDSDR version > 2.51 or SDR program with support for RF & IFgain required\n");
        platform_message_box("SDR program not fully supported!",
                             "SDR program does not allow full control of Kelvra !\n\n"
                             "Full control requires an SDR program with support for\n"
                             "  * RF & IF gain\n"
                             "  * storing settings\n");
    }

    read_module_file();

    // kelvra_open forgets whatever device it is handed: release an earlier one first, so it is
    // neither leaked nor left holding the interface the new handle needs.
    if (g_state.device != nullptr) release_receiver();

    const int opened = kelvra_open(&g_state.device);
    if (opened != KELVRA_SUCCESS) {
        g_state.device = nullptr;
        fail_with_boxf("Kelvra not found! Error code %d: '%s'\n", opened);
        return false;
    }
    log_line("  Kelvra present.\n");
    (void)kelvra_set_stream_end_callback(g_state.device, on_stream_end, nullptr);

    for (const KnownStateStep& step : kKnownState) {
        const int result = step.request(g_state.device, 0);
        if (result != KELVRA_SUCCESS) {
            fail_with_boxf(step.error_format, result);
            return false;
        }
        // The tee is off now whatever bias_state says: forget the last level, so that the mode
        // applied next always sends its own.
        if (step.request == kelvra_set_rf_bias) g_state.bias_state = -1;
    }

    apply_bias_mode(g_state.bias_mode);

    const int32_t gain_idx = g_state.rf_gain_idx;
    g_state.rf_gain_idx = -1;
    if (ExtIoSetGain(gain_idx) != 0) {
        log_line("  Error setting gain at OpenHW()\n");
        return false;
    }

    notify_host(125);
    notify_host(145);
    notify_host(140);
    notify_host(134);
    return true;
}

int32_t EXTIO_CALL StartHW64(int64_t lo_freq) {
    log_line("StartHW64()\n");
    if (!require_init()) return 0;
    if (!g_state.full_control) return 0;

    // With no receiver open this request fails like any other, and nothing below runs.
    const int rate = kelvra_set_samplerate(g_state.device,
                                           output_rate_at(g_state.srate_idx).receiver_rate_index);
    if (rate != KELVRA_SUCCESS) {
        // The host-visible text, kept as it is: it names StartHW for StartHW64 too.
        fail_with_boxf("Error at kelvra_set_samplerate() in StartHW()! Code %d: '%s'\n", rate);
        return 0;
    }
    (void)kelvra_set_sample_type(g_state.device, KELVRA_SAMPLE_INT16_IQ);

    stream_watch_arm();
    const int started = kelvra_start_rx(g_state.device, on_sample_block, nullptr);
    if (started != KELVRA_SUCCESS) {
        log_linef("Error at kelvra_start_rx()! Code %d: '%s'\n", started,
                  kelvra_error_name(started));
        // Busy: a stream runs already and goes on. Any other failure leaves nothing streaming.
        if (started != KELVRA_ERROR_BUSY) {
            stream_watch_forget();
            return 0;
        }
    }
    g_state.rx_active.store(true, std::memory_order_release);
    (void)SetHWLO64(lo_freq);
    return kBlockSamples;
}

int32_t EXTIO_CALL StartHW(int32_t lo_freq) {
    return StartHW64(static_cast<int64_t>(lo_freq));
}

void EXTIO_CALL StopHW() {
    log_line("StopHW()\n");
    if (!require_init()) return;
    const int result = kelvra_stop_rx(g_state.device);
    if (result != KELVRA_SUCCESS) {
        log_linef("Error at kelvra_stop_rx()! Code %d: '%s'\n", result, kelvra_error_name(result));
    }
    // Only now: the library's threads have ended (or, from the sample callback, delivery has),
    // so no block reaches the host after this.
    g_state.rx_active.store(false, std::memory_order_release);
    stream_watch_forget();
}

void EXTIO_CALL CloseHW() {
    log_line("CloseHW()\n");
    if (!require_init()) return;
    // The record is in use by the very thread that would have to let it go.
    if (in_sample_callback()) {
        log_line("Error at CloseHW()! Called from the sample callback\n");
        return;
    }
    release_receiver();
    stream_watch_stop();
    log_line("  return\n");
}

int on_sample_block(kelvra_transfer* transfer) {
    if (!g_state.rx_active.load(std::memory_order_acquire)) return 0;
    const host_callback_fn callback = g_state.host_callback.load(std::memory_order_acquire);
    if (callback == nullptr || transfer == nullptr || transfer->samples == nullptr) return 0;
    auto* samples = static_cast<unsigned char*>(transfer->samples);
    g_state.delivering_thread.store(thread_token(), std::memory_order_release);
    // The host reads a full block from every call: a shorter last piece is not handed on. A stop
    // from the callback ends the handing on at once.
    for (int32_t passed = 0; transfer->sample_count - passed >= kBlockSamples &&
                             g_state.rx_active.load(std::memory_order_acquire);
         passed += kBlockSamples) {
        callback(kBlockSamples, 0, 0.0f,
                 samples + static_cast<std::size_t>(passed) * kBytesPerSample);
    }
    g_state.delivering_thread.store(0, std::memory_order_release);
    return 0;
}

bool in_sample_callback() {
    return g_state.delivering_thread.load(std::memory_order_acquire) == thread_token();
}
