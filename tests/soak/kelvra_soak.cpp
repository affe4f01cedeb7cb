// SPDX-License-Identifier: MIT
// The reliability campaign against the emulated receiver, with figures on standard output:
//   1. the library streaming raw words at 10 MSPS, every buffer told apart by the wide counting
//      pattern (lost, repeated or reordered buffers, drops, memory before and after);
//   2. the plug-in's exports streaming at 10 MSPS to a host callback, every block compared with
//      the same conversion of the expected words;
//   3. unplug/replug cycles through the plug-in (worst StopHW and CloseHW, descriptors and threads
//      before and after, stream-end notifications);
//   4. fault combinations: a refused rate switch while streaming, an unplug during a stop, a
//      receiver that does not answer during close.
// The run fails (exit 1) on a lost buffer, a leak, a host not asked to stop after an unplug, an
// export held by the receiver, or a stream that does not come back. Run under umockdev-wrapper.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvra.h"
#include "kelvra_dsp.h"
#include "kelvra_emulator.h"
#include "process_counts.h"
#include "plugin_api.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kBufferWords = KELVRA_BUFFER_SIZE / 2;
constexpr int32_t kBlockSamples = kBufferWords / 2;
constexpr int kStatusCodes = 256;

struct Options {
    double library_seconds = 600;
    double plugin_seconds = 180;
    int cycles = 100;
    bool faults = true;
};

using kelvra_test_support::open_descriptors;
using kelvra_test_support::thread_count;

double resident_mb() {
    long pages = 0;
    long resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

template <typename Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!predicate()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A call that may not return (a request without time limit): run on a thread of its own and
// waited for up to `limit`; after that `release` runs (clearing the fault) and the call is
// joined. Returns the call's time in ms; *in_time tells whether it ended within the limit.
double timed_call(const std::function<void()>& call, std::chrono::milliseconds limit,
                  const std::function<void()>& release, bool* in_time) {
    std::atomic<bool> done{false};
    const auto start = clock_type::now();
    double took = 0;
    std::thread runner([&] {
        call();
        took = ms_since(start);
        done.store(true);
    });
    *in_time = wait_for([&] { return done.load(); }, limit);
    if (!*in_time) release();
    runner.join();
    return took;
}

void sleep_until(clock_type::time_point start, double seconds) {
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(seconds));
    while (clock_type::now() < end)
        std::this_thread::sleep_for(std::min<clock_type::duration>(end - clock_type::now(), 1s));
}

bool g_failed = false;

void fail(const char* what) {
    std::printf("  FAILED: %s\n", what);
    g_failed = true;
}

// Stage 1: the library alone.
struct LibraryRun {
    kelvra_emu::CountingTrack track;
    std::atomic<uint64_t> blocks{0};
};

