// SPDX-License-Identifier: MIT
// The one list of the plug-in's 29 ExtIO exports, as a host calls them: undecorated C names,
// fixed-width types, __stdcall on 32-bit Windows. The plug-in's prototypes, the host-side loader
// and the export files of the build (version script, .def) all come from this list, so adding an
// export touches one line. Plain C types only: host programs and tests include it as it is.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define EXTIO_CALL __stdcall
#else
#define EXTIO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif
// The host's callback: data blocks (count pairs, status 0) and notifications (count -1, status).
// A plain C function on every platform.
typedef void (*host_callback_fn)(int32_t count, int32_t status, float iq_offset, void* data);
#ifdef __cplusplus
}
#endif

// X(result type, name, parenthesised parameter list), one entry per export. The build reads the
// names out of this text (plugin/CMakeLists.txt): keep each entry on a line of its own, starting
// with "X(".
#define KELVRA_EXTIO_EXPORTS(X)                                                        \
    /* Lifecycle and sample delivery. */                                               \
    X(bool, InitHW, (char* name, char* model, int32_t* type))                          \
    X(void, VersionInfo, (const char* progname, int32_t ver_major, int32_t ver_minor)) \
    X(void, SetCallback, (host_callback_fn callback))                                  \
    X(bool, OpenHW, (void))                                                            \
    X(int32_t, StartHW, (int32_t lo_freq))                                             \
    X(int32_t, StartHW64, (int64_t lo_freq))                                           \
    X(void, StopHW, (void))                                                            \
    X(void, CloseHW, (void))                                                           \
    X(int32_t, GetStatus, (void))                                                      \
    /* Tuning and bias tee. */                                                         \
    X(int32_t, SetHWLO, (int32_t lo_freq))                                             \
    X(int64_t, SetHWLO64, (int64_t lo_freq))                                           \
    X(int64_t, GetHWLO64, (void))                                                      \
    X(int32_t, ExtIoGetMGCs, (int32_t mgc_idx, float* gain))                           \
    X(int32_t, ExtIoGetActualMgcIdx, (void))                                           \
    X(int32_t, ExtIoSetMGC, (int32_t mgc_idx))                                         \
    /* Gain and AGC. */                                                                \
    X(int32_t, GetAttenuators, (int32_t atten_idx, float* attenuation))                \
    X(int32_t, GetActualAttIdx, (void))                                                \
    X(int32_t, SetAttenuator, (int32_t atten_idx))                                     \
    X(int32_t, ExtIoGetAGCs, (int32_t agc_idx, char* text))                            \
    X(int32_t, ExtIoGetActualAGCidx, (void))                                           \
    X(int32_t, ExtIoSetAGC, (int32_t agc_idx))                                         \
    X(int32_t, ExtIoShowMGC, (int32_t agc_idx))                                        \
    /* Sample rate and bandwidth. */                                                   \
    X(int32_t, ExtIoGetSrates, (int32_t srate_idx, double* samplerate))                \
    X(int32_t, ExtIoGetActualSrateIdx, (void))                                         \
    X(int32_t, ExtIoSetSrate, (int32_t srate_idx))                                     \
    X(int32_t, GetHWSR, (void))                                                        \
    X(int32_t, ExtIoGetBandwidth, (int32_t srate_idx))                                 \
    /* Host-stored settings. */                                                        \
    X(int32_t, ExtIoGetSetting, (int32_t idx, char* description, char* value))         \
    X(void, ExtIoSetSetting, (int32_t idx, const char* value))
