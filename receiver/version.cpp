// SPDX-License-Identifier: MIT
// The library's version: the build passes the project's release version in.
#include "kelvra.h"

namespace {

#define KELVRA_TEXT(x) #x
#define KELVRA_VERSION_TEXT(major, minor, micro) \
    KELVRA_TEXT(major) "." KELVRA_TEXT(minor) "." KELVRA_TEXT(micro)

constexpr kelvra_version kVersion = {
    KELVRA_VERSION_MAJOR, KELVRA_VERSION_MINOR, KELVRA_VERSION_MICRO, KELVRA_API_VERSION,
    KELVRA_VERSION_TEXT(KELVRA_VERSION_MAJOR, KELVRA_VERSION_MINOR, KELVRA_VERSION_MICRO)};

// A header that promises more than the library is cannot ship.
static_assert(KELVRA_API_VERSION >> 16 == KELVRA_VERSION_MAJOR &&
                  ((KELVRA_API_VERSION >> 8) & 0xff) <= KELVRA_VERSION_MINOR,
              "KELVRA_API_VERSION names a version this library is not");

}  // namespace

const kelvra_version* kelvra_get_version(void) {
    return &kVersion;
}
