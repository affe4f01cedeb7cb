// SPDX-License-Identifier: MIT
#include "host_run.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "host_receivers.h"
#include "receiver_description.h"
#include "sample_format.h"
#include "sigmf_meta.h"
#include "spectrum_picture.h"
#include "stderr_capture.h"

namespace {

constexpr uint32_t kQueueSlots = 64;      // ~1.7 s at 2.5 MSPS, ~0.4 s at 10 MSPS
constexpr int32_t kLargestBlock = 65536;  // complex samples per callback the host takes
constexpr int kWaterfallRows = 512;
// FFT frames a second the analyser takes by default: enough to average every waterfall row
// over several frames, and far below a frame of every sample at 10 MSPS (2441 of 4096).
constexpr double kFramesPerSecond = 200.0;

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

// "70000 samples", or "cut short: 65536 samples" when fewer than the run took.
std::string count_text(uint64_t held, uint64_t taken) {
    return (held < taken ? "cut short: " : "") + std::to_string(held) + " samples";
}

// Closes a raw sink and tells how many whole samples it holds: -1 when that is unknown
// (standard output that failed). A file whose writes failed is cut to the whole samples it
// holds, so that it and its description agree. Standard output is flushed, not closed.
int64_t finish_sink(RawSink* sink, uint64_t sample_bytes, bool* reader_gone,
                    std::vector<std::string>* failures) {
    const bool to_stdout = sink->path == "-";
    const std::string name = to_stdout ? std::string("standard output") : sink->path;
    errno = 0;
    bool ok = sink->error == 0 && std::fflush(sink->file) == 0;
    int reason = sink->error != 0 ? sink->error : errno;
    // A write error during the run is reported by the recorder; one at the last flush here.
    const auto report = [&] {
        if (sink->error == 0)
            failures->push_back("cannot write " + name + ": " + std::strerror(reason));
    };
    int64_t held = -1;
    if (to_stdout) {
        if (ok) {
            held = int64_t(sink->bytes / sample_bytes);
        } else if (reason == EPIPE) {
            *reader_gone = true;
        } else {
            report();
        }
        sink->file = nullptr;
        return held;
    }
    if (!ok) {
        report();
        __fpurge(sink->file);
    }
    const int fd = fileno(sink->file);
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const uint64_t whole = uint64_t(info.st_size) / sample_bytes;
        if (!ok && ftruncate(fd, off_t(whole * sample_bytes)) != 0) {
            failures->push_back("cannot write " + name + ": " + std::strerror(errno));
        }
        held = int64_t(whole);
    }
    if (std::fclose(sink->file) != 0 && ok) {
        reason = errno;
        report();
    }
    sink->file = nullptr;
    return held;
}

std::string serial_or_unknown(const HostRun& run) {
    return run.serial.empty() ? "unknown" : run.serial;
}

// "serial KV000002, bus 1, address 3 (emulated receiver 2 of 2)"
std::string receiver_text(const HostRun& run) {
    std::string text = "serial " + serial_or_unknown(run);
    if (!run.usb_address.empty()) text += ", " + run.usb_address;
    if (run.emulated_index >= 0) {
        text += " (emulated receiver " + std::to_string(run.emulated_index + 1) + " of " +
                std::to_string(run.emulated_count) + ")";
    }
    return text;
}

std::string hardware_text(const HostRun& run, int32_t gain_idx, float gain_db) {
    char text[640];
    std::snprintf(text, sizeof text, "%s (%s), serial %s, gain step %d (%.1f dB), bias tee %s",
                  run.name, run.options->emulate ? "emulated receiver" : "USB receiver",
                  serial_or_unknown(run).c_str(), gain_idx, gain_db,
                  bias_mode_name(run.readback.bias_mode));
    return text;
}

float gain_db_of(const HostRun& run, int32_t gain_idx) {
    return gain_idx >= 0 && gain_idx < int(run.lists.gains_db.size())
               ? run.lists.gains_db[size_t(gain_idx)]
               : 0.0f;
}

