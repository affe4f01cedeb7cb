// SPDX-License-Identifier: MIT
// The testbed serving a program in another process, as kelvra-emulate runs one: this process has
// no preload; the client (unplug_client.cpp) runs under umockdev's and reports what it sees.
#include "kelvra_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kStep = std::chrono::seconds(60);

// The client process and its lines of output.
class Client {
  public:
    Client(const kelvra_emu::Testbed& tb, const std::vector<std::string>& args) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_DIR=", 13))
                env_text.emplace_back(*e);
        }
        const char* preload = std::getenv("LD_PRELOAD");
        env_text.push_back(
            std::string("LD_PRELOAD=libumockdev-preload.so.0") +
            (preload != nullptr && *preload != '\0' ? ":" + std::string(preload) : std::string()));
        env_text.push_back("UMOCKDEV_DIR=" + tb.root_dir());
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_text{KELVRA_EMU_UNPLUG_CLIENT};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
    }
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // From now on wait_line looks only at lines said after this point.
    void mark() { from_ = lines_.size(); }
    // Reads until the client said `line` since the mark (true), or failed, ended or the time ran
    // out (false).
    bool wait_line(const std::string& line) {
        const auto deadline = clock_type::now() + kStep;
        while (true) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                lines_.push_back(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                said_ += lines_.back() + "\n";
            }
            for (size_t i = from_; i < lines_.size(); ++i) {
                if (lines_[i] == line) return true;
                if (lines_[i].rfind("fail:", 0) == 0) return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status (bounded wait), -1 if it did not end in time.
    int wait_exit() {
        const auto deadline = clock_type::now() + kStep;
        while (clock_type::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    bool started() const { return pid_ > 0; }
    const std::string& said() const { return said_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string said_;
    std::vector<std::string> lines_;
    size_t from_ = 0;
};

// Each unplug reaches the other process as a real one does: its transfers in flight end with
// no-device, new requests fail with no-device, its hotplug listener hears "left"; each replug lets
// it find and open the receiver again.
TEST(RemoteClient, UnplugAndReplugReachAnotherProcess) {
    kelvra_emu::TestbedConfig config;
    config.remote_clients = true;
    auto tb = kelvra_emu::Testbed::create(config);
    ASSERT_NE(tb, nullptr);
    constexpr int kReplugs = 2;
    Client client(*tb, {"--replug", std::to_string(kReplugs), "--timeout", "60"});
    ASSERT_TRUE(client.started());
    for (int round = 0; round <= kReplugs; ++round) {
        ASSERT_TRUE(client.wait_line(round == 0 ? "streaming" : "reopened")) << client.said();
        client.mark();
        tb->unplug();
        for (const char* line :
             {"transfer: no-device", "submit: no-device", "control: no-device", "hotplug: left"}) {
            ASSERT_TRUE(client.wait_line(line)) << line << "\n" << client.said();
        }
        if (round < kReplugs) {
            EXPECT_FALSE(tb->receive_mode());
            tb->replug();
        }
    }
    EXPECT_EQ(client.wait_exit(), 0) << client.said();
}

}  // namespace
