// SPDX-License-Identifier: MIT
#include "host_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_results.h"

namespace {

constexpr int kWaterfallRows = 512;
// FFT frames a second the analyser takes by default: enough to average every waterfall row
// over several frames, and far below a frame of every sample at 10 MSPS (2441 of 4096).
constexpr double kFramesPerSecond = 200.0;

// The named settings file, read before anything starts: one that is not a settings file is
// refused with nothing touched, one that cannot be written is warned about once and the run
// records without storing its settings.
int plan_settings(HostRun* run) {
    const std::string& path = run->outputs.settings_path;
    if (path.empty()) return kExitOk;
    // A link is followed to its target; a device node or FIFO is never replaced.
    std::string target;
    std::string error_text;
    if (!settings_file_target(path, &target, &error_text)) {
        return fail(run, kExitOutput, error_text);
    }
    std::string warning_text;
    const int found = settings_file_read(target, &run->stored, &error_text, &warning_text);
    if (found < 0) return fail(run, kExitOutput, error_text);
    if (!warning_text.empty()) fail_line("settings file " + path + ": skipped " + warning_text);
    run->settings_writable = settings_file_writable(target, &error_text);
    if (!run->settings_writable) {
        fail_line("settings file " + path + " cannot be written (" + error_text +
                  "): this run's settings will not be stored");
    }
    return kExitOk;
}

}  // namespace

std::string default_wav_name(std::time_t start_utc, int64_t lo_hz) {
    std::tm utc{};
    gmtime_r(&start_utc, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%SZ", &utc);
    return std::string("kelvra_") + stamp + "_" + std::to_string(lo_hz) + "Hz.wav";
}

int plan_outputs(HostRun* run, const std::string& plugin_path) {
    const HostOptions& options = *run->options;
    run->plugin_path = plugin_path;
    Outputs& out = run->outputs;
    run->start_utc = std::time(nullptr);
    out.wav_path = options.wav_default_name ? default_wav_name(run->start_utc, options.lo_hz)
                                            : options.wav_path;
    // -o - and --raw FILE both hold: the same samples go to both.
    const bool pipe = writes_to_stdout(options);
    out.to_stdout = pipe;
    out.raw_path = options.raw_path == "-" ? "" : options.raw_path;
    if (pipe) run->report = stderr;
    if (!out.raw_path.empty()) out.raw_meta_path = sigmf_meta_path_for(out.raw_path);
    if (!options.sigmf_base.empty()) {
        out.sigmf_data_path = options.sigmf_base + ".sigmf-data";
        out.sigmf_meta_path = options.sigmf_base + ".sigmf-meta";
    }
    // Without a WAV file the picture and the numbers take the name it would have had.
    const std::string stem = stem_of(
        !out.wav_path.empty() ? out.wav_path : default_wav_name(run->start_utc, options.lo_hz));
    out.png_path = !options.png_path.empty() ? options.png_path : pipe ? "" : stem + ".png";
    out.csv_path = !options.csv_path.empty() ? options.csv_path
                   : out.png_path.empty()    ? ""
                                             : stem_of(out.png_path) + "-spectrum.csv";
    // Without a named file the run starts from the plug-in's defaults and stores nothing.
    out.settings_path = options.settings_path;
    const int settings = plan_settings(run);
    if (settings != kExitOk) return settings;

    // Every output is checked before anything starts, and anything but a regular file is
    // refused untouched. Files written at the end are only checked here (they are written to
    // a temporary and renamed); the streamed ones are opened, an existing one without
    // truncating it: that waits until the stream runs.
    std::string error_text;
    const std::pair<const std::string*, int*> streamed[] = {{&out.wav_path, &run->wav_fd},
                                                            {&out.raw_path, &run->raw_fd},
                                                            {&out.sigmf_data_path, &run->sigmf_fd}};
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (const auto& [path, fd] : streamed) {
        if (path->empty()) continue;
        *fd = open_output(*path, &run->created, &error_text);
        if (*fd < 0) return fail(run, kExitOutput, error_text);
        struct stat info {};
        if (fstat(*fd, &info) == 0) {
            const std::pair<uint64_t, uint64_t> id{uint64_t(info.st_dev), uint64_t(info.st_ino)};
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                return fail(run, kExitUsage, *path + " is named for two outputs");
            }
            seen.push_back(id);
        }
    }
    for (const std::string* path :
         {&out.raw_meta_path, &out.sigmf_meta_path, &out.png_path, &out.csv_path}) {
        if (!path->empty() && !check_replaceable(*path, &error_text)) {
            return fail(run, kExitOutput, error_text);
        }
    }
    return kExitOk;
}

