// SPDX-License-Identifier: MIT
// The 16 host-stored settings through the loaded plug-in: the texts handed to the host byte for
// byte, what is taken back and what is ignored, and what the log records.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "control_session.h"

namespace {

using kelvra_controls::Session;
using kelvra_test::PluginApi;

constexpr std::size_t kHostBufferSize = 1024;

const char* const kDescriptions[16] = {
    "Identifier",
    "Logging 0 = off",
    "Log filename",
    "RF gain idx (0 .. )",
    "IF gain NOT used - see bias T mode",
    "AGC idx (0 .. 0)",
    "Samplerate idx: 0(2.5MSPS), 1(10MSPS)",
    "Info_Firmware_Version",
    "bias T mode: 0(off), 1(on), -- 2(off in range), 3(on in range)",
    "bias T value for LO >= min. frequency in kHz ; default = 0",
    "bias T value for LO <= max. frequency in kHz ; default = 2147000",
    "IF frequency shift in Hz, when bias off. default = 0",
    "IF frequency shift in Hz, when bias on.  default = 0",
    "Info: number of found devices",
    "Config: use device number (0 - number-1).  default = 0",
    "Info: DLL filename",
};

// The value texts right after loading.
const char* const kInitialValues[16] = {"Kelvra_4.x", "0",       "",  "16", "0",       "0",
                                        "0",          "unknown", "0", "0",  "2147000", "0",
                                        "0",          "0",       "0", ""};

// Both host buffers, exactly 1024 bytes each on the heap so that any overrun is caught, and
// filled with a marker to show how many bytes were written.
struct HostBuffers {
    std::unique_ptr<char[]> description{new char[kHostBufferSize]};
    std::unique_ptr<char[]> value{new char[kHostBufferSize]};
    HostBuffers() {
        std::memset(description.get(), '#', kHostBufferSize);
        std::memset(value.get(), '#', kHostBufferSize);
    }
    // The text and the marker after its terminator: exactly the text and one zero were written.
    static void expect_text(const char* buffer, const std::string& text) {
        EXPECT_EQ(std::string(buffer), text);
        if (text.size() + 1 < kHostBufferSize) {
            EXPECT_EQ(buffer[text.size() + 1], '#');
        }
    }
    static bool untouched(const char* buffer) {
        for (std::size_t i = 0; i < kHostBufferSize; ++i)
            if (buffer[i] != '#') return false;
        return true;
    }
};

std::string value_of(const PluginApi& api, int32_t idx) {
    HostBuffers buffers;
    if (api.ExtIoGetSetting(idx, buffers.description.get(), buffers.value.get()) != 0) return "?";
    return buffers.value.get();
}

std::vector<std::string> all_values(const PluginApi& api) {
    std::vector<std::string> values;
    for (int32_t idx = 0; idx < 16; ++idx)
        values.push_back(value_of(api, idx));
    return values;
}

FRESH_PROCESS_TEST(Settings, AllSixteenTextsByteForByte) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    for (int32_t idx = 0; idx < 16; ++idx) {
        SCOPED_TRACE("index " + std::to_string(idx));
        HostBuffers buffers;
        ASSERT_EQ(api.ExtIoGetSetting(idx, buffers.description.get(), buffers.value.get()), 0);
        HostBuffers::expect_text(buffers.description.get(), kDescriptions[idx]);
        HostBuffers::expect_text(buffers.value.get(), kInitialValues[idx]);
    }

    // InitHW empties the firmware text; OpenHW fills the module path and the log its path.
    kelvra_controls::init_hw(api);
    EXPECT_EQ(value_of(api, 7), "");
    kelvra_test::HostProfile profile;
    ASSERT_TRUE(kelvra_test::open_in_documented_order(api, profile));
    char* module = realpath(kelvra_test::plugin_path(), nullptr);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(value_of(api, 15), module);
    std::free(module);
    EXPECT_EQ(value_of(api, 2), s.rig.desktop->log_path());
    EXPECT_EQ(value_of(api, 1), "1");
    EXPECT_EQ(value_of(api, 13), "0");
    EXPECT_EQ(value_of(api, 3), "16");
}

