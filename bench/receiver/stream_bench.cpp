// SPDX-License-Identifier: MIT
// Figures of the streaming engine against the emulated receiver: the unpaced ceiling, the
// completion-to-callback latency at the receiver's real rate, and the CPU time of the library's
// two threads per second of stream. Run under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "device_record.h"
#include "kelvra_emulator.h"
#include "seam.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::unique_ptr<kelvra_emu::Testbed> testbed;

// The hand-over of a buffer to the ring is stamped at the completion handler's resubmission right
// after it, through the seam's observer on libusb_submit_transfer.
struct Probe {
    std::atomic<long> blocks{0};
    std::array<std::atomic<int64_t>, KELVRA_RING_SLOTS> accepted_ns{};
    // slots_filled right after the hand-over each stamp belongs to: tells the conversion thread
    // whether the stamp of its block is there yet, and the observer whether a resubmission
    // follows a hand-over at all (not after a drop, a short or failed completion, or at start).
    std::array<std::atomic<uint32_t>, KELVRA_RING_SLOTS> accepted_fill{};
    std::vector<double> latency_us;  // conversion thread only
    std::atomic<bool> measure{false};
};

Probe* active_probe = nullptr;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

template <typename T>
T shared(T& word) {
    return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}

void stamp_handover(libusb_transfer* transfer) {
    const auto* device = static_cast<kelvra_device*>(transfer->user_data);
    const int64_t now = now_ns();
    const uint32_t filled = shared(kelvra::record(device)->slots_filled);
    const uint32_t slot = (shared(device->write_index) + KELVRA_RING_SLOTS - 1) % KELVRA_RING_SLOTS;
    Probe* probe = active_probe;
    if (filled == 0 || probe->accepted_fill[slot].load(std::memory_order_relaxed) == filled) return;
    probe->accepted_ns[slot].store(now, std::memory_order_relaxed);
    probe->accepted_fill[slot].store(filled, std::memory_order_release);
}

// The stamp follows the hand-over by a few instructions but may come after the conversion thread
// took the buffer: wait for it (bounded, in case the resubmission never comes).
int64_t accepted_at(Probe* probe, const kelvra_device* device) {
    const uint32_t slot = device->read_index;
    const uint32_t fill = kelvra::record(device)->slots_released + 1;
    const int64_t give_up = now_ns() + 1000000;
    while (probe->accepted_fill[slot].load(std::memory_order_acquire) != fill) {
        if (now_ns() > give_up) return -1;
    }
    return probe->accepted_ns[slot].load(std::memory_order_relaxed);
}

int on_block(kelvra_transfer* transfer) {
    auto* probe = static_cast<Probe*>(transfer->ctx);
    if (probe->measure && probe->latency_us.size() < probe->latency_us.capacity()) {
        const int64_t accepted = accepted_at(probe, transfer->device);
        if (accepted >= 0) {
            probe->latency_us.push_back(static_cast<double>(now_ns() - accepted) / 1000.0);
        }
    }
    probe->blocks.fetch_add(1, std::memory_order_release);
    probe->blocks.notify_all();
    return 0;
}

void wait_blocks(Probe& probe, long target) {
    long seen = probe.blocks.load(std::memory_order_acquire);
    while (seen < target) {
        probe.blocks.wait(seen);
        seen = probe.blocks.load(std::memory_order_acquire);
    }
}

