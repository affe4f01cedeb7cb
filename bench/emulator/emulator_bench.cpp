// SPDX-License-Identifier: MIT
// Figures of the emulated receiver through plain libusb with 16 transfers of 262144 bytes: the
// unpaced throughput, and the CPU that paced streaming at 40 MB/s costs the whole process.
// Run under umockdev-wrapper. BM_ToneSource times the tone-plus-noise generator alone, without
// USB: it must stay well above the 20 M words/s of the fast rate.
#include "emulator_internal.h"
#include "usb_client.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

struct Session {
    std::unique_ptr<kelvra_emu::Testbed> tb;
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    emu_test::Stream stream;

    bool start(bool paced) {
        tb = kelvra_emu::Testbed::create();
        if (tb == nullptr || libusb_init(&ctx) != 0) return false;
        handle = emu_test::open_receiver(ctx);
        if (handle == nullptr) return false;
        tb->set_paced(paced);
        stream.check_counting = false;  // the emulator's cost, not the checker's
        return emu_test::set_rate_index(handle, 0) == 1 &&
               emu_test::set_receive_mode(handle, true) == 0 &&
               emu_test::stream_start(stream, ctx, handle);
    }
    ~Session() {
        emu_test::stream_stop(stream);
        if (handle != nullptr) {
            emu_test::set_receive_mode(handle, false);
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (ctx != nullptr) libusb_exit(ctx);
    }
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration waits for one more round of 16 completed transfers (4 MiB).
void BM_UnpacedThroughput(benchmark::State& state) {
    Session s;
    if (!s.start(false)) {
        state.SkipWithError("no emulated receiver (run under umockdev-wrapper)");
        return;
    }
    const uint64_t start_bytes = s.stream.bytes.load();
    uint64_t target = s.stream.completed.load();
    for (auto _ : state) {
        target += emu_test::kTransferCount;
        while (s.stream.completed.load() < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(s.stream.bytes.load() - start_bytes));
}
BENCHMARK(BM_UnpacedThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each iteration sleeps 100 ms of wall time while the receiver streams at 20 M words/s; the
// counter cpu_per_wall is the process CPU time per second of wall time (1.0 = one core).
void BM_PacedCpuCost(benchmark::State& state) {
    Session s;
    if (!s.start(true)) {
        state.SkipWithError("no emulated receiver (run under umockdev-wrapper)");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the start-up
    const uint64_t start_bytes = s.stream.bytes.load();
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_per_wall"] = (process_cpu_seconds() - cpu0) / wall;
    state.SetBytesProcessed(static_cast<int64_t>(s.stream.bytes.load() - start_bytes));
}
BENCHMARK(BM_PacedCpuCost)->UseRealTime()->Unit(benchmark::kMillisecond);

// One transfer's worth of words per iteration: a -6 dBFS tone and -60 dBFS noise at the fast rate,
// as the demo streams them; items per second are words per second.
void BM_ToneSource(benchmark::State& state) {
    kelvra_emu::Source src;
    src.kind = kelvra_emu::SourceKind::kTone;
    src.tones.resize(static_cast<size_t>(state.range(0)), {250000.0, -6.0});
    kelvra_emu::SourceState gen;
    kelvra_emu::source_reset(gen, src);
    std::vector<uint16_t> words(emu_test::kTransferBytes / 2);
    uint64_t pos = 0;
    for (auto _ : state) {
        kelvra_emu::source_fill(gen, pos, kelvra_emu::kRateFast, words.data(), words.size());
        pos += words.size();
        benchmark::DoNotOptimize(words.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(pos));
    state.counters["x_real_time"] = benchmark::Counter(
        static_cast<double>(pos) / kelvra_emu::kRateFast, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToneSource)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
