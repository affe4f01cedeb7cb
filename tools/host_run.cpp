#include "host_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "spectrum_picture.h"
#include "stderr_capture.h"

namespace {

constexpr uint32_t kQueueSlots = 64;      // ~1.7 s at 2.5 MSPS, ~0.4 s at 10 MSPS
constexpr int32_t kLargestBlock = 65536;  // complex samples per callback the host takes
constexpr int kWaterfallRows = 512;

int fail(HostRun* run, int code, const std::string& text) {
    run->failure = text;
    return code;
}

void print_progress(double elapsed_s, uint64_t samples, double mb_per_s, uint64_t dropped,
                    uint32_t notifications) {
    std::fprintf(
        stderr, "\r  %6.1f s  %8.2f M samples  %6.1f MB/s  dropped %llu  notifications %u   ",
        elapsed_s, double(samples) / 1e6, mb_per_s, (unsigned long long)dropped, notifications);
    std::fflush(stderr);
}

// The outputs after a successful stream: files closed and written, then the summary.
int write_results(HostRun* run) {
    const HostOptions& options = *run->options;
    const Outputs& outputs = run->outputs;
    PluginApi& api = run->api;
    Recorder& recorder = run->recorder;
    const int32_t rate_hz = run->rate_hz;
    std::string error_text;
    std::vector<std::string> written;
    std::vector<std::string> failures;
    if (!outputs.settings_path.empty() &&
        !write_settings_file(outputs.settings_path, run->final_settings, &error_text)) {
        failures.push_back(error_text);
    }
    if (recorder.failed.load()) failures.push_back(recorder.error_text);
    if (run->wav.file != nullptr) {
        const uint64_t wav_bytes = run->wav.data_bytes;
        if (!wav_close(&run->wav) && !recorder.failed.load()) {
            failures.push_back("cannot write " + run->wav.path + ": " +
                               std::strerror(run->wav.error));
        }
        written.push_back(outputs.wav_path + "  (WAV, 2 ch, 16-bit, " + std::to_string(rate_hz) +
                          " Hz, " + format_bytes(wav_bytes + kWavHeaderBytes) +
                          (wav_bytes + kWavHeaderBytes - 8 > 0xFFFFFFFFull ? ", RF64)" : ")"));
    }
    if (run->raw != nullptr) {
        if (std::fclose(run->raw) != 0 && !recorder.failed.load()) {
            failures.push_back("cannot write " + outputs.raw_path + ": " + std::strerror(errno));
        }
        run->raw = nullptr;
        written.push_back(outputs.raw_path + "  (raw interleaved int16 I/Q)");
    }
    SpectrumAnalyzer& analyzer = run->analyzer;
    spectrum_finish(&analyzer);
    const std::vector<double> average_db = spectrum_average_db(analyzer);
    const int peak = spectrum_peak_bin(average_db);
    SpectrumPictureInput picture;
    picture.average_db = average_db;
    picture.rows = analyzer.rows.data();
    picture.row_count = analyzer.row_count;
    picture.row_seconds = spectrum_row_seconds(analyzer);
    picture.lo_hz = run->readback.lo_hz;
    picture.rate_hz = double(rate_hz);
    picture.title = std::string(run->name) + "  LO " + std::to_string(run->readback.lo_hz) +
                    " Hz  " + std::to_string(rate_hz) + " samples/s";
    const int32_t gain_idx = api.GetActualAttIdx();
    const float gain_db = gain_idx >= 0 && gain_idx < int(run->lists.gains_db.size())
                              ? run->lists.gains_db[size_t(gain_idx)]
                              : 0.0f;
    char subtitle[320];
    std::snprintf(subtitle, sizeof subtitle,
                  "%s  gain step %d (%.1f dB)  bias tee %s  FFT %d, Hann, %llu frames averaged  "
                  "waterfall row %.3f s",
                  options.emulate ? "emulated receiver" : "USB receiver", gain_idx, gain_db,
                  bias_mode_name(run->readback.bias_mode), options.fft_size,
                  (unsigned long long)analyzer.frame_count, picture.row_seconds);
    picture.subtitle = subtitle;
    RgbImage image;
    spectrum_picture_render(picture, &image);
    if (png_write_rgb(outputs.png_path, image, &error_text)) {
        written.push_back(outputs.png_path + "  (spectrum and waterfall)");
    } else {
        failures.push_back(error_text);
    }
    if (spectrum_write_csv(outputs.csv_path, average_db, run->readback.lo_hz, double(rate_hz),
                           &error_text)) {
        written.push_back(outputs.csv_path + "  (averaged spectrum, frequency_hz,power_dbfs)");
    } else {
        failures.push_back(error_text);
    }
    if (!outputs.settings_path.empty() && failures.empty()) {
        written.push_back(outputs.settings_path + "  (plug-in settings)");
    }

    const double seconds = double(run->stop_ns - run->start_ns) / 1e9;
    const uint64_t received = run->shared->blocks.load();
    const int32_t block_count = run->block_count;
    const double predicted = block_count > 0 ? seconds * rate_hz / block_count : 0.0;
    std::printf("%s: received %.2f s from the %s", kHostName, seconds,
                options.emulate ? "emulated receiver" : "USB receiver");
    if (run->interrupted) std::printf(" (stopped by Ctrl-C)");
    std::printf(
        "\n  LO %lld Hz, %d samples/s (rate index %d), gain step %d (%.1f dB), bias tee %s\n",
        (long long)run->readback.lo_hz, rate_hz, run->srate_idx, gain_idx, gain_db,
        bias_mode_name(run->readback.bias_mode));
    if (run->readback.lo_hz != options.lo_hz) {
        std::printf("  note: asked for LO %lld Hz; the plug-in tuned %lld Hz (receiver limits)\n",
                    (long long)options.lo_hz, (long long)run->readback.lo_hz);
    }
    if (options.emulate && run->source.kind == kelvra_emu::SourceKind::tone) {
        std::printf("  source: ");
        for (size_t i = 0; i < run->source.tones.size(); ++i) {
            std::printf("%stone %+.0f Hz at %.1f dBFS", i > 0 ? ", " : "",
                        run->source.tones[i].offset_hz, run->source.tones[i].level_dbfs);
        }
        std::printf(", noise %.1f dBFS\n", run->source.noise_dbfs);
    }
    std::printf("  blocks:        %llu received of %d samples, %.1f predicted by rate and time\n",
                (unsigned long long)received, block_count, predicted);
    std::printf(
        "  gaps:          %llu (pauses over 2.5 block times; longest %.1f ms, a block "
        "lasts %.1f ms)\n",
        (unsigned long long)recorder.gaps, double(recorder.longest_interval_ns) / 1e6,
        double(recorder.block_period_ns) / 1e6);
    const uint64_t overflows = run->shared->queue.overflows.load();
    if (options.emulate) {
        std::printf(
            "  dropped:       %llu buffers (the receiver sent %llu full buffers until the "
            "stop), %llu in this host's queue\n",
            (unsigned long long)run->lost_buffers, (unsigned long long)run->sent_buffers,
            (unsigned long long)overflows);
    } else {
        const double missing = predicted - double(received);
        std::printf(
            "  dropped:       about %.0f buffers missing against the prediction, %llu in "
            "this host's queue\n",
            missing > 0.0 ? missing : 0.0, (unsigned long long)overflows);
    }
    std::printf("  notifications: %s\n", notification_summary(*run->shared).c_str());
    if (peak >= 0) {
        std::printf("  strongest:     %.0f Hz (%+.0f Hz from the LO), %.1f dBFS\n",
                    spectrum_bin_hz(run->readback.lo_hz, rate_hz, options.fft_size, peak),
                    spectrum_bin_hz(0, rate_hz, options.fft_size, peak), average_db[size_t(peak)]);
    }
    if (options.log) {
        for (const StoredSetting& setting : run->final_settings) {
            if (setting.index == 2 && !setting.value.empty()) {
                std::printf("  plug-in log:   %s\n", setting.value.c_str());
            }
        }
    }
    for (size_t i = 0; i < written.size(); ++i) {
        std::printf("  %s %s\n", i == 0 ? "wrote:        " : "              ", written[i].c_str());
    }
    std::fflush(stdout);

    for (const std::string& failure : failures)
        fail_line(failure);
    if (!failures.empty()) return kExitOutput;
    if (run->stop_asked) {
        fail_line("the plug-in asked to stop (status 108): a gain request failed");
        return kExitStream;
    }
    if (received == 0 && seconds >= 1.0) {
        fail_line("no samples arrived in " + std::to_string(int(seconds)) + " s");
        return kExitStream;
    }
    return kExitOk;
}

}  // namespace

