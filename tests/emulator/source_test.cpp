// SPDX-License-Identifier: MIT
// The sample sources of the emulated receiver as a client receives them: tones plus noise in the
// receiver's 12-bit offset-binary format at fs/4 - offset, and words from a file.
#include "usb_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using kelvra_emu::Source;
using kelvra_emu::SourceKind;

constexpr double kTwoPi = 6.283185307179586;

class SourceTest : public emu_test::EmulatedUsb {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        tb->set_paced(false);
        ASSERT_NO_FATAL_FAILURE(open());
    }
    // One full transfer of words, with receive mode on.
    std::vector<uint16_t> receive() {
        std::vector<uint16_t> words(emu_test::kTransferBytes / 2);
        int got = 0;
        EXPECT_EQ(emu_test::set_receive_mode(handle, true), 0);
        EXPECT_EQ(libusb_bulk_transfer(handle, emu_test::kBulkEp,
                                       reinterpret_cast<unsigned char*>(words.data()),
                                       emu_test::kTransferBytes, &got, 5000),
                  0);
        EXPECT_EQ(got, emu_test::kTransferBytes);
        EXPECT_EQ(emu_test::set_receive_mode(handle, false), 0);
        return words;
    }
};

struct Fit {
    double mean;
    std::vector<double> amplitude;  // counts, one per frequency
    double residual_rms;            // counts
};

// Least-squares fit of a constant and a sinusoid at each of the known frequencies (cycles per
// word), by projection: at these lengths the terms are orthogonal to far below the tolerances.
Fit fit_tones(const std::vector<uint16_t>& w, const std::vector<double>& freqs) {
    const size_t n = w.size();
    Fit f{0.0, {}, 0.0};
    for (uint16_t v : w)
        f.mean += v;
    f.mean /= static_cast<double>(n);
    std::vector<double> a(freqs.size()), b(freqs.size());
    for (size_t k = 0; k < freqs.size(); ++k) {
        for (size_t i = 0; i < n; ++i) {
            const double ph = kTwoPi * freqs[k] * static_cast<double>(i);
            a[k] += (w[i] - f.mean) * std::cos(ph);
            b[k] += (w[i] - f.mean) * std::sin(ph);
        }
        a[k] *= 2.0 / static_cast<double>(n);
        b[k] *= 2.0 / static_cast<double>(n);
        f.amplitude.push_back(std::hypot(a[k], b[k]));
    }
    double sq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double model = f.mean;
        for (size_t k = 0; k < freqs.size(); ++k) {
            const double ph = kTwoPi * freqs[k] * static_cast<double>(i);
            model += a[k] * std::cos(ph) + b[k] * std::sin(ph);
        }
        sq += (w[i] - model) * (w[i] - model);
    }
    f.residual_rms = std::sqrt(sq / static_cast<double>(n));
    return f;
}

double counts(double dbfs) {
    return 2047.0 * std::pow(10.0, dbfs / 20.0);
}

struct ToneCase {
    const char* name;
    uint16_t rate_index;
    double fs;
    std::vector<Source::Tone> tones;
    double noise_dbfs;
};

class ToneTest : public SourceTest, public ::testing::WithParamInterface<ToneCase> {};

