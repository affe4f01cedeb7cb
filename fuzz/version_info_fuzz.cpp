// SPDX-License-Identifier: MIT
// VersionInfo with any program name (any length, any bytes before its NUL) and version numbers,
// followed by the calls that read the stored name back; the module must stay usable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extio_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PluginApi& api = fuzz_plugin();
    int32_t major = 0;
    int32_t minor = 0;
    if (size >= 8) {
        std::memcpy(&major, data, 4);
        std::memcpy(&minor, data + 4, 4);
        data += 8;
        size -= 8;
    }
    const std::string name(reinterpret_cast<const char*>(data), size);
    api.VersionInfo(name.c_str(), major, minor);
    api.VersionInfo(nullptr, major, minor);
    api.VersionInfo(name.c_str(), major, minor);
    char text[kSettingTextBytes];
    char description[kSettingTextBytes];
    if (api.ExtIoGetSetting(0, description, text) != 0 || std::strcmp(text, "Kelvra_4.x") != 0)
        std::abort();
    char hw_name[64] = {};
    char model[64] = {};
    int32_t type = 0;
    if (!api.InitHW(hw_name, model, &type) || type != kHardwareTypeInt16) std::abort();
    fuzz_trim_log();
    return 0;
}
