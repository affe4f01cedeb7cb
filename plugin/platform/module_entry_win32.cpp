// SPDX-License-Identifier: MIT
// The plug-in's module entry point on Windows: the loader hands over the module's handle.
#include <windows.h>

#include "plugin_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) {
        on_module_attach(static_cast<platform_module_handle>(instance));
    }
    return TRUE;
}
