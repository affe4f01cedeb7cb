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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvra_emulator.h"
#include "process_tree.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

constexpr const char* kUsage = R"(usage: kelvra-emulate [OPTIONS] -- PROGRAM [ARGS...]
Runs PROGRAM with emulated Kelvra receivers (USB 1d50:60a1) that it finds through libusb.
  --tone OFFSET[,DBFS]   a tone at OFFSET Hz from the LO (k/M suffix), level in dBFS (default
                         -20); repeat for several tones (default: 250k at -6 dBFS)
  --noise DBFS|off       noise level (RMS, dBFS; default -60)
  --seed N               seed of the noise
  --source-file PATH     raw little-endian 16-bit receiver words instead of tones: a file
                         (repeated) or a pipe (as it comes; silence after its end)
  --serial TEXT          one receiver with this serial; repeat for several (default: one
                         receiver, serial KV000001)
  --unpaced              deliver samples as fast as the program reads them, not at the rate set
  --unplug-after SECONDS unplug the first receiver that long after PROGRAM starts
  -h, --help             this text
The exit status is PROGRAM's (128 + the signal when a signal ended it). When PROGRAM ends, what
it left running gets SIGTERM, then SIGKILL 3 seconds later, before the receivers go; when
kelvra-emulate dies, PROGRAM and all it started end too.
)";

struct Options {
    kelvra_emu::Source source;
    bool tones_given = false;
    std::vector<std::string> serials;
    bool paced = true;
    double unplug_after_s = -1.0;
    char** program = nullptr;
};

// "250k", "-1.5M", "1e5": hertz with an optional k, M or G factor.
bool parse_hz(const std::string& text, double* hz) {
    if (text.empty()) return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    const std::string rest(end);
    if (rest == "k") {
        value *= 1e3;
    } else if (rest == "M") {
        value *= 1e6;
    } else if (rest == "G") {
        value *= 1e9;
    } else if (!rest.empty()) {
        return false;
    }
    *hz = value;
    return std::isfinite(value);
}

bool parse_number(const std::string& text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(*value);
}

// Returns 0 to run, 1 after --help, -1 on an error (said on stderr).
int parse(int argc, char** argv, Options* options) {
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "kelvra-emulate: %s (see --help)\n", text.c_str());
        return -1;
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--") {
            if (i + 1 >= argc) return fail("no PROGRAM after --");
            options->program = argv + i + 1;
            return 0;
        }
        if (name == "-h" || name == "--help") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (name == "--unpaced") {
            options->paced = false;
            continue;
        }
        std::string value;
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return fail(name + " needs a value");
        }
        const std::string bad = "bad " + name + " '" + value + "': ";
        double number = 0.0;
        if (name == "--tone") {
            const size_t comma = value.find(',');
            kelvra_emu::Source::Tone tone{0.0, -20.0};
            if (!parse_hz(value.substr(0, comma), &tone.offset_hz) ||
                (comma != std::string::npos &&
                 !parse_number(value.substr(comma + 1), &tone.level_dbfs)) ||
                std::fabs(tone.offset_hz) > 5e6 || tone.level_dbfs > 0.0) {
                return fail(bad + "OFFSET within 5 MHz, level at most 0 dBFS");
            }
            if (!options->tones_given) options->source.tones.clear();
            options->tones_given = true;
            options->source.tones.push_back(tone);
        } else if (name == "--noise") {
            if (value == "off") {
                options->source.noise_dbfs = -300.0;
            } else if (parse_number(value, &number) && number <= 0.0) {
                options->source.noise_dbfs = number;
            } else {
                return fail(bad + "'off' or at most 0 dBFS");
            }
        } else if (name == "--seed") {
            if (!parse_number(value, &number) || number < 0 || number != std::floor(number)) {
                return fail(bad + "a whole number, 0 or more");
            }
            options->source.seed = static_cast<uint64_t>(number);
        } else if (name == "--source-file") {
            options->source.kind = kelvra_emu::SourceKind::kFile;
            options->source.path = value;
        } else if (name == "--serial") {
            if (value.empty() || value.size() > 126) return fail(bad + "1 to 126 characters");
            options->serials.push_back(value);
        } else if (name == "--unplug-after") {
            if (!parse_number(value, &number) || number < 0)
                return fail(bad + "seconds, 0 or more");
            options->unplug_after_s = number;
        } else {
            return fail("unknown option " + name);
        }
    }
    return fail("no -- PROGRAM");
}

pid_t g_keeper = -1;

// Passes on a signal sent to this process. One from the terminal (SI_KERNEL) went to the whole
// foreground process group, the program included, already.
void forward_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    if (g_keeper > 0 && info->si_code <= 0) kill(g_keeper, signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.source.kind = kelvra_emu::SourceKind::kTone;
    const int parsed = parse(argc, argv, &options);
    if (parsed != 0) return parsed > 0 ? 0 : kExitUsage;

    std::string why;
    if (options.source.kind == kelvra_emu::SourceKind::kFile &&
        !kelvra_emu::check_source_file(options.source.path, &why)) {
        std::fprintf(stderr, "kelvra-emulate: --source-file %s: %s\n", options.source.path.c_str(),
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
    testbed->set_source(options.source);
    if (!testbed->source_ready()) {
        std::fprintf(stderr, "kelvra-emulate: cannot read %s\n", options.source.path.c_str());
        return kExitSetup;
    }
    testbed->set_paced(options.paced);

    // The program's environment: umockdev's preload in front of whatever it preloads already.
    const char* preload = std::getenv("LD_PRELOAD");
    std::string preloads = kPreloadLibrary;
    if (preload != nullptr && *preload != '\0' &&
        std::strstr(preload, kPreloadLibrary) == nullptr) {
        preloads += std::string(":") + preload;
    }
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    setenv("UMOCKDEV_DIR", testbed->root_dir().c_str(), 1);

    // Whatever of the tree loses its parent comes here if the keeper itself should go first.
    prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    g_keeper = kelvra_emu::start_program_tree(options.program);
    const int start_error = errno;
    // This process keeps no preload of its own past this point.
    if (preload != nullptr) {
        setenv("LD_PRELOAD", preload, 1);
    } else {
        unsetenv("LD_PRELOAD");
    }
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
