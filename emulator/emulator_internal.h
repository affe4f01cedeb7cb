// SPDX-License-Identifier: MIT
// Internals shared by the emulator's files: the per-device state that the usbdevfs handler (on
// umockdev's worker thread), the pacing thread and the test's thread share under EmuState::mu.
#pragma once

#include "kelvra_emulator.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace kelvra_emu {

inline constexpr uint16_t kVendorId = 0x1d50;
inline constexpr uint16_t kReceiverProductId = 0x60a1;
inline constexpr uint16_t kDecoyProductId = 0x60a7;
inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint32_t kRateFast = 20000000;  // words/s, SET_SAMPLERATE index 0
inline constexpr uint32_t kRateSlow = 5000000;   // words/s, SET_SAMPLERATE index 1

// String descriptor indices of the device descriptor, and their texts (the serial is per device).
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;
inline constexpr const char* kManufacturerString = "Kelvra";
inline constexpr const char* kProductString = "Kelvra One";

// The receiver's vendor requests.
inline constexpr uint8_t kReqReceiverMode = 1;
inline constexpr uint8_t kReqSetSamplerate = 12;
inline constexpr uint8_t kReqSetFreq = 13;
inline constexpr uint8_t kReqSetLnaGain = 14;
inline constexpr uint8_t kReqSetMixerGain = 15;
inline constexpr uint8_t kReqSetVgaGain = 16;
inline constexpr uint8_t kReqSetLnaAgc = 17;
inline constexpr uint8_t kReqSetMixerAgc = 18;
inline constexpr uint8_t kReqGpioWrite = 21;

// One URB as the client submitted it, plus how it is going to end.
struct Urb {
    uintptr_t addr = 0;                           // the client's struct usbdevfs_urb
    const UMockdevIoctlClient* client = nullptr;  // the connection that submitted it
    uint8_t type = 0;
    uint8_t endpoint = 0;
    uintptr_t buffer = 0;
    int buffer_length = 0;
    // Filled when the URB completes.
    int status = 0;
    int actual_length = 0;
    uint64_t stream_pos = 0;     // bulk: word position of the first payload word
    std::vector<uint8_t> reply;  // control IN: the reply bytes
    // Control: the request, kept while a kNoReply fault holds it.
    uint8_t setup[8] = {};
    std::vector<uint8_t> out_data;
};

// The words of a Source::path, read in pieces as they are used; shared by the receivers of a
// testbed. A regular file is read where the stream position falls (repeated); a pipe or FIFO is
// read ahead, as it comes, into a bounded ring by a thread of its own, and its words go out in the
// order they came, mid-scale where none have come (see kStreamWait) and after the pipe's end.
// fill is called under EmuState::mu only.
class FileWords {
  public:
    // nullptr, and why (one line), when `path` is not a readable regular file or pipe.
    static std::shared_ptr<FileWords> open(const std::string& path, std::string* why);
    ~FileWords();
    FileWords(const FileWords&) = delete;
    FileWords& operator=(const FileWords&) = delete;
    void fill(uint64_t pos, uint16_t* out, size_t count);
    bool stream() const { return stream_; }
    // A pipe's words read ahead and not sent yet; `ended`: no more will come.
    size_t words_ready(bool* ended);

  private:
    FileWords() = default;
    void read_ahead();

    int fd_ = -1;
    bool stream_ = false;
    uint64_t words_ = 0;            // regular file: whole words in it
    std::vector<uint8_t> scratch_;  // regular file: one piece
    // Stream: bytes in_ring_ at ring_head_ of ring_, written by the reader thread.
    std::mutex mu_;
    std::condition_variable room_;  // the reader waits for room
    bool ended_ = false;            // the pipe has ended: no more words will come
    std::vector<uint8_t> ring_;
    size_t ring_head_ = 0;
    size_t in_ring_ = 0;
    bool stopping_ = false;
    int stop_pipe_[2] = {-1, -1};
    std::thread reader_;
};

// State of a sample source; advanced in stream order at reap time.
// How long a bulk URB waits for the words of a pipe that has not ended before it completes with
// mid-scale words where they are missing: a writer that falls behind holds the stream up rather
// than leave gaps, but never without end. The URB waits in the pending queue, so nothing else
// (control requests, other devices) waits with it.
inline constexpr std::chrono::milliseconds kStreamWait{1000};

struct SourceState {
    Source source;
    std::shared_ptr<FileWords> file;  // kFile
    bool ready = true;
    // kTone: phase of each tone in cycles at the next word, and the noise generator (xoshiro256**
    // state, plus the table indices of its last output not used yet)
    std::vector<double> phase;
    uint64_t rng[4] = {};
    uint64_t noise_bits = 0;
    int noise_left = 0;
    uint64_t next_pos = 0;  // the word position the generator is at
};

struct FaultRule {
    int request = -1;  // b_request of a control fault; -1 for a bulk fault
    int fault = 0;     // ControlFault or BulkFault value
    When when = When::kOnce;
    int countdown = 1;  // nth: matches left until it fires (1 = the next one)
};

