// SPDX-License-Identifier: MIT
#include "host_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "host_outputs.h"
#include "host_receivers.h"
#include "host_results.h"
#include "receiver_description.h"
#include "stderr_capture.h"

namespace {

constexpr uint32_t kQueueSlots = 64;  // ~1.7 s at 2.5 MSPS, ~0.4 s at 10 MSPS

void print_progress(double elapsed_s, uint64_t samples, double mb_per_s, uint64_t dropped,
                    uint32_t notifications) {
    std::fprintf(
        stderr, "\r  %6.1f s  %8.2f M samples  %6.1f MB/s  dropped %llu  notifications %u   ",
        elapsed_s, double(samples) / 1e6, mb_per_s, (unsigned long long)dropped, notifications);
    std::fflush(stderr);
}

}  // namespace

void fail_line(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kHostName, text.c_str());
}

std::string host_version_text() {
    return std::string(kHostName) + " " KELVRA_HOST_VERSION;
}

int check_inputs(HostRun* run) {
    const kelvra_emu::Source& source = run->options->emulated_source.source;
    if (source.kind != kelvra_emu::SourceKind::kFile) return kExitOk;
    const std::string& path = source.path;
    // A regular file or a pipe; a directory or a device (/dev/zero) is refused.
    std::string why;
    if (!kelvra_emu::check_source_file(path, &why)) {
        return fail(run, kExitUsage, "--source-file " + path + ": " + why);
    }
    return kExitOk;
}

int set_up_emulation(HostRun* run) {
    const HostOptions& options = *run->options;
    if (!options.emulate) return kExitOk;
    kelvra_emu::TestbedConfig config;
    if (!options.emulate_serials.empty()) {
        config.devices.assign(options.emulate_serials.size(), kelvra_emu::Device::kReceiver);
        config.serials = options.emulate_serials;
    }
    run->emulated_count = int(config.devices.size());
    run->testbed = kelvra_emu::Testbed::create(config);
    if (!run->testbed) return fail(run, kExitReceiver, "the emulated receiver could not be set up");
    run->source = options.emulated_source.source;
    run->testbed->set_source(run->source);
    run->testbed->set_paced(true);
    return kExitOk;
}

int load_plugin(HostRun* run) {
    std::string error_text;
    if (!plugin_load(run->plugin_path, &run->api, &error_text)) {
        return fail(run, kExitPlugin, error_text);
    }
    run->shared = std::make_unique<CallbackShared>();
    if (!run->shared->queue.init(kQueueSlots, uint32_t(kLargestBlock) * 4)) {
        return fail(run, kExitStream, "out of memory for the block queue");
    }
    callback_install(run->shared.get());

    run->api.VersionInfo(kHostName, 1, 0);
    char model[256] = {};
    int32_t hardware_type = 0;
    if (!run->api.InitHW(run->name, model, &hardware_type)) {
        return fail(run, kExitPlugin, "plug-in " + run->plugin_path + ": InitHW failed");
    }
    run->name[sizeof run->name - 1] = '\0';
    if (hardware_type != kHardwareTypeInt16) {
        return fail(run, kExitPlugin,
                    "plug-in " + run->plugin_path + " delivers hardware type " +
                        std::to_string(hardware_type) + "; kelvra-host takes type 3 (16-bit I/Q)");
    }
    run->api.SetCallback(host_callback);
    return kExitOk;
}

