// SPDX-License-Identifier: MIT
// kelvra-emulate's own command line; the source options it shares with kelvra-host are held
// against kelvra-host's reading in tests/tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulate_options.h"

namespace {

// Feeds word lists to the argument parser of kelvra-emulate and compares the result code, the
// error text and the stored options with what is expected. parse() builds a C-style argv, runs the
// parser and packs everything into an Outcome. One test goes through refused lines and their exact
// messages, the other through accepted lines and the help options. The argv and its words live
// only inside parse(), so the program's words are copied out before it returns; tests read that
// copy and not options.program.
struct Outcome {
    int result;
    std::string error;
    kelvra_emu::EmulateOptions options;
    std::vector<std::string> program;
};

Outcome parse(std::vector<std::string> words) {
    // This insert must come before any pointer is taken, as it can move the strings that argv is
    // to point into.
    words.insert(words.begin(), "kelvra-emulate");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    // The closing null is not counted: argc is words.size(), as for a real main().
    argv.push_back(nullptr);
    Outcome out;
    out.result =
        kelvra_emu::parse_emulate_options(int(words.size()), argv.data(), &out.options, &out.error);
    // The null check covers refused and help lines, where no program may have been set; the copy
    // then stays empty.
    for (char** arg = out.options.program; arg != nullptr && *arg != nullptr; ++arg)
        out.program.emplace_back(*arg);
    return out;
}

TEST(EmulateOptions, RefusesWithOneLineThatSaysWhatIsValid) {
    // The values lie just or far outside their ranges: 127 characters against a limit of 126, -1
    // below 0, 6M above 5M. Most lines still carry a valid program, so the option alone is at
    // fault.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--bogus", "--", "true"}, "unknown option '--bogus' (see --help)"},
        {{"stray", "--", "true"}, "unexpected argument 'stray' before -- (see --help)"},
        {{"--serial"}, "option --serial needs a value (see --help)"},
        {{"--unpaced=1", "--", "true"}, "option --unpaced takes no value"},
        {{"--serial", "", "--", "true"}, "invalid value '' for --serial: 1 to 126 characters"},
        {{"--serial", std::string(127, 'S'), "--", "true"},
         "invalid value '" + std::string(127, 'S') + "' for --serial: 1 to 126 characters"},
        {{"--unplug-after", "-1", "--", "true"},
         "invalid value '-1' for --unplug-after: seconds, 0 to 31e6"},
        // A delay past what a clock deadline holds would overflow the unplugger's wait.
        {{"--unplug-after", "1e300", "--", "true"},
         "invalid value '1e300' for --unplug-after: seconds, 0 to 31e6"},
        {{"--unplug-after", "inf", "--", "true"},
         "invalid value 'inf' for --unplug-after: seconds, 0 to 31e6"},
        {{"--tone", "6M", "--", "true"},
         "invalid value '6M' for --tone: OFFSET[,DBFS], OFFSET -5M to 5M (Hz) and DBFS -150 to "
         "0, e.g. 250k,-20"},
        {{"--unpaced"}, "no -- PROGRAM (see --help)"},
        {{"--unpaced", "--"}, "no PROGRAM after -- (see --help)"},
    };
    for (const auto& c : cases) {
        const Outcome out = parse(c.args);
        EXPECT_EQ(kelvra_emu::kEmulateError, out.result) << c.error;
        EXPECT_EQ(c.error, out.error);
    }
}

TEST(EmulateOptions, TakesTheProgramAfterTheFirstDoubleDash) {
    // Both spellings of --serial are used, and repeating it adds to the list in order. The first
    // -- ends the options, so the second one and the --tone before it reach the program unchanged.
    const Outcome out = parse({"--serial", "KVA", "--serial=KVB", "--unpaced", "--unplug-after",
                               "0.5", "--noise", "off", "--", "prog", "--tone", "--", "x"});
    ASSERT_EQ(kelvra_emu::kEmulateRun, out.result) << out.error;
    EXPECT_EQ((std::vector<std::string>{"KVA", "KVB"}), out.options.serials);
    EXPECT_FALSE(out.options.paced);
    EXPECT_DOUBLE_EQ(0.5, out.options.unplug_after_s);
    EXPECT_TRUE(out.options.source.given);
    // What follows belongs to the program, options of ours included.
    EXPECT_EQ((std::vector<std::string>{"prog", "--tone", "--", "x"}), out.program);

    const Outcome plain = parse({"--", "prog"});
    ASSERT_EQ(kelvra_emu::kEmulateRun, plain.result) << plain.error;
    EXPECT_TRUE(plain.options.paced);
    // Accepted delays run from 0 to 31e6, so a negative value can only mean that no unplug was
    // asked for.
    EXPECT_LT(plain.options.unplug_after_s, 0.0);
    EXPECT_FALSE(plain.options.source.given);
    EXPECT_EQ(kelvra_emu::SourceKind::kTone, plain.options.source.source.kind);

    // --help wins over what comes after it, a bad value included.
    EXPECT_EQ(kelvra_emu::kEmulateHelp, parse({"--help", "--seed", "x"}).result);
    // Help needs no -- PROGRAM, whose absence is otherwise an error.
    EXPECT_EQ(kelvra_emu::kEmulateHelp, parse({"--unpaced", "-h"}).result);
}

}  // namespace
