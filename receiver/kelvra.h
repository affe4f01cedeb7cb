// SPDX-License-Identifier: MIT
/* Kelvra receiver access library: device record, discovery and opening, vendor control
 * requests, error codes and the streaming engine. Usable from C and C++.
 *
 * Calling order: kelvra_open (or kelvra_open_serial), any number of kelvra_start_rx /
 * kelvra_stop_rx pairs with request operations in between or beside them, then kelvra_close.
 * Every operation takes an open record but these: the two opens, kelvra_list_devices,
 * kelvra_error_name and kelvra_get_version. The library writes no log and shows nothing. */
#ifndef KELVRA_H
#define KELVRA_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <libusb.h>

#include "kelvra_sample_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shared library is built with hidden symbols; these are the ones it exports. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* The interface this header describes, for checks at compile time
 * (#if KELVRA_API_VERSION >= 0x00000100): (major << 16) | (minor << 8) of the library version that
 * last added to it. Its major is the soname's (libkelvra.so.0) and changes only when a program
 * built against an earlier header would no longer work; an addition raises the minor. */
#define KELVRA_API_VERSION 0x00000100 /* 0.1: the interface of the first release */

#define KELVRA_USB_VENDOR_ID 0x1d50
#define KELVRA_USB_PRODUCT_ID 0x60a1
#define KELVRA_TRANSFER_COUNT 16
#define KELVRA_BUFFER_SIZE 262144 /* bytes per bulk transfer: 131072 words */
#define KELVRA_RING_SLOTS 32
#define KELVRA_BULK_ENDPOINT 0x81

enum kelvra_error {
    KELVRA_SUCCESS = 0,
    KELVRA_TRUE = 1,
    KELVRA_ERROR_INVALID_PARAM = -2,
    KELVRA_ERROR_NOT_FOUND = -5,
    KELVRA_ERROR_BUSY = -6,
    KELVRA_ERROR_NO_MEM = -11,
    KELVRA_ERROR_LIBUSB = -1000,
    KELVRA_ERROR_THREAD = -1001,
    KELVRA_ERROR_STREAMING_THREAD_ERR = -1002,
    KELVRA_ERROR_STREAMING_STOPPED = -1003,
    KELVRA_ERROR_OTHER = -9999
};

enum kelvra_request {
    KELVRA_REQ_RECEIVER_MODE = 1,
    KELVRA_REQ_SET_SAMPLERATE = 12,
    KELVRA_REQ_SET_FREQ = 13,
    KELVRA_REQ_SET_LNA_GAIN = 14,
    KELVRA_REQ_SET_MIXER_GAIN = 15,
    KELVRA_REQ_SET_VGA_GAIN = 16,
    KELVRA_REQ_SET_LNA_AGC = 17,
    KELVRA_REQ_SET_MIXER_AGC = 18,
    KELVRA_REQ_GPIO_WRITE = 21
};

struct int16_iq_converter;
struct float_iq_converter;
typedef struct kelvra_device kelvra_device;

/* Handed to the sample callback for each converted buffer; valid only during the call. */
typedef struct kelvra_transfer {
    kelvra_device* device;
    void* ctx;            /* the ctx given to kelvra_start_rx */
    void* samples;        /* element type follows sample_type; overwritten by the next buffer */
    int32_t sample_count; /* see enum kelvra_sample_type */
    int32_t sample_type;
} kelvra_transfer;

/* Runs on the conversion thread. Returns 0 to go on, anything else to end delivery (the stream
 * then stays busy until kelvra_stop_rx). It may call kelvra_stop_rx, which then ends delivery once
 * the callback returns and leaves the thread to the next start, stop or close to join; on this
 * thread kelvra_close is refused and kelvra_start_rx cannot start a stream. */
typedef int (*kelvra_sample_block_cb)(kelvra_transfer* transfer);

/* Supplies the destination of the next converted buffer: (buffer_size / 2) * 8 bytes, which the
 * library writes only until the callback for that buffer returns (the callback gets it as
 * transfer->samples). NULL when none is free: the buffer is then dropped and counted in
 * buffers_dropped. Runs on the conversion thread before each buffer of every type but
 * KELVRA_SAMPLE_UINT16_REAL (which hands on the ring's own buffer), under the callback's rules. */
typedef void* (*kelvra_output_fn)(void* ctx);

/* Told that a stream ended by itself: a resubmission refused (the receiver is gone), an
 * event-handling error, or no completion with a full buffer for about a second while they keep
 * failing. Called once for such a stream, on the conversion thread as its last act (no block
 * callback follows), never for a stream that a stop or a non-zero callback result ended. The
 * same rules as for the block callback apply; the stream stays ended until kelvra_stop_rx or the
 * next kelvra_start_rx. */
typedef void (*kelvra_stream_end_cb)(kelvra_device* device, void* ctx);

/* Counters of the stream since kelvra_open, read without locks. buffers_delivered is written by
 * the conversion thread, the others by the completion handler, which libusb never runs on two
 * threads at once (usually the USB event thread; a synchronous request or a stop waiting for its
 * cancellations may run it too). Completions that arrive while a stop is under way count nowhere.
 */
typedef struct kelvra_stats {
    uint64_t buffers_completed;  /* completions with status "completed" and a full length */
    uint64_t buffers_delivered;  /* buffers whose callback returned */
    uint64_t buffers_dropped;    /* completed buffers the full ring could not take, and buffers
                                  * the output provider had no destination for (conversion thread) */
    uint64_t short_completions;  /* completed with fewer than buffer_size bytes: not handed on */
    uint64_t failed_completions; /* error, stall, overflow, no-device status (not cancellation) */
    uint64_t resubmit_failures;  /* resubmissions libusb refused: streaming ended by itself */
} kelvra_stats;

/* One opened receiver, allocated by kelvra_open and freed by kelvra_close: the record's documented
 * layout (the library keeps its own bookkeeping beside it, which callers cannot see). Callers treat
 * all of it as read-only. */
struct kelvra_device {
    libusb_context* usb_context;
    libusb_device_handle* usb_handle;
    struct libusb_transfer** transfers;
    kelvra_sample_block_cb callback;
    /* Plain stores of 0 or 1, accessed atomically. streaming: 1 by a start; 0 by a stop or close
     * (caller's thread) and by the library when streaming ends by itself: the completion handler
     * after a refused resubmission, the USB event thread after an event-handling error.
     * stop_requested: by a stop or close (caller's thread: 1, and 0 once all is joined and back)
     * and by the conversion thread (1 when the callback returns non-zero). */
    int32_t streaming;
    int32_t stop_requested;
    pthread_t event_thread;
    pthread_t conversion_thread;
    pthread_cond_t ring_cond;
    pthread_mutex_t ring_mutex;
    uint32_t transfer_count;
    uint32_t buffer_size;
    uint16_t* ring[KELVRA_RING_SLOTS];
    uint32_t write_index;     /* written by the completion handler (and start); 0..31 */
    uint32_t read_index;      /* written by the conversion thread (and start) */
    int32_t consumer_waiting; /* written by the conversion thread (and start) */
    void* output_buffer;      /* (buffer_size / 2) * 8 bytes */
    struct float_iq_converter* float_converter;
    struct int16_iq_converter* int16_converter;
    void* ctx;
    int32_t sample_type;
};

/* Finds, opens, configures (configuration 1) and claims (interface 0) the first attached receiver
 * and allocates everything streaming needs, both converters included. *device_out is NULL on
 * failure, and then nothing stays allocated or open.
 * Returns 0, KELVRA_ERROR_NO_MEM, KELVRA_ERROR_LIBUSB or KELVRA_ERROR_NOT_FOUND
 * (KELVRA_ERROR_INVALID_PARAM for a NULL device_out). */
int kelvra_open(kelvra_device** device_out);
/* Stops streaming, switches receive mode off, releases and frees everything. NULL returns 0.
 * Returns KELVRA_ERROR_LIBUSB when the receive-mode-off request failed (all is released anyway).
 * On the conversion thread (from a callback) it does nothing and returns KELVRA_ERROR_BUSY. */
int kelvra_close(kelvra_device* device);

/* Request operations: one synchronous control transfer each, caller's thread; they may run beside
 * streaming. A receiver that does not answer within one second fails the request. Return 0 or
 * KELVRA_ERROR_LIBUSB (also for a NULL device, which sends nothing). */
int kelvra_set_samplerate(kelvra_device* device, uint32_t rate_index); /* 0: 20 M, 1: 5 M words/s */
int kelvra_set_freq(kelvra_device* device, uint32_t freq_hz);
int kelvra_set_lna_gain(kelvra_device* device, uint8_t value);   /* 0..14 */
int kelvra_set_mixer_gain(kelvra_device* device, uint8_t value); /* 0..15 */
int kelvra_set_vga_gain(kelvra_device* device, uint8_t value);   /* 0..15 */
/* AGC: value travels in wIndex as the gain steps do; 0 (off) is all the plug-in sends. */
int kelvra_set_lna_agc(kelvra_device* device, uint8_t value);
int kelvra_set_mixer_agc(kelvra_device* device, uint8_t value);
int kelvra_set_rf_bias(kelvra_device* device, uint8_t on); /* bias-tee power 1 on, 0 off */
/* Takes effect at the next block. Returns 0, or KELVRA_ERROR_INVALID_PARAM outside 0..5 (the
 * type is then unchanged) or for a NULL device. */
int kelvra_set_sample_type(kelvra_device* device, int32_t type);

/* Constant text for a code; "kelvra unknown error" for codes not in enum kelvra_error. */
const char* kelvra_error_name(int code);

/* Receive mode on, 16 bulk transfers in flight, the two threads started. Returns 0,
 * KELVRA_ERROR_LIBUSB (also for a NULL device, which sends nothing), KELVRA_ERROR_BUSY (streaming,
 * or stopping after a non-zero callback result, until kelvra_stop_rx; ctx is stored all the same),
 * KELVRA_ERROR_THREAD or KELVRA_ERROR_INVALID_PARAM (NULL callback); on the conversion thread
 * KELVRA_ERROR_BUSY while its stream delivers, KELVRA_ERROR_THREAD after a stop from there. Threads
 * of a stream that ended by itself (a failed resubmission or event-handling error) are joined
 * first. A failed start undoes itself before it returns: transfers back, threads joined, the record
 * idle (receive mode stays on until kelvra_stop_rx). */
int kelvra_start_rx(kelvra_device* device, kelvra_sample_block_cb callback, void* ctx);
/* Ends streaming in whatever state it is (every thread of the last start woken and joined, every
 * cancelled transfer back: waited for at most half a second, so a receiver that is gone cannot
 * hang the caller), then receive mode off (at most a second more). When it returns no callback
 * runs. Called from a callback on the conversion thread it ends delivery instead (no callback
 * after the running one, transfers cancelled, receive mode off) and leaves the joining to the next
 * start, stop or close. Returns 0 or KELVRA_ERROR_LIBUSB (mode-off request failed, or a NULL
 * device). */
int kelvra_stop_rx(kelvra_device* device);

/* Has the conversion thread write each converted buffer where provider(ctx) says instead of into
 * output_buffer (see kelvra_output_fn); a NULL provider restores output_buffer. Kept across starts
 * and stops. Returns 0, KELVRA_ERROR_BUSY while streaming or, after a stream that ended by itself,
 * until kelvra_stop_rx (nothing changes then), or KELVRA_ERROR_INVALID_PARAM for a NULL device. */
int kelvra_set_output_provider(kelvra_device* device, kelvra_output_fn provider, void* ctx);

/* Registers the callback for streams that end by itself (NULL: none, the default). Kept across
 * starts and stops. Caller's thread, not from a callback. Returns 0, KELVRA_ERROR_BUSY under the
 * same rule as kelvra_set_output_provider (nothing changes then), or KELVRA_ERROR_INVALID_PARAM for
 * a NULL device. */
int kelvra_set_stream_end_callback(kelvra_device* device, kelvra_stream_end_cb callback, void* ctx);

/* Copies the counters into *stats (values may be a moment old while streaming); changes nothing.
 * Returns 0, or KELVRA_ERROR_INVALID_PARAM for a NULL argument. */
int kelvra_get_stats(kelvra_device* device, kelvra_stats* stats);

/* What a program runs against, told at run time (KELVRA_API_VERSION tells it at compile time). */
typedef struct kelvra_version {
    uint16_t major;       /* the soname's number: libkelvra.so.<major> */
    uint16_t minor;       /* raised by additions to the interface */
    uint16_t micro;       /* raised by releases that change no interface */
    uint32_t api_version; /* the KELVRA_API_VERSION the library was built with */
    const char* text;     /* "major.minor.micro" */
} kelvra_version;

/* The running library's version, which is the project's release version (the plug-in, the
 * SoapySDR module and the tools carry the same). Takes no record, any thread; the result is
 * constant and lives as long as the library. */
const kelvra_version* kelvra_get_version(void);

/* Discovery and choice among several receivers. */

#define KELVRA_SERIAL_SIZE 128 /* bytes of a serial text, terminator included */

/* One attached receiver as kelvra_list_devices saw it. */
typedef struct kelvra_device_info {
    uint8_t bus;
    uint8_t address;
    char serial[KELVRA_SERIAL_SIZE]; /* USB serial-number string; "" when it could not be read */
} kelvra_device_info;

/* Every attached 1d50:60a1 in libusb's order, whether another program has claimed it or not:
 * fills the first min(count, capacity) entries of infos (NULL when capacity is 0) and opens none
 * for longer than reading its serial takes. Returns the count, or KELVRA_ERROR_LIBUSB
 * (KELVRA_ERROR_INVALID_PARAM for a negative capacity or NULL infos with a positive one). */
int kelvra_list_devices(kelvra_device_info* infos, int capacity);
/* As kelvra_open, but takes the receiver whose serial is `serial`; NULL or "" takes the first
 * usable one exactly as kelvra_open does. Returns KELVRA_ERROR_NOT_FOUND when no attached receiver
 * has that serial and KELVRA_ERROR_BUSY when it has but its interface is claimed elsewhere. */
int kelvra_open_serial(kelvra_device** device_out, const char* serial);
/* Copies the serial of the opened receiver into out (size bytes, terminated, cut to fit).
 * Returns 0, KELVRA_ERROR_LIBUSB (the descriptor could not be read; out is "") or
 * KELVRA_ERROR_INVALID_PARAM (NULL device or out, or size 0). */
int kelvra_get_serial(kelvra_device* device, char* out, size_t size);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
