// SPDX-License-Identifier: MIT
#include "receiver_internal.h"

namespace kelvra {

// Folds libusb results into the library's own codes and maps those codes to constant text. Any
// negative result collapses to KELVRA_ERROR_LIBUSB, so -4 and -7 both become -1000, while zero and
// positive results, such as a byte count from a control transfer, count as success.
int error_from_libusb(int libusb_result) {
    return libusb_result < 0 ? KELVRA_ERROR_LIBUSB : KELVRA_SUCCESS;
}

}  // namespace kelvra

const char* kelvra_error_name(int code) {
    switch (code) {
        case KELVRA_SUCCESS:
            return "KELVRA_SUCCESS";
        case KELVRA_TRUE:
            return "KELVRA_TRUE";
        case KELVRA_ERROR_INVALID_PARAM:
            return "KELVRA_ERROR_INVALID_PARAM";
        case KELVRA_ERROR_NOT_FOUND:
            return "KELVRA_ERROR_NOT_FOUND";
        case KELVRA_ERROR_BUSY:
            return "KELVRA_ERROR_BUSY";
        case KELVRA_ERROR_NO_MEM:
            return "KELVRA_ERROR_NO_MEM";
        case KELVRA_ERROR_LIBUSB:
            return "KELVRA_ERROR_LIBUSB";
        case KELVRA_ERROR_THREAD:
            return "KELVRA_ERROR_THREAD";
        case KELVRA_ERROR_STREAMING_THREAD_ERR:
            return "KELVRA_ERROR_STREAMING_THREAD_ERR";
        case KELVRA_ERROR_STREAMING_STOPPED:
            return "KELVRA_ERROR_STREAMING_STOPPED";
        case KELVRA_ERROR_OTHER:
            return "KELVRA_ERROR_OTHER";
        // Catches values outside the enum, such as -3, so the caller still gets printable text.
        default:
            return "kelvra unknown error";
    }
}
