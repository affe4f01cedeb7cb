// SPDX-License-Identifier: MIT
// kelvra-host: a small SDR host. It loads the plug-in file with dlopen, drives it through its
// exports in the order SDR hosts use (settings restored before OpenHW and stored before
// CloseHW), records the stream to WAV and draws its spectrum and waterfall.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_files.h"
#include "host_options.h"
#include "host_receivers.h"
#include "host_run.h"
#include "kelvra_emulator.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_sigint(int) {
    g_interrupted = 1;
}

// The plug-in beside the program: ../ExtIO_Kelvra.so in the build tree (the program is in
// build/tools/), the program's own folder, or the installed plug-in folder.
std::string default_plugin_path() {
    const std::string dir = dirname_of(self_path());
    const std::string candidates[] = {dir + "/../ExtIO_Kelvra.so", dir + "/ExtIO_Kelvra.so",
                                      dir + "/" KELVRA_PLUGIN_REL_DIR "/ExtIO_Kelvra.so"};
    for (const std::string& candidate : candidates) {
        if (file_exists(candidate)) return candidate;
    }
    return candidates[0];
}

// Runs the program again under umockdev-wrapper, which preloads the USB emulation.
int reexec_under_umockdev(char** argv) {
    if (std::getenv("KELVRA_HOST_REEXEC") != nullptr) {
        fail_line("--emulate: umockdev's preload is still missing under umockdev-wrapper");
        return kExitReceiver;
    }
    setenv("KELVRA_HOST_REEXEC", "1", 1);
    const std::string self = self_path();
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; argv[i] != nullptr; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    fail_line(std::string("--emulate needs umockdev-wrapper (package umockdev): ") +
              std::strerror(errno));
    return kExitReceiver;
}

// The phases in the order an SDR host calls the plug-in; the first failure skips the rest, and
// one release gives back whatever was acquired.
int run(const HostOptions& options) {
    HostRun run;
    run.options = &options;
    const std::string plugin_path =
        options.plugin_path.empty() ? default_plugin_path() : options.plugin_path;
    run.plugin_path = plugin_path;
    int code = check_inputs(&run);
    if (options.list) {
        if (code == kExitOk) code = set_up_emulation(&run);
        if (code == kExitOk) code = list_receivers(&run);
        return host_run_release(&run, code);
    }
    if (options.probe) {
        if (code == kExitOk) code = set_up_emulation(&run);
        if (code == kExitOk) code = load_plugin(&run);
        // The plug-in's own values, so that it sees a host that stores settings.
        if (code == kExitOk) code = restore_settings(&run);
        if (code == kExitOk) code = query_choices(&run);
        if (code == kExitOk) code = open_receiver(&run);
        if (code == kExitOk) code = describe_receiver(&run);
        return host_run_release(&run, code);
    }
    if (code == kExitOk) code = plan_outputs(&run, plugin_path);
    if (code == kExitOk) code = set_up_emulation(&run);
    // VersionInfo, InitHW, SetCallback.
    if (code == kExitOk) code = load_plugin(&run);
    // ExtIoSetSetting, index 0 first.
    if (code == kExitOk) code = restore_settings(&run);
    // GetAttenuators, ExtIoGetMGCs, ExtIoGetAGCs, ExtIoGetSrates.
    if (code == kExitOk) code = query_choices(&run);
    // OpenHW.
    if (code == kExitOk) code = open_receiver(&run);
    // ExtIoSetSrate, SetAttenuator, ExtIoSetMGC, GetHWSR.
    if (code == kExitOk) code = configure(&run);
    if (code == kExitOk) code = open_outputs(&run);
    // StartHW64, GetHWLO64, ..., StopHW, ExtIoGetSetting.
    if (code == kExitOk) code = stream(&run, &g_interrupted);
    if (code == kExitOk) code = store_settings(&run);
    // CloseHW.
    return host_run_release(&run, code);
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    std::string error_text;
    const int parsed = parse_host_options(argc, argv, &options, &error_text);
    if (parsed == kParseHelp) {
        std::fputs(host_usage_text(), stdout);
        return kExitOk;
    }
    if (parsed == kParseError) {
        fail_line(error_text);
        return kExitUsage;
    }
    if (options.version) {
        std::puts(host_version_text().c_str());
        return kExitOk;
    }
    // A reader that closes the pipe and a file-size limit show up as write errors, which the
    // run reports and ends on, instead of killing it between StartHW and StopHW.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (options.emulate && !kelvra_emu::preload_active()) return reexec_under_umockdev(argv);
    return run(options);
}
