// SPDX-License-Identifier: MIT
// The plug-in's module entry point on POSIX: a load-time constructor. The handle it records is an
// address inside this module, from which dladdr finds the module's file.
#include "plugin_state.h"

namespace {

__attribute__((constructor)) void attach_module() {
    on_module_attach(reinterpret_cast<platform_module_handle>(&attach_module));
}

}  // namespace