int restore_settings(HostRun* run) {
    const HostOptions& options = *run->options;
    const std::string& settings_path = run->outputs.settings_path;
    // The plug-in's own values, read before any restore: the documented defaults, which stand in
    // for a settings file that is not named or does not exist yet.
    const std::vector<StoredSetting> defaults = read_plugin_settings(run->api);
    std::vector<StoredSetting>& restore = run->restore;
    restore = defaults;
    run->baseline = defaults;
    const std::vector<StoredSetting>& stored = run->stored;
    const std::string identifier = defaults.empty() ? "" : defaults[0].value;
    if (!stored.empty() && stored[0].index == 0 && stored[0].value == identifier) {
        // Over the defaults, so that the plug-in gets a whole set also from a file that lacks
        // some settings.
        for (const StoredSetting& setting : stored)
            set_value(&restore, setting.index, setting.value);
        run->baseline = stored;
        run->restored_from_file = true;
    } else if (!stored.empty()) {
        fail_line("settings file " + settings_path +
                  " belongs to another plug-in or version; starting from the defaults");
    }
    // The run's own choices are in the set too, so that OpenHW opens the receiver with them and
    // never with a bias tee that only a stored setting had on; the controls set them again after
    // OpenHW (the plug-in takes neither the range modes nor a gain in dB as a setting).
    if (options.rate_idx) set_value(&restore, 6, std::to_string(*options.rate_idx));
    if (options.gain_idx) set_value(&restore, 3, std::to_string(*options.gain_idx));
    if (options.bias_mode) set_value(&restore, 8, std::to_string(*options.bias_mode));
    // Command-line values that only travel as settings.
    if (options.log) set_value(&restore, 1, "1");
    if (options.bias_min_khz) set_value(&restore, 9, std::to_string(*options.bias_min_khz));
    if (options.bias_max_khz) set_value(&restore, 10, std::to_string(*options.bias_max_khz));
    if (options.if_shift_off_hz) set_value(&restore, 11, std::to_string(*options.if_shift_off_hz));
    if (options.if_shift_on_hz) set_value(&restore, 12, std::to_string(*options.if_shift_on_hz));
    int64_t bias_khz[2] = {0, 0};
    bool bias_known[2] = {false, false};
    for (const StoredSetting& setting : restore) {
        if (setting.index != 9 && setting.index != 10) continue;
        char* end = nullptr;
        const long long value = std::strtoll(setting.value.c_str(), &end, 10);
        if (end == setting.value.c_str() || *end != '\0') continue;
        bias_khz[setting.index - 9] = value;
        bias_known[setting.index - 9] = true;
    }
    if (bias_known[0] && bias_known[1] && bias_khz[0] > bias_khz[1]) {
        return fail(run, kExitUsage,
                    "the bias range runs from " + std::to_string(bias_khz[0]) + " kHz down to " +
                        std::to_string(bias_khz[1]) +
                        " kHz: --bias-min must not lie above --bias-max (0 to 2147483647 kHz)");
    }
    // Index -1 only says "this host stores settings"; then index 0, the identifier, first.
    run->api.ExtIoSetSetting(-1, "");
    for (const StoredSetting& setting : restore) {
        if (setting.index == 0) run->api.ExtIoSetSetting(0, setting.value.c_str());
    }
    for (const StoredSetting& setting : restore) {
        if (setting.index != 0) run->api.ExtIoSetSetting(setting.index, setting.value.c_str());
    }
    return kExitOk;
}

int query_choices(HostRun* run) {
    const HostOptions& options = *run->options;
    PluginLists& lists = run->lists;
    query_lists(run->api, &lists);
    if (options.gain_idx) {
        if (*options.gain_idx >= int(lists.gains_db.size())) {
            return fail(run, kExitUsage,
                        "gain step " + std::to_string(*options.gain_idx) +
                            " out of range: the plug-in offers steps 0 to " +
                            std::to_string(int(lists.gains_db.size()) - 1));
        }
        run->gain_request = *options.gain_idx;
    }
    if (options.gain_db) {
        const double lowest = lists.gains_db.empty() ? 0.0 : lists.gains_db.front();
        const double highest = lists.gains_db.empty() ? 0.0 : lists.gains_db.back();
        if (lists.gains_db.empty() || *options.gain_db < std::min(lowest, highest) - 5.0 ||
            *options.gain_db > std::max(lowest, highest) + 5.0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "gain %.1f dB out of range: the plug-in offers %.1f to %.1f dB",
                          *options.gain_db, lowest, highest);
            return fail(run, kExitUsage, text);
        }
        run->gain_request = nearest_gain(lists.gains_db, *options.gain_db);
    }
    if (options.rate_idx && *options.rate_idx >= int(lists.rates.size())) {
        return fail(run, kExitUsage,
                    "the plug-in offers no sample rate index " + std::to_string(*options.rate_idx));
    }
    return kExitOk;
}

