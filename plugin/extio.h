// SPDX-License-Identifier: MIT
// The plug-in's 29 exports, declared from the list in extio_exports.h. Nothing thrown crosses
// them. On Windows the .def file exports them under their undecorated names.
#pragma once

#include "extio_exports.h"

#if defined(_WIN32)
#define EXTIO_API extern "C"
#else
#define EXTIO_API extern "C" __attribute__((visibility("default")))
#endif

#define KELVRA_DECLARE_EXPORT(result, name, parameters) EXTIO_API result EXTIO_CALL name parameters;
KELVRA_EXTIO_EXPORTS(KELVRA_DECLARE_EXPORT)
#undef KELVRA_DECLARE_EXPORT
