// SPDX-License-Identifier: MIT
// State the seam's files share. It lives in seam_core.cpp: a wrapper's file is linked in only
// where its symbol is wrapped, so nothing else may depend on it.
#pragma once

#include <atomic>

namespace kelvra_seam {

// Written by the wrapped allocator, read by live_allocations.
extern std::atomic<long> live_blocks;

// For the wrapped pthread_create: true when the thread being created is the one to hold.
bool take_hold();
// For the held thread: returns once released (or after 20 s).
void wait_for_release();

}  // namespace kelvra_seam