int library_block(kelvra_transfer* transfer) {
    auto* run = static_cast<LibraryRun*>(transfer->ctx);
    run->track.follow(static_cast<const uint16_t*>(transfer->samples),
                      static_cast<size_t>(transfer->sample_count));
    run->blocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void soak_library(kelvra_emu::Testbed& testbed, double seconds) {
    std::printf("library: %.0f s at 10 MSPS (20 M words/s), raw words\n", seconds);
    kelvra_device* device = nullptr;
    if (kelvra_open(&device) != KELVRA_SUCCESS) return fail("kelvra_open");
    LibraryRun run;
    kelvra_set_samplerate(device, 0);
    kelvra_set_sample_type(device, KELVRA_SAMPLE_UINT16_REAL);
    const uint64_t words_before = testbed.words_sent();
    if (kelvra_start_rx(device, library_block, &run) != KELVRA_SUCCESS) {
        kelvra_close(device);
        return fail("kelvra_start_rx");
    }
    const auto start = clock_type::now();
    wait_for([&] { return run.blocks.load() >= 16; }, 10s);
    const double rss_start = resident_mb();
    sleep_until(start, seconds);
    const double elapsed = ms_since(start) / 1e3;
    const int stopped = kelvra_stop_rx(device);
    const double rss_end = resident_mb();
    kelvra_stats stats{};
    kelvra_get_stats(device, &stats);
    kelvra_close(device);

    const uint64_t sent_buffers = (testbed.words_sent() - words_before) / kBufferWords;
    std::printf("  %llu buffers in %.1f s (%.2f M words/s); %llu sent by the receiver\n",
                (unsigned long long)run.track.pieces, elapsed,
                static_cast<double>(run.track.words) / elapsed / 1e6,
                (unsigned long long)sent_buffers);
    std::printf(
        "  lost, repeated or out of order: %llu; dropped by the ring %llu; failed %llu; "
        "short %llu; first buffer at pair %u\n",
        (unsigned long long)run.track.breaks, (unsigned long long)stats.buffers_dropped,
        (unsigned long long)stats.failed_completions, (unsigned long long)stats.short_completions,
        run.track.first);
    std::printf("  resident memory %.1f MB after the first buffers, %.1f MB at the end\n",
                rss_start, rss_end);
    if (stopped != KELVRA_SUCCESS) fail("kelvra_stop_rx");
    if (run.track.breaks != 0 || stats.buffers_dropped != 0 || run.track.first != words_before / 2)
        fail("buffers lost or out of order");
    // What was completed but not yet delivered when the stop came counts as in flight.
    if (sent_buffers > run.track.pieces + KELVRA_TRANSFER_COUNT + KELVRA_RING_SLOTS)
        fail("buffers the receiver sent never arrived");
}

// The host side of the plug-in stages: what its callback saw, and the expected blocks.
struct Host {
    std::atomic<uint64_t> blocks{0};
    std::array<std::atomic<uint32_t>, kStatusCodes> statuses{};
    // Comparison with the expected conversion (conversion thread only while streaming).
    bool checking = false;
    bool in_step = false;
    bool broken = false;
    uint64_t reference_position = 0;  // stream word of the next reference buffer
    uint64_t matched = 0;
    uint64_t skipped = 0;  // reference buffers converted before the first block that reached us
    uint64_t mismatches = 0;
    int16_iq_converter* int16 = nullptr;
    float_iq_converter* floats = nullptr;
    std::vector<uint16_t> raw = std::vector<uint16_t>(kBufferWords);
    std::vector<uint8_t> output = std::vector<uint8_t>(8 * kBufferWords);
    void* expected = nullptr;

    void reset_counts() {
        blocks = 0;
        for (auto& s : statuses)
            s = 0;
    }
    void next_reference() {
        for (int32_t i = 0; i < kBufferWords; ++i)
            raw[i] = kelvra_emu::wide_counting_word(reference_position + i);
        reference_position += kBufferWords;
        convert_buffer(KELVRA_SAMPLE_INT16_IQ, raw.data(), kBufferWords, output.data(), floats,
                       int16, &expected);
    }
    bool same(const void* data) const {
        return std::memcmp(data, expected, kBlockSamples * 2 * sizeof(int16_t)) == 0;
    }
    void check_block(const void* data) {
        if (broken) return;
        if (!in_step) {
            // Blocks converted before StartHW returned may not have reached the host.
            for (int tries = 0; tries < 32 && !in_step; ++tries) {
                next_reference();
                in_step = same(data);
                if (!in_step) ++skipped;
            }
            if (!in_step) broken = true;
            if (in_step) ++matched;
            return;
        }
        next_reference();
        if (same(data)) {
            ++matched;
        } else {
            // The converters' state runs on, so nothing after a break can be compared.
            ++mismatches;
            broken = true;
        }
    }
};

Host g_host;

void host_callback(int32_t count, int32_t status, float, void* data) {
    if (count < 0) {
        if (status >= 0 && status < kStatusCodes) g_host.statuses[status].fetch_add(1);
        return;
    }
    if (count == kBlockSamples && data != nullptr && g_host.checking) g_host.check_block(data);
    g_host.blocks.fetch_add(1, std::memory_order_release);
}

bool blocks_come(uint64_t more, std::chrono::milliseconds limit = 10s) {
    const uint64_t target = g_host.blocks.load() + more;
    return wait_for([&] { return g_host.blocks.load() >= target; }, limit);
}

bool open_and_start(const PluginApi& api, int32_t srate_idx) {
    if (!api.OpenHW()) return false;
    api.ExtIoSetSrate(srate_idx);
    return api.StartHW64(100000000) == kBlockSamples;
}

// Stage 2: the plug-in's exports, every block compared with the expected conversion.
void soak_plugin(const PluginApi& api, kelvra_emu::Testbed& testbed, double seconds) {
    std::printf("plug-in: %.0f s at 10 MSPS through the exports, every block compared\n", seconds);
    g_host.reset_counts();
    g_host.int16 = int16_iq_converter_create();
    g_host.floats = float_iq_converter_create();
    g_host.reference_position = testbed.words_sent();
    g_host.checking = true;
    if (!api.OpenHW()) return fail("OpenHW");
    api.ExtIoSetSrate(1);
    const auto start = clock_type::now();
    if (api.StartHW64(100000000) != kBlockSamples) {
        api.CloseHW();
        return fail("StartHW64");
    }
    sleep_until(start, seconds);
    api.StopHW();
    const double elapsed = ms_since(start) / 1e3;
    api.CloseHW();
    g_host.checking = false;
    const uint64_t sent = (testbed.words_sent() - g_host.reference_position) / kBufferWords +
                          g_host.matched + g_host.skipped + g_host.mismatches;
    std::printf(
        "  %llu blocks in %.1f s (%.2f M samples/s); %llu the same as expected, %llu "
        "different, %llu before the first that reached the host\n",
        (unsigned long long)g_host.blocks.load(), elapsed,
        static_cast<double>(g_host.blocks.load()) * kBlockSamples / elapsed / 1e6,
        (unsigned long long)g_host.matched, (unsigned long long)g_host.mismatches,
        (unsigned long long)g_host.skipped);
    std::printf("  buffers the receiver sent: %llu; notifications 108: %u\n",
                (unsigned long long)sent, g_host.statuses[108].load());
    if (g_host.mismatches != 0 || g_host.broken) fail("blocks lost, repeated or out of order");
    if (g_host.matched + KELVRA_TRANSFER_COUNT + KELVRA_RING_SLOTS + g_host.skipped < sent)
        fail("blocks the receiver sent never reached the host");
    int16_iq_converter_free(g_host.int16);
    float_iq_converter_free(g_host.floats);
}

// Stage 3: unplug while streaming, stop, close, replug; again and again.
void soak_unplug(const PluginApi& api, kelvra_emu::Testbed& testbed, int cycles) {
    std::printf("unplug: %d cycles of open, stream, unplug, StopHW, CloseHW, replug\n", cycles);
    g_host.reset_counts();
    // One cycle first, so that what opens lazily is open before counting.
    bool warm = open_and_start(api, 1) && blocks_come(3);
    testbed.unplug();
    api.StopHW();
    api.CloseHW();
    testbed.replug();
    if (!warm) return fail("the first cycle did not stream");
    const int fds_before = open_descriptors();
    const int threads_before = thread_count();
    double worst_stop = 0;
    double worst_close = 0;
    double total_stop = 0;
    double total_close = 0;
    int streamed = 0;
    int told = 0;
    for (int i = 0; i < cycles; ++i) {
        const uint32_t ended_before = g_host.statuses[108].load();
        if (open_and_start(api, i % 2) && blocks_come(3)) ++streamed;
        testbed.unplug();
        // The plug-in asks the host to stop once; bounded generously for a busy machine.
        wait_for([&] { return g_host.statuses[108].load() > ended_before; }, 5s);
        if (g_host.statuses[108].load() == ended_before + 1) ++told;
        auto start = clock_type::now();
        api.StopHW();
        const double stop_ms = ms_since(start);
        start = clock_type::now();
        api.CloseHW();
        const double close_ms = ms_since(start);
        worst_stop = std::max(worst_stop, stop_ms);
        worst_close = std::max(worst_close, close_ms);
        total_stop += stop_ms;
        total_close += close_ms;
        testbed.replug();
    }
    wait_for([&] { return open_descriptors() == fds_before; }, 10s);
    wait_for([&] { return thread_count() == threads_before; }, 10s);
    const int fds_after = open_descriptors();
    const int threads_after = thread_count();
    std::printf(
        "  streamed in %d of %d cycles; StopHW worst %.2f ms (mean %.2f), CloseHW worst "
        "%.2f ms (mean %.2f)\n",
        streamed, cycles, worst_stop, total_stop / std::max(cycles, 1), worst_close,
        total_close / std::max(cycles, 1));
    std::printf("  descriptors %d before, %d after; threads %d before, %d after\n", fds_before,
                fds_after, threads_before, threads_after);
    std::printf("  host told of the stream's end (status 108) in %d of %d cycles\n", told, cycles);
    if (streamed != cycles) fail("a replugged receiver did not stream");
    if (told != cycles) fail("the host was not asked once to stop after an unplug");
    if (fds_after != fds_before) fail("descriptors left behind");
    if (threads_after != threads_before) fail("threads left behind");
}

// Stage 4: faults at awkward moments: every export returns in time, and the receiver streams
// again afterwards.
void soak_faults(const PluginApi& api, kelvra_emu::Testbed& testbed) {
    using kelvra_emu::ControlFault;
    using kelvra_emu::When;
    std::printf("faults:\n");
    constexpr auto kLimit = 3000ms;

    // A rate switch whose request the receiver refuses, while streaming.
    g_host.reset_counts();
    if (open_and_start(api, 0) && blocks_come(3)) {
        testbed.inject_control_fault(KELVRA_REQ_SET_SAMPLERATE, ControlFault::kStall, When::kOnce);
        auto start = clock_type::now();
        const int32_t result = api.ExtIoSetSrate(1);
        const double switch_ms = ms_since(start);
        const bool streaming_after = blocks_come(3, 1000ms);
        api.StopHW();
        const bool restarted = api.StartHW64(100000000) == kBlockSamples && blocks_come(3);
        api.StopHW();
        start = clock_type::now();
        api.CloseHW();
        std::printf(
            "  refused rate switch while streaming: ExtIoSetSrate %d in %.2f ms, stream "
            "%s afterwards, a new StartHW64 %s; CloseHW %.2f ms\n",
            result, switch_ms, streaming_after ? "went on" : "stopped",
            restarted ? "streams" : "does not stream", ms_since(start));
        if (!restarted) fail("no stream after a refused rate switch");
    } else {
        fail("refused rate switch: could not start");
        api.CloseHW();
    }
    testbed.clear_faults();

    // An unplug while StopHW waits for cancellations that do not come back.
    g_host.reset_counts();
    if (open_and_start(api, 1) && blocks_come(3)) {
        testbed.hold_discards(true);
        std::atomic<bool> stopped{false};
        const auto start = clock_type::now();
        double stop_ms = 0;
        std::thread stopper([&] {
            api.StopHW();
            stop_ms = ms_since(start);
            stopped = true;
        });
        const bool held = wait_for([&] { return testbed.discards_held() > 0 || stopped; }, kLimit);
        testbed.unplug();
        stopper.join();
        const auto close_start = clock_type::now();
        api.CloseHW();
        const double close_ms = ms_since(close_start);
        testbed.clear_faults();
        testbed.replug();
        const bool again = open_and_start(api, 1) && blocks_come(3);
        api.StopHW();
        api.CloseHW();
        std::printf("  unplug during a stop%s: StopHW %.2f ms, CloseHW %.2f ms; after replug %s\n",
                    held ? "" : " (the stop ended first)", stop_ms, close_ms,
                    again ? "streams" : "does not stream");
        if (stop_ms > std::chrono::duration<double, std::milli>(kLimit).count()) {
            fail("StopHW held by an unplug during the stop");
        }
        if (!again) fail("no stream after the unplug during a stop");
    } else {
        fail("unplug during a stop: could not start");
        api.CloseHW();
    }
    testbed.clear_faults();

    // A receiver that does not answer the receive-mode-off request of a close.
    g_host.reset_counts();
    if (open_and_start(api, 1) && blocks_come(3)) {
        testbed.inject_control_fault(KELVRA_REQ_RECEIVER_MODE, ControlFault::kNoReply, When::kOnce);
        bool in_time = false;
        const double close_ms =
            timed_call([&] { api.CloseHW(); }, kLimit, [&] { testbed.clear_faults(); }, &in_time);
        const bool again = open_and_start(api, 1) && blocks_come(3);
        api.StopHW();
        api.CloseHW();
        if (in_time) {
            std::printf("  no reply during close: CloseHW %.2f ms; the next open %s\n", close_ms,
                        again ? "streams" : "does not stream");
        } else {
            std::printf(
                "  no reply during close: CloseHW still waiting after %lld ms, returned "
                "at %.0f ms once the fault was cleared; the next open %s\n",
                static_cast<long long>(kLimit.count()), close_ms,
                again ? "streams" : "does not stream");
        }
        if (!in_time) fail("CloseHW held by a receiver that does not answer");
        if (!again) fail("no stream after a close without reply");
    } else {
        fail("no reply during close: could not start");
        api.CloseHW();
    }
    testbed.clear_faults();
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--library-seconds" && has_value) {
            options->library_seconds = std::atof(argv[++i]);
        } else if (arg == "--plugin-seconds" && has_value) {
            options->plugin_seconds = std::atof(argv[++i]);
        } else if (arg == "--cycles" && has_value) {
            options->cycles = std::atoi(argv[++i]);
        } else if (arg == "--no-faults") {
            options->faults = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--library-seconds S] [--plugin-seconds S] [--cycles N] "
                         "[--no-faults]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
    // Before the first libusb_init of the process, which the library and the plug-in both do.
    std::unique_ptr<kelvra_emu::Testbed> testbed = kelvra_emu::Testbed::create();
    if (!testbed) return 2;
    kelvra_emu::Source source;
    source.kind = kelvra_emu::SourceKind::kWideCounting;
    testbed->set_source(source);
    testbed->set_paced(true);

    // The plug-in's log and message boxes stay out of the user's desktop.
    char folder[] = "/tmp/kelvra_soak_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    setenv("XDG_DESKTOP_DIR", folder, 1);

    if (options.library_seconds > 0) soak_library(*testbed, options.library_seconds);

    PluginApi api;
    std::string error_text;
    if (!plugin_load(KELVRA_PLUGIN_PATH, &api, &error_text)) {
        std::fprintf(stderr, "kelvra_soak: %s\n", error_text.c_str());
        return 2;
    }
    api.VersionInfo("HDSDR", 2, 81);
    char name[64] = {};
    char model[64] = {};
    int32_t type = 0;
    api.InitHW(name, model, &type);
    api.SetCallback(host_callback);
    api.ExtIoSetSetting(0, "Kelvra_4.x");  // a host that stores settings
    if (options.plugin_seconds > 0) soak_plugin(api, *testbed, options.plugin_seconds);
    if (options.cycles > 0) soak_unplug(api, *testbed, options.cycles);
    if (options.faults) soak_faults(api, *testbed);

    std::printf(g_failed ? "soak: FAILED\n" : "soak: passed\n");
    return g_failed ? 1 : 0;
}
