// SPDX-License-Identifier: MIT
// CPU per second of stream at the receiver's real rate (10 MSPS, CS16), all in one run: the bare
// library with a callback that takes the block and returns, against the SoapySDR device read
// through readStream (one copy, into the caller's buffer) and through direct access (no copy).
// The emulated receiver runs in this process at the same rate in every case, so the differences
// between the process figures are the paths' own cost. Run under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvra.h"
#include "kelvra_emulator.h"
#include "kelvra_soapy.h"

namespace {

using clock_type = std::chrono::steady_clock;
using kelvra::soapy::kStreamMtu;

constexpr size_t kSampleBytes = 4;  // CS16
constexpr long kReadTimeoutUs = 2000000;

std::unique_ptr<kelvra_emu::Testbed> testbed;

double cpu_s(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU of the process and of the reading thread over a stretch of stream.
struct CpuMeter {
    double process_start = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    double reader_start = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    clock_type::time_point wall_start = clock_type::now();

    void report(benchmark::State& state, double samples) const {
        const double wall = std::chrono::duration<double>(clock_type::now() - wall_start).count();
        state.counters["process_cpu_ms_per_s"] =
            1000.0 * (cpu_s(CLOCK_PROCESS_CPUTIME_ID) - process_start) / wall;
        state.counters["reader_cpu_ms_per_s"] =
            1000.0 * (cpu_s(CLOCK_THREAD_CPUTIME_ID) - reader_start) / wall;
        state.counters["MSPS"] = samples / wall / 1e6;
    }
};

struct Counter {
    std::atomic<long> blocks{0};
};

int count_block(kelvra_transfer* transfer) {
    auto* counter = static_cast<Counter*>(transfer->ctx);
    counter->blocks.fetch_add(1, std::memory_order_release);
    counter->blocks.notify_all();
    return 0;
}

void wait_blocks(Counter& counter, long target) {
    long seen = counter.blocks.load(std::memory_order_acquire);
    while (seen < target) {
        counter.blocks.wait(seen);
        seen = counter.blocks.load(std::memory_order_acquire);
    }
}

void BM_BareLibrary(benchmark::State& state) {
    testbed->set_paced(true);
    kelvra_device* device = nullptr;
    if (kelvra_open(&device) != KELVRA_SUCCESS) {
        state.SkipWithError("kelvra_open failed");
        return;
    }
    kelvra_set_samplerate(device, 0);
    kelvra_set_sample_type(device, KELVRA_SAMPLE_INT16_IQ);
    Counter counter;
    if (kelvra_start_rx(device, count_block, &counter) != KELVRA_SUCCESS) {
        state.SkipWithError("kelvra_start_rx failed");
        kelvra_close(device);
        return;
    }
    wait_blocks(counter, 16);  // past the start-up
    kelvra_stats before{};
    kelvra_get_stats(device, &before);
    const CpuMeter meter;
    long target = counter.blocks.load();
    const long first = target;
    for (auto _ : state) {
        wait_blocks(counter, ++target);
    }
    meter.report(state, static_cast<double>(counter.blocks.load() - first) * kStreamMtu);
    kelvra_stats after{};
    kelvra_get_stats(device, &after);
    kelvra_stop_rx(device);
    kelvra_close(device);
    state.counters["copies_per_block"] = 0;  // the callback only reads the counter
    state.counters["dropped"] = static_cast<double>(after.buffers_dropped - before.buffers_dropped);
}

// The device at 10 MSPS, CS16, streaming and past its start-up.
struct Streaming {
    std::unique_ptr<kelvra::soapy::KelvraDevice> device;
    SoapySDR::Stream* stream = nullptr;

    explicit Streaming(benchmark::State& state) {
        testbed->set_paced(true);
        device = std::make_unique<kelvra::soapy::KelvraDevice>(SoapySDR::Kwargs{});
        device->setSampleRate(SOAPY_SDR_RX, 0, 10e6);
        stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {});
        if (device->activateStream(stream, 0, 0, 0) != 0) state.SkipWithError("no stream");
    }
    ~Streaming() {
        device->deactivateStream(stream, 0, 0);
        device->closeStream(stream);
    }
};

void BM_ModuleReadStream(benchmark::State& state) {
    Streaming s(state);
    std::vector<std::complex<int16_t>> buffer(kStreamMtu);
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long time_ns = 0;
    for (int i = 0; i < 16; ++i) {
        s.device->readStream(s.stream, buffs, kStreamMtu, flags, time_ns, kReadTimeoutUs);
    }
    const CpuMeter meter;
    double copied_bytes = 0;
    long overflows = 0;
    for (auto _ : state) {
        size_t got = 0;
        while (got < kStreamMtu) {
            void* at[] = {buffer.data() + got};
            const int n = s.device->readStream(s.stream, at, kStreamMtu - got, flags, time_ns,
                                               kReadTimeoutUs);
            if (n == SOAPY_SDR_OVERFLOW) {
                ++overflows;
                continue;
            }
            if (n <= 0) {
                state.SkipWithError(SoapySDR::errToStr(n));
                return;
            }
            got += static_cast<size_t>(n);
            copied_bytes += static_cast<double>(n) * kSampleBytes;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    const double blocks = static_cast<double>(state.iterations());
    meter.report(state, blocks * kStreamMtu);
    // The bytes readStream wrote into the caller's buffer, in blocks: the module copies nowhere
    // else.
    state.counters["copies_per_block"] = copied_bytes / (blocks * kStreamMtu * kSampleBytes);
    state.counters["overflows"] = static_cast<double>(overflows);
}

void BM_ModuleDirectAccess(benchmark::State& state) {
    Streaming s(state);
    size_t handle = 0;
    const void* buffs[1] = {};
    int flags = 0;
    long long time_ns = 0;
    const CpuMeter meter;
    long overflows = 0;
    double samples = 0;
    for (auto _ : state) {
        int n =
            s.device->acquireReadBuffer(s.stream, handle, buffs, flags, time_ns, kReadTimeoutUs);
        while (n == SOAPY_SDR_OVERFLOW) {
            ++overflows;
            n = s.device->acquireReadBuffer(s.stream, handle, buffs, flags, time_ns,
                                            kReadTimeoutUs);
        }
        if (n <= 0) {
            state.SkipWithError(SoapySDR::errToStr(n));
            return;
        }
        benchmark::DoNotOptimize(buffs[0]);
        samples += n;
        s.device->releaseReadBuffer(s.stream, handle);
    }
    meter.report(state, samples);
    state.counters["copies_per_block"] = 0;
    state.counters["overflows"] = static_cast<double>(overflows);
}

// 450 blocks of 65536 samples: about 3 s of stream each.
BENCHMARK(BM_BareLibrary)->Iterations(450)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleReadStream)->Iterations(450)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleDirectAccess)->Iterations(450)->UseRealTime()->Unit(benchmark::kMillisecond);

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
