// SPDX-License-Identifier: MIT
// The SoapySDR device on its own: the overall gain's table, the blocks' stream positions, the
// stream through the real libusb against the emulated receiver, and what it does with bad input
// and a receiver that goes away.
#include <gtest/gtest.h>

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "futex_wait.h"
#include "gain_map.h"
#include "kelvra_emulator.h"
#include "kelvra_soapy.h"

namespace {

using kelvra::soapy::KelvraDevice;
using std::chrono::steady_clock;

TEST(GainMap, PicksTheNearestStepOfTheTable) {
    struct Case {
        double db;
        int32_t step;
    };
    // Requests outside the table end at its first or last step: -100.0 gives step 0 and 90.0 gives
    // step 26. The pair 1.7 and 1.8 lies on either side of the middle between steps 16 and 17, so
    // a table figure or a comparison that shifts by a tenth of a dB shows here.
    const Case cases[] = {
        {-57.7, 0}, {-100.0, 0}, {-55.0, 1}, {-52.2, 1},  // -52.15 is the middle of 1 and 2
        {0.0, 16},  {1.7, 16},   {1.8, 17},  {33.7, 26}, {90.0, 26}, {-21.0, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvra::soapy::nearest_gain_step(c.db), c.step) << c.db << " dB";
    }
}

// The stream position the device's callback gives each block: samples that never came (blocks
// the library lost or dropped for a full queue) move it on and mark the block after them.
TEST(StreamPosition, CountsWhatWasLostAndMarksTheBlockAfterIt) {
    struct Step {
        size_t samples;
        uint64_t lost_before;
        uint64_t first_sample;
        bool after_gap;
    };
    // The rows run through one position object, so their order matters. After two blocks of 8 the
    // position is 16; the 8 lost samples put the third block at 24, and its own 8 put the next at
    // 32. That block holds only 4, so 36 plus 100 lost gives 136. The last row shows that the gap
    // mark belongs to one block and does not stick.
    const Step steps[] = {
        {8, 0, 0, false},  {8, 0, 8, false},    {8, 8, 24, true},
        {4, 0, 32, false}, {8, 100, 136, true}, {8, 0, 144, false},
    };
    kelvra::soapy::StreamPosition position;
    for (const Step& step : steps) {
        const kelvra::soapy::BlockInfo info = position.place(step.samples, step.lost_before);
        EXPECT_EQ(info.first_sample, step.first_sample);
        EXPECT_EQ(info.samples, step.samples);
        EXPECT_EQ(info.after_gap, step.after_gap) << "at " << step.first_sample;
    }
}

// A device on a fresh emulated receiver.
class DeviceTest : public ::testing::Test {
  protected:
    // The emulated receiver has to exist before the device, whose constructor looks for one to
    // open. A failed assertion leaves SetUp at once and the test body is then not run, so no test
    // meets a null device.
    void SetUp() override {
        testbed = kelvra_emu::Testbed::create();
        ASSERT_NE(testbed, nullptr) << "run under umockdev-wrapper";
        device = std::make_unique<KelvraDevice>(SoapySDR::Kwargs{});
    }
    // The device goes first, while the receiver it holds is still there to answer its closing.
    // Either pointer may already be null, as after a test that destroys the device itself.
    void TearDown() override {
        device.reset();
        testbed.reset();
    }
    // The vendor requests sent by `action`, as (request, value, index).
    template <typename Action>
    std::vector<std::array<int, 3>> requests_of(Action action) {
        // Emptying the log first leaves out what construction and earlier calls sent, so the
        // result holds the requests of this action alone, in the order they were logged.
        testbed->clear_control_log();
        action();
        std::vector<std::array<int, 3>> sent;
        for (const auto& r : testbed->control_log()) {
            sent.push_back({r.b_request, r.w_value, r.w_index});
        }
        return sent;
    }

