// SPDX-License-Identifier: MIT
// kelvra-emulate: runs any program against emulated receivers. The testbed lives in this process;
// the program runs under umockdev's preload and reaches it through the real libusb, as a program
// under umockdev-run reaches a recorded device.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "emulate_options.h"
#include "kelvra_emulator.h"
#include "process_tree.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

pid_t g_keeper = -1;

// Passes on a signal sent to this process. One from the terminal (SI_KERNEL) went to the whole
// foreground process group, the program included, already.
void forward_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    if (g_keeper > 0 && info->si_code <= 0) kill(g_keeper, signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    kelvra_emu::EmulateOptions options;
    std::string error_text;
    switch (kelvra_emu::parse_emulate_options(argc, argv, &options, &error_text)) {
        case kelvra_emu::kEmulateHelp:
            std::fputs(kelvra_emu::emulate_usage_text().c_str(), stdout);
            return 0;
        case kelvra_emu::kEmulateError:
            std::fprintf(stderr, "kelvra-emulate: %s\n", error_text.c_str());
            return kExitUsage;
        default:
            break;
    }
    const kelvra_emu::Source& source = options.source.source;
    std::string why;
    if (source.kind == kelvra_emu::SourceKind::kFile &&
        !kelvra_emu::check_source_file(source.path, &why)) {
        std::fprintf(stderr, "kelvra-emulate: --source-file %s: %s\n", source.path.c_str(),
                     why.c_str());
        return kExitUsage;
    }
    kelvra_emu::TestbedConfig config;
    if (!options.serials.empty()) {
        config.devices.assign(options.serials.size(), kelvra_emu::Device::kReceiver);
        config.serials = options.serials;
    }
    config.remote_clients = true;
    auto testbed = kelvra_emu::Testbed::create(config);
    if (!testbed) {
        std::fprintf(stderr, "kelvra-emulate: the emulated receiver could not be set up\n");
        return kExitSetup;
    }
    testbed->set_source(source);
    if (!testbed->source_ready()) {
        std::fprintf(stderr, "kelvra-emulate: cannot read %s\n", source.path.c_str());
        return kExitSetup;
    }
    testbed->set_paced(options.paced);

    // The program's environment: umockdev's preload in front of whatever it preloads already.
    const char* preload = std::getenv("LD_PRELOAD");
    std::string preloads = kPreloadLibrary;
    if (preload != nullptr && std::strstr(preload, kPreloadLibrary) != nullptr) {
        preloads = preload;
    } else if (preload != nullptr && *preload != '\0') {
        preloads += std::string(":") + preload;
    }

    // Whatever of the tree loses its parent comes here if the keeper itself should go first.
    prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    g_keeper = kelvra_emu::start_program_tree(
        options.program, {{"LD_PRELOAD", preloads}, {"UMOCKDEV_DIR", testbed->root_dir()}});
    const int start_error = errno;
    if (g_keeper < 0) {
        std::fprintf(stderr, "kelvra-emulate: fork: %s\n", std::strerror(start_error));
        return kExitSetup;
    }
    struct sigaction action {};
    action.sa_sigaction = forward_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }

    std::mutex mu;
    std::condition_variable ended;
    bool child_done = false;
    std::thread unplugger;
    if (options.unplug_after_s >= 0.0) {
        unplugger = std::thread([&] {
            std::unique_lock lock(mu);
            const auto delay = std::chrono::duration<double>(options.unplug_after_s);
            if (!ended.wait_for(lock, delay, [&] { return child_done; })) testbed->unplug();
        });
    }
    int status = 0;
    while (waitpid(g_keeper, &status, 0) < 0 && errno == EINTR) {
    }
    // The keeper ended the tree under it; only if it was killed itself is anything left here.
    kelvra_emu::end_descendants(getpid(), kelvra_emu::kLeftoverGrace);
    {
        std::lock_guard lock(mu);
        child_done = true;
    }
    ended.notify_all();
    if (unplugger.joinable()) unplugger.join();
    testbed.reset();
    return kelvra_emu::shell_status(status);
}
