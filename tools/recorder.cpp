#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host_callback.h"

void recorder_main(Recorder* recorder) {
    int64_t last_patch_ns = now_ns();
    for (;;) {
        const uint8_t* data = nullptr;
        uint32_t bytes = 0;
        int64_t arrival_ns = 0;
        if (!block_queue_peek(recorder->queue, std::chrono::milliseconds(50), &data, &bytes,
                              &arrival_ns)) {
            if (recorder->stop.load(std::memory_order_acquire)) break;
            continue;
        }
        if (recorder->blocks.load(std::memory_order_relaxed) == 0) {
            recorder->first_arrival_ns = arrival_ns;
        } else {
            const int64_t interval = arrival_ns - recorder->last_arrival_ns;
            recorder->longest_interval_ns = std::max(recorder->longest_interval_ns, interval);
            // A pause of more than 2.5 block times means at least one block did not come.
            if (interval * 2 > recorder->block_period_ns * 5) ++recorder->gaps;
        }
        recorder->last_arrival_ns = arrival_ns;
        if (!recorder->failed.load(std::memory_order_relaxed)) {
            if (recorder->wav != nullptr && !wav_append(recorder->wav, data, bytes)) {
                recorder->error_text = "cannot write " + recorder->wav->path + ": " +
                                       std::strerror(recorder->wav->error);
                recorder->failed.store(true, std::memory_order_release);
            }
            if (recorder->raw != nullptr && std::fwrite(data, 1, bytes, recorder->raw) != bytes) {
                recorder->error_text =
                    "cannot write " + recorder->raw_path + ": " + std::strerror(errno);
                recorder->failed.store(true, std::memory_order_release);
            }
        }
        spectrum_add_iq16(recorder->analyzer, reinterpret_cast<const int16_t*>(data), bytes / 4);
        block_queue_release(recorder->queue);
        recorder->blocks.fetch_add(1, std::memory_order_relaxed);
        recorder->bytes.fetch_add(bytes, std::memory_order_relaxed);
        // Keep the header current, so a file cut short by a crash is still readable.
        if (recorder->wav != nullptr && arrival_ns - last_patch_ns > 1000000000) {
            last_patch_ns = arrival_ns;
            if (!wav_patch_header(recorder->wav) && !recorder->failed.load()) {
                recorder->error_text = "cannot write " + recorder->wav->path + ": " +
                                       std::strerror(recorder->wav->error);
                recorder->failed.store(true, std::memory_order_release);
            }
        }
    }
}
