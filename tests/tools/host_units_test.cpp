// SPDX-License-Identifier: MIT
// Unit tests of kelvra-host's pieces: WAV/RF64 headers, the settings store, option values, the
// block hand-over, the sample formats, the spectrum with its waterfall and the picture's axis.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_callback.h"
#include "host_options.h"
#include "receiver_texts.h"
#include "sample_format.h"
#include "settings_file.h"
#include "spectrum.h"
#include "spectrum_picture.h"
#include "wav_writer.h"

namespace {

// Checks kelvra-host's parts one at a time, without a receiver: header bytes, settings text,
// command lines, callback blocks and synthetic tones go in, and the bytes, fields, bins or labels
// that come out are compared with values worked out beforehand. Many cases sit in tables that a
// loop runs, so a new case is one more row. The SettingsSave tests work on real files in a folder
// of their own, and two of them fork pairs of writers, started together through a pipe, to show
// that saves from two processes neither mix nor lose a change.
uint32_t u32_at(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
// Low word first, as the 64-bit sizes of an RF64 header are stored; the high word is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t u64_at(const uint8_t* p) {
    return u32_at(p) | uint64_t(u32_at(p + 4)) << 32;
}

// The process id keeps runs side by side from writing to one another's files. Callers unlink the
// file themselves.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "kelvra_host_units_" + std::to_string(getpid()) + "_" + name;
}

// Both headers have the same length and layout: 12 bytes of RIFF, a JUNK or ds64 chunk of 8 + 28
// bytes, fmt at 48 with 8 + 16 bytes, data at 72. JUNK holds the place of ds64, so a recording
// that outgrows RIFF can be turned into RF64 without moving a sample.
TEST(WavHeader, StaysRiffUpToFourGibibytesThenBecomesRf64) {
    uint8_t header[kWavHeaderBytes];
    // The largest data size whose RIFF size (file size - 8) still fits 32 bits.
    const uint64_t largest_riff = 0xFFFFFFFFull - (kWavHeaderBytes - 8);
    wav_build_header(header, 10000000, largest_riff);
    EXPECT_EQ(0, std::memcmp(header, "RIFF", 4));
    EXPECT_EQ(0xFFFFFFFFu, u32_at(header + 4));
    EXPECT_EQ(0, std::memcmp(header + 12, "JUNK", 4));
    EXPECT_EQ(largest_riff, u32_at(header + 76));

    // 5 GiB is 5368709120 bytes, more than 32 bits hold, so the true sizes go to the ds64 chunk:
    // RIFF size at 20, data size at 28, number of frames at 36. A frame is two 16-bit values, 4
    // bytes, which gives 1342177280 frames.
    const uint64_t data = 5ull << 30;
    wav_build_header(header, 10000000, data);
    EXPECT_EQ(0, std::memcmp(header, "RF64", 4));
    EXPECT_EQ(0xFFFFFFFFu, u32_at(header + 4));
    EXPECT_EQ(0, std::memcmp(header + 12, "ds64", 4));
    EXPECT_EQ(28u, u32_at(header + 16));
    EXPECT_EQ(data + kWavHeaderBytes - 8, u64_at(header + 20));
    EXPECT_EQ(data, u64_at(header + 28));
    EXPECT_EQ(data / 4, u64_at(header + 36));
    EXPECT_EQ(0, std::memcmp(header + 72, "data", 4));
    EXPECT_EQ(0xFFFFFFFFu, u32_at(header + 76));
    // The format chunk does not depend on the size.
    EXPECT_EQ(0, std::memcmp(header + 48, "fmt ", 4));
    EXPECT_EQ(2u, header[58]);
    EXPECT_EQ(10000000u, u32_at(header + 60));
    EXPECT_EQ(40000000u, u32_at(header + 64));
    EXPECT_EQ(16u, header[70]);
}

// A recording past 4 GiB (a sparse file here) is patched into RF64 in place when it is closed.
TEST(WavWriter, LargeRecordingBecomesRf64WhenClosed) {
    const std::string path = temp_path("large.wav");
    WavWriter wav;
    std::string error_text;
    ASSERT_TRUE(wav_open(&wav, path, 2500000, &error_text)) << error_text;
    const int16_t frame[2] = {1000, -1000};
    ASSERT_TRUE(wav_append(&wav, frame, sizeof frame));
    ASSERT_TRUE(wav_patch_header(&wav));
    const uint64_t data = (5ull << 30) + 4;
    // ftruncate lengthens the file without writing, so the 5 GiB take next to no disk space where
    // sparse files are supported. Only 4 bytes went through wav_append, so data_bytes is then set
    // by hand to match.
    ASSERT_EQ(0, ftruncate(fileno(wav.file), off_t(kWavHeaderBytes + data)));
    wav.data_bytes = data;
    ASSERT_TRUE(wav_close(&wav));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    uint8_t header[kWavHeaderBytes + 4];
    ASSERT_EQ(sizeof header, std::fread(header, 1, sizeof header, file));
    std::fclose(file);
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    unlink(path.c_str());
    EXPECT_EQ(uint64_t(info.st_size), kWavHeaderBytes + data);
    EXPECT_EQ(0, std::memcmp(header, "RF64", 4));
    EXPECT_EQ(0, std::memcmp(header + 12, "ds64", 4));
    EXPECT_EQ(data, u64_at(header + 28));
    EXPECT_EQ(data / 4, u64_at(header + 36));
    int16_t first[2];
    std::memcpy(first, header + kWavHeaderBytes, sizeof first);
    EXPECT_EQ(1000, first[0]);  // the samples after the header are untouched
    EXPECT_EQ(-1000, first[1]);
}

TEST(WavWriter, ReportsAWriteErrorInsteadOfSucceeding) {
    WavWriter wav;
    std::string error_text;
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // /dev/full takes the header into stdio's buffer but fails every flush.
    EXPECT_FALSE(wav_open(&wav, "/dev/full", 2500000, &error_text));
    EXPECT_NE(std::string::npos, error_text.find("/dev/full")) << error_text;
}