int open_receiver(HostRun* run) {
    const int held = hold_other_receivers(run);
    if (held != kExitOk) return held;
    StderrCapture capture;
    const bool capturing = stderr_capture_begin(&capture);
    run->close_owed = true;
    const bool opened = run->api.OpenHW();
    const std::string open_text = capturing ? stderr_capture_end(&capture) : "";
    if (!opened) {
        const std::string message = one_line(open_text);
        return fail(
            run, kExitReceiver,
            "receiver not opened; the plug-in says: " +
                (message.empty() ? std::string("OpenHW failed without a message") : message));
    }
    // Messages of a successful open (a warning box, for instance) are passed on unchanged.
    if (!open_text.empty()) std::fputs(open_text.c_str(), stderr);
    const int identified = identify_receiver(run);
    if (identified != kExitOk) return identified;
    run->stop_asked =
        handle_notifications(run->api, run->shared.get(), &run->lists, &run->readback);
    return kExitOk;
}

int configure(HostRun* run) {
    const HostOptions& options = *run->options;
    PluginApi& api = run->api;
    std::string control_error;
    if (options.rate_idx && api.ExtIoSetSrate(*options.rate_idx) != 0) {
        control_error =
            "the plug-in refused sample rate index " + std::to_string(*options.rate_idx);
    }
    if (control_error.empty() && run->gain_request >= 0 &&
        api.SetAttenuator(run->gain_request) != 0) {
        control_error = "the plug-in refused gain step " + std::to_string(run->gain_request);
    }
    // The plug-in takes only bias modes 0 and 1 back as a setting; like a host that remembers
    // the entry it chose, the stored mode is selected again when the plug-in did not take it.
    std::optional<int> bias_mode = options.bias_mode;
    if (!bias_mode && run->restored_from_file) {
        for (const StoredSetting& setting : run->restore) {
            if (setting.index != 8 || (setting.value != "2" && setting.value != "3")) continue;
            if (api.ExtIoGetActualMgcIdx() != setting.value[0] - '0') {
                bias_mode = setting.value[0] - '0';
            }
        }
    }
    if (control_error.empty() && bias_mode) api.ExtIoSetMGC(*bias_mode);
    // The host's own changes send no notification: read the state back as a host's display does.
    Readback& readback = run->readback;
    readback.bias_mode = api.ExtIoGetActualMgcIdx();
    if (!options.bias_mode && run->restored_from_file &&
        (readback.bias_mode == 1 || readback.bias_mode == 3)) {
        // Only a named settings file can have it on without --bias: say so before streaming.
        fail_line(std::string("bias tee ") + bias_mode_name(readback.bias_mode) +
                  ", as settings file " + run->outputs.settings_path +
                  " stores it (--bias off switches it off)");
    }
    readback.gain_idx = api.GetActualAttIdx();
    readback.agc_idx = api.ExtIoGetActualAGCidx();
    run->stop_asked =
        handle_notifications(api, run->shared.get(), &run->lists, &readback) || run->stop_asked;
    if (!control_error.empty()) return fail(run, kExitReceiver, control_error);
    if (run->stop_asked) {
        return fail(run, kExitReceiver,
                    "the plug-in asked to stop (status 108) before streaming: a request to the "
                    "receiver failed (its log says which)");
    }
    run->rate_hz = api.GetHWSR();
    run->srate_idx = api.ExtIoGetActualSrateIdx();
    if (run->rate_hz <= 0) {
        return fail(run, kExitReceiver,
                    "the plug-in reports a sample rate of " + std::to_string(run->rate_hz) + " Hz");
    }
    return kExitOk;
}

