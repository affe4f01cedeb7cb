// SPDX-License-Identifier: MIT
// The host side of the ExtIO fuzz targets: the plug-in loaded once per process as a host loads it,
// its log switched on into a folder of its own (kept short), so that the logged texts are fuzzed
// too.
#pragma once

#include "plugin_api.h"

// The loaded module after VersionInfo, InitHW and SetCallback; aborts when it cannot be loaded.
const PluginApi& fuzz_plugin();
// Empties the plug-in's log now and then, so that a long run does not fill the disk.
void fuzz_trim_log();
