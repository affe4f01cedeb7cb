// The host's writer thread: takes blocks from the queue, appends them to the files and feeds
// the spectrum analyser. While it runs it alone touches the files and the analyser.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "block_queue.h"
#include "spectrum.h"
#include "wav_writer.h"

struct Recorder {
    BlockQueue* queue = nullptr;
    WavWriter* wav = nullptr;  // null: no WAV file
    std::FILE* raw = nullptr;
    std::string raw_path;
    SpectrumAnalyzer* analyzer = nullptr;
    int64_t block_period_ns = 0;    // set before the thread starts
    std::atomic<bool> stop{false};  // host thread: end once the queue is empty
    std::atomic<bool> failed{false};
    std::string error_text;  // set before failed
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
    // Read by the host thread after the join only.
    uint64_t gaps = 0;
    int64_t longest_interval_ns = 0;
    int64_t first_arrival_ns = 0;
    int64_t last_arrival_ns = 0;
};

// The thread's body: runs until stop is set and the queue is drained. After the first write
// error it keeps draining (and analysing) but writes nothing more.
void recorder_main(Recorder* recorder);
