// SPDX-License-Identifier: MIT
#include "host_results.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "spectrum_picture.h"

namespace {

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

std::string hardware_text(const HostRun& run, int32_t gain_idx, float gain_db) {
    char text[640];
    std::snprintf(text, sizeof text, "%s (%s), serial %s, gain step %d (%.1f dB), bias tee %s",
                  run.name, run.options->emulate ? "emulated receiver" : "USB receiver",
                  serial_or_unknown(run).c_str(), gain_idx, gain_db,
                  bias_mode_name(run.readback.bias_mode));
    return text;
}

}  // namespace

std::string receiver_text(const HostRun& run) {
    std::string text = "serial " + serial_or_unknown(run);
    if (!run.usb_address.empty()) text += ", " + run.usb_address;
    if (run.emulated_index >= 0) {
        text += " (emulated receiver " + std::to_string(run.emulated_index + 1) + " of " +
                std::to_string(run.emulated_count) + ")";
    }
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

namespace {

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

}  // namespace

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