TEST(SettingsFile, RoundTripKeepsEveryByteOfTheValues) {
    // Values that are easy to spoil in a text format: backslashes, a real line break in the same
    // value as a backslash followed by n, an equals sign, and nothing at all. The descriptions
    // have to survive too, including the one with its own semicolon and equals sign.
    const std::vector<StoredSetting> settings = {
        {0, "Identifier", "Kelvra_4.x"},
        {2, "Log filename", "C:\\Users\\a b\\Desktop\\ExtIO_Kelvra.log"},
        {9, "bias T value ; default = 0", "two\nlines = and \\n literal"},
        {15, "Info: DLL filename", ""}};
    const std::string path = temp_path("settings.ini");
    {
        std::ofstream out(path, std::ios::binary);
        out << settings_file_format(settings);
    }
    std::vector<StoredSetting> read;
    std::string error_text;
    std::string warning_text;
    // The result is 1 for a file that was read, 0 for one that does not exist and -1 for one that
    // is refused; a file with some broken lines still gives 1 and names them in the warning.
    ASSERT_EQ(1, settings_file_read(path, &read, &error_text, &warning_text));
    unlink(path.c_str());
    EXPECT_EQ("", warning_text);
    ASSERT_EQ(settings.size(), read.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        EXPECT_EQ(settings[i].index, read[i].index);
        EXPECT_EQ(settings[i].value, read[i].value);
        EXPECT_EQ(settings[i].description, read[i].description);
    }
}

TEST(SettingsFile, MissingFileIsEmptyAndBrokenLinesAreNamed) {
    std::vector<StoredSetting> read;
    std::string error_text;
    std::string warning_text;
    EXPECT_EQ(0, settings_file_read(temp_path("absent.ini"), &read, &error_text, &warning_text));
    EXPECT_TRUE(read.empty());

    const std::string path = temp_path("broken.ini");
    {
        std::ofstream out(path, std::ios::binary);
        // The first line ends in CRLF, the second has no equals sign, the third has a letter in
        // its index and the fourth has no index. The first and the fifth are the two settings that
        // remain; a bad line does not cost the rest.
        out << "0=Kelvra_4.x\r\nnonsense\n3x=5\n=7\n6=1\n";
    }
    ASSERT_EQ(1, settings_file_read(path, &read, &error_text, &warning_text));
    unlink(path.c_str());
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ("Kelvra_4.x", read[0].value);  // the CR of a CRLF line is not part of the value
    EXPECT_EQ(6, read[1].index);
    EXPECT_EQ("1", read[1].value);
    EXPECT_EQ("line 2, line 3, line 4", warning_text);
}

TEST(SettingsFile, WhatIsNoSettingsFileIsRefusedInOneShortLine) {
    std::string many_bad_lines = "0=Kelvra_4.x\n";
    for (int i = 0; i < 40; ++i)
        many_bad_lines += "junk\n";
    // The two characters of "0=", the value and a line end come to kSettingsFileLargest bytes
    // exactly, so the blank line added in the case after it is the single byte that crosses the
    // limit.
    const std::string largest = "0=" + std::string(kSettingsFileLargest - 3, 'v') + "\n";
    const struct {
        const char* name;
        std::string text;
        int result;
        const char* error;    // part of the error line
        const char* warning;  // the whole warning
        size_t settings;
    } cases[] = {
        {"empty", "", 1, "", "", 0},
        {"comments", "# only a comment\n\n", 1, "", "", 0},
        {"largest", largest, 1, "", "", 1},
        {"one byte more", largest + "\n", -1, "is larger than 128 KiB: not a settings file", "", 0},
        {"binary", std::string("0=Kelvra_4.x\n\0\x01\xff", 17), -1,
         "holds binary data: not a settings file", "", 0},
        {"prose", "Dear diary,\ntoday\n", -1, "holds no index=value line: not a settings file", "",
         0},
        {"mostly junk", many_bad_lines, 1, "",
         "line 2, line 3, line 4, line 5, line 6, ... and 35 more lines", 1},
    };
    const std::string path = temp_path("refused.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        std::vector<StoredSetting> read;
        std::string error_text;
        std::string warning_text;
        EXPECT_EQ(c.result, settings_file_read(path, &read, &error_text, &warning_text));
        EXPECT_NE(std::string::npos, error_text.find(c.error)) << error_text;
        EXPECT_LT(error_text.size(), 80 + path.size());
        EXPECT_EQ(c.warning, warning_text);
        EXPECT_EQ(c.settings, read.size());
    }
    unlink(path.c_str());
}

// The file as another run left it, what this run started from, what it ends with: what is saved.
TEST(SettingsFile, MergeAppliesOnlyWhatThisRunChanged) {
    using Set = std::vector<StoredSetting>;
    // What this run started from, the same in each case. A setting whose final value differs from
    // it was changed by this run and wins; one that equals it gives way to the stored value. In
    // the first case gain went from 16 to 5 and is saved as 5, while rate stayed 0 here, so the
    // file's 1 is kept.
    const Set start = {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "0"}};
    const struct {
        const char* name;
        Set stored;
        Set final;
        Set expected;
    } cases[] = {
        {"another run's change is kept beside this one's",
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "1"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "5"}, {6, "rate", "0"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "5"}, {6, "rate", "1"}}},
        {"this run's change wins over the other run's",
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "20"}, {6, "rate", "0"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "5"}, {6, "rate", "0"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "5"}, {6, "rate", "0"}}},
        {"what the file lacks is added, what this run lacks is kept, in index order",
         {{6, "rate", "1"}, {0, "id", "Kelvra_4.x"}, {9, "min", "50"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "0"}, {7, "fw", "1.2"}},
         {{0, "id", "Kelvra_4.x"},
          {3, "gain", "16"},
          {6, "rate", "1"},
          {7, "fw", "1.2"},
          {9, "min", "50"}}},
        {"a file of another version is replaced whole",
         {{0, "id", "Kelvra_3.x"}, {3, "gain", "99"}, {20, "old", "x"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "1"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "1"}}},
        {"a file that is gone or empty gets this run's settings",
         {},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}},
         {{0, "id", "Kelvra_4.x"}, {3, "gain", "16"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An id in the file other than this run's discards everything stored: with Kelvra_3.x
        // neither the gain of 99 nor setting 20 comes through. An empty stored set leaves the
        // final settings as they are.
        const Set merged = settings_merge(c.stored, start, c.final);
        EXPECT_EQ(settings_file_format(c.expected), settings_file_format(merged));
    }
}

