#include "plugin_api.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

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
    void* handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error_text = "plug-in " + path + " cannot be loaded: " + (why != nullptr ? why : "?");
        return false;
    }
    PluginApi loaded;
    loaded.handle = handle;
    loaded.path = path;
    std::string missing;
    resolve(handle, "InitHW", &loaded.InitHW, &missing);
    resolve(handle, "VersionInfo", &loaded.VersionInfo, &missing);
    resolve(handle, "SetCallback", &loaded.SetCallback, &missing);
    resolve(handle, "OpenHW", &loaded.OpenHW, &missing);
    resolve(handle, "StartHW", &loaded.StartHW, &missing);
    resolve(handle, "StartHW64", &loaded.StartHW64, &missing);
    resolve(handle, "StopHW", &loaded.StopHW, &missing);
    resolve(handle, "CloseHW", &loaded.CloseHW, &missing);
    resolve(handle, "GetStatus", &loaded.GetStatus, &missing);
    resolve(handle, "SetHWLO", &loaded.SetHWLO, &missing);
    resolve(handle, "SetHWLO64", &loaded.SetHWLO64, &missing);
    resolve(handle, "GetHWLO64", &loaded.GetHWLO64, &missing);
    resolve(handle, "ExtIoGetMGCs", &loaded.ExtIoGetMGCs, &missing);
    resolve(handle, "ExtIoGetActualMgcIdx", &loaded.ExtIoGetActualMgcIdx, &missing);
    resolve(handle, "ExtIoSetMGC", &loaded.ExtIoSetMGC, &missing);
    resolve(handle, "GetAttenuators", &loaded.GetAttenuators, &missing);
    resolve(handle, "GetActualAttIdx", &loaded.GetActualAttIdx, &missing);
    resolve(handle, "SetAttenuator", &loaded.SetAttenuator, &missing);
    resolve(handle, "ExtIoGetAGCs", &loaded.ExtIoGetAGCs, &missing);
    resolve(handle, "ExtIoGetActualAGCidx", &loaded.ExtIoGetActualAGCidx, &missing);
    resolve(handle, "ExtIoSetAGC", &loaded.ExtIoSetAGC, &missing);
    resolve(handle, "ExtIoShowMGC", &loaded.ExtIoShowMGC, &missing);
    resolve(handle, "ExtIoGetSrates", &loaded.ExtIoGetSrates, &missing);
    resolve(handle, "ExtIoGetActualSrateIdx", &loaded.ExtIoGetActualSrateIdx, &missing);
    resolve(handle, "ExtIoSetSrate", &loaded.ExtIoSetSrate, &missing);
    resolve(handle, "GetHWSR", &loaded.GetHWSR, &missing);
    resolve(handle, "ExtIoGetBandwidth", &loaded.ExtIoGetBandwidth, &missing);
    resolve(handle, "ExtIoGetSetting", &loaded.ExtIoGetSetting, &missing);
    resolve(handle, "ExtIoSetSetting", &loaded.ExtIoSetSetting, &missing);
    if (!missing.empty()) {
        dlclose(handle);
        *error_text =
            "plug-in " + path + " is not a Kelvra ExtIO plug-in: missing exports " + missing;
        return false;
    }
    *api = loaded;
    return true;
}
