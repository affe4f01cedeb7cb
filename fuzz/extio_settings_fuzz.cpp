// SPDX-License-Identifier: MIT
// ExtIoSetSetting with any index and any text (any length, any bytes up to the first NUL), then
// every ExtIoGetSetting: each must leave a terminated text inside the host's 1024-byte buffers,
// report -1 exactly outside 0..15, and give back the identifier at index 0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "extio_fuzz_host.h"

namespace {

constexpr int kSettingCount = 16;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PluginApi& api = fuzz_plugin();
    // Records: a head byte (the index -8 .. 23 in its low 5 bits), a length byte (texts up to
    // 2047 bytes, past what any setting keeps), then the text.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t head = data[at];
        const int32_t idx = static_cast<int32_t>(head % 32) - 8;
        const size_t length = std::min<size_t>(data[at + 1] * 8u + head / 32u, size - at - 2);
        const std::string text(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        // Index 0 keeps its identifier, so that the other values are taken, unless the input
        // asks for a foreign one (head's top bit).
        if (idx == 0 && (head & 0x80) == 0) continue;
        api.ExtIoSetSetting(idx, text.c_str());
    }
    api.ExtIoSetSetting(-2, nullptr);

    // Exactly the host's buffer sizes, so that a write past them is caught.
    auto description = std::make_unique<char[]>(kSettingTextBytes);
    auto value = std::make_unique<char[]>(kSettingTextBytes);
    for (int32_t idx = -3; idx < kSettingCount + 3; ++idx) {
        std::memset(description.get(), 0x55, kSettingTextBytes);
        std::memset(value.get(), 0x55, kSettingTextBytes);
        const int32_t result = api.ExtIoGetSetting(idx, description.get(), value.get());
        if (idx < 0 || idx >= kSettingCount) {
            check(result == -1);
            continue;
        }
        check(result == 0);
        check(std::memchr(description.get(), '\0', kSettingTextBytes) != nullptr);
        check(std::memchr(value.get(), '\0', kSettingTextBytes) != nullptr);
        if (idx == 0) check(std::strcmp(value.get(), "Kelvra_4.x") == 0);
    }
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    fuzz_trim_log();
    return 0;
}