struct EmuState;

struct EmuDevice {
    int index = 0;
    Device kind = Device::kReceiver;
    int devnum = 0;
    std::string sysfs_path;  // as umockdev returned it
    std::string devnode;     // /dev/bus/usb/001/NNN, as the client sees it
    std::string node_file;   // the FIFO inside the testbed's root
    UMockdevIoctlBase* handler = nullptr;
    EmuState* owner = nullptr;
    SourceState source;  // each receiver runs its own generator
    int bell_fd = -1;
    bool bell_idle = false;  // one byte in the FIFO, or the terminal stopped: nothing to reap
    // Remote clients: the node is a pseudo-terminal whose controlling end this is (see
    // attach_usbdevfs); closing it hangs up every open of the node, in any process.
    int pty_master = -1;
    bool present = true;    // false after unplug
    bool replaced = false;  // a replug put a fresh record in this one's place
    // What took the place of the client's descriptors on the node at unplug ("pipe:[inode]"):
    // once no descriptor of the process is that pipe any more, the client has let go of the node.
    std::string unplug_pipe;
    bool configured = false;
    bool claimed = false;
    UMockdevIoctlClient* claimed_by = nullptr;  // a reference to the claiming connection
    std::string serial;
    bool mode_on = false;
    uint32_t rate = kRateFast;
    std::chrono::steady_clock::time_point pace_start{};
    uint64_t pace_words = 0;  // words of time budget used since pace_start
    uint64_t words_sent = 0;
    uint64_t completions = 0;
    uint64_t empty_reaps = 0;  // reaps answered "nothing to reap"
    int opens = 0;
    // Since when the first pending URB waits for the words of a pipe (epoch: it does not).
    std::chrono::steady_clock::time_point starved_since{};
    std::deque<Urb> pending;    // bulk URBs waiting for data, in submission order
    std::deque<Urb> done;       // completed URBs waiting to be reaped
    std::deque<Urb> held;       // control URBs held by a kNoReply fault
    std::deque<Urb> discarded;  // bulk URBs cancelled while discards are held
};

struct EmuState {
    TestbedConfig config;
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    int next_devnum = 2;
    int next_port = 1;

    mutable std::mutex mu;
    std::condition_variable wake;  // the pacing thread waits on this
    bool quit = false;
    bool paced = true;
    Source source;
    std::shared_ptr<FileWords> source_file;  // source.path opened, for a kFile source
    std::vector<std::unique_ptr<EmuDevice>> devices;
    std::vector<ControlRecord> log;
    std::vector<InterfaceRecord> interface_log;
    uint64_t next_sequence = 1;  // shared by both logs
    bool hold_discards = false;
    std::vector<FaultRule> control_faults;
    std::vector<FaultRule> bulk_faults;
    bool refuse_config = false;
    bool refuse_claim = false;
    bool refuse_bulk = false;  // set by a kRefuseBulkAfter request
    std::thread pacer;
};

// usbdevfs.cpp
bool attach_usbdevfs(EmuState& impl, EmuDevice& dev);
void detach_usbdevfs(EmuState& impl, EmuDevice& dev);
// Completes every bulk URB whose data is due at `now`; caller holds impl.mu.
void advance_stream(EmuState& impl, EmuDevice& dev, std::chrono::steady_clock::time_point now);
// When the first pending URB of `dev` becomes due (time_point::max() if never while nothing
// changes).
std::chrono::steady_clock::time_point next_due(const EmuState& impl, const EmuDevice& dev);
// Makes a completed URB visible to the client's poll (FIFO emptied) or hides it (one byte in).
void set_doorbell(EmuDevice& dev, bool something_to_reap);
// Every descriptor of this process that has `path` open, but `except`.
std::vector<int> fds_on(const std::string& path, int except);
// Unplug as every process that has the node open sees it: poll reports POLLERR on its descriptor
// (remote clients; a FIFO node cannot do that). Caller holds impl.mu.
void hang_up_node(EmuDevice& dev);
// Makes dev.node_file a link to a new pseudo-terminal for clients in other processes (the
// doorbell and hang-up above then use it). False, with nothing made, when it cannot be.
bool make_pty_node(EmuDevice& dev);
// Interface 0 free again (claimed false, the claimant's reference dropped); caller holds impl.mu.
void release_claim(EmuDevice& dev);
// Completes held control URBs with their normal answers; caller holds impl.mu.
void release_held(EmuState& impl, EmuDevice& dev);
// Completes the URBs whose discard was held as cancelled; caller holds impl.mu.
void release_discarded(EmuDevice& dev);

// sources.cpp
// `file`: the opened Source::path of a kFile source (nullptr when it could not be opened).
void source_reset(SourceState& state, const Source& source,
                  std::shared_ptr<FileWords> file = nullptr);
// Writes `count` words starting at stream position `pos` for a word rate of `rate`.
void source_fill(SourceState& state, uint64_t pos, uint32_t rate, uint16_t* out, size_t count);

}  // namespace kelvra_emu
