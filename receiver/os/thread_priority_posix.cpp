// SPDX-License-Identifier: MIT
#include "thread_priority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvra {

void os_raise_thread_priority() {
    // Linux gives each thread its own nice value; lowering it needs privileges, so it may fail.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return;
    (void)setpriority(PRIO_PROCESS, tid, current - 2 < -20 ? -20 : current - 2);
}

}  // namespace kelvra