FRESH_PROCESS_TEST(Settings, IndicesOutsideZeroToFifteenAreRefusedAndIgnored) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    kelvra_controls::init_hw(api);
    const std::vector<std::string> before = all_values(api);
    s.mark();
    for (int32_t idx :
         {16, -1, 100, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE("index " + std::to_string(idx));
        HostBuffers buffers;
        EXPECT_EQ(api.ExtIoGetSetting(idx, buffers.description.get(), buffers.value.get()), -1);
        EXPECT_TRUE(HostBuffers::untouched(buffers.description.get()));
        EXPECT_TRUE(HostBuffers::untouched(buffers.value.get()));
        api.ExtIoSetSetting(idx, "7");
    }
    EXPECT_EQ(all_values(api), before);
    // Every call is logged all the same, without a timestamp.
    EXPECT_EQ(s.log(),
              "Called ExtIoSetSetting( idx = 16, '7' )\n"
              "Called ExtIoSetSetting( idx = -1, '7' )\n"
              "Called ExtIoSetSetting( idx = 100, '7' )\n"
              "Called ExtIoSetSetting( idx = -2147483648, '7' )\n"
              "Called ExtIoSetSetting( idx = 2147483647, '7' )\n");
}

FRESH_PROCESS_TEST(Settings, OnlyTheExactIdentifierLetsValuesBack) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    for (const char* identifier :
         {"Kelvra_4.y", "", static_cast<const char*>(nullptr), "kelvra_4.x", "Kelvra_4.x ",
          "Kelvra_4.", " Kelvra_4.x", "Kelvra_4.xx"}) {
        SCOPED_TRACE(identifier == nullptr ? "(no text)" : identifier);
        api.ExtIoSetSetting(0, identifier);
        api.ExtIoSetSetting(3, "5");
        api.ExtIoSetSetting(8, "1");
        api.ExtIoSetSetting(11, "-300");
        EXPECT_EQ(value_of(api, 3), "16");
        EXPECT_EQ(value_of(api, 8), "0");
        EXPECT_EQ(value_of(api, 11), "0");
    }
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(3, "5");
    EXPECT_EQ(value_of(api, 3), "5");
    // A later identifier of something else shuts the door again.
    api.ExtIoSetSetting(0, "Other");
    api.ExtIoSetSetting(3, "9");
    EXPECT_EQ(value_of(api, 3), "5");
}

FRESH_PROCESS_TEST(Settings, EachValueIsTakenOnlyInsideItsRange) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    // Before and after each restore; the steps of one index build on each other.
    const struct {
        int32_t idx;
        const char* text;
        const char* after;
    } cases[] = {
        {3, "40", "40"},
        {3, "60", "40"},
        {3, "-1", "40"},
        {3, "59", "59"},
        {3, "0", "0"},
        {3, " 12 dB", "12"},
        {4, "9", "0"},
        {5, "1", "0"},
        {6, "1", "1"},
        {6, "2", "1"},
        {6, "-1", "1"},
        {6, "0", "0"},
        {6, "1", "1"},
        {6, "x", "0"},
        {7, "v9", ""},
        {8, "1", "1"},
        {8, "2", "1"},
        {8, "3", "1"},
        {8, "-1", "1"},
        {8, "0", "0"},
        {9, "150000", "150000"},
        {9, "-1", "150000"},
        {9, "0", "0"},
        {9, "99999999999", "2147483647"},
        {10, "300000", "300000"},
        {10, "-5", "300000"},
        {10, "0", "0"},
        {11, "-1000000", "-1000000"},
        {11, "99999999999", "2147483647"},
        {11, "-99999999999", "-2147483648"},
        {11, "abc", "0"},
        {12, "+250", "250"},
        {12, "-7", "-7"},
        {13, "5", "0"},
        {14, "7", "7"},
        {14, "-3", "-3"},
        {15, "/x/y.so", ""},
    };
    kelvra_controls::init_hw(api);  // so that index 7 reads its emptied text
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.idx) + " '" + c.text + "'");
        api.ExtIoSetSetting(c.idx, c.text);
        EXPECT_EQ(value_of(api, c.idx), c.after);
    }

    // Index 5: only 0 comes back, and a text that is no number reads 0.
    api.ExtIoSetAGC(4);  // no receiver: stores 4, then fails
    EXPECT_EQ(value_of(api, 5), "4");
    api.ExtIoSetSetting(5, "1");
    EXPECT_EQ(value_of(api, 5), "4");
    api.ExtIoSetSetting(5, "zero");
    EXPECT_EQ(value_of(api, 5), "0");
}

