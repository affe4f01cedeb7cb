// SPDX-License-Identifier: MIT
// The emulator's C++ API behind two C functions, for the C program.
#include "kelvra_emulator.h"

extern "C" void* c_test_testbed_create(void) {
    return kelvra_emu::Testbed::create().release();
}

extern "C" void c_test_testbed_destroy(void* testbed) {
    delete static_cast<kelvra_emu::Testbed*>(testbed);
}
