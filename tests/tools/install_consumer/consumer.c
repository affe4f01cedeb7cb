// SPDX-License-Identifier: MIT
/* A C program built against the installed receiver library, static and shared, through pkg-config
 * and through its CMake package. Opening fails without a receiver; the answer must still be one of
 * the library's codes, with its name. */
#include <stdio.h>
#include <string.h>

#include <kelvra.h>

int main(void) {
    kelvra_device* device = NULL;
    int code = kelvra_open(&device);
    if (code == KELVRA_SUCCESS) {
        code = kelvra_close(device);
        printf("opened and closed: %d\n", code);
        return code == KELVRA_SUCCESS ? 0 : 1;
    }
    const char* name = kelvra_error_name(code);
    printf("kelvra_open: %d %s, sample type %d\n", code, name, KELVRA_SAMPLE_INT16_IQ);
    return device == NULL && strncmp(name, "KELVRA_ERROR_", 13) == 0 ? 0 : 1;
}
