// SPDX-License-Identifier: MIT
// The libusb calls the receiver library makes that the emulated receiver cannot make fail: each
// fails with the armed code (a libusb error) when its site fires, or calls through.
#include <libusb.h>

#include "seam.h"

using kelvra_seam::site;

extern "C" {

int __real_libusb_init(libusb_context** context);
libusb_transfer* __real_libusb_alloc_transfer(int iso_packets);
int __real_libusb_submit_transfer(libusb_transfer* transfer);
int __real_libusb_handle_events_timeout_completed(libusb_context* context, timeval* timeout,
                                                  int* completed);

int __wrap_libusb_init(libusb_context** context) {
    if (const int code = kelvra_seam::check(site::kUsbInit)) return code;
    return __real_libusb_init(context);
}

libusb_transfer* __wrap_libusb_alloc_transfer(int iso_packets) {
    if (kelvra_seam::check(site::kAllocTransfer) != 0) return nullptr;
    return __real_libusb_alloc_transfer(iso_packets);
}

int __wrap_libusb_submit_transfer(libusb_transfer* transfer) {
    if (const int code = kelvra_seam::check(site::kSubmit)) return code;
    if (kelvra_seam::submit_observer observer = kelvra_seam::current_submit_observer()) {
        observer(transfer);
    }
    return __real_libusb_submit_transfer(transfer);
}

int __wrap_libusb_handle_events_timeout_completed(libusb_context* context, timeval* timeout,
                                                  int* completed) {
    if (const int code = kelvra_seam::check(site::kHandleEvents)) return code;
    return __real_libusb_handle_events_timeout_completed(context, timeout, completed);
}

}  // extern "C"
