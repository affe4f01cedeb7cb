// SPDX-License-Identifier: MIT
// The diagnostic log as a host run leaves it on the desktop: off by default, the opening text,
// the three writing forms, appending across runs and retrying a desktop that cannot be made.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "plugin_harness.h"
#include "scenario_helpers.h"

namespace kelvra_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kRefusal = "<T>   Error: previous InitHW() failed!\n";

FRESH_PROCESS_TEST(Log, StaysClosedAndUnlookedForWhileDisabled) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const fs::path desktop = fs::path(rig.desktop->folder()) / "not_yet";
    // Replaces the rig's desktop with a folder that does not exist yet, before any export could
    // have looked it up.
    setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
    const PluginApi& api = rig.api;
    HostProfile profile;
    profile.enable_log = false;
    ASSERT_TRUE(open_in_documented_order(api, profile));
    ASSERT_EQ(api.StartHW(100000000), 65536);
    EXPECT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    EXPECT_EQ(api.ExtIoSetSrate(1), 0);
    api.ExtIoGetActualSrateIdx();
    api.CloseHW();
    // Looking the desktop up would have created it.
    EXPECT_FALSE(fs::exists(desktop));
    char description[1024], value[1024];
    // Setting 2 holds the path of the log and stays empty as long as no log was opened.
    ASSERT_EQ(api.ExtIoGetSetting(2, description, value), 0);
    EXPECT_STREQ(value, "");
}

FRESH_PROCESS_TEST(Log, OpensWithBannerAndLocalTimestamp) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    // The two clock readings enclose the open, so the stamp in the log must lie between them, give
    // or take a second.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(open_in_real_host_order(rig.api));
    const std::time_t after = std::time(nullptr);

    const std::string log = rig.desktop->log_text();
    static const std::regex opening(
        R"(^\n\n\n(\d{4})-(\d{2})-(\d{2})_(\d{2}):(\d{2}):(\d{2}) \n\*{21}\n\*\*\* RESTARTED LOG \*\*\*\n\*{21}\n\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, opening)) << log;
    std::tm stamp{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    // -1 lets mktime find out whether daylight saving time applies; a fixed 0 would put the result
    // an hour off in summer.
    stamp.tm_isdst = -1;
    const std::time_t when = std::mktime(&stamp);
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);

    // log_line stamps, log_plain does not.
    const std::string init_lines = "<T> InitHW()\n  return with 1\n<T> ";
    EXPECT_EQ(log_after_banner(log).substr(0, init_lines.size()), init_lines);
    char description[1024], value[1024];
    ASSERT_EQ(rig.api.ExtIoGetSetting(2, description, value), 0);
    EXPECT_EQ(std::string(value), rig.desktop->log_path());
    rig.api.CloseHW();
}

FRESH_PROCESS_TEST(Log, OnlyLogLineOpensTheLog) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, "1");
    EXPECT_FALSE(rig.desktop->log_exists());
    // SetHWLO64's entry line is a log_stamp and a log_plain: skipped while the log is closed;
    // the refusal after it is a log_line and opens it.
    EXPECT_EQ(api.SetHWLO64(100000000), 0);
    ASSERT_TRUE(rig.desktop->log_exists());
    // The log is open now, so this second call leaves its entry line as well as the refusal, where
    // the first left just the refusal.
    EXPECT_EQ(api.SetHWLO64(100000000), 0);
    char name[16], model[16];
    int32_t type = 0;
    api.InitHW(name, model, &type);
    EXPECT_EQ(mask_stamps(rig.desktop->log_text()), opening_text() + kRefusal +
                                                        "<T> SetHWLO64(100000000)\n" + kRefusal +
                                                        "<T> InitHW()\n  return with 1\n");
}

const std::string kSessionLog = kOpenLog + "<T> CloseHW()\n<T>   return\n";

TEST(Log, SecondRunAppendsAfterTheFirst) {
    // Lives outside both child processes, so the log file of the first run is still there for the
    // second.
    TempDesktop shared;
    const std::string folder = shared.folder();
    for (int run = 0; run < 2; ++run) {
        run_in_fresh_process([&] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            // Set after make_rig, so that it replaces the rig's own desktop with the shared one.
            setenv("XDG_DESKTOP_DIR", folder.c_str(), 1);
            ASSERT_TRUE(open_in_documented_order(rig.api));
            rig.api.CloseHW();
        });
    }
    // The second run writes its own banner after the first session instead of truncating the file.
    EXPECT_EQ(mask_stamps(shared.log_text()),
              opening_text() + kSessionLog + opening_text() + kSessionLog);
}

FRESH_PROCESS_TEST(Log, RetriesUntilTheDesktopCanBeCreated) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    // The plug-in creates the desktop folder itself but not a missing parent, so this path cannot
    // be made until the test creates the parent.
    const fs::path parent = fs::path(rig.desktop->folder()) / "missing";
    const fs::path desktop = parent / "Desktop";
    setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    EXPECT_FALSE(fs::exists(desktop));
    // Writes a log line and so tries again; with the parent still missing the try fails, and the
    // export returns its normal result.
    EXPECT_EQ(api.ExtIoGetActualSrateIdx(), 0);
    EXPECT_FALSE(fs::exists(desktop));

    fs::create_directory(parent);
    EXPECT_EQ(api.ExtIoGetActualSrateIdx(), 0);
    // The file begins with the line that finally opened it: what was logged during the failed
    // tries is lost, not caught up on.
    EXPECT_EQ(mask_stamps(read_text_file(desktop / "ExtIO_Kelvra.log")),
              opening_text() + "<T> ExtIoGetActualSrateIdx() returns 0\n");
    EXPECT_EQ(rig.boxes->text(), "");
    api.CloseHW();
}

// A desktop path that leaves no room for the whole file name in the 1024-byte log path: no file
// is opened under a cut-off name.
FRESH_PROCESS_TEST(Log, StaysClosedWhenTheFileNameDoesNotFit) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    fs::path desktop = rig.desktop->folder();
    // 1015 characters fit into 1024 bytes on their own, but the separator and the 16 characters of
    // ExtIO_Kelvra.log bring the path to 1032.
    while (desktop.string().size() < 1015) {
        // One character is set aside for the separator, and parts of at most 200 stay below the
        // usual limit of 255 for a file name. From 30 characters the path grows to 231, 432, 633
        // and 834, and a last part of 180 makes 1015.
        const std::size_t room = 1015 - desktop.string().size() - 1;
        desktop /= std::string(std::min<std::size_t>(room, 200), 'd');
    }
    ASSERT_EQ(desktop.string().size(), 1015u);
    fs::create_directories(desktop);
    setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
    ASSERT_TRUE(open_in_documented_order(rig.api));
    // A log opened under a shortened name would show up here as an entry in the folder.
    EXPECT_TRUE(fs::is_empty(desktop));
    EXPECT_EQ(rig.boxes->text(), "");
    rig.api.CloseHW();
}

}  // namespace
}  // namespace kelvra_test
