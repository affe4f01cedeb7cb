// SPDX-License-Identifier: MIT
// Listing receivers and opening one by serial, against a testbed with two receivers (and a decoy
// between them), one of them held by another process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kelvra.h"
#include "kelvra_emulator.h"

namespace {

using kelvra_emu::Device;

// Both serials start with KV0, so the cut-short read further down gives the same text for either
// receiver.
constexpr const char* kFirstSerial = "KV0A11CE";
constexpr const char* kSecondSerial = "KV0B0B00";
constexpr int kFirstIndex = 0;
constexpr int kSecondIndex = 2;  // after the decoy
// When this variable is set, main runs the binary as the holder instead of as the tests; its value
// is the serial to hold.
constexpr const char* kHoldEnv = "KELVRA_DISCOVERY_HOLD";

class DiscoveryTest : public ::testing::Test {
  protected:
    // remote: the testbed also serves a child process.
    void make_testbed(bool remote) {
        // An entry's place in this list is its testbed index, and the serials below pair with it
        // by position, so the decoy at index 1 gets the empty one.
        kelvra_emu::TestbedConfig config{{Device::kReceiver, Device::kDecoy, Device::kReceiver}};
        config.serials = {kFirstSerial, "", kSecondSerial};
        config.remote_clients = remote;
        testbed = kelvra_emu::Testbed::create(config);
        // A fatal assertion only returns from this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(testbed, nullptr) << "run under umockdev-wrapper";
    }
    void TearDown() override {
        // The device is closed while its testbed still exists, also when a failed assertion ended
        // the test early.
        kelvra_close(device);
        device = nullptr;
        testbed.reset();
    }
    // The testbed position of the receiver the record talks to: the one that gets a request.
    int index_of(kelvra_device* opened) {
        // With the log emptied first, the gain request below should be its single entry. Any other
        // count gives -1, which matches neither receiver.
        testbed->clear_control_log();
        EXPECT_EQ(kelvra_set_vga_gain(opened, 1), KELVRA_SUCCESS);
        const auto log = testbed->control_log();
        return log.size() == 1 ? log[0].device_index : -1;
    }