    std::unique_ptr<kelvra_emu::Testbed> testbed;
    std::unique_ptr<KelvraDevice> device;
};

TEST_F(DeviceTest, OverallGainSetsTheStepsElementsAndAgcMeansBoth) {
    // 1.0 dB lies between step 16 at 0.0 dB and step 17, nearer to 16. One request goes out for
    // each element, with the element's step in the index, and the gain reads back as the 0.0 dB
    // that was set, not the 1.0 dB that was asked for.
    const auto sent = requests_of([&] { device->setGain(SOAPY_SDR_RX, 0, 1.0); });
    const std::vector<std::array<int, 3>> expected = {{14, 0, 14}, {15, 0, 12}, {16, 0, 5}};
    EXPECT_EQ(sent, expected) << "0.0 dB, step 16: LNA 14, mixer 12, VGA 5";
    EXPECT_EQ(device->getGain(SOAPY_SDR_RX, 0), 0.0);

    const auto agc = requests_of([&] { device->setGainMode(SOAPY_SDR_RX, 0, true); });
    const std::vector<std::array<int, 3>> both_on = {{17, 0, 1}, {18, 0, 1}};
    EXPECT_EQ(agc, both_on);
    EXPECT_TRUE(device->getGainMode(SOAPY_SDR_RX, 0));

    const auto bias = requests_of([&] { device->writeSetting("biastee", "true"); });
    ASSERT_EQ(bias.size(), 1u);
    EXPECT_EQ(bias[0][0], 21);
    EXPECT_EQ(device->readSetting("biastee"), "true");

    // A finite frequency below the range is moved to its lower end and still sent, as one request.
    // An infinite one is refused instead, which the test of bad input covers.
    const auto low = requests_of([&] { device->setFrequency(SOAPY_SDR_RX, 0, 1e6, {}); });
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(device->getFrequency(SOAPY_SDR_RX, 0), 24e6) << "clamped as the plug-in does";
}

// After each setting, in order: the element steps sent and every query, which must agree with
// the sum of the elements' dB.
TEST_F(DeviceTest, EveryGainQueryReportsTheStepsSetAndTheirSum) {
    struct Case {
        const char* element;  // nullptr: the overall gain
        double db;
        std::array<int, 3> steps;  // LNA, MIX, VGA as sent
        std::array<double, 3> element_db;
        double overall_db;
    };
    // Each row starts from the state the row before it left, so rows cannot be reordered or
    // removed alone. Setting LNA to -24.5 keeps the mixer at 12 and the VGA at 15 from the row
    // above: -24.5 + 0.0 + 33.7 = 9.2. Then -23.0 is 1.5 from -24.5 but 0.3 from -22.7, so LNA
    // takes step 4. An overall gain replaces all three elements.
    const Case cases[] = {
        {nullptr, 0.0, {14, 12, 5}, {0.0, 0.0, 0.0}, 0.0},
        {nullptr, 33.7, {14, 12, 15}, {0.0, 0.0, 33.7}, 33.7},
        {"LNA", -24.5, {3, 12, 15}, {-24.5, 0.0, 33.7}, 9.2},
        {"LNA", -23.0, {4, 12, 15}, {-22.7, 0.0, 33.7}, 11.0},  // between steps: the nearest
        {"MIX", -13.3, {4, 3, 15}, {-22.7, -12.5, 33.7}, -1.5},
        {"VGA", 1e9, {4, 3, 15}, {-22.7, -12.5, 33.7}, -1.5},  // beyond the range: its end
        {"VGA", -100.0, {4, 3, 3}, {-22.7, -12.5, -6.7}, -41.9},
        {"MIX", 0.4, {4, 12, 3}, {-22.7, 0.0, -6.7}, -29.4},
        {nullptr, -21.0, {14, 1, 3}, {0.0, -15.8, -6.7}, -22.5},  // the nearest of the 27 rows
        {nullptr, -90.0, {0, 1, 3}, {-35.2, -15.8, -6.7}, -57.7},
    };
    // The order is that of the requests 14, 15 and 16 and of the arrays in Case; all of them are
    // indexed alike.
    const char* names[] = {"LNA", "MIX", "VGA"};
    const auto overall_range = device->getGainRange(SOAPY_SDR_RX, 0);
    EXPECT_DOUBLE_EQ(overall_range.minimum(), -57.7);
    EXPECT_DOUBLE_EQ(overall_range.maximum(), 33.7);
    double range_min = 0;
    double range_max = 0;
    // The lowest figures are -35.2, -15.8 and -6.7, which add up to -57.7; the highest are 0.0,
    // 0.0 and 33.7. A client that adds the element ranges itself therefore arrives at the overall
    // range.
    for (const char* name : names) {
        range_min += device->getGainRange(SOAPY_SDR_RX, 0, name).minimum();
        range_max += device->getGainRange(SOAPY_SDR_RX, 0, name).maximum();
    }
    EXPECT_DOUBLE_EQ(range_min, overall_range.minimum()) << "the element ranges add up";
    EXPECT_DOUBLE_EQ(range_max, overall_range.maximum());

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element != nullptr ? c.element : "overall") + " " +
                     std::to_string(c.db));
        testbed->clear_control_log();
        if (c.element == nullptr) {
            device->setGain(SOAPY_SDR_RX, 0, c.db);
        } else {
            device->setGain(SOAPY_SDR_RX, 0, c.element, c.db);
        }
        for (const auto& r : testbed->control_log()) {
            // The request number names the element, and 14 is taken off it to index the arrays.
            // These two checks are assertions because any other number would index outside the
            // three entries.
            ASSERT_GE(r.b_request, 14);
            ASSERT_LE(r.b_request, 16);
            EXPECT_EQ(r.w_index, c.steps[r.b_request - 14]) << names[r.b_request - 14];
        }
        double sum = 0;
        for (int e = 0; e < 3; ++e) {
            const double db = device->getGain(SOAPY_SDR_RX, 0, names[e]);
            EXPECT_DOUBLE_EQ(db, c.element_db[e]) << names[e];
            const auto range = device->getGainRange(SOAPY_SDR_RX, 0, names[e]);
            EXPECT_GE(db, range.minimum()) << names[e];
            EXPECT_LE(db, range.maximum()) << names[e];
            sum += db;
        }
        const double overall = device->getGain(SOAPY_SDR_RX, 0);
        EXPECT_DOUBLE_EQ(overall, c.overall_db);
        // An absolute tolerance is used since the terms cancel: -22.7 - 12.5 + 33.7 leaves -1.5,
        // and the rounding errors of the larger terms remain in the small result. Adding in
        // another order may change the last bits.
        EXPECT_NEAR(overall, sum, 1e-9);
    }

    // Every row of the table reads back as its own figure, to the tenth of a dB it shows.
    for (const gain_step& row : gain_table) {
        device->setGain(SOAPY_SDR_RX, 0, static_cast<double>(row.gain_db));
        EXPECT_NEAR(device->getGain(SOAPY_SDR_RX, 0), row.gain_db, 1e-5);
    }
}

