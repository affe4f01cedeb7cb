// Fault injection points of the receiver library, for tests: a countdown per site makes the Nth
// call from now fail. Always compiled in; an unarmed site costs one relaxed load. Not part of the
// public interface (tests include it directly).
#pragma once

#include <cstddef>
#include <cstdint>

struct kelvra_device;

enum class fault_site : int {
    allocation,      // every heap block the library allocates, converter creation included
    usb_init,        // libusb_init in kelvra_open
    alloc_transfer,  // libusb_alloc_transfer
    thread_create,   // pthread_create (conversion thread first, then the USB event thread)
    submit,          // libusb_submit_transfer, at start and at resubmission
    handle_events,   // libusb_handle_events_timeout_completed in the USB event thread
    count
};

// Arms site: call number nth from now (1 = the next) fails once, returning code where the site
// stands for a libusb call (ignored elsewhere). nth 0 disarms.
void fault_arm(fault_site site, int nth, int code = -1);
// Disarms every site and opens the conversion gate.
void fault_clear_all();
// True while an armed failure at site has not fired yet.
bool fault_armed(fault_site site);
// At a site: 0 to go on, or the armed code (never 0) when this call is the one to fail.
int fault_check(fault_site site);

// While closed, a conversion thread that starts waits (up to 20 s) before it first looks at the
// ring, so that completions pile up there first.
void fault_close_conversion_gate(bool closed);
// Called by the conversion thread at its start.
void fault_pass_conversion_gate();

// Benchmark probe: the completion handler calls it after it put a buffer into slot and before
// the conversion thread can see that buffer. nullptr (the default) calls nothing.
using completion_probe_fn = void (*)(kelvra_device* device, uint32_t slot);
void fault_set_completion_probe(completion_probe_fn probe);
completion_probe_fn fault_completion_probe();

// Heap blocks of the library currently allocated (converters not included): 0 after a failed
// open or a close shows that everything was released.
long fault_live_allocations();

// The library's allocation: size bytes, 64-byte aligned, zeroed when asked; NULL on failure or
// when the allocation site fires. Freed with library_free.
void* library_alloc(std::size_t size, bool zero);
void library_free(void* block);