TEST(HostOptions, FrequenciesTakeFactorsAndRoundToHertz) {
    // The factor is one letter directly after the number, such as k, M or G, so a space before it
    // or a unit behind it is refused. 1e400 overflows a double and is refused as well, and 0.5
    // goes up to 1 instead of down to 0.
    const struct {
        const char* text;
        bool ok;
        int64_t hz;
    } cases[] = {{"100M", true, 100000000}, {"433.92M", true, 433920000},
                 {"2.5e6", true, 2500000},  {"-250k", true, -250000},
                 {"1G", true, 1000000000},  {"24000000", true, 24000000},
                 {"0.5", true, 1},          {"", false, 0},
                 {"M", false, 0},           {"12 M", false, 0},
                 {"1e400", false, 0},       {"100MHz", false, 0}};
    for (const auto& c : cases) {
        int64_t hz = 0;
        EXPECT_EQ(c.ok, parse_frequency_hz(c.text, &hz)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.hz, hz) << c.text;
        }
    }
}

TEST(HostOptions, ValuesLandInTheirFieldsAndLaterOptionsWin) {
    // Values may follow their option as the next word or after an equals sign, and a next word
    // that begins with a minus sign, such as -1M, is still taken as the value.
    const char* argv[] = {"kelvra-host", "--lo=433.92M", "--rate",        "10",
                          "--gain-db",   "12dB",         "--gain",        "5",
                          "--bias",      "on-in-range",  "--tone",        "300k,-10",
                          "--tone",      "-1M",          "--emulate",     "-d",
                          "0",           "--no-wav",     "--if-shift-on", "-1.5M",
                          nullptr};
    HostOptions options;
    std::string error_text;
    ASSERT_EQ(kParseOk, parse_host_options(20, const_cast<char**>(argv), &options, &error_text))
        << error_text;
    EXPECT_EQ(433920000, options.lo_hz);
    EXPECT_EQ(1, options.rate_idx.value_or(-1));
    EXPECT_EQ(5, options.gain_idx.value_or(-1));
    EXPECT_FALSE(options.gain_db.has_value());  // --gain came later
    EXPECT_EQ(3, options.bias_mode.value_or(-1));
    const auto& tones = options.emulated_source.source.tones;
    ASSERT_EQ(2u, tones.size());
    EXPECT_DOUBLE_EQ(300000.0, tones[0].offset_hz);
    EXPECT_DOUBLE_EQ(-10.0, tones[0].level_dbfs);
    EXPECT_DOUBLE_EQ(-1000000.0, tones[1].offset_hz);
    EXPECT_DOUBLE_EQ(0.0, options.duration_s);
    EXPECT_TRUE(options.wav_path.empty());
    EXPECT_EQ(-1500000, options.if_shift_on_hz.value_or(0));
}

// Each kind of value has its own reason, after the option's name as it was given.
TEST(HostOptions, ErrorsNameTheOptionAsGivenAndTheReason) {
    // Several values are only just wrong: 31000001 is one second over the limit, 768 lies between
    // 256 and 65536 but is 3 * 256, -2.2G is below -2147483648, and A,,B has an empty serial in
    // the middle. A gain that is no number and one that is too large get different reasons, and
    // short names such as -d and -f appear as the user wrote them.
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"x"}, "unexpected argument 'x' (see --help)"},
        {{"-q=1"}, "unknown option '-q=1' (see --help)"},
        {{"--clamp=1"}, "option --clamp takes no value"},
        {{"-o"}, "option -o needs a value (see --help)"},
        {{"--png="}, "invalid value '' for --png: empty path"},
        {{"--gain", "x"}, "invalid value 'x' for --gain: not a gain step index"},
        {{"--gain=1001"}, "invalid value '1001' for --gain: out of range"},
        {{"-d", "31000001"},
         "invalid value '31000001' for -d: the duration is 0 (until Ctrl-C) to 31e6 seconds"},
        {{"--if-shift-on", "x"}, "invalid value 'x' for --if-shift-on: not a frequency"},
        {{"--if-shift-off", "-2.2G"},
         "invalid value '-2.2G' for --if-shift-off: an IF shift must fit in 32 bits (about +-2.1 "
         "GHz)"},
        {{"--fft", "768"},
         "invalid value '768' for --fft: the FFT size is a power of two from 256 to 65536"},
        {{"--sigmf", "-"}, "invalid value '-' for --sigmf: not a file name base"},
        {{"--emulate-serials", "A,,B"},
         "invalid value 'A,,B' for --emulate-serials: serials of 1 to 126 characters, separated "
         "by commas"},
        {{"--seed", "-1"},
         "invalid value '-1' for --seed: a whole number from 0 to 18446744073709551615"},
        {{"-f", "1k"},
         "invalid value '1k' for -f: the LO must lie between 24 MHz and 4294967295 Hz, the "
         "receiver's range (--clamp tunes to the nearest end instead)"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"kelvra-host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        HostOptions options;
        std::string error_text;
        EXPECT_EQ(kParseError,
                  parse_host_options(int(argv.size()) - 1, const_cast<char**>(argv.data()),
                                     &options, &error_text))
            << c.args[0];
        EXPECT_EQ(c.error, error_text);
    }
}

