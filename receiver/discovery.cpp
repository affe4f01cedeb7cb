// SPDX-License-Identifier: MIT
// Listing the attached receivers and opening one by its serial-number string.
#include "discovery.h"

#include <algorithm>
#include <cstring>

namespace kelvra {

// Leaves a terminated string in out whenever size is not 0: empty on failure, cut to fit when the
// serial is longer than the buffer.
bool read_serial(libusb_device_handle* handle, char* out, size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0 ||
        descriptor.iSerialNumber == 0) {
        return false;
    }
    unsigned char text[KELVRA_SERIAL_SIZE];
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (length <= 0) return false;
    // One byte stays reserved for the terminator: a 20-character serial with size 16 copies 15
    // characters and ends at out[15].
    const size_t copied = std::min(static_cast<size_t>(length), size - 1);
    std::memcpy(out, text, copied);
    out[copied] = '\0';
    return true;
}

}  // namespace kelvra

// Returns the number of receivers attached, which may exceed capacity: with three attached and
// capacity 2, two entries are filled and 3 comes back. Capacity 0 with null infos just counts.
int kelvra_list_devices(kelvra_device_info* infos, int capacity) {
    if (capacity < 0 || (capacity > 0 && infos == nullptr)) return KELVRA_ERROR_INVALID_PARAM;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return KELVRA_ERROR_LIBUSB;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        libusb_exit(context);
        return KELVRA_ERROR_LIBUSB;
    }
    int found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            descriptor.idVendor != KELVRA_USB_VENDOR_ID ||
            descriptor.idProduct != KELVRA_USB_PRODUCT_ID) {
            continue;
        }
        if (found < capacity) {
            kelvra_device_info& info = infos[found];
            info.bus = libusb_get_bus_number(list[i]);
            info.address = libusb_get_device_address(list[i]);
            // A receiver that cannot be opened is still listed and counted, with an empty serial.
            info.serial[0] = '\0';
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) == 0) {
                kelvra::read_serial(handle, info.serial, sizeof info.serial);
                libusb_close(handle);
            }
        }
        ++found;
    }
    // The 1 also drops the list's device references, which has to happen before the context goes.
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

// A null or empty serial matches any receiver, so the first that can be opened and claimed is
// taken.
int kelvra_open_serial(kelvra_device** device_out, const char* serial) {
    return kelvra::open_device(device_out, serial);
}

// A receiver without a serial string also gives KELVRA_ERROR_LIBUSB, with out left empty.
int kelvra_get_serial(kelvra_device* device, char* out, size_t size) {
    if (device == nullptr || out == nullptr || size == 0) return KELVRA_ERROR_INVALID_PARAM;
    return kelvra::read_serial(device->usb_handle, out, size) ? KELVRA_SUCCESS
                                                              : KELVRA_ERROR_LIBUSB;
}