TEST_F(DeviceTest, BadInputIsRefusedWithATextAndChangesNothing) {
    using Call = std::function<void()>;
    // Each entry is close to a call that is accepted: an empty channel list is fine but channel 1
    // is not, 2.5e6 is a valid rate but not on channel 1, and "true" is a valid setting value but
    // "on" is not. NaN is tried on both gain calls because it compares false with everything, so a
    // nearest-step search or a clamp alone would not stop it.
    const std::vector<std::pair<const char*, Call>> refused = {
        {"format", [&] { device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS8, {}, {}); }},
        {"channel", [&] { device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1}, {}); }},
        {"direction", [&] { device->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, {}, {}); }},
        {"rate", [&] { device->setSampleRate(SOAPY_SDR_RX, 0, 3e6); }},
        {"rate channel", [&] { device->setSampleRate(SOAPY_SDR_RX, 1, 2.5e6); }},
        {"element", [&] { device->setGain(SOAPY_SDR_RX, 0, "IF", 3); }},
        {"element gain", [&] { device->setGain(SOAPY_SDR_RX, 0, "LNA", std::nan("")); }},
        {"gain", [&] { device->setGain(SOAPY_SDR_RX, 0, std::nan("")); }},
        {"setting value", [&] { device->writeSetting("biastee", "on"); }},
        {"setting key", [&] { device->writeSetting("dither", "true"); }},
        {"frequency", [&] { device->setFrequency(SOAPY_SDR_RX, 0, INFINITY, {}); }},
    };
    // A refusal has to be an exception whose text contains the "kelvra: " prefix, and it has to
    // come before anything is sent, which the emptied log shows. ADD_FAILURE only records the
    // failure, so a call that is wrongly accepted does not keep the remaining entries from
    // running.
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        testbed->clear_control_log();
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("kelvra: "), std::string::npos) << e.what();
        }
        EXPECT_TRUE(testbed->control_log().empty()) << "a request went out";
    }
    // The rate is still the one the device started with, so the refused 3e6 was not stored either.
    EXPECT_EQ(device->getSampleRate(SOAPY_SDR_RX, 0), 2.5e6);

    // A client that asks about the transmit side or another channel gets empty answers.
    for (const auto& [direction, channel] :
         {std::pair{SOAPY_SDR_TX, size_t{0}}, std::pair{SOAPY_SDR_RX, size_t{1}}}) {
        SCOPED_TRACE(direction == SOAPY_SDR_TX ? "transmit" : "channel 1");
        EXPECT_TRUE(device->listAntennas(direction, channel).empty());
        EXPECT_TRUE(device->listGains(direction, channel).empty());
        EXPECT_FALSE(device->hasGainMode(direction, channel));
        EXPECT_TRUE(device->getStreamFormats(direction, channel).empty());
        EXPECT_TRUE(device->getFrequencyRange(direction, channel).empty());
        EXPECT_TRUE(device->listSampleRates(direction, channel).empty());
        EXPECT_TRUE(device->listBandwidths(direction, channel).empty());
        // A query can answer with an empty list, but a setter has no such answer and must throw.
        EXPECT_THROW(device->setFrequency(direction, channel, 100e6, {}), std::invalid_argument);
    }

    int flags = 0;
    long long time_ns = 0;
    int16_t samples[8];
    void* buffs[] = {samples};
    int bogus = 0;
    // This handle points at a plain int and no stream is set up, so the device has to tell by the
    // pointer's value that the stream is not its own. Reading a stream object through it would run
    // past the int.
    auto* foreign = reinterpret_cast<SoapySDR::Stream*>(&bogus);
    EXPECT_EQ(device->readStream(foreign, buffs, 4, flags, time_ns, 1000), SOAPY_SDR_STREAM_ERROR);
    size_t handle = 0;
    const void* direct[1] = {};
    EXPECT_EQ(device->acquireReadBuffer(foreign, handle, direct, flags, time_ns, 1000),
              SOAPY_SDR_STREAM_ERROR);
    EXPECT_EQ(device->getNumDirectAccessBuffers(foreign), 0u);
    device->releaseReadBuffer(foreign, 0);
    EXPECT_THROW(KelvraDevice(SoapySDR::Kwargs{{"serial", "KV999999"}}), std::runtime_error);
}

