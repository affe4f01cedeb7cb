// SPDX-License-Identifier: MIT
// State the seam's files share. It lives in seam_core.cpp: a wrapper's file is linked in only
// where its symbol is wrapped, so nothing else may depend on it.
#pragma once

// A wrapped C++ name whose mangling holds std::size_t: head, then the target's code for
// std::size_t (KELVRA_SEAM_SIZE_T, set by the build), then tail.
#define KELVRA_SEAM_JOIN3_(a, b, c) a##b##c
#define KELVRA_SEAM_JOIN3(a, b, c) KELVRA_SEAM_JOIN3_(a, b, c)
#define KELVRA_SEAM_SIZE_T_NAME(head, tail) KELVRA_SEAM_JOIN3(head, KELVRA_SEAM_SIZE_T, tail)

#include <atomic>

namespace kelvra_seam {

// Written by the wrapped allocator, read by live_allocations.
extern std::atomic<long> live_blocks;

// For the wrapped pthread_create: true when the thread being created is the one to hold.
bool take_hold();
// For the held thread: returns once released (or after 20 s).
void wait_for_release();

}  // namespace kelvra_seam
