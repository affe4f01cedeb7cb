// SPDX-License-Identifier: MIT
// Shared by device.cpp and discovery.cpp; not part of the public interface.
#pragma once

#include <cstddef>

#include "kelvra.h"

namespace kelvra {

// The serial-number string of an opened device into out (terminated, cut to fit); false when the
// device has none or it cannot be read (out is then "").
bool read_serial(libusb_device_handle* handle, char* out, size_t size);

// kelvra_open's whole work, limited to the receiver whose serial is `serial` unless that is NULL
// or empty. Returns what kelvra_open_serial documents.
int open_device(kelvra_device** device_out, const char* serial);

}  // namespace kelvra
