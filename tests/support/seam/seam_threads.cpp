// SPDX-License-Identifier: MIT
// pthread_create: failure injection and the hold of one thread at its start.
#include <pthread.h>

#include <cerrno>

#include "seam.h"
#include "seam_internal.h"

// Makes a thread creation fail with EAGAIN, or passes it on with start_when_released in place of
// the caller's function, so that the new thread waits first and then runs what it was asked to
// run.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument);

namespace {

struct HeldStart {
    void* (*start)(void*);
    void* argument;
};

void* start_when_released(void* record) {
    const HeldStart held = *static_cast<HeldStart*>(record);
    delete static_cast<HeldStart*>(record);
    kelvra_seam::wait_for_release();
    return held.start(held.argument);
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument) {
    if (kelvra_seam::check(kelvra_seam::site::kThreadCreate) != 0) return EAGAIN;
    if (!kelvra_seam::take_hold())
        return __real_pthread_create(thread, attributes, start, argument);
    // Belongs to the new thread once creation succeeds, which copies and deletes it before
    // waiting; a failed creation deletes it here.
    auto* held = new HeldStart{start, argument};
    const int result = __real_pthread_create(thread, attributes, start_when_released, held);
    if (result != 0) delete held;
    return result;
}
