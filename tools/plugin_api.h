// The plug-in's exports as a host sees them: loaded at run time with dlopen/dlsym, as SDR hosts
// load ExtIO plug-ins, with the signatures of the ExtIO interface in fixed-width types.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
typedef void (*extio_callback_fn)(int32_t count, int32_t status, float iq_offset, void* data);

typedef bool (*InitHW_fn)(char* name, char* model, int32_t* type);
typedef void (*VersionInfo_fn)(const char* progname, int32_t ver_major, int32_t ver_minor);
typedef void (*SetCallback_fn)(extio_callback_fn callback);
typedef bool (*OpenHW_fn)();
typedef int32_t (*StartHW_fn)(int32_t lo_freq);
typedef int32_t (*StartHW64_fn)(int64_t lo_freq);
typedef void (*StopHW_fn)();
typedef void (*CloseHW_fn)();
typedef int32_t (*GetStatus_fn)();
typedef int32_t (*SetHWLO_fn)(int32_t lo_freq);
typedef int64_t (*SetHWLO64_fn)(int64_t lo_freq);
typedef int64_t (*GetHWLO64_fn)();
typedef int32_t (*ExtIoGetMGCs_fn)(int32_t mgc_idx, float* gain);
typedef int32_t (*ExtIoGetActualMgcIdx_fn)();
typedef int32_t (*ExtIoSetMGC_fn)(int32_t mgc_idx);
typedef int32_t (*GetAttenuators_fn)(int32_t atten_idx, float* attenuation);
typedef int32_t (*GetActualAttIdx_fn)();
typedef int32_t (*SetAttenuator_fn)(int32_t atten_idx);
typedef int32_t (*ExtIoGetAGCs_fn)(int32_t agc_idx, char* text);
typedef int32_t (*ExtIoGetActualAGCidx_fn)();
typedef int32_t (*ExtIoSetAGC_fn)(int32_t agc_idx);
typedef int32_t (*ExtIoShowMGC_fn)(int32_t agc_idx);
typedef int32_t (*ExtIoGetSrates_fn)(int32_t srate_idx, double* samplerate);
typedef int32_t (*ExtIoGetActualSrateIdx_fn)();
typedef int32_t (*ExtIoSetSrate_fn)(int32_t srate_idx);
typedef int32_t (*GetHWSR_fn)();
typedef int32_t (*ExtIoGetBandwidth_fn)(int32_t srate_idx);
typedef int32_t (*ExtIoGetSetting_fn)(int32_t idx, char* description, char* value);
typedef void (*ExtIoSetSetting_fn)(int32_t idx, const char* value);
}

// Text buffers the host hands to ExtIoGetSetting, and to InitHW for the names.
constexpr int kSettingTextBytes = 1024;
constexpr int kHardwareTypeInt16 = 3;  // 16-bit signed I/Q pairs through the callback

struct PluginApi {
    void* handle = nullptr;
    std::string path;
    InitHW_fn InitHW = nullptr;
    VersionInfo_fn VersionInfo = nullptr;
    SetCallback_fn SetCallback = nullptr;
    OpenHW_fn OpenHW = nullptr;
    StartHW_fn StartHW = nullptr;
    StartHW64_fn StartHW64 = nullptr;
    StopHW_fn StopHW = nullptr;
    CloseHW_fn CloseHW = nullptr;
    GetStatus_fn GetStatus = nullptr;
    SetHWLO_fn SetHWLO = nullptr;
    SetHWLO64_fn SetHWLO64 = nullptr;
    GetHWLO64_fn GetHWLO64 = nullptr;
    ExtIoGetMGCs_fn ExtIoGetMGCs = nullptr;
    ExtIoGetActualMgcIdx_fn ExtIoGetActualMgcIdx = nullptr;
    ExtIoSetMGC_fn ExtIoSetMGC = nullptr;
    GetAttenuators_fn GetAttenuators = nullptr;
    GetActualAttIdx_fn GetActualAttIdx = nullptr;
    SetAttenuator_fn SetAttenuator = nullptr;
    ExtIoGetAGCs_fn ExtIoGetAGCs = nullptr;
    ExtIoGetActualAGCidx_fn ExtIoGetActualAGCidx = nullptr;
    ExtIoSetAGC_fn ExtIoSetAGC = nullptr;
    ExtIoShowMGC_fn ExtIoShowMGC = nullptr;
    ExtIoGetSrates_fn ExtIoGetSrates = nullptr;
    ExtIoGetActualSrateIdx_fn ExtIoGetActualSrateIdx = nullptr;
    ExtIoSetSrate_fn ExtIoSetSrate = nullptr;
    GetHWSR_fn GetHWSR = nullptr;
    ExtIoGetBandwidth_fn ExtIoGetBandwidth = nullptr;
    ExtIoGetSetting_fn ExtIoGetSetting = nullptr;
    ExtIoSetSetting_fn ExtIoSetSetting = nullptr;
};

// Loads the plug-in file and resolves all 29 exports. False with *error_text set when the file is
// missing, is no loadable library, or lacks exports (all missing names are listed).
bool plugin_load(const std::string& path, PluginApi* api, std::string* error_text);
