// SPDX-License-Identifier: MIT
// The Windows platform services (see platform.h): the real system calls.
#include "platform.h"

#include <cstdio>
#include <cstring>

#include <windows.h>
#include <shlobj.h>

char platform_path_separator() {
    return '\\';
}

bool platform_desktop_folder(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    char folder[MAX_PATH + 1] = "";
    // Only S_OK passes: S_FALSE, which SUCCEEDED would let through, means that the folder does not
    // exist.
    if (SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                         SHGFP_TYPE_CURRENT, folder) != S_OK) {
        return false;
    }
    folder[MAX_PATH] = '\0';
    const std::size_t length = std::strlen(folder);
    if (length == 0 || length >= size) return false;
    std::memcpy(out, folder, length + 1);
    return true;
}

// A null handle gives the path of the process's executable, where the POSIX version returns false.
bool platform_module_path(platform_module_handle handle, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    // size_t is wider than DWORD on 64-bit Windows: a plain cast of 4294967296 would ask for 0
    // characters.
    const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(handle), out, capacity);
    if (length == 0) {
        out[0] = '\0';
        return false;
    }
    // A truncated path is not terminated on older systems.
    if (length >= capacity) out[capacity - 1] = '\0';
    // A cut path still counts as success, as on POSIX.
    return true;
}

void platform_message_box(const char* caption, const char* text) {
    MessageBoxA(nullptr, text ? text : "", caption ? caption : "", MB_OK | MB_ICONERROR);
}

bool platform_local_time(std::time_t t, std::tm* out) {
    // Microsoft's localtime_s takes the result first and returns 0 on success, while localtime_r
    // returns a pointer.
    return out != nullptr && localtime_s(out, &t) == 0;
}