FRESH_PROCESS_TEST(Settings, MissingValueTextCountsAsEmpty) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    kelvra_controls::init_hw(api);  // opens the log
    api.ExtIoSetSetting(2, "host.log");
    api.ExtIoSetSetting(3, "7");
    api.ExtIoSetSetting(11, "123");
    s.mark();
    for (int32_t idx : {1, 2, 3, 11, 15, 16})
        api.ExtIoSetSetting(idx, nullptr);
    EXPECT_EQ(value_of(api, 1), "1");
    EXPECT_EQ(value_of(api, 2), "");
    EXPECT_EQ(value_of(api, 3), "0");
    EXPECT_EQ(value_of(api, 11), "0");
    EXPECT_EQ(s.log(),
              "Called ExtIoSetSetting( idx = 1, '' )\n"
              "Called ExtIoSetSetting( idx = 2, '' )\n"
              "Called ExtIoSetSetting( idx = 3, '' )\n"
              "Called ExtIoSetSetting( idx = 11, '' )\n"
              "Called ExtIoSetSetting( idx = 15, '' )\n"
              "Called ExtIoSetSetting( idx = 16, '' )\n");
    // No text for the identifier: it does not match.
    api.ExtIoSetSetting(0, nullptr);
    api.ExtIoSetSetting(3, "4");
    EXPECT_EQ(value_of(api, 3), "0");
}

FRESH_PROCESS_TEST(Settings, LongTextsAreCutTo1023Characters) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    kelvra_controls::init_hw(api);
    s.mark();
    const std::string long_text(5000, 'a');
    api.ExtIoSetSetting(2, long_text.c_str());
    HostBuffers buffers;
    ASSERT_EQ(api.ExtIoGetSetting(2, buffers.description.get(), buffers.value.get()), 0);
    EXPECT_EQ(std::string(buffers.value.get()), std::string(1023, 'a'));
    // The log line keeps as much of the text as a setting can hold, and its end.
    EXPECT_EQ(s.log(), "Called ExtIoSetSetting( idx = 2, '" + std::string(1023, 'a') + "' )\n");
}

FRESH_PROCESS_TEST(Settings, LoggingIsALatchAndOpensOnTheCallAfterIt) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, "abc");
    EXPECT_EQ(value_of(api, 1), "0");
    api.ExtIoSetSetting(1, "0");
    EXPECT_FALSE(s.rig.desktop->log_exists());
    EXPECT_EQ(value_of(api, 2), "");

    // Neither the identifier's call nor the one that switches logging on reaches the log: the
    // call after them opens it and is its first line, with no timestamp.
    api.ExtIoSetSetting(1, "2");
    EXPECT_FALSE(s.rig.desktop->log_exists());
    api.ExtIoSetSetting(2, "restored.log");
    api.ExtIoSetSetting(1, "0");
    api.ExtIoSetSetting(1, "abc");
    EXPECT_EQ(value_of(api, 1), "1");
    EXPECT_EQ(kelvra_test::mask_stamps(s.rig.desktop->log_text()),
              kelvra_test::opening_text() +
                  "Called ExtIoSetSetting( idx = 2, 'restored.log' )\n"
                  "Called ExtIoSetSetting( idx = 1, '0' )\n"
                  "Called ExtIoSetSetting( idx = 1, 'abc' )\n");
    // The log opened before the restored text was stored: index 2 reports the host's text.
    EXPECT_EQ(value_of(api, 2), "restored.log");
}

FRESH_PROCESS_TEST(Settings, LogFilenameReportsWhicheverWroteLast) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(2, "C:\\elsewhere\\my.log");
    EXPECT_EQ(value_of(api, 2), "C:\\elsewhere\\my.log");
    api.ExtIoSetSetting(1, "1");
    EXPECT_EQ(value_of(api, 2), "C:\\elsewhere\\my.log");
    // The next log line opens the log, which writes its real path.
    kelvra_controls::init_hw(api);
    EXPECT_EQ(value_of(api, 2), s.rig.desktop->log_path());
    EXPECT_TRUE(s.rig.desktop->log_exists());
    api.ExtIoSetSetting(2, "again.log");
    EXPECT_EQ(value_of(api, 2), "again.log");
    // The log stays where it is.
    api.SetAttenuator(3);
    EXPECT_NE(s.rig.desktop->log_text().find("Called ExtIoSetSetting( idx = 2, 'again.log' )\n"),
              std::string::npos);
    EXPECT_NE(s.rig.desktop->log_text().find("SetAttenuator()\n"), std::string::npos);
}

}  // namespace