SigmfRecording sigmf_recording(const HostRun& run, int32_t gain_idx, float gain_db) {
    SigmfRecording sigmf;
    sigmf.format = run.options->format;
    sigmf.rate_hz = double(run.rate_hz);
    sigmf.lo_hz = run.readback.lo_hz;
    sigmf.start_utc = run.start_utc;
    sigmf.hardware = hardware_text(run, gain_idx, gain_db);
    sigmf.recorder = host_version_text();
    return sigmf;
}

// What the outputs of a successful stream came to, gathered by the steps of write_results.
struct Results {
    int32_t gain_idx = 0;  // the plug-in's gain at the end
    float gain_db = 0.0f;
    uint64_t samples = 0;               // that the recorder took
    std::vector<std::string> written;   // the lines of "wrote:", outputs written in full
    std::vector<std::string> failures;  // one line each; any makes the run's exit 5
    bool reader_gone = false;           // the reader of standard output went away
    std::vector<double> average_db;     // the averaged spectrum; empty: not one transform
    int peak = -1;                      // its strongest bin; -1: none
    std::string not_written;            // the picture and CSV a run too short left out
};

double run_seconds(const HostRun& run) {
    return double(run.stop_ns - run.start_ns) / 1e9;
}

// Closes the WAV file and the raw sinks (standard output is flushed) and checks them: a failed
// write is a failure, a file that holds fewer samples than the recorder took is listed as cut
// short, and each SigMF description is written again for exactly the samples its data holds.
// The writer's own failure comes first.
void close_outputs(HostRun* run, Results* results) {
    const HostOptions& options = *run->options;
    const Outputs& outputs = run->outputs;
    Recorder& recorder = run->recorder;
    const uint64_t samples = results->samples;
    const char* format = sample_format_name(options.format);
    std::vector<std::string>& written = results->written;
    std::vector<std::string>& failures = results->failures;
    if (recorder.failed.load()) failures.push_back(recorder.error_text);
    if (run->wav.file != nullptr) {
        const bool closed = wav_close(&run->wav);
        if (!closed && !recorder.failed.load()) {
            failures.push_back("cannot write " + run->wav.path + ": " +
                               std::strerror(run->wav.error));
        }
        const uint64_t wav_bytes = run->wav.data_bytes;
        written.push_back(
            outputs.wav_path + "  (WAV, 2 ch, 16-bit, " + std::to_string(run->rate_hz) + " Hz, " +
            format_bytes(wav_bytes + kWavHeaderBytes) +
            (wav_bytes + kWavHeaderBytes - 8 > 0xFFFFFFFFull ? ", RF64" : "") +
            (closed && wav_bytes / 4 >= samples ? std::string(")")
                                                : ", " + count_text(wav_bytes / 4, samples) + ")"));
    }
    results->reader_gone = recorder.reader_gone.load();
    const SigmfRecording sigmf = sigmf_recording(*run, results->gain_idx, results->gain_db);
    const uint64_t sample_bytes = uint64_t(sample_format_bytes(options.format));
    // The descriptions are written again for the data as it ended (a temporary renamed over
    // the one of the start): whatever ended the run, data and description belong together.
    const auto describe = [&](const std::string& meta_path, const std::string& dataset) {
        SigmfRecording described = sigmf;
        described.dataset = dataset;
        std::string error_text;
        if (sigmf_write_meta(meta_path, described, &error_text)) {
            written.push_back(meta_path + "  (SigMF description)");
        } else {
            failures.push_back(error_text);
        }
    };
    for (int i = 0; i < recorder.sink_count; ++i) {
        RawSink& sink = recorder.sinks[i];
        const int64_t held = finish_sink(&sink, sample_bytes, &results->reader_gone, &failures);
        if (held < 0) continue;
        const std::string count = count_text(uint64_t(held), samples);
        if (sink.path == "-") {
            written.push_back("standard output  (raw " + std::string(format) + ", " + count + ")");
        } else if (sink.path == outputs.raw_path) {
            written.push_back(outputs.raw_path + "  (raw interleaved " + format + " I/Q, " + count +
                              ")");
            describe(outputs.raw_meta_path,
                     outputs.raw_path.substr(outputs.raw_path.rfind('/') + 1));
        } else {
            written.push_back(outputs.sigmf_data_path + "  (SigMF " + format + ", " + count + ")");
            describe(outputs.sigmf_meta_path, "");
        }
    }
    run->raw = nullptr;
    run->sigmf_data = nullptr;
}

