// SPDX-License-Identifier: MIT
#include "thread_priority.h"

#include <windows.h>

namespace kelvra {

// Changes the calling thread alone; if Windows refuses, its priority stays as it was.
void os_raise_thread_priority() {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

}  // namespace kelvra