// The help and the refusals write the receiver's rates, range and modes from its description:
// every spelling they name must be one that --rate and --bias take, for the rate or mode it names.
TEST(HostOptions, TheReceiversFactsAreWrittenAsTheOptionsReadThem) {
    // The exponent form drops trailing zeros and writes the exponent without a plus sign. MHz is
    // used for whole megahertz: 24000000 is 24 MHz, while 2500000 stays 2500000 Hz rather than
    // losing its half.
    const struct {
        int64_t hz;
        const char* e_notation;
        const char* frequency;
    } numbers[] = {{2500000, "2.5e6", "2500000 Hz"},
                   {10000000, "1e7", "10 MHz"},
                   {1250000, "1.25e6", "1250000 Hz"},
                   {24000000, "2.4e7", "24 MHz"},
                   {7, "7e0", "7 Hz"},
                   {4294967295, "4.294967295e9", "4294967295 Hz"}};
    for (const auto& n : numbers) {
        EXPECT_EQ(n.e_notation, e_notation_text(n.hz));
        EXPECT_EQ(n.frequency, frequency_text(n.hz));
    }
    // Runs the text through the real option parser, so a spelling that the help offers but the
    // parser refuses fails here.
    const auto parsed = [](const char* option, const std::string& value, HostOptions* options) {
        const char* argv[] = {"kelvra-host", option, value.c_str(), nullptr};
        std::string error_text;
        return parse_host_options(3, const_cast<char**>(argv), options, &error_text) == kParseOk;
    };
    const auto split = [](const std::string& text, const std::string& separator) {
        std::vector<std::string> parts;
        // The loop ends at the last part: find then gives npos, and the length npos - start makes
        // substr take all that is left. A text without the separator comes back as one part.
        for (size_t start = 0;;) {
            const size_t end = text.find(separator, start);
            parts.push_back(text.substr(start, end - start));
            if (end == std::string::npos) return parts;
            start = end + separator.size();
        }
    };
    // "2.5|10", then "2.5M, 10M, 2.5e6, 1e7": each list holds the rates in their order.
    const std::vector<std::string> msps = split(rate_metavar_text(), "|");
    const std::vector<std::string> spellings = split(rate_spellings_text(), ", ");
    ASSERT_EQ(size_t(kOutputRateCount), msps.size());
    // Each rate has two spellings, the first group with M and the second with an exponent, in the
    // same order. With two rates, spellings 0 and 2 are 2.5M and 2.5e6, and both must give index i
    // % 2 = 0.
    ASSERT_EQ(2 * msps.size(), spellings.size());
    for (size_t i = 0; i < spellings.size(); ++i) {
        HostOptions options;
        EXPECT_TRUE(parsed("--rate", spellings[i], &options)) << spellings[i];
        EXPECT_EQ(int(i % msps.size()), options.rate_idx.value_or(-1)) << spellings[i];
        EXPECT_TRUE(parsed("--rate", msps[i % msps.size()], &options));
        EXPECT_EQ(int(i % msps.size()), options.rate_idx.value_or(-1));
    }
    const std::vector<std::string> modes = split(bias_option_names(", "), ", ");
    ASSERT_EQ(size_t(kBiasTeeModeCount), modes.size());
    // The names come in the order of bias_tee_modes, so the i-th name must select the i-th entry's
    // mode, whose number is read from the table and not assumed to be i.
    for (size_t i = 0; i < modes.size(); ++i) {
        HostOptions options;
        EXPECT_TRUE(parsed("--bias", modes[i], &options)) << modes[i];
        EXPECT_EQ(bias_tee_modes[i].mode, options.bias_mode.value_or(-1)) << modes[i];
    }
    EXPECT_EQ("use off, on, off-in-range or on-in-range (0 to 3)", bias_error_text());
}

TEST(HostOptions, NoSettingsIsTheDefaultAndCancelsAnEarlierSettings) {
    const struct {
        std::vector<const char*> args;
        const char* path;
    } cases[] = {{{}, ""},
                 {{"--no-settings"}, ""},
                 {{"--settings", "a.ini", "--no-settings"}, ""},
                 {{"--no-settings", "--settings=a.ini"}, "a.ini"}};
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"kelvra-host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        HostOptions options;
        std::string error_text;
        ASSERT_EQ(kParseOk,
                  parse_host_options(int(argv.size()) - 1, const_cast<char**>(argv.data()),
                                     &options, &error_text))
            << error_text;
        EXPECT_EQ(c.path, options.settings_path);
    }
}

// The callback copies each block into the queue with its length and arrival time (the plug-in's
// memory is gone after the call), cuts one longer than a slot, and drops and counts blocks for
// which the queue has no room; notifications and empty calls never reach the queue.
TEST(HostCallback, CopiesBlocksCutsLongOnesAndCountsWhatAFullQueueDrops) {
    CallbackShared shared;
    ASSERT_TRUE(shared.queue.init(2, 8));
    callback_install(&shared);
    int16_t a[4] = {1, 1, 1, 1};
    int16_t b[6] = {2, 2, 2, 2, 9, 9};  // three samples for a slot of two
    int16_t c[2] = {3, 3};
    const int64_t before = now_ns();
    host_callback(2, 0, 0.0f, a);
    host_callback(3, 0, 0.0f, b);
    host_callback(-1, kStatusLoChanged, 0.0f, nullptr);
    host_callback(0, 0, 0.0f, c);
    host_callback(1, 0, 0.0f, c);  // full: dropped, counted
    a[0] = 7;                      // the queue holds copies
    EXPECT_EQ(3u, shared.blocks.load());
    EXPECT_EQ(1u, shared.bad_blocks.load());
    EXPECT_EQ(1u, shared.queue.dropped());
    EXPECT_EQ(1u, shared.truncated.load());

    struct Expected {
        uint32_t bytes;
        int16_t first, last;
    };
    const Expected expected[] = {{8, 1, 1}, {8, 2, 2}, {4, 3, 3}};
    int64_t previous = before;
    for (const Expected& e : expected) {
        HostQueue::Slot* block = shared.queue.front(std::chrono::milliseconds(0));
        ASSERT_NE(block, nullptr);
        const auto* samples = reinterpret_cast<const int16_t*>(block->data);
        EXPECT_EQ(e.bytes, block->info.bytes);
        EXPECT_EQ(e.first, samples[0]);
        // For b this is samples[8 / 2 - 1], the fourth value, a 2: the two 9s of its third sample
        // were cut off.
        EXPECT_EQ(e.last, samples[block->info.bytes / 2 - 1]);
        EXPECT_GE(block->info.arrival_ns, previous);
        EXPECT_LE(block->info.arrival_ns, now_ns());
        previous = block->info.arrival_ns;
        shared.queue.pop();
        // The third expected block is this one, sent after a and b were taken out; the c that was
        // refused earlier is lost and does not return.
        if (e.last == 2) host_callback(1, 0, 0.0f, c);  // room again, in the freed slot
    }
    EXPECT_EQ(nullptr, shared.queue.front(std::chrono::milliseconds(0)));
    EXPECT_EQ(1u, shared.queue.dropped());
    // shared is a local of this test, so the callback must let go of it before the test returns.
    callback_install(nullptr);
}