// Finishes the analyser and writes the picture and the CSV of its averaged spectrum (each a
// temporary renamed over the old file), listed as written or as failures. A run of less than one
// whole transform has no spectrum: both are left out and named in not_written.
void write_analysis_files(HostRun* run, Results* results) {
    const HostOptions& options = *run->options;
    const Outputs& outputs = run->outputs;
    const int32_t rate_hz = run->rate_hz;
    SpectrumAnalyzer& analyzer = run->analyzer;
    spectrum_finish(&analyzer);
    results->average_db = spectrum_average_db(analyzer);
    results->peak = spectrum_peak_bin(results->average_db);
    const std::vector<double>& average_db = results->average_db;
    std::string error_text;
    const bool have_spectrum = analyzer.frame_count > 0;
    if (!have_spectrum) {
        for (const std::string* path : {&outputs.png_path, &outputs.csv_path}) {
            if (!path->empty()) {
                results->not_written += (results->not_written.empty() ? "" : ", ") + *path;
            }
        }
    }
    if (!outputs.png_path.empty() && have_spectrum) {
        SpectrumPictureInput picture;
        picture.average_db = average_db;
        picture.rows = analyzer.rows.data();
        picture.row_count = analyzer.row_count;
        picture.row_seconds = spectrum_row_seconds(analyzer);
        picture.lo_hz = run->readback.lo_hz;
        picture.rate_hz = double(rate_hz);
        picture.title = std::string(run->name) + "  LO " + std::to_string(run->readback.lo_hz) +
                        " Hz  " + std::to_string(rate_hz) + " samples/s";
        char subtitle[320];
        std::snprintf(
            subtitle, sizeof subtitle,
            "%s  gain step %d (%.1f dB)  bias tee %s  FFT %d, Hann, %llu frames averaged  "
            "waterfall row %.3f s",
            options.emulate ? "emulated receiver" : "USB receiver", results->gain_idx,
            results->gain_db, bias_mode_name(run->readback.bias_mode), options.fft_size,
            (unsigned long long)analyzer.frame_count, picture.row_seconds);
        picture.subtitle = subtitle;
        RgbImage image;
        const bool labelled = spectrum_picture_render(picture, &image);
        if (png_write_rgb(outputs.png_path, image, &error_text)) {
            results->written.push_back(
                outputs.png_path + "  (spectrum and waterfall" +
                (labelled ? ")" : ", without text: no DejaVu Sans font found)"));
        } else {
            results->failures.push_back(error_text);
        }
    }
    if (!outputs.csv_path.empty() && have_spectrum) {
        if (spectrum_write_csv(outputs.csv_path, average_db, run->readback.lo_hz, double(rate_hz),
                               &error_text)) {
            results->written.push_back(outputs.csv_path +
                                       "  (averaged spectrum, frequency_hz,power_dbfs)");
        } else {
            results->failures.push_back(error_text);
        }
    }
}