// Reads `count` samples of one stream, in calls of `chunk`.
template <typename Sample>
std::vector<Sample> read_samples(KelvraDevice& device, SoapySDR::Stream* stream, size_t count,
                                 size_t chunk, std::vector<long long>* times = nullptr) {
    // The vector has its full size from the start and each read writes behind the samples already
    // there. If reading stops early, the rest stays zero and the count check at the end reports
    // it.
    std::vector<Sample> out(count);
    size_t got = 0;
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (got < count && steady_clock::now() < deadline) {
        void* buffs[] = {out.data() + got};
        int flags = 0;
        long long time_ns = 0;
        const int n =
            device.readStream(stream, buffs, std::min(chunk, count - got), flags, time_ns, 500000);
        // A timeout is tried again until the 30 second deadline. Any other result that is not
        // positive fails the test and ends the loop, and that includes an overflow, so callers
        // also learn that no samples were lost on the way.
        if (n == SOAPY_SDR_TIMEOUT) continue;
        EXPECT_GT(n, 0) << SoapySDR::errToStr(n);
        if (n <= 0) break;
        EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
        if (times != nullptr) times->push_back(time_ns);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, count);
    return out;
}

TEST_F(DeviceTest, StreamsBothFormatsWithTimesFromTheSampleCount) {
    for (const char* format : {SOAPY_SDR_CS16, SOAPY_SDR_CF32}) {
        SCOPED_TRACE(format);
        SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, format, {0}, {});
        EXPECT_EQ(device->getStreamMTU(stream), 65536u);
        // The device has one stream at a time. Closing it at the end of each pass is what lets the
        // second format be set up on the same device.
        EXPECT_THROW(device->setupStream(SOAPY_SDR_RX, format, {}, {}), std::runtime_error);
        ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
        std::vector<long long> times;
        // 1000 does not divide a block: reads cross block ends.
        constexpr size_t kCount = 3 * 65536;
        double power = 0;
        if (std::string(format) == SOAPY_SDR_CS16) {
            const auto s =
                read_samples<std::complex<int16_t>>(*device, stream, kCount, 1000, &times);
            for (const auto& v : s)
                power += std::norm(std::complex<double>(v.real(), v.imag()));
        } else {
            const auto s = read_samples<std::complex<float>>(*device, stream, kCount, 1000, &times);
            for (const auto& v : s)
                power += std::norm(std::complex<double>(v));
        }
        EXPECT_GT(power, 0.0) << "the emulated tone";
        ASSERT_GE(times.size(), 2u);
        // Both formats run on one device, so in the second pass this also shows that the sample
        // count starts again from zero with a new activation.
        EXPECT_EQ(times[0], 0);
        EXPECT_EQ(times[1], 400000) << "1000 samples at 2.5 MSPS";

        // Direct access hands out what is left of the current block, then whole blocks.
        size_t handle = 0;
        const void* buffs[1] = {};
        int flags = 0;
        long long time_ns = 0;
        const int n = device->acquireReadBuffer(stream, handle, buffs, flags, time_ns, 2000000);
        ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
        EXPECT_NE(buffs[0], nullptr);
        // At 2.5 MSPS a sample lasts 400 ns, so 196608 samples read before give 78643200 ns.
        // Direct access thus continues exactly where readStream stopped, and samples lost in
        // between would make the time larger.
        EXPECT_EQ(time_ns, static_cast<long long>(kCount) * 400);
        device->releaseReadBuffer(stream, handle);
        EXPECT_EQ(device->acquireReadBuffer(stream, handle, buffs, flags, time_ns, 2000000), 65536);
        device->releaseReadBuffer(stream, handle);

        EXPECT_EQ(device->deactivateStream(stream, 0, 0), 0);
        device->closeStream(stream);
    }
}

