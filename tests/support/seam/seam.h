// SPDX-License-Identifier: MIT
// The test builds' seam into the shipped code: the test executables are linked with
// -Wl,--wrap=SYMBOL for the calls below (libusb, thread creation, the libraries' allocators), so
// that a test can make the Nth call from now fail without any hook in the libraries themselves.
// Faults a receiver can cause come from the emulated receiver instead; this is for what no
// receiver can make fail. The wrapped symbols of each file (seam_libusb.cpp, seam_threads.cpp,
// seam_library_memory.cpp) go together: kelvra_seam_symbols in CMakeLists.txt lists them.
#pragma once

struct libusb_transfer;

namespace kelvra_seam {

enum class site : int {
    kLibraryAlloc,   // the receiver library's allocator (record, ring, transfers' buffers)
    kDspAlloc,       // the converters' aligned allocator
    kUsbInit,        // libusb_init
    kAllocTransfer,  // libusb_alloc_transfer
    kThreadCreate,  // pthread_create (by the libraries; the test's own threads come from libstdc++)
    kSubmit,        // libusb_submit_transfer, at start and at resubmission
    kHandleEvents,  // libusb_handle_events_timeout_completed
    kCount
};

// Arms site: call number nth from now (1 = the next) fails once, with code where the site stands
// for a call that returns one (-1 when code is 0). nth 0 disarms.
void arm(site s, int nth, int code = -1);
// Disarms every site and releases a held thread.
void clear_all();
// True while an armed failure at s has not fired yet.
bool armed(site s);
// For the wrappers: 0 to call through, or the armed code when this call is the one to fail.
int check(site s);

// The nth thread created through pthread_create from now (1 = the next) waits at its start, before
// its own function runs, until release_thread or clear_all, or 20 s at most. nth 0 holds none.
// kelvra_start_rx creates the conversion thread first, the USB event thread second.
void hold_thread(int nth);
void release_thread();

// Blocks of the receiver library's allocator not freed yet: 0 after a failed open or a close
// shows that everything was released. Counts only while seam_library_memory.cpp is linked in.
long live_allocations();

// Called by the wrapped libusb_submit_transfer with the transfer, just before it is submitted
// (not for a submission the seam fails). Runs on the submitting thread: at start the caller's,
// at resubmission the completion handler's, right after it handed its buffer on. nullptr (the
// default) calls nothing.
using submit_observer = void (*)(libusb_transfer* transfer);
void set_submit_observer(submit_observer observer);
submit_observer current_submit_observer();

}  // namespace kelvra_seam