// A tone at host offset d is a real tone at fs/4 - d with the asked level; the noise has the
// asked RMS; the words are 12-bit offset binary around 2048.
TEST_P(ToneTest, TonesSitAtQuarterRateMinusOffsetWithTheirLevels) {
    const ToneCase& c = GetParam();
    ASSERT_EQ(emu_test::set_rate_index(handle, c.rate_index), 1);
    Source src;
    src.kind = SourceKind::kTone;
    src.tones = c.tones;
    src.noise_dbfs = c.noise_dbfs;
    src.seed = 7;
    tb->set_source(src);
    // Two transfers fitted as one: the tones go on across transfers without a phase jump.
    std::vector<uint16_t> w = receive();
    const std::vector<uint16_t> second = receive();
    w.insert(w.end(), second.begin(), second.end());
    for (uint16_t v : w)
        ASSERT_LE(v, 4095) << "only 12 bits carry the sample";
    std::vector<double> freqs;
    for (const auto& t : c.tones)
        freqs.push_back((c.fs / 4.0 - t.offset_hz) / c.fs);
    const Fit f = fit_tones(w, freqs);
    EXPECT_NEAR(f.mean, 2048.0, 0.5);
    for (size_t k = 0; k < c.tones.size(); ++k) {
        const double want = counts(c.tones[k].level_dbfs);
        EXPECT_NEAR(20.0 * std::log10(f.amplitude[k] / want), 0.0, 0.05) << "tone " << k;
    }
    if (c.noise_dbfs > -200.0) {
        // Rounding to whole counts adds about 1/sqrt(12) RMS.
        const double noise = counts(c.noise_dbfs);
        EXPECT_NEAR(f.residual_rms / std::sqrt(noise * noise + 1.0 / 12.0), 1.0, 0.05);
    } else {
        EXPECT_LT(f.residual_rms, 0.5);  // nothing but rounding
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ToneTest,
    ::testing::Values(ToneCase{"fast_above", 0, 20e6, {{250000.0, -6.0}}, -60.0},
                      ToneCase{"fast_below", 0, 20e6, {{-1.2e6, -20.0}}, -40.0},
                      ToneCase{"slow_above", 1, 5e6, {{300000.0, -3.0}}, -200.5},
                      ToneCase{"two_tones", 0, 20e6, {{100000.0, -12.0}, {-2.5e6, -18.0}}, -50.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceTest, NoiseFollowsTheSeed) {
    Source src;
    src.kind = SourceKind::kTone;
    src.tones = {};
    src.noise_dbfs = -20.0;
    src.seed = 11;
    tb->set_source(src);
    const std::vector<uint16_t> first = receive();
    tb->set_source(src);  // the same seed again
    const std::vector<uint16_t> again = receive();
    src.seed = 12;
    tb->set_source(src);
    const std::vector<uint16_t> other = receive();
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

// Words from a file come out as they are, repeated when the file ends.
TEST_F(SourceTest, FileWordsRepeatAcrossTransfers) {
    char path[] = "/tmp/kelvra_emu_words_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<uint16_t> file(1001);  // not a divisor of the transfer length
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint16_t>(0xA000 + i * 3);
    {
        std::ofstream out(path, std::ios::binary);
        for (uint16_t v : file) {
            const char le[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
            out.write(le, 2);
        }
    }
    Source src;
    src.kind = SourceKind::kFile;
    src.path = path;
    tb->set_source(src);
    EXPECT_TRUE(tb->source_ready());
    const std::vector<uint16_t> a = receive();
    const std::vector<uint16_t> b = receive();
    unlink(path);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], file[i % file.size()]) << i;
    for (size_t i = 0; i < b.size(); ++i) {
        ASSERT_EQ(b[i], file[(a.size() + i) % file.size()]) << i;
    }
}

TEST_F(SourceTest, MissingFileIsReportedAndSendsMidScale) {
    Source src;
    src.kind = SourceKind::kFile;
    src.path = "/nonexistent/kelvra_words.raw";
    tb->set_source(src);
    EXPECT_FALSE(tb->source_ready());
    for (uint16_t v : receive())
        ASSERT_EQ(v, 2048);
    tb->set_source(Source{});
    EXPECT_TRUE(tb->source_ready());
}

// What may be a file source: a regular file with a word in it, or a pipe; a device, a directory,
// an empty file or a missing one are refused with the reason, and such a source sends mid-scale.
TEST_F(SourceTest, FileSourceKinds) {
    char folder[] = "/tmp/kelvra_emu_kinds_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string fifo = dir + "/words.fifo";
    const std::string empty = dir + "/empty.raw";
    const std::string one_word = dir + "/one.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(empty, std::ios::binary).close();
    std::ofstream(one_word, std::ios::binary).write("\x34\x12", 2);
    const struct {
        std::string path;
        const char* why;  // nullptr: accepted
    } cases[] = {
        {one_word, nullptr},
        {fifo, nullptr},
        {"/dev/zero", "a device"},
        {dir, "a directory"},
        {empty, "no whole receiver word"},
        {dir + "/absent.raw", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(kelvra_emu::check_source_file(c.path, &why), c.why == nullptr);
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
        Source src;
        src.kind = SourceKind::kFile;
        src.path = c.path;
        tb->set_source(src);
        EXPECT_EQ(tb->source_ready(), c.why == nullptr);
        if (c.why != nullptr) {
            const std::vector<uint16_t> words = receive();
            EXPECT_EQ(std::count(words.begin(), words.end(), 2048),
                      static_cast<long>(words.size()));
        }
    }
    tb->set_source(Source{});
    for (const std::string& f : {fifo, empty, one_word})
        unlink(f.c_str());
    rmdir(folder);
}

// A FIFO is read as it comes: its words go out in order, across pieces of odd byte counts and
// across transfers, and after its end the receiver sends mid-scale.
TEST_F(SourceTest, FifoWordsComeInOrderThenSilence) {
    char folder[] = "/tmp/kelvra_emu_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/words.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t transfer_words = emu_test::kTransferBytes / 2;
    std::vector<uint8_t> bytes(3 * transfer_words);  // one and a half transfers
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
        const auto v = static_cast<uint16_t>(i * 7 + 1);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    Source src;
    src.kind = SourceKind::kFile;
    src.path = fifo;
    tb->set_source(src);
    ASSERT_TRUE(tb->source_ready());
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(4097, bytes.size() - at);
            const ssize_t w = write(fd, bytes.data() + at, n);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        close(fd);
    });
    const std::vector<uint16_t> a = receive();
    const std::vector<uint16_t> b = receive();
    writer.join();
    tb->set_source(Source{});
    unlink(fifo.c_str());
    rmdir(folder);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], static_cast<uint16_t>(i * 7 + 1)) << i;
    for (size_t i = 0; i < b.size(); ++i) {
        const size_t pos = a.size() + i;
        ASSERT_EQ(b[i], pos < bytes.size() / 2 ? static_cast<uint16_t>(pos * 7 + 1) : 2048) << i;
    }
}

