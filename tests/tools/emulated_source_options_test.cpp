// SPDX-License-Identifier: MIT
// --tone, --noise, --seed and --source-file as kelvra-host and kelvra-emulate read them: every
// value gets the same answer from both command lines, and the same source when it is good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulate_options.h"
#include "host_options.h"
#include "source_options.h"

namespace {

using kelvra_emu::Source;
using kelvra_emu::SourceKind;

struct Parsed {
    std::string error;  // empty when the value was taken
    Source source;
};

Parsed through_host(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"kelvra-host", "--emulate"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    HostOptions options;
    Parsed parsed;
    if (parse_host_options(int(words.size()), argv.data(), &options, &parsed.error) != kParseOk &&
        parsed.error.empty()) {
        parsed.error = "(no text)";
    }
    parsed.source = options.emulated_source.source;
    return parsed;
}

Parsed through_emulate(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"kelvra-emulate"};
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), {"--", "true"});
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    kelvra_emu::EmulateOptions options;
    Parsed parsed;
    if (kelvra_emu::parse_emulate_options(int(words.size()), argv.data(), &options,
                                          &parsed.error) != kelvra_emu::kEmulateRun &&
        parsed.error.empty()) {
        parsed.error = "(no text)";
    }
    parsed.source = options.source.source;
    return parsed;
}

void expect_same_source(const Source& want, const Source& got, const std::string& what) {
    EXPECT_EQ(want.kind, got.kind) << what;
    EXPECT_EQ(want.path, got.path) << what;
    EXPECT_EQ(want.noise_dbfs, got.noise_dbfs) << what;
    EXPECT_EQ(want.seed, got.seed) << what;
    ASSERT_EQ(want.tones.size(), got.tones.size()) << what;
    for (size_t i = 0; i < want.tones.size(); ++i) {
        EXPECT_EQ(want.tones[i].offset_hz, got.tones[i].offset_hz) << what;
        EXPECT_EQ(want.tones[i].level_dbfs, got.tones[i].level_dbfs) << what;
    }
}

const char* const kToneRange =
    "OFFSET[,DBFS], OFFSET -5M to 5M (Hz) and DBFS -150 to 0, e.g. 250k,-20";
const char* const kNoiseRange = "off, or -150 to 0 dBFS";
const char* const kSeedRange = "a whole number from 0 to 18446744073709551615";

