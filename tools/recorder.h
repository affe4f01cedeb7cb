// SPDX-License-Identifier: MIT
// The host's writer thread: takes blocks from the queue, appends them to the files and feeds
// the spectrum analyser. While it runs it alone touches the files and the analyser.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host_callback.h"
#include "host_options.h"
#include "spectrum.h"
#include "wav_writer.h"

// A pause of more than 2.5 block times: at least one block did not come.
constexpr bool recorder_is_gap(int64_t pause_ns, int64_t block_period_ns) {
    return pause_ns * 2 > block_period_ns * 5;
}

// A raw recording (--raw, --sigmf) or standard output.
struct RawSink {
    std::FILE* file = nullptr;
    std::string path;    // "-" for standard output
    uint64_t bytes = 0;  // taken by the stream (still buffered, perhaps)
    int error = 0;       // errno of the first failed write
};

struct Recorder {
    HostQueue* queue = nullptr;
    WavWriter* wav = nullptr;  // null: no WAV file
    RawSink sinks[3];          // standard output, --raw, --sigmf
    int sink_count = 0;
    SampleFormat format = SampleFormat::kCs16;  // of the sinks
    std::unique_ptr<uint8_t[]> converted;       // a slot's worth in format, when it is not cs16
    SpectrumAnalyzer* analyzer = nullptr;
    int64_t block_period_ns = 0;    // set before the thread starts
    uint64_t sample_limit = 0;      // complex samples to take; 0: no limit
    std::atomic<bool> stop{false};  // host thread: end once the queue is empty
    std::atomic<bool> failed{false};
    std::string error_text;                // set before failed
    std::atomic<bool> complete{false};     // sample_limit reached: later blocks are dropped
    std::atomic<bool> reader_gone{false};  // standard output's reader closed the pipe
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> samples{0};  // complex samples taken (written and analysed)
    // Read by the host thread after the join only.
    uint64_t clipped = 0;  // values clipped by the conversion to cu8 or cs8
    uint64_t gaps = 0;
    int64_t longest_interval_ns = 0;
    int64_t first_arrival_ns = 0;
    int64_t last_arrival_ns = 0;
};

// Prepares the conversion buffer for blocks of up to slot_bytes of cs16; false without memory.
bool recorder_init(Recorder* recorder, uint32_t slot_bytes);

// The thread's body: runs until stop is set and the queue is drained. After the first write
// error it keeps draining (and analysing) but writes nothing more; with a sample limit the
// block that reaches it is cut there and nothing after it is taken.
void recorder_main(Recorder* recorder);
