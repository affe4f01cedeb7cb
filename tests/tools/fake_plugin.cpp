// SPDX-License-Identifier: MIT
// A library that looks like the start of an ExtIO plug-in but lacks most exports: the host must
// refuse it and name what is missing.
#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) bool InitHW(char* name, char* model,
                                                              int32_t* type) {
    std::strcpy(name, "Fake");
    std::strcpy(model, "Fake");
    *type = 3;
    return true;
}

extern "C" __attribute__((visibility("default"))) void VersionInfo(const char*, int32_t, int32_t) {}