int stream(HostRun* run, const volatile std::sig_atomic_t* interrupted) {
    const HostOptions& options = *run->options;
    PluginApi& api = run->api;
    CallbackShared* shared = run->shared.get();
    Recorder& recorder = run->recorder;
    recorder.queue = &shared->queue;
    recorder.analyzer = &run->analyzer;
    recorder.block_period_ns = int64_t(double(kLargestBlock) * 1e9 / double(run->rate_hz));
    // The testbed counts the words of its first receiver only.
    run->sent_counted = run->testbed && run->emulated_index == 0;

    std::fprintf(run->report, "%s: %s, %s at %lld Hz, %d samples/s\n", kHostName,
                 options.emulate ? "emulated receiver (umockdev)" : "USB receiver", run->name,
                 (long long)options.lo_hz, run->rate_hz);
    std::fflush(run->report);

    StderrCapture capture;
    const bool start_capturing = stderr_capture_begin(&capture);
    run->start_ns = now_ns();
    const int32_t block_count = api.StartHW64(options.lo_hz);
    run->block_count = block_count;
    run->stop_owed = block_count > 0;
    const std::string start_text = start_capturing ? stderr_capture_end(&capture) : "";
    if (!start_text.empty() && block_count > 0) std::fputs(start_text.c_str(), stderr);
    if (block_count <= 0) {
        const std::string message = one_line(start_text);
        return fail(
            run, kExitReceiver,
            "StartHW64 refused to stream" +
                (message.empty() ? std::string(" (the plug-in grants this host no full control)")
                                 : ": " + message));
    }
    if (block_count > kLargestBlock) {
        return fail(run, kExitReceiver,
                    "StartHW64 announced blocks of " + std::to_string(block_count) +
                        " samples; kelvra-host takes at most " + std::to_string(kLargestBlock));
    }
    run->readback.lo_hz = api.GetHWLO64();
    run->stop_asked = handle_notifications(api, shared, &run->lists, &run->readback);
    // Blocks wait in the queue meanwhile (64 of them: 0.4 s at 10 MSPS).
    const int committed = commit_outputs(run);
    if (committed != kExitOk) return committed;
    run->recorder_thread = std::thread(recorder_main, &recorder);

    // Receive until the duration is over, Ctrl-C, the plug-in's stop request, a write error or
    // a stream that stopped.
    int64_t last_progress_ns = 0;
    const bool show_progress =
        !options.quiet && !writes_to_stdout(options) && isatty(STDERR_FILENO) != 0;
    const uint64_t words_per_buffer = uint64_t(block_count) * 2;
    uint64_t sent_a_tick_ago = 0;
    for (;;) {
        const int64_t t = now_ns();
        const double elapsed_s = double(t - run->start_ns) / 1e9;
        if (options.duration_s > 0.0 && elapsed_s >= options.duration_s) break;
        if (*interrupted != 0) {
            run->interrupted = true;
            break;
        }
        if (run->stop_asked || recorder.failed.load(std::memory_order_acquire) ||
            recorder.complete.load(std::memory_order_acquire) ||
            recorder.reader_gone.load(std::memory_order_acquire)) {
            break;
        }
        const int64_t last_block_ns = shared->last_block_ns.load(std::memory_order_relaxed);
        if (t - (last_block_ns != 0 ? last_block_ns : run->start_ns) >
            (last_block_ns != 0 ? kStallLimitNs : kFirstBlockLimitNs)) {
            run->stream_stopped = true;
            break;
        }
        if (show_progress && t - last_progress_ns > 250000000) {
            last_progress_ns = t;
            const uint64_t received = shared->blocks.load(std::memory_order_relaxed);
            uint64_t dropped = shared->queue.dropped();
            if (run->sent_counted) {
                // Buffers sent a progress tick ago must have arrived by now; the one being
                // converted at this moment is not dropped.
                dropped += sent_a_tick_ago > received ? sent_a_tick_ago - received : 0;
                sent_a_tick_ago = run->testbed->words_sent() / words_per_buffer;
            }
            print_progress(elapsed_s, received * uint64_t(block_count),
                           double(recorder.bytes.load()) / 1e6 / std::max(elapsed_s, 1e-3), dropped,
                           notification_total(*shared));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run->stop_ns = now_ns();
    // A stream silent at the end has stopped unless a block still comes: a short wait tells a
    // late block from a stream that ended. A run that met -n, lost its reader or failed to
    // write ended for that reason instead.
    const bool ended_early = run->stop_asked || recorder.failed.load() ||
                             recorder.complete.load() || recorder.reader_gone.load();
    const int64_t silent_from = shared->last_block_ns.load();
    if (!run->stream_stopped && !ended_early &&
        recorder_is_gap(run->stop_ns - (silent_from != 0 ? silent_from : run->start_ns),
                        recorder.block_period_ns)) {
        const int64_t wait_until =
            now_ns() + std::max<int64_t>(2000000000, 20 * recorder.block_period_ns);
        while (shared->last_block_ns.load() == silent_from && now_ns() < wait_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run->stream_stopped = shared->last_block_ns.load() == silent_from;
    }
    // With the emulated receiver the host can see what was sent: every buffer sent by now
    // should reach it within a few block times. What is still missing after that was dropped;
    // what the receiver sends while it is being stopped is not expected.
    if (run->sent_counted) {
        run->sent_buffers = run->testbed->words_sent() / words_per_buffer;
        const int64_t wait_until =
            now_ns() + std::max<int64_t>(100000000, 4 * recorder.block_period_ns);
        while (shared->blocks.load() < run->sent_buffers && now_ns() < wait_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const uint64_t arrived = shared->blocks.load();
        run->lost_buffers = run->sent_buffers > arrived ? run->sent_buffers - arrived : 0;
    }
    // The last block before the stop: one that came in the wait above counts.
    run->last_block_ns = shared->last_block_ns.load();
    if (run->stream_stopped && run->last_block_ns > run->stop_ns) run->stream_stopped = false;
    api.StopHW();
    run->stop_owed = false;
    run->stop_asked =
        handle_notifications(api, shared, &run->lists, &run->readback) || run->stop_asked;
    if (show_progress && last_progress_ns != 0) std::fputs("\n", stderr);
    recorder.stop.store(true, std::memory_order_release);
    run->recorder_thread.join();

    // Settings go back to the store before CloseHW, read with increasing index.
    run->final_settings = read_plugin_settings(api);
    return kExitOk;
}

int store_settings(HostRun* run) {
    const std::string& path = run->outputs.settings_path;
    // A file that cannot be written was warned about before the run: the recording goes on.
    if (path.empty() || !run->settings_writable) return kExitOk;
    std::string error_text;
    run->settings_saved = settings_file_save(path, run->baseline, run->final_settings, &error_text);
    if (!run->settings_saved) fail_line(error_text + "; this run's settings are not stored");
    return kExitOk;
}

int host_run_release(HostRun* run, int code) {
    if (run->stop_owed) run->api.StopHW();
    if (run->recorder_thread.joinable()) {
        run->recorder.stop.store(true, std::memory_order_release);
        run->recorder_thread.join();
    }
    if (run->close_owed) run->api.CloseHW();
    release_held_receivers(run);
    callback_install(nullptr);
    run->testbed.reset();
    if (code == kExitOk && !run->options->probe && !run->options->list) {
        code = write_results(run);
    }
    spectrum_free(&run->analyzer);
    if (code != kExitOk && !run->failure.empty()) {
        if (run->wav.file != nullptr) wav_close(&run->wav);
        if (run->raw != nullptr) std::fclose(run->raw);
        if (run->sigmf_data != nullptr) std::fclose(run->sigmf_data);
        run->raw = nullptr;
        run->sigmf_data = nullptr;
        // Before the commit nothing was written: what this run created goes again, and what
        // existed is as it was.
        if (!run->committed) run->created.remove_all();
        fail_line(run->failure);
    }
    for (int* fd : {&run->wav_fd, &run->raw_fd, &run->sigmf_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    return code;
}

int describe_receiver(HostRun* run) {
    const PluginLists& lists = run->lists;
    std::printf("%s: %s, %s\n", kHostName, run->name,
                run->options->emulate ? "emulated receiver (umockdev)" : "USB receiver");
    std::printf("  receiver:      %s\n", receiver_text(*run).c_str());
    std::printf("  sample rates:  ");
    for (size_t i = 0; i < lists.rates.size(); ++i) {
        std::printf("%s%zu = %.0f samples/s", i > 0 ? ", " : "", i, lists.rates[i]);
    }
    std::printf("\n  gain steps:    %zu, from %.1f to %.1f dB:\n", lists.gains_db.size(),
                lists.gains_db.empty() ? 0.0 : lists.gains_db.front(),
                lists.gains_db.empty() ? 0.0 : lists.gains_db.back());
    for (size_t i = 0; i < lists.gains_db.size(); ++i) {
        std::printf("%s%2zu %6.1f dB", i % 6 == 0 ? "                 " : "   ", i,
                    lists.gains_db[i]);
        if (i % 6 == 5 || i + 1 == lists.gains_db.size()) std::printf("\n");
    }
    std::printf("  tuning range:  LO %lld to %lld Hz (tuner frequency, LO plus the IF shift)\n",
                (long long)kLowestLoHz, (long long)kHighestLoHz);
    std::printf("  bias tee:      modes");
    for (const bias_tee_mode& mode : bias_tee_modes) {
        std::printf("%s %d %s", mode.mode == bias_tee_modes[0].mode ? "" : ",", mode.mode,
                    mode.name);
    }
    std::printf("; now %s\n", bias_mode_name(run->api.ExtIoGetActualMgcIdx()));
    std::printf("  now:           rate index %d, gain step %d\n", run->api.ExtIoGetActualSrateIdx(),
                run->api.GetActualAttIdx());
    std::fflush(stdout);
    return kExitOk;
}