// Interleaved int16 I/Q of a complex tone at frequency hz, amplitude given in full scale.
std::vector<int16_t> tone_iq(double hz, double rate, double amplitude, size_t pairs,
                             size_t start = 0) {
    std::vector<int16_t> iq(2 * pairs);
    for (size_t n = 0; n < pairs; ++n) {
        const double phase = 2.0 * M_PI * hz * double(n + start) / rate;
        // Scaled by 32767 so that a full-scale tone still fits int16; an amplitude of 0.5 peaks at
        // 16384.
        iq[2 * n] = int16_t(std::lround(32767.0 * amplitude * std::cos(phase)));
        iq[2 * n + 1] = int16_t(std::lround(32767.0 * amplitude * std::sin(phase)));
    }
    return iq;
}

TEST(Spectrum, ToneLandsInItsSignedBinAtItsLevel) {
    const double rate = 2500000.0;
    const int n = 1024;
    // One bin is 2500000 / 1024 Hz wide, so a tone at a whole number of bins completes whole
    // cycles in each frame and reaches its full level in one bin. Bin n / 2 = 512 is the centre:
    // offset -300 belongs in bin 212 and 77 in bin 589.
    for (const int bin_offset : {-300, 77}) {
        SpectrumAnalyzer analyzer;
        ASSERT_TRUE(spectrum_init(&analyzer, n, rate, 0, 16));
        const double hz = bin_offset * rate / n;
        // Fed in pieces that do not line up with frames.
        const std::vector<int16_t> iq = tone_iq(hz, rate, 0.5, 10 * n + 300);
        // The buffer holds 10 * 1024 + 300 = 10540 pairs, given as 777 and 9763. The first frame
        // needs both calls, and the last 300 pairs fill no frame, hence the count of 10. The
        // pointer moves in single values, two to a pair.
        spectrum_add_iq16(&analyzer, iq.data(), 777);
        spectrum_add_iq16(&analyzer, iq.data() + 2 * 777, iq.size() / 2 - 777);
        const std::vector<double> db = spectrum_average_db(analyzer);
        EXPECT_EQ(10u, analyzer.frame_count);
        const int peak = spectrum_peak_bin(db);
        EXPECT_EQ(n / 2 + bin_offset, peak);
        EXPECT_NEAR(hz + 100e6, spectrum_bin_hz(100000000, rate, n, peak), 1e-6);
        // Half of full scale is 20 * log10(0.5) = -6.02 dB, so the loss through the window has to
        // be made up for in the result.
        EXPECT_NEAR(20.0 * std::log10(0.5), db[size_t(peak)], 0.05);
        // The Hann window keeps the tone out of bins a few away.
        EXPECT_LT(db[size_t(peak + 8)], db[size_t(peak)] - 60.0);
        spectrum_free(&analyzer);
    }
}

TEST(Spectrum, WaterfallMergesRowsAndKeepsTheirTimeOrder) {
    const double rate = 1e6;
    const int n = 256;
    SpectrumAnalyzer analyzer;
    ASSERT_TRUE(spectrum_init(&analyzer, n, rate, 8, 4));  // 8 frames expected: one per row
    ASSERT_EQ(1u, analyzer.frames_per_row);
    // 8 frames of a tone at bin +10, then 4 frames at bin -10, with room for 4 rows: merged at
    // the 4th row and again at the 4th row of 2 frames, leaving [1-4] [5-8] [9-12].
    const std::vector<int16_t> first = tone_iq(10 * rate / n, rate, 0.5, 8 * n);
    const std::vector<int16_t> second = tone_iq(-10 * rate / n, rate, 0.5, 4 * n);
    spectrum_add_iq16(&analyzer, first.data(), first.size() / 2);
    spectrum_add_iq16(&analyzer, second.data(), second.size() / 2);
    spectrum_finish(&analyzer);
    EXPECT_EQ(4u, analyzer.frames_per_row);
    ASSERT_EQ(3, analyzer.row_count);
    for (int r = 0; r < 3; ++r) {
        // rows is one flat array with n values to a row; rows 0 and 1 hold the first tone, row 2
        // the second. A row that mixed both tones evenly would show them about equally strong, far
        // from the factor of 10000 asked for below.
        const float* row = &analyzer.rows[size_t(r) * n];
        const int strong = r < 2 ? n / 2 + 10 : n / 2 - 10;
        const int weak = r < 2 ? n / 2 - 10 : n / 2 + 10;
        EXPECT_GT(row[strong], 1e4f * row[weak]) << "row " << r;
    }
    EXPECT_DOUBLE_EQ(4.0 * n / rate, spectrum_row_seconds(analyzer));
    spectrum_free(&analyzer);
}

