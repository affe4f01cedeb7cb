// The 29 exports of the plug-in, with the binary interface an ExtIO host calls: undecorated C
// names, fixed-width types, __stdcall on 32-bit Windows. Nothing thrown crosses them.
#pragma once

#include <cstdint>

#include "plugin_state.h"

#if defined(_WIN32) && !defined(_WIN64)
#define EXTIO_CALL __stdcall
#else
#define EXTIO_CALL
#endif
#if defined(_WIN32)
#define EXTIO_API extern "C"  // exported through the .def file
#else
#define EXTIO_API extern "C" __attribute__((visibility("default")))
#endif

// Lifecycle and sample delivery.
EXTIO_API bool EXTIO_CALL InitHW(char* name, char* model, int32_t* type);
EXTIO_API void EXTIO_CALL VersionInfo(const char* progname, int32_t ver_major, int32_t ver_minor);
EXTIO_API void EXTIO_CALL SetCallback(host_callback_fn callback);
EXTIO_API bool EXTIO_CALL OpenHW();
EXTIO_API int32_t EXTIO_CALL StartHW(int32_t lo_freq);
EXTIO_API int32_t EXTIO_CALL StartHW64(int64_t lo_freq);
EXTIO_API void EXTIO_CALL StopHW();
EXTIO_API void EXTIO_CALL CloseHW();
EXTIO_API int32_t EXTIO_CALL GetStatus();

// Tuning and bias tee.
EXTIO_API int32_t EXTIO_CALL SetHWLO(int32_t lo_freq);
EXTIO_API int64_t EXTIO_CALL SetHWLO64(int64_t lo_freq);
EXTIO_API int64_t EXTIO_CALL GetHWLO64();
EXTIO_API int32_t EXTIO_CALL ExtIoGetMGCs(int32_t mgc_idx, float* gain);
EXTIO_API int32_t EXTIO_CALL ExtIoGetActualMgcIdx();
EXTIO_API int32_t EXTIO_CALL ExtIoSetMGC(int32_t mgc_idx);

// Gain and AGC.
EXTIO_API int32_t EXTIO_CALL GetAttenuators(int32_t atten_idx, float* attenuation);
EXTIO_API int32_t EXTIO_CALL GetActualAttIdx();
EXTIO_API int32_t EXTIO_CALL SetAttenuator(int32_t atten_idx);
EXTIO_API int32_t EXTIO_CALL ExtIoGetAGCs(int32_t agc_idx, char* text);
EXTIO_API int32_t EXTIO_CALL ExtIoGetActualAGCidx();
EXTIO_API int32_t EXTIO_CALL ExtIoSetAGC(int32_t agc_idx);
EXTIO_API int32_t EXTIO_CALL ExtIoShowMGC(int32_t agc_idx);

// Sample rate and bandwidth.
EXTIO_API int32_t EXTIO_CALL ExtIoGetSrates(int32_t srate_idx, double* samplerate);
EXTIO_API int32_t EXTIO_CALL ExtIoGetActualSrateIdx();
EXTIO_API int32_t EXTIO_CALL ExtIoSetSrate(int32_t srate_idx);
EXTIO_API int32_t EXTIO_CALL GetHWSR();
EXTIO_API int32_t EXTIO_CALL ExtIoGetBandwidth(int32_t srate_idx);

// Host-stored settings.
EXTIO_API int32_t EXTIO_CALL ExtIoGetSetting(int32_t idx, char* description, char* value);
EXTIO_API void EXTIO_CALL ExtIoSetSetting(int32_t idx, const char* value);

// Internal operations shared between the exports (not exported).
// Stores mode in bias_mode and re-tunes to lo_freq through SetHWLO64; always 0.
int32_t apply_bias_mode(int32_t mode);
// Applies gain_table row index (clamped) to the receiver: 0, or -1 when the VGA request failed.
int32_t ExtIoSetGain(int32_t index);
// The library's sample callback: passes one converted block to the host; always 0.
int on_sample_block(kelvra_transfer* transfer);
