// SPDX-License-Identifier: MIT
// Operations the library's files share; not part of the public interface.
#pragma once

#include <cstdint>

#include "device_record.h"

namespace kelvra {

// The one translation of libusb results: negative (a libusb error) becomes KELVRA_ERROR_LIBUSB,
// anything else KELVRA_SUCCESS.
int error_from_libusb(int libusb_result);

// KELVRA_REQ_RECEIVER_MODE with wValue on (1) or off (0). Returns 0 or KELVRA_ERROR_LIBUSB.
int send_receiver_mode(kelvra_device* device, uint16_t on);

// Ends whatever the last start left behind: sets stop_requested, cancels every transfer in flight,
// wakes and joins each thread that was created, waits (bounded) for the cancelled transfers to
// come back, then clears stop_requested and streaming. Caller's thread only. (A "stream end" is
// only what kelvra_stream_end_cb tells: a stream that ended by itself.)
void tear_down_stream(DeviceRecord* device);

// True on the conversion thread of the last start while it has not been joined: the block and
// stream-end callbacks run there, and it cannot join itself.
bool on_conversion_thread(DeviceRecord* device);

}  // namespace kelvra