TEST(HostOptions, LoRangePipesAndSampleLimits) {
    // Unless told otherwise the duration is 3 s and the WAV file gets a default name; -o, or raw
    // samples on standard output, turns that name off. With --clamp the parser keeps the LO as
    // typed, 5 GHz or 1 kHz, and the option counts before or after --lo. A format of cs8 needs a
    // raw output to apply to and is refused beside a WAV alone.
    const struct {
        std::vector<const char*> args;
        int result;
        int64_t lo_hz;
        std::string raw_path;
        bool wav_default_name;
        double duration_s;
    } cases[] = {
        {{"--lo", "24M"}, kParseOk, 24000000, "", true, 3.0},
        {{"--lo", "4294967295"}, kParseOk, 4294967295LL, "", true, 3.0},
        {{"--lo", "23999999"}, kParseError, 0, "", true, 0.0},
        {{"--lo", "4294967296"}, kParseError, 0, "", true, 0.0},
        {{"--clamp", "--lo", "5G"}, kParseOk, 5000000000LL, "", true, 3.0},
        {{"--lo", "1k", "--clamp"}, kParseOk, 1000, "", true, 3.0},
        // A pipe: raw samples on stdout, no WAV unless named; -n alone sets no duration.
        {{"-o", "-", "-n", "2500000"}, kParseOk, 100000000, "", false, 0.0},
        // -o - and --raw FILE in either order: both.
        {{"-o", "-", "--raw", "x.cs16"}, kParseOk, 100000000, "x.cs16", false, 3.0},
        {{"--raw", "x.cs16", "-o", "-"}, kParseOk, 100000000, "x.cs16", false, 3.0},
        {{"-o", "-", "--format", "cu8"}, kParseOk, 100000000, "", false, 3.0},
        {{"-o", "-", "-o", "x.wav"}, kParseOk, 100000000, "", false, 3.0},
        {{"--raw", "-", "-d", "2", "-n", "5"}, kParseOk, 100000000, "-", false, 2.0},
        {{"-o", "x.wav", "--raw", "x.cs8", "--format", "cs8"},
         kParseOk,
         100000000,
         "x.cs8",
         false,
         3.0},
        {{"-o", "x.wav", "--format", "cs8"}, kParseError, 0, "", false, 0.0},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"kelvra-host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        HostOptions options;
        std::string error_text;
        const std::string name = c.args.size() > 1 ? c.args[1] : c.args[0];
        ASSERT_EQ(c.result,
                  parse_host_options(int(argv.size()) - 1, const_cast<char**>(argv.data()),
                                     &options, &error_text))
            << name << ": " << error_text;
        if (c.result != kParseOk) continue;
        EXPECT_EQ(c.lo_hz, options.lo_hz) << name;
        EXPECT_EQ(c.raw_path, options.raw_path) << name;
        // Standard output when the last -o or the last --raw is "-".
        std::string last_output;
        std::string last_raw;
        // Stops one short of the end, since an option's value is the word after it. For -o -
        // followed by -o x.wav the last value is x.wav, so nothing goes to standard output.
        for (size_t i = 0; i + 1 < c.args.size(); ++i) {
            if (std::string(c.args[i]) == "-o") last_output = c.args[i + 1];
            if (std::string(c.args[i]) == "--raw") last_raw = c.args[i + 1];
        }
        EXPECT_EQ(last_output == "-" || last_raw == "-", writes_to_stdout(options)) << name;
        EXPECT_EQ(c.wav_default_name, options.wav_default_name) << name;
        EXPECT_DOUBLE_EQ(c.duration_s, options.duration_s) << name;
    }
}