int open_outputs(HostRun* run) {
    const HostOptions& options = *run->options;
    Recorder& recorder = run->recorder;
    recorder.format = options.format;
    recorder.sample_limit = options.sample_limit.value_or(0);
    if (!recorder_init(&recorder, uint32_t(kLargestBlock) * 4)) {
        return fail(run, kExitStream, "out of memory for the sample conversion");
    }
    double expected_s = options.duration_s;
    if (options.sample_limit) {
        const double limit_s = double(*options.sample_limit) / double(run->rate_hz);
        expected_s = expected_s > 0.0 ? std::min(expected_s, limit_s) : limit_s;
    }
    const uint64_t expected_frames =
        uint64_t(expected_s * double(run->rate_hz) / double(options.fft_size));
    if (!spectrum_init(&run->analyzer, options.fft_size, double(run->rate_hz), expected_frames,
                       kWaterfallRows)) {
        return fail(run, kExitStream, "cannot set up the FFT");
    }
    if (!options.fft_all) spectrum_limit_frame_rate(&run->analyzer, kFramesPerSecond);
    return kExitOk;
}

int commit_outputs(HostRun* run) {
    const Outputs& outputs = run->outputs;
    Recorder& recorder = run->recorder;
    std::string error_text;
    const auto start = [&](int* fd, const std::string& path) -> std::FILE* {
        std::FILE* file = nullptr;
        if (ftruncate(*fd, 0) == 0) file = fdopen(*fd, "wb");
        if (file == nullptr) {
            error_text = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        *fd = -1;  // the file owns it now
        std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
        return file;
    };
    if (run->wav_fd >= 0) {
        std::FILE* file = start(&run->wav_fd, outputs.wav_path);
        if (file == nullptr ||
            !wav_start(&run->wav, file, outputs.wav_path, uint32_t(run->rate_hz), &error_text)) {
            return fail(run, kExitOutput, error_text);
        }
    }
    if (outputs.to_stdout) recorder.sinks[recorder.sink_count++] = {stdout, "-"};
    if (run->raw_fd >= 0) {
        run->raw = start(&run->raw_fd, outputs.raw_path);
        if (run->raw == nullptr) return fail(run, kExitOutput, error_text);
        recorder.sinks[recorder.sink_count++] = {run->raw, outputs.raw_path};
    }
    if (run->sigmf_fd >= 0) {
        run->sigmf_data = start(&run->sigmf_fd, outputs.sigmf_data_path);
        if (run->sigmf_data == nullptr) return fail(run, kExitOutput, error_text);
        recorder.sinks[recorder.sink_count++] = {run->sigmf_data, outputs.sigmf_data_path};
    }
    const int32_t gain_idx = run->api.GetActualAttIdx();
    SigmfRecording sigmf = sigmf_recording(*run, gain_idx, gain_db_of(*run, gain_idx));
    if (!outputs.raw_meta_path.empty()) {
        sigmf.dataset = outputs.raw_path.substr(outputs.raw_path.rfind('/') + 1);
        if (!sigmf_write_meta(outputs.raw_meta_path, sigmf, &error_text)) {
            return fail(run, kExitOutput, error_text);
        }
    }
    if (!outputs.sigmf_meta_path.empty()) {
        sigmf.dataset.clear();
        if (!sigmf_write_meta(outputs.sigmf_meta_path, sigmf, &error_text)) {
            return fail(run, kExitOutput, error_text);
        }
    }
    recorder.wav = run->wav.file != nullptr ? &run->wav : nullptr;
    run->committed = true;
    return kExitOk;
}
