// SPDX-License-Identifier: MIT
// Emulated Kelvra receiver for tests, benchmarks and the demo. Runs inside the process that uses
// libusb, under umockdev's preload (`umockdev-wrapper PROGRAM`): it fakes /sys and /dev/bus/usb
// and answers the usbdevfs ioctls of the receiver, so the real, unmodified libusb drives it.
//
// Create the Testbed before the first libusb_init of the process that should see it, and close
// every libusb handle on its devices before destroying it (its sockets go with it). One Testbed
// at a time per process; a new one may follow the old. Bulk URBs complete only while receive mode
// is on; the counting patterns continue across transfers, mode changes and replugs of one testbed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvra_emu {

// True when umockdev's preload library is in this process (checked through LD_PRELOAD).
bool preload_active();

enum class Device {
    kReceiver,     // 1d50:60a1, configuration 1, interface 0, bulk IN 0x81, high speed
    kDecoy,        // vendor 0x1d50, another product: must never be opened
    kUnclaimable,  // a second 1d50:60a1 whose interface 0 refuses to be claimed
};

struct TestbedConfig {
    // NOLINTNEXTLINE(google-explicit-constructor): TestbedConfig{{Device::kReceiver, ...}}
    TestbedConfig(std::vector<Device> devices_in_order = {Device::kReceiver})
        : devices(std::move(devices_in_order)) {}

    // Devices in enumeration order; the default is just the receiver.
    std::vector<Device> devices;
    // USB serial-number string of device i; missing or empty entries get default_serial(i).
    std::vector<std::string> serials;
    // The clients run in other processes (a program started under the preload against this
    // testbed): their memory is reached through umockdev's copies, never in place, and the
    // testbed's process itself needs no preload. Their device nodes are pseudo-terminals, so an
    // unplug reaches them (see attach_usbdevfs); the record of an unplugged receiver stays until
    // the testbed ends, as this process cannot see when they let go of it.
    bool remote_clients = false;
};

// "KV" and six digits of index + 1: "KV000001" for the first device.
std::string default_serial(int device_index);

enum class SourceKind { kCounting, kTone, kFile, kWideCounting };

struct Source {
    SourceKind kind = SourceKind::kCounting;
    // kCounting: word n carries n modulo 65536 (all 16 bits), so gaps and repeats of words show;
    // its period divides a transfer, so every whole buffer is the same.
    // kWideCounting: the pair of words 2k, 2k+1 carries the 32-bit counter k (see
    // wide_counting_word), so a lost, repeated or reordered whole buffer shows too.
    // kTone: 12-bit offset binary words of sum of tones plus Gaussian noise, fixed seed.
    struct Tone {
        double offset_hz;   // relative to the tuned LO as the host sees it after conversion
        double level_dbfs;  // amplitude relative to full scale (0 dBFS = 2047 counts peak)
    };
    std::vector<Tone> tones{{250000.0, -6.0}};
    double noise_dbfs = -60.0;  // RMS of the noise relative to full scale; <= -200 means none
    uint64_t seed = 1;
    // kFile: raw little-endian 16-bit words. A regular file repeats when it ends; a pipe or FIFO
    // (replay from /dev/stdin) is read as it comes and gives mid-scale words (silence) where its
    // words have not come in time and after its end. Read in pieces as they are used.
    std::string path;
};

// Whether `path` can be a kFile source: a readable regular file with a whole word in it, or a
// pipe or FIFO. False with the reason (a short phrase: "a directory, ...") otherwise.
bool check_source_file(const std::string& path, std::string* why);

// Word `pos` of the kWideCounting stream. Pair k splits counter k over two words: the 12 sample
// bits of the first carry bits 0-11 and of the second bits 12-23; their top 4 bits (which carry no
// sample) carry bits 24-27 and 28-31. Raw words repeat after 2^33 words (65536 transfers of 262144
// bytes); the sample bits that a converting path keeps repeat after 2^25 words (256 transfers).
constexpr uint16_t wide_counting_word(uint64_t pos) {
    const auto k = static_cast<uint32_t>(pos >> 1);
    return static_cast<uint16_t>((pos & 1) == 0 ? (k & 0xfff) | ((k >> 12) & 0xf000)
                                                : ((k >> 12) & 0xfff) | ((k >> 16) & 0xf000));
}

// The counter that the pair (first, second) of kWideCounting words carries.
constexpr uint32_t wide_counting_value(uint16_t first, uint16_t second) {
    return (first & 0xfffu) | (second & 0xfffu) << 12 | (first & 0xf000u) << 12 |
           (second & 0xf000u) << 16;
}

// Follows a kWideCounting stream piece by piece (a transfer, a block), each an even number of
// words from an even stream position. A piece that does not go on where the one before ended
// (one lost, repeated or reordered in between), or is not continuous inside, is a break; the
// track then goes on from that piece's last pair. Not thread-safe: one reader at a time.
struct CountingTrack {
    uint64_t pieces = 0;
    uint64_t breaks = 0;
    uint64_t words = 0;
    uint32_t first = 0;  // the counter of the first piece's first pair
    uint32_t next = 0;   // the counter the next piece should begin with
    // True when the piece continues the stream. An odd word at the end is ignored.
    bool follow(const uint16_t* words, size_t count);
};