    std::unique_ptr<kelvra_emu::Testbed> testbed;
    // TearDown closes whatever is stored here, so a test that closes it itself must set it back to
    // null.
    kelvra_device* device = nullptr;
};

TEST_F(DiscoveryTest, ListsEveryReceiverWithItsSerial) {
    ASSERT_NO_FATAL_FAILURE(make_testbed(false));
    kelvra_device_info infos[4] = {};
    ASSERT_EQ(kelvra_list_devices(infos, 4), 2);
    EXPECT_STREQ(infos[0].serial, kFirstSerial);
    EXPECT_STREQ(infos[1].serial, kSecondSerial);
    EXPECT_EQ(infos[0].bus, 1);
    EXPECT_NE(infos[0].address, infos[1].address);
    EXPECT_EQ(testbed->open_count(1), 0) << "the decoy was opened";

    kelvra_device_info one[1] = {};
    EXPECT_EQ(kelvra_list_devices(one, 1), 2) << "the count does not depend on the room";
    EXPECT_STREQ(one[0].serial, kFirstSerial);
    // A null array with no room is a plain way to ask for the count; a null array that claims room
    // is refused.
    EXPECT_EQ(kelvra_list_devices(nullptr, 0), 2);
    EXPECT_EQ(kelvra_list_devices(nullptr, 1), KELVRA_ERROR_INVALID_PARAM);
    EXPECT_FALSE(testbed->claimed(kFirstIndex) || testbed->claimed(kSecondIndex))
        << "listing must leave the receivers free";
}

TEST_F(DiscoveryTest, OpensTheReceiverWithTheSerialAskedFor) {
    ASSERT_NO_FATAL_FAILURE(make_testbed(false));
    struct Case {
        const char* serial;
        int expected;
        int index;
    };
    // A null or empty serial picks the first receiver. The -1 of the failing cases is never
    // compared, because the loop moves on before index_of.
    const Case cases[] = {
        {kFirstSerial, KELVRA_SUCCESS, kFirstIndex}, {kSecondSerial, KELVRA_SUCCESS, kSecondIndex},
        {nullptr, KELVRA_SUCCESS, kFirstIndex},      {"", KELVRA_SUCCESS, kFirstIndex},
        {"KV0A11C", KELVRA_ERROR_NOT_FOUND, -1},  // a prefix is not the serial
        {"nobody", KELVRA_ERROR_NOT_FOUND, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial != nullptr ? c.serial : "NULL");
        kelvra_device* opened = nullptr;
        ASSERT_EQ(kelvra_open_serial(&opened, c.serial), c.expected);
        if (c.expected != KELVRA_SUCCESS) {
            EXPECT_EQ(opened, nullptr);
            continue;
        }
        EXPECT_EQ(index_of(opened), c.index);
        char serial[KELVRA_SERIAL_SIZE];
        ASSERT_EQ(kelvra_get_serial(opened, serial, sizeof serial), KELVRA_SUCCESS);
        EXPECT_STREQ(serial, c.index == kFirstIndex ? kFirstSerial : kSecondSerial);
        // Four bytes hold three characters and the terminator, so KV0A11CE comes back as KV0 and
        // the call still succeeds.
        char cut[4];
        ASSERT_EQ(kelvra_get_serial(opened, cut, sizeof cut), KELVRA_SUCCESS);
        EXPECT_STREQ(cut, "KV0");
        // Closing in each round leaves the first receiver free again for the null and empty cases.
        EXPECT_EQ(kelvra_close(opened), KELVRA_SUCCESS);
    }
}

// Another process holds the first receiver: it is still listed, opening it says busy, the second
// opens, and once the holder is gone the first opens too.
TEST_F(DiscoveryTest, AReceiverHeldByAnotherProcessIsBusyWhileTheOtherOpens) {
    ASSERT_NO_FATAL_FAILURE(make_testbed(true));
    // The first pipe carries no data: closing its write end is the signal to let go. The second
    // brings back the holder's report.
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        // If the child kept this write end, its own stdin would never reach end of file and it
        // would hold the receiver forever.
        close(to_child[1]);
        close(from_child[0]);
        setenv(kHoldEnv, kFirstSerial, 1);
        // This starts the same test binary afresh, and main finds kHoldEnv in its environment.
        execl("/proc/self/exe", "discovery_holder", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking.
    close(from_child[1]);
    char answer[16] = {};
    // Blocks until the holder reports; the last byte stays zero to end the string.
    const ssize_t n = read(from_child[0], answer, sizeof answer - 1);
    ASSERT_GT(n, 0) << "the holder ended before it opened";
    ASSERT_STREQ(answer, "held\n");
    EXPECT_TRUE(testbed->claimed(kFirstIndex));

    kelvra_device_info infos[2] = {};
    EXPECT_EQ(kelvra_list_devices(infos, 2), 2);
    EXPECT_STREQ(infos[0].serial, kFirstSerial);
    kelvra_device* opened = nullptr;
    EXPECT_EQ(kelvra_open_serial(&opened, kFirstSerial), KELVRA_ERROR_BUSY);
    EXPECT_EQ(opened, nullptr);
    ASSERT_EQ(kelvra_open(&device), KELVRA_SUCCESS) << "the first free receiver";
    EXPECT_EQ(index_of(device), kSecondIndex);
    kelvra_close(device);
    device = nullptr;
    ASSERT_EQ(kelvra_open_serial(&device, kSecondSerial), KELVRA_SUCCESS);
    EXPECT_EQ(index_of(device), kSecondIndex);

    close(to_child[1]);  // the holder closes and ends
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 means the holder both opened and closed its receiver; 1 is a failed open, 2 a
    // failed close, 127 a failed exec.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(from_child[0]);
    // umockdev notices the closed connection on its own thread, a moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Starting as busy makes the loop try at least once; any other result, error or success, ends
    // it immediately.
    int result = KELVRA_ERROR_BUSY;
    while (result == KELVRA_ERROR_BUSY && std::chrono::steady_clock::now() < deadline) {
        result = kelvra_open_serial(&opened, kFirstSerial);
        if (result == KELVRA_ERROR_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(result, KELVRA_SUCCESS);
    EXPECT_EQ(index_of(opened), kFirstIndex);
    // TearDown knows only the device member, which still has the second receiver open, so this one
    // is closed here.
    kelvra_close(opened);
}

// The holder: opens the receiver named in kHoldEnv, says so, and keeps it until stdin closes.
int hold_receiver(const char* serial) {
    kelvra_device* held = nullptr;
    if (kelvra_open_serial(&held, serial) != KELVRA_SUCCESS) return 1;
    std::fputs("held\n", stdout);
    // Output to a pipe is buffered, so without the flush the parent would wait for the report
    // while this process waits for stdin.
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return kelvra_close(held) == KELVRA_SUCCESS ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so the holder process runs no tests and its exit status is
    // the result of hold_receiver.
    if (const char* serial = std::getenv(kHoldEnv)) return hold_receiver(serial);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
