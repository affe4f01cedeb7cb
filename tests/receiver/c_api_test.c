// SPDX-License-Identifier: MIT
/* The library's header and static libraries used from a C program: open the emulated receiver,
 * tune, stream a few blocks of the plug-in's sample type, stop and close. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kelvra.h"

// Exercises the receiver library from plain C, so the header has to compile as C and link without
// C++ in this program's own source. main creates the testbed first, because run opens whatever
// receiver it emulates, and destroys it after run whether the checks passed or not. run checks the
// version and error names, then streams until three blocks have come. The callback and run share
// just the two atomic counters.
void* c_test_testbed_create(void);
void c_test_testbed_destroy(void* testbed);

static atomic_int good_blocks;
static atomic_int bad_blocks;

// A block counts as good only with the requested type, the full size and the ctx given to
// kelvra_start_rx. A transfer of 262144 bytes holds 131072 words of 16 bits, two to an IQ pair,
// hence 65536 samples.
static int on_block(kelvra_transfer* transfer) {
    if (transfer->sample_type == KELVRA_SAMPLE_INT16_IQ && transfer->sample_count == 65536 &&
        transfer->ctx == (void*)&good_blocks) {
        atomic_fetch_add(&good_blocks, 1);
    } else {
        atomic_fetch_add(&bad_blocks, 1);
    }
    return 0;
}

// Returns 1 from the function it is used in, so it fits only functions whose int result means
// failure.
#define CHECK(condition)                                                           \
    do {                                                                           \
        if (!(condition)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
            return 1;                                                              \
        }                                                                          \
    } while (0)

static int run(void) {
    const kelvra_version* version = kelvra_get_version();
    CHECK(version != NULL && version == kelvra_get_version());
    CHECK(version->major == KELVRA_TEST_VERSION_MAJOR &&
          version->minor == KELVRA_TEST_VERSION_MINOR &&
          version->micro == KELVRA_TEST_VERSION_MICRO);
    CHECK(strcmp(version->text, KELVRA_TEST_VERSION) == 0);
    CHECK(version->api_version == KELVRA_API_VERSION);
    CHECK(strcmp(kelvra_error_name(KELVRA_ERROR_BUSY), "KELVRA_ERROR_BUSY") == 0);
    CHECK(strcmp(kelvra_error_name(-3), "kelvra unknown error") == 0);
    kelvra_device* device = NULL;
    CHECK(kelvra_open(&device) == KELVRA_SUCCESS && device != NULL);
    CHECK(kelvra_set_freq(device, 100000000u) == KELVRA_SUCCESS);
    CHECK(kelvra_set_sample_type(device, KELVRA_SAMPLE_INT16_IQ) == KELVRA_SUCCESS);
    CHECK(kelvra_start_rx(device, on_block, &good_blocks) == KELVRA_SUCCESS);
    // Polls for up to 5000 pauses of 1 ms and leaves early at the third good block. Running out is
    // not reported here; the count check after the close does that.
    for (int i = 0; i < 5000 && atomic_load(&good_blocks) < 3; ++i) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    CHECK(kelvra_stop_rx(device) == KELVRA_SUCCESS);
    kelvra_stats stats;
    CHECK(kelvra_get_stats(device, &stats) == KELVRA_SUCCESS);
    // Compared after the stop, when the counter no longer moves. A block that went to bad_blocks
    // would also break this equality.
    CHECK(stats.buffers_delivered == (uint64_t)atomic_load(&good_blocks));
    CHECK(kelvra_close(device) == KELVRA_SUCCESS);
    CHECK(atomic_load(&good_blocks) >= 3);
    CHECK(atomic_load(&bad_blocks) == 0);
    return 0;
}

int main(void) {
    void* testbed = c_test_testbed_create();
    if (testbed == NULL) return 1;
    const int result = run();
    c_test_testbed_destroy(testbed);
    if (result == 0) printf("C program streamed through kelvra.h\n");
    return result;
}
