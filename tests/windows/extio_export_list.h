// The 29 exports as one list, X(result, name, parameter types), in the order of the export
// table. The host callback type comes with it.
#pragma once

#include <cstdint>

using win_test_host_callback = void (*)(int32_t count, int32_t status, float iq_offset, void* data);

// X is a macro of three arguments that the user supplies. The parameter types stay in their own
// parentheses, so their commas do not split the row; written straight after the result they form a
// function type, such as int32_t (int32_t, double*). Rows have no separator, so X brings its own
// comma or semicolon: with #name, the row of GetHWSR becomes "GetHWSR", in a table of names.
// Tables and enums expanded from the list share its order, so moving a row renumbers them
// together. A row added at the end needs a backslash on the row before it.
#define WIN_TEST_EXTIO_EXPORTS(X)                         \
    X(bool, InitHW, (char*, char*, int32_t*))             \
    X(void, VersionInfo, (const char*, int32_t, int32_t)) \
    X(void, SetCallback, (win_test_host_callback))        \
    X(bool, OpenHW, ())                                   \
    X(int32_t, StartHW, (int32_t))                        \
    X(int32_t, StartHW64, (int64_t))                      \
    X(void, StopHW, ())                                   \
    X(void, CloseHW, ())                                  \
    X(int32_t, GetStatus, ())                             \
    X(int32_t, SetHWLO, (int32_t))                        \
    X(int64_t, SetHWLO64, (int64_t))                      \
    X(int64_t, GetHWLO64, ())                             \
    X(int32_t, ExtIoGetMGCs, (int32_t, float*))           \
    X(int32_t, ExtIoGetActualMgcIdx, ())                  \
    X(int32_t, ExtIoSetMGC, (int32_t))                    \
    X(int32_t, GetAttenuators, (int32_t, float*))         \
    X(int32_t, GetActualAttIdx, ())                       \
    X(int32_t, SetAttenuator, (int32_t))                  \
    X(int32_t, ExtIoGetAGCs, (int32_t, char*))            \
    X(int32_t, ExtIoGetActualAGCidx, ())                  \
    X(int32_t, ExtIoSetAGC, (int32_t))                    \
    X(int32_t, ExtIoShowMGC, (int32_t))                   \
    X(int32_t, ExtIoGetSrates, (int32_t, double*))        \
    X(int32_t, ExtIoGetActualSrateIdx, ())                \
    X(int32_t, ExtIoSetSrate, (int32_t))                  \
    X(int32_t, GetHWSR, ())                               \
    X(int32_t, ExtIoGetBandwidth, (int32_t))              \
    X(int32_t, ExtIoGetSetting, (int32_t, char*, char*))  \
    X(void, ExtIoSetSetting, (int32_t, const char*))