void fail_line(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kHostName, text.c_str());
}

int plan_outputs(HostRun* run, const std::string& plugin_path) {
    const HostOptions& options = *run->options;
    run->plugin_path = plugin_path;
    Outputs& out = run->outputs;
    out.wav_path = options.wav_path;
    out.raw_path = options.raw_path;
    const std::string stem = !options.wav_path.empty() ? stem_of(options.wav_path) : "kelvra";
    out.png_path = !options.png_path.empty() ? options.png_path : stem + ".png";
    out.csv_path =
        !options.csv_path.empty() ? options.csv_path : stem_of(out.png_path) + "-spectrum.csv";
    if (!options.no_settings) {
        out.settings_path = !options.settings_path.empty() ? options.settings_path
                                                           : default_settings_path(plugin_path);
    }

    // Existing files are not truncated until the stream is about to start.
    std::string error_text;
    for (const std::string* path : {&out.wav_path, &out.raw_path, &out.png_path, &out.csv_path}) {
        if (path->empty()) continue;
        if (!probe_writable(*path, &run->created, &error_text)) {
            return fail(run, kExitOutput, error_text);
        }
    }
    if (!out.settings_path.empty()) {
        if (options.settings_path.empty()) make_dirs(dirname_of(out.settings_path));
        const std::string temporary = out.settings_path + ".tmp";
        if (!probe_writable(temporary, &run->created, &error_text)) {
            return fail(run, kExitOutput, "settings file: " + error_text);
        }
        unlink(temporary.c_str());
    }
    return kExitOk;
}