// The summary on the run's report stream (stdout, or stderr while samples go to stdout): what
// was received against what the rate predicts, gaps, drops, notifications, the strongest
// frequency and the outputs of results. It changes nothing and decides nothing.
void print_summary(const HostRun& run, const Results& results) {
    const HostOptions& options = *run.options;
    const Recorder& recorder = run.recorder;
    std::FILE* report = run.report;
    const int32_t rate_hz = run.rate_hz;
    const int32_t gain_idx = results.gain_idx;
    const float gain_db = results.gain_db;
    const uint64_t samples = results.samples;
    const std::vector<double>& average_db = results.average_db;
    const int peak = results.peak;
    const double seconds = run_seconds(run);
    const uint64_t received = run.shared->blocks.load();
    const int32_t block_count = run.block_count;
    const double predicted = block_count > 0 ? seconds * rate_hz / block_count : 0.0;
    std::fprintf(report, "%s: received %.2f s from the %s", kHostName, seconds,
                 options.emulate ? "emulated receiver" : "USB receiver");
    if (run.interrupted) std::fprintf(report, " (stopped by Ctrl-C)");
    std::fprintf(
        report,
        "\n  LO %lld Hz, %d samples/s (rate index %d), gain step %d (%.1f dB), bias tee %s\n",
        (long long)run.readback.lo_hz, rate_hz, run.srate_idx, gain_idx, gain_db,
        bias_mode_name(run.readback.bias_mode));
    std::fprintf(report, "  receiver:      %s\n", receiver_text(run).c_str());
    if (run.readback.lo_hz != options.lo_hz) {
        std::fprintf(report,
                     "  note: asked for LO %lld Hz; the plug-in tuned %lld Hz (receiver limits)\n",
                     (long long)options.lo_hz, (long long)run.readback.lo_hz);
    }
    if (options.emulate && run.source.kind == kelvra_emu::SourceKind::kTone) {
        std::fprintf(report, "  source: ");
        for (size_t i = 0; i < run.source.tones.size(); ++i) {
            std::fprintf(report, "%stone %+.0f Hz at %.1f dBFS", i > 0 ? ", " : "",
                         run.source.tones[i].offset_hz, run.source.tones[i].level_dbfs);
        }
        if (run.source.noise_dbfs > kelvra_emu::kNoNoiseDbfs) {
            std::fprintf(report, ", noise %.1f dBFS", run.source.noise_dbfs);
        } else {
            std::fprintf(report, ", no noise");
        }
        // The receiver delivers real samples; a real tone is two halves, at +f and -f, and the
        // complex stream keeps one: 6 dB below the level of the real tone.
        std::fprintf(report,
                     " (the receiver's real input: a tone shows about 6 dB lower in the "
                     "complex stream, which keeps one of its two halves, +f and -f)\n");
    }
    std::fprintf(report,
                 "  blocks:        %llu received of %d samples, %.1f predicted by rate and time\n",
                 (unsigned long long)received, block_count, predicted);
    if (options.sample_limit) {
        std::fprintf(report, "  samples:       %llu of the %llu asked for\n",
                     (unsigned long long)samples, (unsigned long long)*options.sample_limit);
    }
    // A stream that stopped ends in a pause as long as the rest of the run.
    const int64_t silence_ns =
        run.stream_stopped
            ? run.stop_ns - (run.last_block_ns != 0 ? run.last_block_ns : run.start_ns)
            : 0;
    std::fprintf(report,
                 "  gaps:          %llu (pauses over 2.5 block times, the end included; longest "
                 "%.1f ms, a block lasts %.1f ms)\n",
                 (unsigned long long)recorder.gaps + (run.stream_stopped ? 1ull : 0ull),
                 double(std::max(recorder.longest_interval_ns, silence_ns)) / 1e6,
                 double(recorder.block_period_ns) / 1e6);
    const uint64_t overflows = run.shared->queue.dropped();
    if (run.sent_counted) {
        std::fprintf(report,
                     "  dropped:       %llu buffers (the receiver sent %llu full buffers until "
                     "the stop), %llu in this host's queue\n",
                     (unsigned long long)run.lost_buffers, (unsigned long long)run.sent_buffers,
                     (unsigned long long)overflows);
    } else {
        const double missing = predicted - double(received);
        std::fprintf(report,
                     "  dropped:       about %.0f buffers missing against the prediction, %llu "
                     "in this host's queue\n",
                     missing > 0.0 ? missing : 0.0, (unsigned long long)overflows);
    }
    if (options.format == SampleFormat::kCu8 || options.format == SampleFormat::kCs8) {
        std::fprintf(report, "  clipped:       %llu of %llu values by the conversion to %s\n",
                     (unsigned long long)recorder.clipped, (unsigned long long)samples * 2,
                     sample_format_name(options.format));
    }
    std::fprintf(report, "  notifications: %s\n", notification_summary(*run.shared).c_str());
    if (peak >= 0) {
        std::fprintf(report, "  strongest:     %.0f Hz (%+.0f Hz from the LO), %.1f dBFS\n",
                     spectrum_bin_hz(run.readback.lo_hz, rate_hz, options.fft_size, peak),
                     spectrum_bin_hz(0, rate_hz, options.fft_size, peak), average_db[size_t(peak)]);
    }
    if (options.log) {
        for (const StoredSetting& setting : run.final_settings) {
            if (setting.index == 2 && !setting.value.empty()) {
                std::fprintf(report, "  plug-in log:   %s\n", setting.value.c_str());
            }
        }
    }
    for (size_t i = 0; i < results.written.size(); ++i) {
        std::fprintf(report, "  %s %s\n", i == 0 ? "wrote:        " : "              ",
                     results.written[i].c_str());
    }
    if (!results.not_written.empty()) {
        std::fprintf(report,
                     "  not written:   %s: %llu samples are less than one %d-point transform\n",
                     results.not_written.c_str(), (unsigned long long)samples, options.fft_size);
    }
    std::fflush(report);
}

