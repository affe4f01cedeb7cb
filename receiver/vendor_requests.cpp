// SPDX-License-Identifier: MIT
// The receiver's vendor control requests: one synchronous control transfer each, time-limited.
#include "receiver_internal.h"

using kelvra::error_from_libusb;

namespace {

constexpr uint8_t kVendorOut = 0x40;  // vendor, host to device, recipient device
constexpr uint8_t kVendorIn = 0xC0;   // vendor, device to host, recipient device
constexpr uint16_t kBiasTeeLine = 45;
// The receiver answers in well under a millisecond; a request still open after this never will,
// and waiting on would hang the caller (a stop or close included).
constexpr unsigned int kRequestTimeoutMs = 1000;

// Succeeds when the transfer moved at least length bytes (exactly 0 for requests without data).
int send_request(kelvra_device* device, uint8_t request_type, uint8_t request, uint16_t value,
                 uint16_t index, unsigned char* data, uint16_t length) {
    if (device == nullptr) return KELVRA_ERROR_LIBUSB;
    const int result = libusb_control_transfer(device->usb_handle, request_type, request, value,
                                               index, data, length, kRequestTimeoutMs);
    if (result < 0) return error_from_libusb(result);
    if (length == 0 ? result != 0 : result < length) return KELVRA_ERROR_LIBUSB;
    return KELVRA_SUCCESS;
}

// IN request with a 1-byte reply that nobody looks at.
int send_in_request(kelvra_device* device, uint8_t request, uint16_t index) {
    unsigned char reply = 0;
    return send_request(device, kVendorIn, request, 0, index, &reply, 1);
}

}  // namespace

namespace kelvra {

int send_receiver_mode(kelvra_device* device, uint16_t on) {
    return send_request(device, kVendorOut, KELVRA_REQ_RECEIVER_MODE, on, 0, nullptr, 0);
}

}  // namespace kelvra

int kelvra_set_samplerate(kelvra_device* device, uint32_t rate_index) {
    return send_in_request(device, KELVRA_REQ_SET_SAMPLERATE, static_cast<uint16_t>(rate_index));
}

int kelvra_set_freq(kelvra_device* device, uint32_t freq_hz) {
    unsigned char data[4] = {
        static_cast<unsigned char>(freq_hz & 0xFF),
        static_cast<unsigned char>((freq_hz >> 8) & 0xFF),
        static_cast<unsigned char>((freq_hz >> 16) & 0xFF),
        static_cast<unsigned char>((freq_hz >> 24) & 0xFF),
    };
    return send_request(device, kVendorOut, KELVRA_REQ_SET_FREQ, 0, 0, data, sizeof data);
}

int kelvra_set_lna_gain(kelvra_device* device, uint8_t value) {
    return send_in_request(device, KELVRA_REQ_SET_LNA_GAIN, value);
}

int kelvra_set_mixer_gain(kelvra_device* device, uint8_t value) {
    return send_in_request(device, KELVRA_REQ_SET_MIXER_GAIN, value);
}

int kelvra_set_vga_gain(kelvra_device* device, uint8_t value) {
    return send_in_request(device, KELVRA_REQ_SET_VGA_GAIN, value);
}

int kelvra_set_lna_agc(kelvra_device* device, uint8_t value) {
    return send_in_request(device, KELVRA_REQ_SET_LNA_AGC, value);
}

int kelvra_set_mixer_agc(kelvra_device* device, uint8_t value) {
    return send_in_request(device, KELVRA_REQ_SET_MIXER_AGC, value);
}

int kelvra_set_rf_bias(kelvra_device* device, uint8_t on) {
    return send_request(device, kVendorOut, KELVRA_REQ_GPIO_WRITE, on, kBiasTeeLine, nullptr, 0);
}
