// The test builds' seam into the shipped code: the test executables are linked with
// -Wl,--wrap=SYMBOL for the calls below (libusb, thread creation, the libraries' allocators), so
// that a test can make the Nth call from now fail without any hook in the libraries themselves.
// Faults a receiver can cause come from the emulated receiver instead; this is for what no
// receiver can make fail.
#pragma once

namespace kelvra_seam {

enum class site : int {
    library_alloc,   // the receiver library's allocator (record, ring, transfers' buffers)
    dsp_alloc,       // the converters' aligned allocator
    usb_init,        // libusb_init
    alloc_transfer,  // libusb_alloc_transfer
    thread_create,  // pthread_create (by the libraries; the test's own threads come from libstdc++)
    submit,         // libusb_submit_transfer, at start and at resubmission
    handle_events,  // libusb_handle_events_timeout_completed
    count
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

}  // namespace kelvra_seam
