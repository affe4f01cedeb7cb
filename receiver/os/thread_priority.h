// SPDX-License-Identifier: MIT
// The one OS service the receiver library needs. thread_priority_posix.cpp and
// thread_priority_win32.cpp define it; the build compiles the one of its platform.
#pragma once

namespace kelvra {

// Raises the calling thread to the highest normal priority; best effort, a refusal is ignored.
// Called by each library thread at its start. Never blocks or allocates.
void os_raise_thread_priority();

}  // namespace kelvra
