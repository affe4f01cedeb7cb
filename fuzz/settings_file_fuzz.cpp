// SPDX-License-Identifier: MIT
// kelvra-host's settings-file reader on any text: what it reads must come back unchanged through
// the writer's format (every value and description byte for byte, no line skipped the second
// time), escaping must undo exactly, and the warning about skipped lines stays one short line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (settings_unescape(settings_escape(text)) != text) std::abort();

    std::string warnings;
    const std::vector<StoredSetting> first = settings_file_parse(text, &warnings);
    // However many lines are skipped, the warning names a few and counts the rest.
    if (warnings.size() > 120) std::abort();
    std::string again_warnings;
    const std::vector<StoredSetting> again =
        settings_file_parse(settings_file_format(first), &again_warnings);
    if (!again_warnings.empty() || again.size() != first.size()) std::abort();
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].index < 0 || first[i].index > 1000) std::abort();
        if (again[i].index != first[i].index || again[i].value != first[i].value ||
            again[i].description != first[i].description) {
            std::abort();
        }
    }
    return 0;
}
