// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "host_callback.h"
#include "sample_format.h"

namespace {

// Drains the block queue into the WAV file, the raw sinks and the spectrum analyser, keeping
// counts and arrival times as it goes. recorder_init must come before recorder_main when the sinks
// need another format than cs16. The main loop borrows the front block, cuts it at the sample
// limit, hands it to write_block and the analyser, and only then pops it. The first write error is
// kept here: its text is stored before the release store of failed, so a thread that sees the flag
// with acquire can read the text.
void write_failed(Recorder* recorder, const std::string& text) {
    if (recorder->failed.load(std::memory_order_relaxed)) return;
    recorder->error_text = text;
    recorder->failed.store(true, std::memory_order_release);
}

void write_block(Recorder* recorder, const uint8_t* data, uint32_t bytes) {
    if (recorder->wav != nullptr && !wav_append(recorder->wav, data, bytes)) {
        write_failed(recorder, "cannot write " + recorder->wav->path + ": " +
                                   std::strerror(recorder->wav->error));
    }
    // The WAV file takes the block as it came; conversion is done only for the sinks, so without
    // them it is skipped.
    if (recorder->sink_count == 0) return;
    const void* out = data;
    size_t out_bytes = bytes;
    if (recorder->format != SampleFormat::kCs16) {
        recorder->clipped +=
            convert_samples(recorder->format, reinterpret_cast<const int16_t*>(data), bytes / 2,
                            recorder->converted.get());
        out = recorder->converted.get();
        // Four bytes of cs16 are one complex sample, so 4096 bytes are 1024 samples, times the
        // size of a sample in the target format.
        out_bytes = size_t(bytes) / 4 * size_t(sample_format_bytes(recorder->format));
    }
    for (int i = 0; i < recorder->sink_count; ++i) {
        RawSink& sink = recorder->sinks[i];
        // A sink that has failed is passed over, so its error stays that of the first failure.
        if (sink.file == nullptr || sink.error != 0) continue;
        if (std::fwrite(out, 1, out_bytes, sink.file) == out_bytes) {
            sink.bytes += out_bytes;
            continue;
        }
        sink.error = errno != 0 ? errno : EIO;
        // A closed pipe on standard output is flagged apart from a write error and leaves no error
        // text.
        if (sink.path == "-" && errno == EPIPE) {
            recorder->reader_gone.store(true, std::memory_order_release);
        } else {
            write_failed(recorder,
                         "cannot write " +
                             (sink.path == "-" ? std::string("standard output") : sink.path) +
                             ": " + std::strerror(errno));
        }
    }
}

}  // namespace

bool recorder_init(Recorder* recorder, uint32_t slot_bytes) {
    if (recorder->format == SampleFormat::kCs16) return true;
    // Twice the cs16 size leaves room for 8 bytes per complex sample, against 4 coming in. nothrow
    // turns lack of memory into a false return instead of an exception.
    recorder->converted.reset(new (std::nothrow) uint8_t[size_t(slot_bytes) * 2]);
    return recorder->converted != nullptr;
}

void recorder_main(Recorder* recorder) {
    int64_t last_patch_ns = now_ns();
    for (;;) {
        const HostQueue::Slot* block = recorder->queue->front(std::chrono::milliseconds(50));
        if (block == nullptr) {
            // stop is looked at only when the wait of up to 50 ms brought no block, so what is
            // still queued gets recorded before the thread ends.
            if (recorder->stop.load(std::memory_order_acquire)) break;
            continue;
        }
        const uint8_t* data = block->data;
        uint32_t bytes = block->info.bytes;
        const int64_t arrival_ns = block->info.arrival_ns;
        if (recorder->blocks.load(std::memory_order_relaxed) == 0) {
            recorder->first_arrival_ns = arrival_ns;
        } else {
            // Measured before the check for complete, so gaps and the longest interval also cover
            // blocks that are dropped after the limit.
            const int64_t interval = arrival_ns - recorder->last_arrival_ns;
            recorder->longest_interval_ns = std::max(recorder->longest_interval_ns, interval);
            if (recorder_is_gap(interval, recorder->block_period_ns)) ++recorder->gaps;
        }
        recorder->last_arrival_ns = arrival_ns;
        if (recorder->complete.load(std::memory_order_relaxed)) {
            recorder->queue->pop();
            continue;
        }
        const uint64_t taken = recorder->samples.load(std::memory_order_relaxed);
        if (recorder->sample_limit > 0 && taken + bytes / 4 >= recorder->sample_limit) {
            // With a limit of 1000 and 900 taken, a block of 800 bytes holds 200 samples and is
            // cut to 100 * 4 = 400 bytes.
            bytes = uint32_t(recorder->sample_limit - taken) * 4;
        }
        const bool writing = !recorder->failed.load(std::memory_order_relaxed) &&
                             !recorder->reader_gone.load(std::memory_order_relaxed);
        if (writing) write_block(recorder, data, bytes);
        spectrum_add_iq16(recorder->analyzer, reinterpret_cast<const int16_t*>(data), bytes / 4);
        // Pops only after writing and analysis, because data points into the slot and the queue
        // may reuse it from here on.
        recorder->queue->pop();
        recorder->blocks.fetch_add(1, std::memory_order_relaxed);
        recorder->bytes.fetch_add(bytes, std::memory_order_relaxed);
        recorder->samples.store(taken + bytes / 4, std::memory_order_relaxed);
        // Equality is enough, since the cut above keeps the total from passing the limit.
        if (recorder->sample_limit > 0 && taken + bytes / 4 == recorder->sample_limit) {
            recorder->complete.store(true, std::memory_order_release);
        }
        // Keep the header current, so a file cut short by a crash is still readable.
        if (recorder->wav != nullptr && arrival_ns - last_patch_ns > 1000000000) {
            last_patch_ns = arrival_ns;
            if (!wav_patch_header(recorder->wav) && recorder->wav->error != 0) {
                write_failed(recorder, "cannot write " + recorder->wav->path + ": " +
                                           std::strerror(recorder->wav->error));
            }
        }
    }
}