double thread_cpu_s(pthread_t thread) {
    clockid_t clock_id;
    if (pthread_getcpuclockid(thread, &clock_id) != 0) return 0.0;
    timespec ts{};
    clock_gettime(clock_id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

kelvra_device* open_streaming(Probe& probe, int32_t sample_type, bool paced,
                              benchmark::State& state) {
    testbed->set_paced(paced);
    kelvra_device* device = nullptr;
    if (kelvra_open(&device) != KELVRA_SUCCESS) {
        state.SkipWithError("kelvra_open failed");
        return nullptr;
    }
    kelvra_set_samplerate(device, 0);
    kelvra_set_sample_type(device, sample_type);
    active_probe = &probe;
    kelvra_seam::set_submit_observer(stamp_handover);
    if (kelvra_start_rx(device, on_block, &probe) != KELVRA_SUCCESS) {
        state.SkipWithError("kelvra_start_rx failed");
        kelvra_close(device);
        return nullptr;
    }
    wait_blocks(probe, 16);  // past the start-up
    return device;
}

void close_streaming(kelvra_device* device) {
    kelvra_stop_rx(device);
    kelvra_seam::set_submit_observer(nullptr);
    kelvra_close(device);
}

// Unpaced: how many buffers a second the engine moves (the receiver sends 153 at 40 MB/s).
void BM_UnpacedCeiling(benchmark::State& state) {
    Probe probe;
    kelvra_device* device =
        open_streaming(probe, static_cast<int32_t>(state.range(0)), false, state);
    if (device == nullptr) return;
    kelvra_stats before{};
    kelvra_get_stats(device, &before);
    const long first = probe.blocks.load();
    const auto wall_start = clock_type::now();
    long target = first;
    for (auto _ : state) {
        target += 8;
        wait_blocks(probe, target);
    }
    const long delivered = probe.blocks.load() - first;
    const double wall_s = std::chrono::duration<double>(clock_type::now() - wall_start).count();
    kelvra_stats after{};
    kelvra_get_stats(device, &after);
    close_streaming(device);
    state.counters["buffers_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(delivered) * KELVRA_BUFFER_SIZE / 1e6, benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(after.buffers_dropped - before.buffers_dropped);
    // Multiples of the receiver's 40e6 / 262144 = 152.6 buffers a second.
    state.counters["times_real_rate"] =
        static_cast<double>(delivered) / wall_s / (40e6 / KELVRA_BUFFER_SIZE);
}
BENCHMARK(BM_UnpacedCeiling)
    ->Arg(KELVRA_SAMPLE_UINT16_REAL)
    ->Arg(KELVRA_SAMPLE_INT16_IQ)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// At the receiver's 20 M words/s with the plug-in's sample type: completion (buffer put into the
// ring) to callback, conversion included, and what the two library threads cost.
void BM_RealRateLatencyAndCpu(benchmark::State& state) {
    Probe probe;
    probe.latency_us.reserve(4096);
    kelvra_device* device = open_streaming(probe, KELVRA_SAMPLE_INT16_IQ, true, state);
    if (device == nullptr) return;
    const double event_cpu_start = thread_cpu_s(device->event_thread);
    const double conversion_cpu_start = thread_cpu_s(device->conversion_thread);
    const auto wall_start = clock_type::now();
    probe.measure = true;  // the conversion thread reads it at its next block
    long target = probe.blocks.load();
    for (auto _ : state) {
        ++target;
        wait_blocks(probe, target);
    }
    const double wall_s = std::chrono::duration<double>(clock_type::now() - wall_start).count();
    const double event_cpu = thread_cpu_s(device->event_thread) - event_cpu_start;
    const double conversion_cpu = thread_cpu_s(device->conversion_thread) - conversion_cpu_start;
    close_streaming(device);

    std::vector<double> latency = probe.latency_us;
    if (latency.size() > 1) latency.erase(latency.begin());  // may straddle the switch-on
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        state.counters["latency_median_us"] = latency[latency.size() / 2];
        state.counters["latency_p99_us"] =
            latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
        state.counters["latency_max_us"] = latency.back();
    }
    state.counters["event_thread_cpu_ms_per_s"] = 1000.0 * event_cpu / wall_s;
    state.counters["conversion_thread_cpu_ms_per_s"] = 1000.0 * conversion_cpu / wall_s;
    state.counters["buffers_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// A fixed run of 300 buffers (about 2 s of stream) so that the 99th percentile means something.
BENCHMARK(BM_RealRateLatencyAndCpu)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    testbed = kelvra_emu::Testbed::create();
    if (testbed == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    testbed.reset();
    return 0;
}
