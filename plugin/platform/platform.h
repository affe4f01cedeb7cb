// SPDX-License-Identifier: MIT
// The platform services the plug-in uses: one function each. win32.cpp
// makes the real calls, posix.cpp provides the stand-ins; nothing else in the code asks which
// platform it runs on. None of them throws or allocates.
#pragma once

#include <cstddef>
#include <ctime>

// Windows: the module's HMODULE. POSIX: an address inside the module (dladdr finds its file).
using platform_module_handle = void*;

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char platform_path_separator();

// Writes the user's desktop folder, created if missing, into out (terminated, at most size-1
// characters). False when there is none, it cannot be created or it does not fit; out is then
// empty.
bool platform_desktop_folder(char* out, std::size_t size);

// Full path of the module behind handle into out (terminated, truncated to size-1). False on
// failure, with out empty.
bool platform_module_path(platform_module_handle handle, char* out, std::size_t size);

// Modal error box: no owner, error icon, OK button. Returns when the user has closed it (at once
// on POSIX, where it is one write of "caption: text" to standard error).
void platform_message_box(const char* caption, const char* text);

// Local broken-down time of t into *out; thread-safe. False when the conversion fails.
bool platform_local_time(std::time_t t, std::tm* out);