// Consecutive transfers of the wide counting pattern differ and go on from each other, pair by
// pair, with all 32 counter bits reaching the words.
TEST_F(SourceTest, WideCountingCarriesAPairCounterAcrossTransfers) {
    Source src;
    src.kind = SourceKind::kWideCounting;
    tb->set_source(src);
    const std::vector<uint16_t> a = receive();
    const std::vector<uint16_t> b = receive();
    EXPECT_NE(a, b);
    kelvra_emu::CountingTrack track;
    EXPECT_TRUE(track.follow(a.data(), a.size()));
    EXPECT_TRUE(track.follow(b.data(), b.size()));
    EXPECT_EQ(track.first, 0u);
    EXPECT_EQ(track.next, a.size());  // two transfers of pairs
    EXPECT_EQ(a[2], 1);
    EXPECT_EQ(a[3], 0);

    struct Case {
        uint32_t counter;
        uint16_t first, second;
    };
    for (const Case& c : {Case{0x00000fff, 0x0fff, 0x0000}, Case{0x00fff000, 0x0000, 0x0fff},
                          Case{0x0f000000, 0xf000, 0x0000}, Case{0xf0000000, 0x0000, 0xf000},
                          Case{0x12345678, 0x2678, 0x1345}}) {
        SCOPED_TRACE(c.counter);
        const uint64_t pos = 2 * uint64_t{c.counter};
        EXPECT_EQ(kelvra_emu::wide_counting_word(pos), c.first);
        EXPECT_EQ(kelvra_emu::wide_counting_word(pos + 1), c.second);
        EXPECT_EQ(kelvra_emu::wide_counting_value(c.first, c.second), c.counter);
    }
}

// The track sees what a period that divides a buffer hides: a whole buffer lost, repeated or
// swapped with its neighbour, as well as damage inside one.
TEST(CountingTrack, NamesEveryBufferThatDoesNotFollowTheOneBefore) {
    constexpr size_t kWords = 131072;
    auto buffer = [](uint64_t n) {
        std::vector<uint16_t> words(kWords);
        for (size_t i = 0; i < kWords; ++i)
            words[i] = kelvra_emu::wide_counting_word(n * kWords + i);
        return words;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> order;
        uint64_t breaks;
    };
    const std::vector<Case> cases = {
        {"continuous", {0, 1, 2, 3}, 0},
        {"lost", {0, 1, 3, 4}, 1},
        {"repeated", {0, 1, 1, 2}, 1},
        {"swapped", {0, 2, 1, 3}, 3},
        {"across_the_wrap", {32767, 32768, 65535, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvra_emu::CountingTrack track;
        for (uint64_t n : c.order) {
            const std::vector<uint16_t> words = buffer(n);
            track.follow(words.data(), words.size());
        }
        EXPECT_EQ(track.breaks, c.breaks);
        EXPECT_EQ(track.pieces, c.order.size());
    }
    kelvra_emu::CountingTrack track;
    std::vector<uint16_t> words = buffer(7);
    EXPECT_TRUE(track.follow(words.data(), words.size()));
    words = buffer(8);
    words[1000] ^= 1;  // one word inside
    EXPECT_FALSE(track.follow(words.data(), words.size()));
    words = buffer(9);
    EXPECT_TRUE(track.follow(words.data(), words.size()));
}

}  // namespace