// --rate reads numbers as --lo does; every LO out of range gets the receiver's range in words.
TEST(HostOptions, RatesReadLikeFrequenciesAndLoErrorsNameOneRange) {
    // A bare 2.5 or 10 means millions of samples a second, while 2500000 and 2.5e6 are the full
    // number. 5 and 1e6 are well-formed but name no rate on offer, and are refused like malformed
    // text.
    const struct {
        const char* text;
        int rate_idx;  // -1: refused
    } rates[] = {{"2.5", 0},  {"10", 1},      {"2.5M", 0},     {"10M", 1},   {"2.5e6", 0},
                 {"1e7", 1},  {"2500000", 0}, {"10000000", 1}, {"2500k", 0}, {"5", -1},
                 {"1e6", -1}, {"10e", -1},    {"", -1},        {"10MHz", -1}};
    for (const auto& c : rates) {
        const char* argv[] = {"kelvra-host", "--rate", c.text, nullptr};
        HostOptions options;
        std::string error_text;
        const int result = parse_host_options(3, const_cast<char**>(argv), &options, &error_text);
        EXPECT_EQ(c.rate_idx >= 0 ? kParseOk : kParseError, result) << c.text;
        if (c.rate_idx >= 0) {
            EXPECT_EQ(c.rate_idx, options.rate_idx.value_or(-1)) << c.text;
        }
    }
    // --clamp does not rescue every value: -100M and 20G are refused with it, before or after the
    // LO, though it lets 5G through. The message names the same range as without it.
    const std::vector<std::vector<const char*>> los = {{"-f", "-100M"},
                                                       {"--lo", "0"},
                                                       {"-f", "23.9M"},
                                                       {"--lo", "5G"},
                                                       {"--clamp", "-f", "-100M"},
                                                       {"-f", "20G", "--clamp"}};
    for (const auto& args : los) {
        std::vector<const char*> argv{"kelvra-host"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        HostOptions options;
        std::string error_text;
        ASSERT_EQ(kParseError,
                  parse_host_options(int(argv.size()) - 1, const_cast<char**>(argv.data()),
                                     &options, &error_text));
        EXPECT_NE(std::string::npos,
                  error_text.find("the LO must lie between 24 MHz and 4294967295 Hz"))
            << error_text;
    }
}

TEST(SampleFormat, NarrowFormatsRoundHalvesAwayFromZeroAndCountWhatClips) {
    // Each value is divided by 256: 127 gives 0.496 and goes to 0, 128 gives 0.5 and goes to 1,
    // -128 goes to -1. 32640 gives 127.5, which would round to 128, so it and 32767 are held at
    // 127 and make the clip count of 2; -32768 is exactly -128 and fits.
    const int16_t in[] = {0, 127, 128, -128, -129, 383, 32639, 32640, 32767, -32768};
    const int8_t cs8[] = {0, 0, 1, -1, -1, 1, 127, 127, 127, -128};
    uint8_t out[sizeof in / sizeof in[0]];
    const size_t n = sizeof in / sizeof in[0];
    EXPECT_EQ(2u, convert_samples(SampleFormat::kCs8, in, n, out));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(cs8[i], int8_t(out[i])) << in[i];
    // cu8 is the same rounding moved up by 128, so -128 becomes 0 and 127 becomes 255, and the
    // same two values clip.
    EXPECT_EQ(2u, convert_samples(SampleFormat::kCu8, in, n, out));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(cs8[i] + 128, out[i]) << in[i];
    float f[sizeof in / sizeof in[0]];
    // A float holds each 16-bit integer exactly and dividing by 32768 changes just its exponent,
    // so the results can be compared for equality and nothing clips.
    EXPECT_EQ(0u, convert_samples(SampleFormat::kCf32, in, n, f));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(double(in[i]) / 32768.0, double(f[i])) << in[i];
}

TEST(SpectrumPicture, FrequencyTicksAreRoundInTheirUnitAndNeverMinusZero) {
    // The steps equal a tenth of the span taken up to a round number: 2.5 MHz gives 0.25, raised
    // to 0.5; 10 MHz gives 1; 2 kHz gives 0.2. The 10 passed below is a guide and not a cap, as
    // the last case has 11 labels, one at each end of its span.
    const struct {
        int64_t lo_hz;
        double rate_hz;
        const char* unit;
        std::vector<std::string> labels;
    } cases[] = {
        {100000000, 2.5e6, "MHz", {"99.0", "99.5", "100.0", "100.5", "101.0"}},
        {433920000,
         10e6,
         "MHz",
         {"429", "430", "431", "432", "433", "434", "435", "436", "437", "438"}},
        // An LO clamped near 0 Hz: the axis crosses zero, which reads "0.0".
        {1000, 2.5e6, "MHz", {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
        {0,
         2000,
         "kHz",
         {"-1.0", "-0.8", "-0.6", "-0.4", "-0.2", "0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
    };
    for (const auto& c : cases) {
        std::string unit;
        const std::vector<FrequencyTick> ticks = frequency_ticks(c.lo_hz, c.rate_hz, 10, &unit);
        EXPECT_EQ(c.unit, unit) << c.lo_hz;
        std::vector<std::string> labels;
        for (const FrequencyTick& tick : ticks) {
            labels.push_back(tick.label);
            EXPECT_LE(std::fabs(tick.hz - double(c.lo_hz)), c.rate_hz / 2 + 1e-6);
        }
        EXPECT_EQ(c.labels, labels) << c.lo_hz;
    }
}

TEST(Spectrum, BoundedFrameRateKeepsTheToneItsLevelAndTheRowTimes) {
    const double rate = 1e6;
    const int n = 256;
    SpectrumAnalyzer analyzer;
    // One second expected: 3906 frames of every sample, 15 to a row.
    ASSERT_TRUE(spectrum_init(&analyzer, n, rate, uint64_t(rate) / n, 512));
    // At most 100 frames a second means one frame per 10000 samples, so the second of signal gives
    // 100 frames of 256 and the samples between them are skipped.
    spectrum_limit_frame_rate(&analyzer, 100.0);
    const std::vector<int16_t> iq = tone_iq(40 * rate / n, rate, 0.5, size_t(rate));
    // Fed in pieces that do not line up with the stride.
    for (size_t done = 0; done < iq.size() / 2; done += 4099) {
        spectrum_add_iq16(&analyzer, iq.data() + 2 * done,
                          std::min<size_t>(4099, iq.size() / 2 - done));
    }
    EXPECT_EQ(100u, analyzer.frame_count);
    const std::vector<double> db = spectrum_average_db(analyzer);
    // The tone makes 40 whole cycles in each frame, so leaving samples out between frames changes
    // neither its bin nor its level.
    EXPECT_EQ(n / 2 + 40, spectrum_peak_bin(db));
    EXPECT_NEAR(20.0 * std::log10(0.5), db[size_t(n / 2 + 40)], 0.05);
    spectrum_finish(&analyzer);
    // The rows still span the second, and the waterfall holds only the rows drawn.
    EXPECT_NEAR(1.0, analyzer.row_count * spectrum_row_seconds(analyzer), 0.05);
    EXPECT_EQ(size_t(analyzer.row_count) * n, analyzer.rows.size());
    spectrum_free(&analyzer);
}

// A save replaces the file at the end of the link chain and keeps the links; anything but a
// regular file is refused with nothing touched.
class SettingsSave : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvra_settings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // What a test leaves (links are removed, not followed), however it ended.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string at(const char* name) const { return dir + "/" + name; }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool is_link(const std::string& path) {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }

    std::string dir;
    const std::vector<StoredSetting> settings = {{0, "id", "Kelvra_4.x"}, {3, "gain", "17"}};
};

TEST_F(SettingsSave, ThroughLinksRewritesTheTargetAndKeepsLinksAndMode) {
    ASSERT_EQ(mkdir(at("store").c_str(), 0755), 0);
    { std::ofstream(at("store/s.ini")) << "0=old\n"; }
    ASSERT_EQ(chmod(at("store/s.ini").c_str(), 0640), 0);
    ASSERT_EQ(symlink("store/s.ini", at("link").c_str()), 0);  // relative to the link's folder
    ASSERT_EQ(symlink(at("link").c_str(), at("chain").c_str()), 0);
    // link and chain both end at store/s.ini, while dangling points to a file that does not exist,
    // which the save has to create without replacing the link.
    ASSERT_EQ(symlink("new.ini", at("dangling").c_str()), 0);

    for (const char* name : {"link", "chain", "dangling"}) {
        SCOPED_TRACE(name);
        std::string error_text;
        ASSERT_TRUE(settings_file_write(at(name), settings, &error_text)) << error_text;
        EXPECT_TRUE(is_link(at(name)));
        EXPECT_EQ(contents(at(name)), settings_file_format(settings));
    }
    EXPECT_EQ(contents(at("store/s.ini")), settings_file_format(settings));
    EXPECT_EQ(contents(at("new.ini")), settings_file_format(settings));
    struct stat info {};
    ASSERT_EQ(stat(at("store/s.ini").c_str(), &info), 0);
    // The 0640 set above has to be carried over to the replacement, since a newly made file would
    // get its mode from the process's defaults.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(access(at("store/s.ini.tmp").c_str(), F_OK), 0);
}

TEST_F(SettingsSave, AnythingButARegularFileIsRefusedUntouched) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to_fifo").c_str()), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    for (const char* name : {"fifo", "to_fifo", "folder"}) {
        SCOPED_TRACE(name);
        std::string target;
        std::string error_text;
        EXPECT_FALSE(settings_file_target(at(name), &target, &error_text));
        EXPECT_NE(error_text.find("is not a regular file"), std::string::npos) << error_text;
        error_text.clear();
        EXPECT_FALSE(settings_file_write(at(name), settings, &error_text));
        EXPECT_NE(error_text.find("is not a regular file"), std::string::npos) << error_text;
    }
    struct stat info {};
    ASSERT_EQ(lstat(at("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(is_link(at("to_fifo")));
    ASSERT_EQ(lstat(at("folder").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_NE(access(at("fifo.tmp").c_str(), F_OK), 0);
    EXPECT_NE(access(at("folder.tmp").c_str(), F_OK), 0);

    // Reading it must not block on the FIFO either.
    std::vector<StoredSetting> read;
    std::string error_text;
    std::string warning_text;
    // An ordinary open of a FIFO for reading waits until a writer comes, and there is none here; a
    // reader that did so would hang the test instead of failing it.
    EXPECT_EQ(-1, settings_file_read(at("to_fifo"), &read, &error_text, &warning_text));
}

// Writers in processes of their own, released together through a pipe: each saves a whole set of
// settings of its own to the one file.
std::vector<StoredSetting> writer_settings(char mark) {
    std::vector<StoredSetting> settings = {{0, "Identifier", "Kelvra_4.x"}};
    // Long values of lengths that differ by writer: two saves that overlap in one file leave
    // a text that is neither.
    for (int i = 1; i < 16; ++i) {
        settings.push_back(
            {i, "setting " + std::to_string(i), std::string(mark == 'a' ? 2000 : 1500, mark)});
    }
    return settings;
}

TEST_F(SettingsSave, ConcurrentSavesNeverTearTheFile) {
    const std::string path = at("store/s.ini");
    ASSERT_EQ(mkdir(at("store").c_str(), 0755), 0);
    const std::string texts[2] = {settings_file_format(writer_settings('a')),
                                  settings_file_format(writer_settings('b'))};
    int failed_saves = 0;
    int torn = 0;
    for (int pair = 0; pair < 40; ++pair) {
        // A pipe used as a starting gate: both children wait in read, and the end of file that
        // follows the parent's close releases them together, which makes it likely that their
        // saves overlap.
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        pid_t children[2];
        for (int w = 0; w < 2; ++w) {
            children[w] = fork();
            ASSERT_GE(children[w], 0);
            if (children[w] == 0) {
                // Each child drops its own copy of the write end. As long as one copy is open the
                // read sees no end of file, and the children would wait for good.
                close(start[1]);
                char byte = 0;
                (void)!read(start[0], &byte, 1);  // returns at the parent's close
                std::string error_text;
                const bool saved =
                    settings_file_write(path, writer_settings(w == 0 ? 'a' : 'b'), &error_text);
                if (!saved) std::fprintf(stderr, "%s\n", error_text.c_str());
                // _exit and not exit: the child must not run the test program's cleanup or write
                // out buffered output it inherited from the parent.
                _exit(saved ? 0 : 1);
            }
        }
        close(start[0]);
        close(start[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_saves;
        }
        const std::string text = contents(path);
        // Either writer may come last, so both texts are right; a mixture, a short file or an
        // empty one is not.
        if (text != texts[0] && text != texts[1]) ++torn;
    }
    EXPECT_EQ(0, failed_saves);
    EXPECT_EQ(0, torn);
    EXPECT_NE(access(at("store/s.ini.tmp").c_str(), F_OK), 0);
}

TEST_F(SettingsSave, ConcurrentSavesKeepWhatEachRunChanged) {
    const std::string path = at("store/s.ini");
    ASSERT_EQ(mkdir(at("store").c_str(), 0755), 0);
    const std::vector<StoredSetting> start = {
        {0, "Identifier", "Kelvra_4.x"}, {3, "gain", "16"}, {6, "rate", "0"}, {9, "min", "0"}};
    std::string error_text;
    ASSERT_TRUE(settings_file_write(path, start, &error_text)) << error_text;
    for (int pair = 0; pair < 30; ++pair) {
        // Both runs started from what the file held before the pair; each changes one setting.
        std::vector<StoredSetting> baseline;
        std::string warning_text;
        ASSERT_EQ(1, settings_file_read(path, &baseline, &error_text, &warning_text));
        std::vector<StoredSetting> finals[2] = {baseline, baseline};
        // These are places in the vector, not setting indexes: element 1 is setting 3 and element
        // 3 is setting 9. In pair 7 one run saves a gain of 7 and the other a min of 49, and the
        // file must end up with both.
        finals[0][1].value = std::to_string(pair);      // gain
        finals[1][3].value = std::to_string(pair * 7);  // bias range
        int start_pipe[2];
        ASSERT_EQ(pipe(start_pipe), 0);
        pid_t children[2];
        for (int w = 0; w < 2; ++w) {
            children[w] = fork();
            ASSERT_GE(children[w], 0);
            if (children[w] == 0) {
                close(start_pipe[1]);
                char byte = 0;
                (void)!read(start_pipe[0], &byte, 1);
                std::string child_error;
                // settings_file_save gets the baseline as well as the final values, so it can tell
                // what this run changed. Each save has to take in what the other has already
                // written, or the later one would put back the old value of the other's setting.
                _exit(settings_file_save(path, baseline, finals[w], &child_error) ? 0 : 1);
            }
        }
        close(start_pipe[0]);
        close(start_pipe[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pair " << pair;
        }
        std::vector<StoredSetting> saved;
        ASSERT_EQ(1, settings_file_read(path, &saved, &error_text, &warning_text));
        ASSERT_EQ(4u, saved.size());
        EXPECT_EQ(std::to_string(pair), saved[1].value) << "pair " << pair;
        EXPECT_EQ(std::to_string(pair * 7), saved[3].value) << "pair " << pair;
    }
    // The lock file stays; no temporary does.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(at("store")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"s.ini", "s.ini.lock"}), names);
}

TEST_F(SettingsSave, AReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    const std::string path = at("kept.ini");
    { std::ofstream(path) << "0=Kelvra_4.x\n3=9\n"; }
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    std::string error_text;
    // Replacing a file by rename needs write permission on the folder and not on the file, so a
    // read-only file is respected only if its own permissions are looked at first.
    EXPECT_FALSE(settings_file_writable(path, &error_text));
    EXPECT_EQ("Permission denied", error_text);
    EXPECT_FALSE(settings_file_save(path, {}, settings, &error_text));
    EXPECT_EQ("0=Kelvra_4.x\n3=9\n", contents(path));
}

}  // namespace