TEST(EmulatedSourceOptions, BothProgramsGiveOneAnswerPerValue) {
    struct Case {
        const char* name;
        const char* value;
        const char* range;  // nullptr: taken
    };
    const Case cases[] = {
        // The edges of the offset and the level, and the forms of a frequency.
        {"--tone", "5M,0", nullptr},
        {"--tone", "-5M,-150", nullptr},
        {"--tone", "5000000.1", kToneRange},
        {"--tone", "-5.01M", kToneRange},
        {"--tone", "0.006G", kToneRange},
        {"--tone", "250k,0.1", kToneRange},
        {"--tone", "250k,-150.5", kToneRange},
        {"--tone", "250k", nullptr},
        {"--tone", "100K,-3.5", nullptr},
        {"--tone", "0.001G", nullptr},
        {"--tone", "0.005G", nullptr},  // exactly 5 MHz, as "5M"
        {"--tone", "-5000k", nullptr},
        {"--tone", "2.5e-1M", nullptr},
        {"--tone", "1e3k", nullptr},
        {"--tone", "1e400k", kToneRange},
        {"--tone", "1.5", nullptr},  // not rounded to whole hertz
        {"--tone", "-2.5e5,-1e1", nullptr},
        // Not a tone at all.
        {"--tone", "", kToneRange},
        {"--tone", "k", kToneRange},
        {"--tone", "250k,", kToneRange},
        {"--tone", ",-20", kToneRange},
        {"--tone", "250k,-20,3", kToneRange},
        {"--tone", "250kHz", kToneRange},
        {"--tone", " 250k", kToneRange},
        {"--tone", "0x10", kToneRange},
        {"--tone", "nan", kToneRange},
        {"--tone", "250k,-inf", kToneRange},
        {"--tone", "1e400", kToneRange},
        // Noise: a level with the same floor, or off.
        {"--noise", "off", nullptr},
        {"--noise", "0", nullptr},
        {"--noise", "-150", nullptr},
        {"--noise", "-60.5", nullptr},
        {"--noise", "-150.01", kNoiseRange},
        {"--noise", "-200", kNoiseRange},
        {"--noise", "-300", kNoiseRange},
        {"--noise", "0.5", kNoiseRange},
        {"--noise", "OFF", kNoiseRange},
        {"--noise", "-60dB", kNoiseRange},
        {"--noise", "", kNoiseRange},
        // The seed: any unsigned 64-bit number, in decimal.
        {"--seed", "0", nullptr},
        {"--seed", "18446744073709551615", nullptr},
        {"--seed", "18446744073709551616", kSeedRange},
        {"--seed", "-1", kSeedRange},
        {"--seed", "+1", kSeedRange},
        {"--seed", "1.5", kSeedRange},
        {"--seed", "1e3", kSeedRange},
        {"--seed", "0x10", kSeedRange},
        {"--seed", " 1", kSeedRange},
        {"--seed", "", kSeedRange},
        // The path itself is looked at when the run starts.
        {"--source-file", "words.raw", nullptr},
        {"--source-file", "", "empty path"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + " '" + c.value + "'";
        kelvra_emu::SourceOptions direct;
        const std::string error = kelvra_emu::parse_source_option(c.name, c.value, &direct);
        EXPECT_EQ(c.range == nullptr ? "" : c.range, error) << what;
        // Both programs put the same words in front of the reason.
        const std::string want = c.range == nullptr ? ""
                                                    : "invalid value '" + std::string(c.value) +
                                                          "' for " + c.name + ": " + c.range;
        for (const bool equals : {false, true}) {
            const std::string form = equals ? "--name=value" : "--name value";
            const std::vector<std::string> args =
                equals ? std::vector<std::string>{std::string(c.name) + "=" + c.value}
                       : std::vector<std::string>{c.name, c.value};
            const Parsed host = through_host(args);
            const Parsed emulate = through_emulate(args);
            EXPECT_EQ(want, host.error) << what << " " << form << ", kelvra-host";
            EXPECT_EQ(want, emulate.error) << what << " " << form << ", kelvra-emulate";
            if (want.empty()) {
                expect_same_source(direct.source, host.source, what + ", kelvra-host");
                expect_same_source(direct.source, emulate.source, what + ", kelvra-emulate");
            }
        }
    }
}

TEST(EmulatedSourceOptions, ValuesLandInTheSource) {
    const Source defaults;
    const struct {
        std::vector<std::string> args;
        std::vector<Source::Tone> tones;
        double noise_dbfs;
        uint64_t seed;
        SourceKind kind;
    } cases[] = {
        // No option: the emulator's default tone, noise and seed.
        {{}, defaults.tones, defaults.noise_dbfs, defaults.seed, SourceKind::kTone},
        // The first --tone replaces the default tone, later ones add; a level left out is -20.
        {{"--tone", "300k,-10", "--tone", "-1M"},
         {{300000.0, -10.0}, {-1000000.0, -20.0}},
         defaults.noise_dbfs,
         defaults.seed,
         SourceKind::kTone},
        // The last --noise and --seed win; "off" is the emulator's "no noise".
        {{"--noise", "-40", "--noise", "off", "--seed", "7", "--seed", "18446744073709551615"},
         defaults.tones,
         kelvra_emu::kNoNoiseDbfs,
         18446744073709551615ULL,
         SourceKind::kTone},
        // A file takes the place of the tones, wherever the --tone stands.
        {{"--source-file", "a.raw", "--tone", "1M"},
         {{1000000.0, -20.0}},
         defaults.noise_dbfs,
         defaults.seed,
         SourceKind::kFile},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& arg : c.args)
            what += arg + " ";
        Source want = defaults;
        want.kind = c.kind;
        want.tones = c.tones;
        want.noise_dbfs = c.noise_dbfs;
        want.seed = c.seed;
        if (c.kind == SourceKind::kFile) want.path = "a.raw";
        for (const Parsed& parsed : {through_host(c.args), through_emulate(c.args)}) {
            EXPECT_EQ("", parsed.error) << what;
            expect_same_source(want, parsed.source, what);
        }
    }
}

TEST(EmulatedSourceOptions, BothProgramsShowTheSameHelpForThem) {
    const std::string lines = kelvra_emu::source_options_help();
    EXPECT_NE(std::string::npos, std::string(host_usage_text()).find(lines));
    EXPECT_NE(std::string::npos, kelvra_emu::emulate_usage_text().find(lines));
    // Laid out as the other options: the name, then the text from its column on.
    EXPECT_NE(std::string::npos,
              lines.find("\n  --seed N               seed of the emulated noise, 0 to "));
    EXPECT_NE(std::string::npos,
              lines.find("(default\n                         -20); repeat for several tones."));
}

}  // namespace