TEST_F(DeviceTest, RateChangeWhileStreamingStopsSetsAndStarts) {
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {}, {});
    ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
    // Reading a full block first makes sure that data is flowing when the rate changes.
    read_samples<std::complex<int16_t>>(*device, stream, 65536, 65536);
    const auto sent = requests_of([&] { device->setSampleRate(SOAPY_SDR_RX, 0, 10e6); });
    const std::vector<std::array<int, 3>> expected = {{1, 0, 0}, {12, 0, 0}, {1, 1, 0}};
    EXPECT_EQ(sent, expected) << "receive mode off, 20 M words/s, receive mode on";
    // Two words make one sample, so 10 MSPS appears at the receiver as 20 M words/s.
    EXPECT_EQ(testbed->word_rate(), 20000000u);
    EXPECT_EQ(device->getBandwidth(SOAPY_SDR_RX, 0), 9e6);
    read_samples<std::complex<int16_t>>(*device, stream, 2 * 65536, 65536);
    device->closeStream(stream);
}

using kelvra_test::eventually;

using kelvra_test::waiting_in_futex;

// A thread that reads a stream with the longest timeout there is ("wait for ever") until a read
// fails; an overflow is no failure.
struct ForeverReader {
    ForeverReader(KelvraDevice& device, SoapySDR::Stream* stream)
        : thread([this, &device, stream] {
              // The id is published for blocked(), which answers false while it is still 0.
              tid.store(gettid());
              std::vector<std::complex<int16_t>> samples(65536);
              void* buffs[] = {samples.data()};
              for (;;) {
                  int flags = 0;
                  long long time_ns = 0;
                  const int n = device.readStream(stream, buffs, samples.size(), flags, time_ns,
                                                  std::numeric_limits<long>::max());
                  if (n < 0 && n != SOAPY_SDR_OVERFLOW) {
                      result.store(n);
                      return;
                  }
                  if (n > 0) blocks.fetch_add(1);
              }
          }) {}
    // The stream must have been ended before a reader leaves its scope, since nothing here stops
    // the thread. Joining without the check could hang for ever, and destroying a thread that is
    // still joinable terminates the program.
    ~ForeverReader() {
        // A reader that never woke would read on after the test: nothing sound is left to do.
        if (!eventually([&] { return result.load() != kReading; })) {
            std::fprintf(stderr, "the reader never woke\n");
            std::abort();
        }
        thread.join();
    }
    // The answer holds only for the moment it is taken: on an active stream the next block may
    // wake the reader right after. The first call in the process takes longer, because it learns
    // the futex call's number from a thread of its own.
    bool blocked() const { return tid.load() != 0 && waiting_in_futex(tid.load()); }