enum class When { kOnce, kAlways, kNth };

// What a vendor request does instead of a normal answer.
enum class ControlFault {
    kStall,       // ends with -EPIPE: libusb reports LIBUSB_ERROR_PIPE
    kShortReply,  // IN: 0 data bytes; OUT: fewer bytes taken than sent
    kNoReply,     // never completes: a libusb time-out, or blocks until the testbed ends or
                  // clear_faults
    // Answered as usual; from then on every bulk submission fails (EIO, which libusb reports as
    // LIBUSB_ERROR_IO) until clear_faults.
    kRefuseBulkAfter,
};

// What a bulk completion does instead of a full buffer.
enum class BulkFault {
    kErrorStatus,  // the URB ends with an I/O error: LIBUSB_TRANSFER_ERROR
    kShortLength,  // completes with half the requested length
    kStall,        // LIBUSB_TRANSFER_STALL
    kOverflow,     // LIBUSB_TRANSFER_OVERFLOW
};

struct ControlRecord {
    uint8_t bm_request_type;
    uint8_t b_request;
    uint16_t w_value;
    uint16_t w_index;
    uint16_t w_length;
    std::vector<uint8_t> data;  // OUT data stage as sent (empty for IN and no-data requests)
    int device_index;           // position in TestbedConfig::devices
    std::chrono::steady_clock::time_point time;
    // Order among control requests and interface operations together (see InterfaceRecord).
    uint64_t sequence = 0;
};

enum class InterfaceOp { kSetConfiguration, kClaimInterface, kReleaseInterface };

// A configuration or interface ioctl, numbered in one sequence with the control requests, so that
// a test can tell what a client sent before it released the interface.
struct InterfaceRecord {
    InterfaceOp op;
    int value;   // the configuration or interface number asked for
    int result;  // 0, or the errno the receiver refused it with
    int device_index;
    std::chrono::steady_clock::time_point time;
    uint64_t sequence;
};

class Testbed {
  public:
    // Returns nullptr (and says why on stderr) when the preload is missing (unless the clients
    // are remote).
    static std::unique_ptr<Testbed> create(const TestbedConfig& config = {});
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Sample source and pacing of every receiver of the testbed.
    void set_source(const Source& source);
    // False when the last set_source could not read its file (the receiver then sends
    // mid-scale words).
    bool source_ready() const;
    // Paced: words go out at the rate chosen by SET_SAMPLERATE (20 M or 5 M words/s);
    // unpaced: as fast as the client reaps.
    void set_paced(bool paced);

    // Every control request since creation or the last clear, in order.
    std::vector<ControlRecord> control_log() const;
    void clear_control_log();
    // Every configuration and interface operation since creation or the last clear, in order.
    std::vector<InterfaceRecord> interface_log() const;
    void clear_interface_log();

    // Fault for request b_request: When::kOnce (the next one), kAlways, or kNth (the n-th from
    // now, 1-based).
    void inject_control_fault(uint8_t b_request, ControlFault fault, When when, int n = 1);
    void inject_bulk_fault(BulkFault fault, When when, int n = 1);
    void refuse_configuration(bool refuse);  // SETCONFIGURATION fails on the receiver
    void refuse_claim(bool refuse);          // CLAIMINTERFACE fails on the receiver
    // While on, the receiver stops answering cancellations: DISCARDURB of a waiting bulk URB
    // succeeds, as the kernel's asynchronous unlink does, but the URB never comes back, so libusb
    // keeps the transfer in flight as "cancelling". (Refusing with EINVAL would not model this:
    // libusb takes that as "already done, about to be reaped".) Turning it off, clear_faults,
    // and the testbed's end give the held URBs back as cancelled.
    void hold_discards(bool hold);
    int discards_held() const;  // URBs of the (first) receiver held at the moment
    void clear_faults();        // also releases requests held by kNoReply and held discards

    // Unplug the first receiver: in-flight URBs end with no-device, libusb sees POLLERR, later
    // calls fail; the device leaves /sys (a hotplug "left" event) and new searches miss it.
    void unplug();
    // Plug the receiver in again (a new device node); a new libusb_init or hotplug finds it.
    void replug();

    // State of the (first) receiver as the requests left it.
    bool receive_mode() const;
    uint32_t word_rate() const;   // 20000000 or 5000000
    uint64_t words_sent() const;  // bulk payload words delivered so far
    uint64_t bulk_completions() const;
    // How often a client opened the node of device `device_index` (position in
    // TestbedConfig::devices), so that tests can prove a decoy was never opened.
    int open_count(int device_index) const;
    // Whether a client has claimed interface 0 of device `device_index`.
    bool claimed(int device_index) const;
    // The folder that a client process needs as UMOCKDEV_DIR, beside umockdev's preload.
    std::string root_dir() const;

  private:
    Testbed();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra_emu
