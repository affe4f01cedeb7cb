// SPDX-License-Identifier: MIT
#include "extio_fuzz_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_folder;
std::string g_log_path;

void ignore_host_callback(int32_t, int32_t, float, void*) {}

// The run's own folder and log go when the fuzzer exits (a crash leaves them for the report).
void remove_run_folder() {
    unlink(g_log_path.c_str());
    rmdir(g_folder.c_str());
}

PluginApi load() {
    char folder[] = "/tmp/kelvra_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("XDG_DESKTOP_DIR", folder, 1);  // where the plug-in puts its log
    g_folder = folder;
    g_log_path = g_folder + "/ExtIO_Kelvra.log";
    std::atexit(remove_run_folder);
    PluginApi api;
    std::string error_text;
    if (!plugin_load(KELVRA_PLUGIN_PATH, &api, &error_text)) {
        std::fprintf(stderr, "fuzz host: %s\n", error_text.c_str());
        std::abort();
    }
    api.VersionInfo("HDSDR", 2, 81);
    char name[64] = {};
    char model[64] = {};
    int32_t type = 0;
    api.InitHW(name, model, &type);
    api.SetCallback(ignore_host_callback);
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, "1");  // the log on: a latch while the module is loaded
    return api;
}

}  // namespace

const PluginApi& fuzz_plugin() {
    static const PluginApi api = load();
    return api;
}

void fuzz_trim_log() {
    static unsigned calls = 0;
    // The plug-in appends, so cutting the file under its open stream is safe.
    if (++calls % 4096 == 0) truncate(g_log_path.c_str(), 0);
}