int set_up_emulation(HostRun* run) {
    const HostOptions& options = *run->options;
    if (!options.emulate) return kExitOk;
    run->testbed = kelvra_emu::Testbed::create();
    if (!run->testbed) return fail(run, kExitReceiver, "the emulated receiver could not be set up");
    kelvra_emu::Source& source = run->source;
    source.kind =
        options.source_file.empty() ? kelvra_emu::SourceKind::tone : kelvra_emu::SourceKind::file;
    source.path = options.source_file;
    if (!options.tones.empty()) {
        source.tones.clear();
        for (const EmulatedTone& tone : options.tones) {
            source.tones.push_back({tone.offset_hz, tone.level_dbfs});
        }
    }
    if (options.noise_dbfs) source.noise_dbfs = *options.noise_dbfs;
    if (options.seed) source.seed = *options.seed;
    run->testbed->set_source(source);
    run->testbed->set_paced(true);
    return kExitOk;
}

int load_plugin(HostRun* run) {
    std::string error_text;
    if (!plugin_load(run->plugin_path, &run->api, &error_text)) {
        return fail(run, kExitPlugin, error_text);
    }
    run->shared = std::make_unique<CallbackShared>();
    if (!block_queue_init(&run->shared->queue, kQueueSlots, uint32_t(kLargestBlock) * 4)) {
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
    // The plug-in's own values stand in for a settings file that does not exist yet.
    const std::vector<StoredSetting> defaults = read_plugin_settings(run->api);
    std::vector<StoredSetting>& restore = run->restore;
    restore = defaults;
    if (!settings_path.empty()) {
        std::vector<StoredSetting> stored;
        std::string error_text;
        std::string warning_text;
        const int found = settings_file_read(settings_path, &stored, &error_text, &warning_text);
        if (found < 0) return fail(run, kExitOutput, error_text);
        if (!warning_text.empty()) {
            fail_line("settings file " + settings_path + ": skipped " + warning_text);
        }
        const std::string identifier = defaults.empty() ? "" : defaults[0].value;
        if (found > 0 && !stored.empty() && stored[0].index == 0 && stored[0].value == identifier) {
            restore = stored;
            run->restored_from_file = true;
        } else if (found > 0) {
            fail_line("settings file " + settings_path +
                      " belongs to another plug-in or version; starting from the defaults");
        }
    }
    // Command-line values that only travel as settings.
    if (options.log) set_value(&restore, 1, "1");
    if (options.bias_min_khz) set_value(&restore, 9, std::to_string(*options.bias_min_khz));
    if (options.bias_max_khz) set_value(&restore, 10, std::to_string(*options.bias_max_khz));
    if (options.if_shift_off_hz) set_value(&restore, 11, std::to_string(*options.if_shift_off_hz));
    if (options.if_shift_on_hz) set_value(&restore, 12, std::to_string(*options.if_shift_on_hz));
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
    readback.gain_idx = api.GetActualAttIdx();
    readback.agc_idx = api.ExtIoGetActualAGCidx();
    run->stop_asked =
        handle_notifications(api, run->shared.get(), &run->lists, &readback) || run->stop_asked;
    if (!control_error.empty()) return fail(run, kExitReceiver, control_error);
    if (run->stop_asked) {
        return fail(run, kExitReceiver,
                    "the plug-in asked to stop (status 108) before streaming: a gain request "
                    "failed");
    }
    run->rate_hz = api.GetHWSR();
    run->srate_idx = api.ExtIoGetActualSrateIdx();
    if (run->rate_hz <= 0) {
        return fail(run, kExitReceiver,
                    "the plug-in reports a sample rate of " + std::to_string(run->rate_hz) + " Hz");
    }
    return kExitOk;
}

int open_outputs(HostRun* run) {
    const HostOptions& options = *run->options;
    const Outputs& outputs = run->outputs;
    std::string error_text;
    if (!outputs.wav_path.empty() &&
        !wav_open(&run->wav, outputs.wav_path, uint32_t(run->rate_hz), &error_text)) {
        return fail(run, kExitOutput, error_text);
    }
    if (!outputs.raw_path.empty()) {
        run->raw = std::fopen(outputs.raw_path.c_str(), "wb");
        if (run->raw == nullptr) {
            return fail(run, kExitOutput,
                        "cannot write " + outputs.raw_path + ": " + std::strerror(errno));
        }
        std::setvbuf(run->raw, nullptr, _IOFBF, 1 << 20);
    }
    const uint64_t expected_frames =
        uint64_t(options.duration_s * double(run->rate_hz) / double(options.fft_size));
    if (!spectrum_init(&run->analyzer, options.fft_size, double(run->rate_hz), expected_frames,
                       kWaterfallRows)) {
        return fail(run, kExitStream, "cannot set up the FFT");
    }
    return kExitOk;
}

int stream(HostRun* run, const volatile std::sig_atomic_t* interrupted) {
    const HostOptions& options = *run->options;
    PluginApi& api = run->api;
    CallbackShared* shared = run->shared.get();
    Recorder& recorder = run->recorder;
    recorder.queue = &shared->queue;
    recorder.wav = run->wav.file != nullptr ? &run->wav : nullptr;
    recorder.raw = run->raw;
    recorder.raw_path = run->outputs.raw_path;
    recorder.analyzer = &run->analyzer;
    recorder.block_period_ns = int64_t(double(kLargestBlock) * 1e9 / double(run->rate_hz));
    run->recorder_thread = std::thread(recorder_main, &recorder);

    std::printf("%s: %s, %s at %lld Hz, %d samples/s\n", kHostName,
                options.emulate ? "emulated receiver (umockdev)" : "USB receiver", run->name,
                (long long)options.lo_hz, run->rate_hz);
    std::fflush(stdout);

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

    // Receive until the duration is over, Ctrl-C, the plug-in's stop request or a write error.
    int64_t last_progress_ns = 0;
    const bool show_progress = !options.quiet && isatty(STDERR_FILENO) != 0;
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
        if (run->stop_asked || recorder.failed.load(std::memory_order_acquire)) break;
        if (show_progress && t - last_progress_ns > 250000000) {
            last_progress_ns = t;
            const uint64_t received = shared->blocks.load(std::memory_order_relaxed);
            uint64_t dropped = shared->queue.overflows.load(std::memory_order_relaxed);
            if (run->testbed) {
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
    // With the emulated receiver the host can see what was sent: every buffer sent by now
    // should reach it within a few block times. What is still missing after that was dropped;
    // what the receiver sends while it is being stopped is not expected.
    if (run->testbed) {
        run->sent_buffers = run->testbed->words_sent() / words_per_buffer;
        const int64_t wait_until =
            now_ns() + std::max<int64_t>(100000000, 4 * recorder.block_period_ns);
        while (shared->blocks.load() < run->sent_buffers && now_ns() < wait_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const uint64_t arrived = shared->blocks.load();
        run->lost_buffers = run->sent_buffers > arrived ? run->sent_buffers - arrived : 0;
    }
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

int host_run_release(HostRun* run, int code) {
    if (run->stop_owed) run->api.StopHW();
    if (run->recorder_thread.joinable()) {
        run->recorder.stop.store(true, std::memory_order_release);
        run->recorder_thread.join();
    }
    if (run->close_owed) run->api.CloseHW();
    callback_install(nullptr);
    run->testbed.reset();
    if (code == kExitOk) code = write_results(run);
    spectrum_free(&run->analyzer);
    if (code != kExitOk && !run->failure.empty()) {
        if (run->wav.file != nullptr) wav_close(&run->wav);
        if (run->raw != nullptr) std::fclose(run->raw);
        run->raw = nullptr;
        run->created.remove_all();
        fail_line(run->failure);
    }
    return code;
}