// The run's exit code, its reasons on standard error after the summary: 5 when an output failed
// or the reader of standard output went away before -n was met (a reader gone without -n is one
// line and no failure), 6 when the plug-in asked to stop or the stream stopped before its time,
// else 0. The reader's line is the last of the failures.
int exit_code(const HostRun& run, Results* results) {
    const HostOptions& options = *run.options;
    const bool limit_met = options.sample_limit && results->samples == *options.sample_limit;
    if (results->reader_gone && !limit_met) {
        const std::string line = "standard output was closed by its reader after " +
                                 std::to_string(results->samples) + " samples";
        if (options.sample_limit) {
            results->failures.push_back(line + " of the " + std::to_string(*options.sample_limit) +
                                        " asked for");
        } else {
            fail_line(line + "; stopped");
        }
    }
    for (const std::string& failure : results->failures)
        fail_line(failure);
    if (!results->failures.empty()) return kExitOutput;
    if (run.stop_asked) {
        // The plug-in sends 108 when a gain request fails and when its stream ended (the
        // receiver gone or not answering, or a rate switch that could not restart it).
        fail_line(
            "the plug-in asked to stop (status 108): the stream ended or a request to the "
            "receiver failed (its log says which)");
        return kExitStream;
    }
    if (run.stream_stopped) {
        char line[160];
        if (run.last_block_ns == 0) {
            std::snprintf(line, sizeof line, "the stream stopped: no samples arrived in %.2f s",
                          run_seconds(run));
        } else {
            const double last_s = double(run.last_block_ns - run.start_ns) / 1e9;
            std::snprintf(line, sizeof line,
                          "the stream stopped: the last block came %.2f s after the start, "
                          "%.2f s before the end",
                          last_s, run_seconds(run) - last_s);
        }
        fail_line(line);
        return kExitStream;
    }
    return kExitOk;
}

// The outputs after a successful stream, in this order: the streamed files closed and checked,
// the picture and the CSV, the summary, and the exit code that follows from them.
int write_results(HostRun* run) {
    Results results;
    results.gain_idx = run->api.GetActualAttIdx();
    results.gain_db = gain_db_of(*run, results.gain_idx);
    results.samples = run->recorder.samples.load();
    close_outputs(run, &results);
    write_analysis_files(run, &results);
    if (run->settings_saved) {
        results.written.push_back(run->outputs.settings_path + "  (plug-in settings)");
    }
    print_summary(*run, results);
    return exit_code(*run, &results);
}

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

void fail_line(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kHostName, text.c_str());
}

std::string host_version_text() {
    return std::string(kHostName) + " " KELVRA_HOST_VERSION;
}

std::string default_wav_name(std::time_t start_utc, int64_t lo_hz) {
    std::tm utc{};
    gmtime_r(&start_utc, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%SZ", &utc);
    return std::string("kelvra_") + stamp + "_" + std::to_string(lo_hz) + "Hz.wav";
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

namespace {

// The outputs start once the stream runs: an existing file is truncated only now, so that a
// run that fails before leaves it as it was. The SigMF descriptions are written at once too,
// so that one of an earlier run never stays beside new data, and again at the end.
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

}  // namespace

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
