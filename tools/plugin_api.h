// SPDX-License-Identifier: MIT
// The plug-in's exports as a host sees them: loaded at run time with dlopen/dlsym, as SDR hosts
// load ExtIO plug-ins. The record and the loader are made from the one list in extio_exports.h.
// Shared by kelvra-host and the plug-in's end-to-end tests.
#pragma once

#include <string>

#include "extio_exports.h"

// One pointer type per export, named <export>_fn.
#define KELVRA_EXPORT_POINTER_TYPE(result, name, parameters) \
    typedef result(EXTIO_CALL* name##_fn) parameters;
KELVRA_EXTIO_EXPORTS(KELVRA_EXPORT_POINTER_TYPE)
#undef KELVRA_EXPORT_POINTER_TYPE

using extio_callback_fn = host_callback_fn;

// Text buffers the host hands to ExtIoGetSetting, and to InitHW for the names.
constexpr int kSettingTextBytes = 1024;
constexpr int kHardwareTypeInt16 = 3;  // 16-bit signed I/Q pairs through the callback

// A loaded plug-in: its handle, the path it was loaded from and one member per export, named as
// the export. Plain data: copies share the handle, which nothing here closes.
struct PluginApi {
    void* handle = nullptr;
    std::string path;
#define KELVRA_EXPORT_MEMBER(result, name, parameters) name##_fn name = nullptr;
    KELVRA_EXTIO_EXPORTS(KELVRA_EXPORT_MEMBER)
#undef KELVRA_EXPORT_MEMBER
};

// The export names, in the order of the list.
#define KELVRA_EXPORT_NAME(result, name, parameters) #name,
inline constexpr const char* kExportNames[] = {KELVRA_EXTIO_EXPORTS(KELVRA_EXPORT_NAME)};
#undef KELVRA_EXPORT_NAME

// Loads the plug-in file (RTLD_NOW | RTLD_LOCAL; a name without a slash means the file in the
// current folder, not a library search) and resolves all 29 exports. False with *error_text set,
// and *api untouched, when the file is missing, is no loadable library, or lacks exports: then
// all missing names are listed, in the order of the list, and the library is closed again.
bool plugin_load(const std::string& path, PluginApi* api, std::string* error_text);