    // The value is positive because the results that end the loop are all negative, so it cannot
    // be mistaken for one.
    static constexpr int kReading = 1;
    std::atomic<pid_t> tid{0};
    std::atomic<int> blocks{0};
    std::atomic<int> result{kReading};
    // Declared last, since the thread starts while the members are initialised and uses the
    // atomics above it at once.
    std::thread thread;
};

// Whatever ends the stream under a reader that waits for ever, the reader wakes with an error
// (never a timeout) and nothing is freed under it; an activation it waits for brings it data.
TEST_F(DeviceTest, AReaderWaitingForEverWakesWhenItsStreamEnds) {
    using End = std::function<void(SoapySDR::Stream*, ForeverReader&)>;
    const End close = [&](SoapySDR::Stream* s, ForeverReader&) { device->closeStream(s); };
    struct Case {
        const char* name;
        bool streaming;     // activated before the reader waits
        bool stream_stays;  // the stream is still set up afterwards
        End end;
    };
    const Case cases[] = {
        {"closeStream while streaming", true, false, close},
        {"closeStream of an idle stream", false, false, close},
        {"deactivateStream", true, true,
         [&](SoapySDR::Stream* s, ForeverReader&) {
             EXPECT_EQ(device->deactivateStream(s, 0, 0), 0);
         }},
        {"unmake", false, false, [&](SoapySDR::Stream*, ForeverReader&) { device.reset(); }},
        {"the receiver stops delivering (the stream ends by itself)", true, true,
         [&](SoapySDR::Stream*, ForeverReader&) {
             testbed->inject_bulk_fault(kelvra_emu::BulkFault::kErrorStatus,
                                        kelvra_emu::When::kAlways);
         }},
        {"activateStream, then closeStream", false, false,
         [&](SoapySDR::Stream* s, ForeverReader& reader) {
             ASSERT_EQ(device->activateStream(s, 0, 0, 0), 0);
             // The reader is still inside the readStream call it made before the activation, so
             // these blocks show that a waiting read picks up a stream that starts later.
             EXPECT_TRUE(eventually([&] { return reader.blocks.load() >= 2; })) << "no data";
             device->closeStream(s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "unmake" case destroys the device, so the case after it needs a new one.
        if (device == nullptr) device = std::make_unique<KelvraDevice>(SoapySDR::Kwargs{});
        testbed->clear_faults();
        SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {}, {});
        if (c.streaming) {
            ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
        }
        {
            ForeverReader reader(*device, stream);
            if (c.streaming) {
                ASSERT_TRUE(eventually([&] { return reader.blocks.load() >= 2; }));
            }
            // Ending the stream only once the reader sleeps tests the wake-up itself; a reader
            // still on its way into the wait could find the end by itself.
            ASSERT_TRUE(eventually([&] { return reader.blocked(); })) << "the reader never waited";
            EXPECT_EQ(reader.result.load(), ForeverReader::kReading);
            c.end(stream, reader);
            EXPECT_TRUE(
                eventually([&] { return reader.result.load() != ForeverReader::kReading; }));
            EXPECT_EQ(reader.result.load(), SOAPY_SDR_STREAM_ERROR)
                << SoapySDR::errToStr(reader.result.load());
        }
        // After closeStream or the device's destruction the handle is no longer valid and must not
        // be used below.
        if (!c.stream_stays) continue;
        // The stream is the client's still: after the end is told, reads time out, and a new
        // activation streams.
        std::vector<std::complex<int16_t>> samples(65536);
        void* buffs[] = {samples.data()};
        int flags = 0;
        long long time_ns = 0;
        testbed->clear_faults();
        // Deactivating succeeds even when the stream was already deactivated or had ended by
        // itself.
        EXPECT_EQ(device->deactivateStream(stream, 0, 0), 0);
        int n = 0;
        // Blocks queued before the end may still be delivered, so they are read off until a call
        // brings none. That call must be a timeout, as the error was already told to the reader.
        while ((n = device->readStream(stream, buffs, samples.size(), flags, time_ns, 100000)) >
               0) {
        }
        EXPECT_EQ(n, SOAPY_SDR_TIMEOUT) << SoapySDR::errToStr(n);
        ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
        read_samples<std::complex<int16_t>>(*device, stream, 65536, 65536);
        device->closeStream(stream);
    }
}

// The stop and start inside a rate change are no end of the stream for a reader that waits for
// ever: hundreds of changes while it reads, and every read brings samples.
TEST_F(DeviceTest, RateChangesUnderAReaderAreNoError) {
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {}, {});
    ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
    {
        ForeverReader reader(*device, stream);
        constexpr int kChanges = 300;
        // Even passes set 10 MSPS and odd ones 2.5 MSPS, so each call really changes the rate, the
        // first one included. The loop stops early if the reader has failed, as further changes
        // would show nothing new.
        for (int i = 0; i < kChanges && reader.result.load() == ForeverReader::kReading; ++i) {
            device->setSampleRate(SOAPY_SDR_RX, 0, i % 2 == 0 ? 10e6 : 2.5e6);
            // Now and then the reader is given the time to take a block of the new rate.
            if (i % 10 == 0) {
                const int seen = reader.blocks.load();
                EXPECT_TRUE(eventually([&] { return reader.blocks.load() > seen; }));
            }
        }
        // This must be checked before closeStream, which itself ends the reader with an error. The
        // close in turn has to stay inside the scope, because the reader's destructor waits for
        // that end.
        EXPECT_EQ(reader.result.load(), ForeverReader::kReading)
            << SoapySDR::errToStr(reader.result.load());
        device->closeStream(stream);
    }
}

TEST_F(DeviceTest, UnplugWhileStreamingEndsTheReadWithinASecond) {
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {}, {});
    ASSERT_EQ(device->activateStream(stream, 0, 0, 0), 0);
    read_samples<std::complex<float>>(*device, stream, 65536, 65536);
    testbed->unplug();
    std::vector<std::complex<float>> samples(65536);
    void* buffs[] = {samples.data()};
    int result = 0;
    const auto begin = steady_clock::now();
    // Blocks already queued may still come (after a gap on a busy machine); then the end.
    for (int i = 0; i < 64; ++i) {
        int flags = 0;
        long long time_ns = 0;
        // The timeout is 10 seconds, far above the one second allowed below, so a read that merely
        // ran out of time instead of noticing the unplug would fail.
        result = device->readStream(stream, buffs, samples.size(), flags, time_ns, 10000000);
        if (result < 0 && result != SOAPY_SDR_OVERFLOW) break;
    }
    EXPECT_EQ(result, SOAPY_SDR_STREAM_ERROR);
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(1));
    // Closing and destroying are timed together: neither may wait for transfers or answers from a
    // receiver that is gone.
    const auto closing = steady_clock::now();
    device->closeStream(stream);
    device.reset();
    EXPECT_LT(steady_clock::now() - closing, std::chrono::seconds(2));
}

TEST(Discovery, FindsEveryReceiverAndMakesTheOneNamed) {
    kelvra_emu::TestbedConfig config{
        {kelvra_emu::Device::kReceiver, kelvra_emu::Device::kReceiver}};
    config.serials = {"KVAAAA", "KVBBBB"};
    auto testbed = kelvra_emu::Testbed::create(config);
    ASSERT_NE(testbed, nullptr);
    const auto all = kelvra::soapy::find_devices({});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].at("serial"), "KVBBBB");
    EXPECT_EQ(all[1].at("label"), "Kelvra One KVBBBB");
    EXPECT_EQ(kelvra::soapy::find_devices({{"serial", "KVAAAA"}}).size(), 1u);
    EXPECT_TRUE(kelvra::soapy::find_devices({{"driver", "other"}}).empty());
    // Opening by serial must claim the second receiver and leave the first free for another
    // client. The unclaimed first one also shows that the searches above kept no receiver open.
    KelvraDevice second(SoapySDR::Kwargs{{"serial", "KVBBBB"}});
    EXPECT_EQ(second.getHardwareInfo().at("serial"), "KVBBBB");
    EXPECT_TRUE(testbed->claimed(1));
    EXPECT_FALSE(testbed->claimed(0));
}

}  // namespace
