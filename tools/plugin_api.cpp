// SPDX-License-Identifier: MIT
#include "plugin_api.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Loads a plug-in library and fills a PluginApi with its exports. plugin_load checks the path,
// opens the library and runs resolve once per entry of the export list. Each symbol found goes
// into its slot, while absent names gather in one string, so a single failure can report them all.
template <typename Fn>
void resolve(void* handle, const char* name, Fn* slot, std::string* missing) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        if (!missing->empty()) *missing += ", ";
        *missing += name;
        return;
    }
    *slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

bool plugin_load(const std::string& path, PluginApi* api, std::string* error_text) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *error_text = "plug-in " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error_text = "plug-in " + path + " is not a file";
        return false;
    }
    // dlopen searches the library path for names without a slash; a host means this very file.
    const std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolvable symbol fail here rather than in the middle of a later call.
    void* handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error_text = "plug-in " + path + " cannot be loaded: " + (why != nullptr ? why : "?");
        return false;
    }
    // Filled locally and copied to *api only once every export is found, so a failed load leaves
    // the caller's record as it was.
    PluginApi loaded;
    loaded.handle = handle;
    loaded.path = path;
    std::string missing;
#define KELVRA_RESOLVE_EXPORT(result, name, parameters) \
    resolve(handle, #name, &loaded.name, &missing);
    KELVRA_EXTIO_EXPORTS(KELVRA_RESOLVE_EXPORT)
#undef KELVRA_RESOLVE_EXPORT
    if (!missing.empty()) {
        // The pointers already resolved die with this local record, so none outlives the closed
        // library.
        dlclose(handle);
        *error_text =
            "plug-in " + path + " is not a Kelvra ExtIO plug-in: missing exports " + missing;
        return false;
    }
    *api = loaded;
    return true;
}
