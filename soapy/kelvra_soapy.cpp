// SPDX-License-Identifier: MIT
#include "kelvra_soapy.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Time.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "gain_map.h"
#include "receiver_description.h"

#ifndef KELVRA_VERSION
// Stands in when the build defines no KELVRA_VERSION, so getHardwareInfo still has a
// library_version to report.
#define KELVRA_VERSION "unknown"
#endif

namespace kelvra::soapy {

namespace {

constexpr const char* kBiasTeeKey = "biastee";
constexpr const char* kAntenna = "RX";

// next_block's word that an operation wants the reading side: not a SoapySDR code.
constexpr int kStepAside = 1;
// How often an operation that waits for readers to step aside or leave looks again; they are
// woken, so the wait is short.
constexpr std::chrono::microseconds kReaderPoll{200};

// The match is exact, case included. The pointer returned leads into kGainElements itself and not
// to a copy, which the address comparisons in the named setGain and getGain depend on.
const GainElement* gain_element(const std::string& name) {
    for (const GainElement& element : kGainElements) {
        if (name == element.name) return &element;
    }
    return nullptr;
}

// Turns an unknown name into an exception, so callers can use the reference without a null check.
const GainElement& known_element(const std::string& name) {
    const GainElement* element = gain_element(name);
    if (element == nullptr) {
        throw std::invalid_argument("kelvra: no gain element '" + name + "' (LNA, MIX, VGA)");
    }
    return *element;
}

std::string label_of(const std::string& serial) {
    return std::string(kHardwareKey) + " " + serial;
}

double rate_hz_at(int host_srate_idx) {
    return static_cast<double>(output_rates[host_srate_idx].rate_hz);
}

double bandwidth_hz_at(int host_srate_idx) {
    return static_cast<double>(output_rates[host_srate_idx].usable_bandwidth_hz);
}

// "2.5e6 or 10e6": the rates offered, for a refusal.
std::string offered_rates_text() {
    std::string text;
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        // %g drops trailing zeros: 2500000 Hz becomes "2.5" and then "2.5e6". The separator goes
        // before the number: nothing for the first, " or " for the last and a comma for those
        // between, so three rates would read "a, b or c".
        char number[32];
        std::snprintf(number, sizeof number, "%ge6", rate_hz_at(i) / 1e6);
        text += (i == 0 ? "" : i + 1 == kOutputRateCount ? " or " : ", ") + std::string(number);
    }
    return text;
}

// Three separate ways of losing a buffer, added into one running count. on_block works with the
// difference between two looks at it, so the absolute value does not matter.
uint64_t lost_buffers(const kelvra_stats& stats) {
    return stats.buffers_dropped + stats.failed_completions + stats.short_completions;
}

}  // namespace

// State of one set-up stream, shared by three sides: the library's callbacks fill the queue, one
// reading call at a time empties it, and the control methods start and end activations. The plain
// fields belong to one side each, as grouped below; what crosses between sides is atomic or goes
// through the queue.
struct KelvraDevice::RxStream {
    RxStream(int32_t type, size_t bytes) : sample_type(type), sample_bytes(bytes) {
        // The throw leaves setupStream before stream_ is assigned, so a failed allocation leaves
        // the device without a stream and setupStream can be called again.
        if (!queue.init(kQueueBlocks, kOutputBytes)) throw std::bad_alloc();
    }

    const int32_t sample_type;
    const size_t sample_bytes;
    StreamQueue queue;
    std::atomic<bool> active{false};
    // The library said the stream ended by itself (conversion thread); cleared by each start.
    std::atomic<bool> died{false};
    // Activations ended by deactivateStream or a failed restart: each is told to a reader once.
    std::atomic<uint32_t> ends{0};
    // Producer (library callback) only: the lost-buffer count when it last looked, and where the
    // next block lies.
    uint64_t lost_seen = 0;
    StreamPosition position;
    // Consumer only (and an activation, with the readers held off).
    size_t consumed = 0;        // samples of the front block already read
    // Cleared when the block is popped, so the gap flag of the next block is reported afresh.
    bool gap_reported = false;  // the front block's gap was returned as an overflow
    bool acquired = false;      // the front block is out through acquireReadBuffer
    uint32_t ends_seen = 0;     // the ends already told

    // Readers wake and find no more blocks coming; one that was told the stream died already
    // is not told again.
    void end_activation() {
        active.store(false);
        if (died.load()) return;
        // The count goes up before the wake, so a reader that wakes and looks at it finds the new
        // value and does not go back to sleep.
        ends.fetch_add(1, std::memory_order_seq_cst);
        queue.wake();
    }
};

// One reading call inside the device: counted from its start to its end (the count going down is
// its last touch of the device), and as busy while it uses the stream, which it does only while
// the gate is open.
class KelvraDevice::Reader {
  public:
    // Readers do not take mu_, so a reader waiting for samples does not hold up a gain or
    // frequency change. Two counts take the place of the lock: readers_inside_ keeps the device
    // alive until the call is over, and readers_busy_ keeps the stream alive while the call uses
    // it.
    explicit Reader(KelvraDevice& device) : device_(device) {
        device_.readers_inside_.fetch_add(1, std::memory_order_seq_cst);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        // Busy goes down before inside: once the destructor sees readers_inside_ at zero it may
        // free the device, so nothing may touch the device after the second decrement.
        step_aside();
        device_.readers_inside_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Busy once the gate is open; false when it stayed closed until `deadline`.
    bool enter(Deadline deadline) {
        for (;;) {
            if (!busy_) {
                // The reader raises its count first and looks at the gate second, while the
                // closing side stores the gate first and looks at the count second. Whatever the
                // interleaving, at least one of them sees the other; with the steps swapped, a
                // reader could go in while the closing side finds nobody busy.
                device_.readers_busy_.fetch_add(1, std::memory_order_seq_cst);
                busy_ = true;
            }
            // seq_cst against the closing side's store of the gate and its look at the count.
            if (device_.gate_closed_.load(std::memory_order_seq_cst) == 0) return true;
            // The count must go down before the wait, otherwise close_to_readers would wait for a
            // reader that is itself waiting for the gate. After the wait the loop registers again
            // and looks at the gate once more, since it may have closed again in between.
            step_aside();
            std::unique_lock lock(device_.gate_mu_);
            const bool open = device_.gate_cv_.wait_until(lock, deadline, [&] {
                return device_.gate_closed_.load(std::memory_order_seq_cst) == 0;
            });
            if (!open) return false;
        }
    }

  private:
    void step_aside() {
        // Makes the call harmless when enter already stepped aside or the reader never became
        // busy, so the destructor can call it on each path.
        if (!busy_) return;
        device_.readers_busy_.fetch_sub(1, std::memory_order_seq_cst);
        busy_ = false;
    }

    KelvraDevice& device_;
    bool busy_ = false;
};

SoapySDR::KwargsList find_devices(const SoapySDR::Kwargs& args) {
    SoapySDR::KwargsList results;
    const auto wanted = args.find("serial");
    // A driver asked for by name other than ours is not a question for us.
    const auto driver = args.find("driver");
    // A missing driver key counts as a question for us; a different one gets an empty list without
    // the library being asked.
    if (driver != args.end() && driver->second != kDriverKey) return results;
    kelvra_device_info infos[16];
    const int count = kelvra_list_devices(infos, 16);
    // The library's count may exceed the room in infos, so it is capped at 16; zero or a negative
    // count leaves the list empty.
    for (int i = 0; i < std::min(count, 16); ++i) {
        const std::string serial = infos[i].serial;
        // An empty serial in the arguments is no filter, the same as leaving it out.
        if (wanted != args.end() && !wanted->second.empty() && wanted->second != serial) continue;
        SoapySDR::Kwargs result;
        result["driver"] = kDriverKey;
        result["serial"] = serial;
        result["label"] = label_of(serial);
        results.push_back(result);
    }
    return results;
}

KelvraDevice::KelvraDevice(const SoapySDR::Kwargs& args) {
    const auto wanted = args.find("serial");
    const std::string serial = wanted != args.end() ? wanted->second : std::string();
    const int opened = kelvra_open_serial(&device_, serial.c_str());
    if (opened != KELVRA_SUCCESS) {
        throw std::runtime_error("kelvra: cannot open the receiver" +
                                 (serial.empty() ? std::string() : " with serial " + serial) +
                                 ": " + kelvra_error_name(opened));
    }
    char text[KELVRA_SERIAL_SIZE];
    // Read back from the device rather than taken from the arguments, so the serial is known even
    // when the caller named none.
    if (kelvra_get_serial(device_, text, sizeof text) == KELVRA_SUCCESS) serial_ = text;
    // A known state to report: the plug-in's defaults.
    const gain_step& step = gain_table[kDefaultGainStep];
    lna_ = step.lna;
    mixer_ = step.mixer;
    vga_ = step.vga;
    // The elements of a braced list are evaluated from left to right, so the calls go out in the
    // order written. All of them run even if an early one is refused; the loop below then reports
    // the first failure.
    const int results[] = {
        kelvra_set_samplerate(device_, output_rates[host_srate_idx_.load()].receiver_rate_index),
        kelvra_set_freq(device_, static_cast<uint32_t>(frequency_hz_)),
        kelvra_set_lna_gain(device_, lna_),
        kelvra_set_mixer_gain(device_, mixer_),
        kelvra_set_vga_gain(device_, vga_),
        kelvra_set_lna_agc(device_, 0),
        kelvra_set_mixer_agc(device_, 0),
        kelvra_set_rf_bias(device_, 0),
    };
    for (int result : results) {
        if (result != KELVRA_SUCCESS) {
            // A constructor that throws gets no destructor call, so the device has to be closed
            // here.
            kelvra_close(device_);
            throw std::runtime_error(std::string("kelvra: the receiver refused its set-up: ") +
                                     kelvra_error_name(result));
        }
    }
}

// The order matters: readers leave the stream, the receiver stops, current_ is cleared and only
// then does the gate open. Readers held at the gate come in, find no stream and return an error.
// When the last one has left, the device can be closed.
KelvraDevice::~KelvraDevice() {
    // A reader still waiting in the stream wakes with an error; the device outlives it.
    close_to_readers(stream_.get());
    if (stream_ != nullptr) kelvra_stop_rx(device_);
    current_.store(nullptr, std::memory_order_seq_cst);
    reopen_to_readers();
    while (readers_inside_.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(kReaderPoll);
    }
    kelvra_close(device_);
}

// Returns once no reader is using the stream; the caller may then reset or destroy it, and must
// call reopen_to_readers afterwards. The gate is a plain 0 or 1 and not a count, so two operations
// must not close it at once: activateStream and closeStream hold mu_ for this.
void KelvraDevice::close_to_readers(RxStream* rx) {
    {
        std::lock_guard lock(gate_mu_);
        gate_closed_.store(1, std::memory_order_seq_cst);
    }
    // The wake has to follow the store. A reader woken earlier could still find the gate open, go
    // back to waiting for a block and hold this loop up until its own deadline. Without a stream
    // there is no queue to wait in.
    if (rx != nullptr) rx->queue.wake();
    while (readers_busy_.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(kReaderPoll);
    }
}

void KelvraDevice::reopen_to_readers() {
    {
        // Without the mutex the store and the notify could fall between a reader's look at the
        // gate and its going to sleep, and the reader would miss the wake.
        std::lock_guard lock(gate_mu_);
        gate_closed_.store(0, std::memory_order_seq_cst);
    }
    gate_cv_.notify_all();
}

std::string KelvraDevice::getDriverKey() const {
    return kDriverKey;
}

std::string KelvraDevice::getHardwareKey() const {
    return kHardwareKey;
}

SoapySDR::Kwargs KelvraDevice::getHardwareInfo() const {
    return {{"serial", serial_},
            {"library_version", KELVRA_VERSION},
            {"usb_id", "1d50:60a1"},
            {"label", label_of(serial_)}};
}

size_t KelvraDevice::getNumChannels(int direction) const {
    return direction == SOAPY_SDR_RX ? 1 : 0;
}

// For the queries: they answer a wrong direction or channel with an empty result, where setters
// and getters of a current value go through check_channel and throw.
bool KelvraDevice::has_channel(int direction, size_t channel) const {
    return direction == SOAPY_SDR_RX && channel == 0;
}

void KelvraDevice::check_channel(int direction, size_t channel) const {
    if (direction != SOAPY_SDR_RX) throw std::invalid_argument("kelvra: receive only");
    if (channel != 0) {
        throw std::invalid_argument("kelvra: no channel " + std::to_string(channel) +
                                    " (there is one, channel 0)");
    }
}

// Throws on failure, so a cached value assigned on the line after an apply changes just when the
// library accepted the request.
void KelvraDevice::apply(const char* what, int result) const {
    if (result != KELVRA_SUCCESS) {
        throw std::runtime_error(std::string("kelvra: ") + what +
                                 " failed: " + kelvra_error_name(result));
    }
}

std::vector<std::string> KelvraDevice::getStreamFormats(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return {SOAPY_SDR_CS16, SOAPY_SDR_CF32};
}

std::string KelvraDevice::getNativeStreamFormat(int direction, size_t channel,
                                                double& full_scale) const {
    check_channel(direction, channel);
    // Samples are signed 16-bit, so full scale is 2^15.
    full_scale = 32768.0;
    return SOAPY_SDR_CS16;
}

SoapySDR::Stream* KelvraDevice::setupStream(int direction, const std::string& format,
                                            const std::vector<size_t>& channels,
                                            const SoapySDR::Kwargs& /*args*/) {
    if (direction != SOAPY_SDR_RX) throw std::invalid_argument("kelvra: receive only");
    // An empty channel list is accepted and means channel 0.
    if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0)) {
        throw std::invalid_argument("kelvra: one channel, channel 0, is all there is");
    }
    int32_t type = 0;
    size_t bytes = 0;
    if (format == SOAPY_SDR_CS16) {
        type = KELVRA_SAMPLE_INT16_IQ;
        bytes = 4;
    } else if (format == SOAPY_SDR_CF32) {
        type = KELVRA_SAMPLE_FLOAT32_IQ;
        bytes = 8;
    } else {
        throw std::invalid_argument("kelvra: stream format '" + format +
                                    "' is not offered (CS16 or CF32)");
    }
    std::lock_guard lock(mu_);
    if (stream_ != nullptr)
        throw std::runtime_error("kelvra: the receive stream is set up already");
    stream_ = std::make_unique<RxStream>(type, bytes);
    // The release store pairs with the acquire load in reading(), so a reader that sees the
    // pointer also sees the finished stream behind it.
    current_.store(stream_.get(), std::memory_order_release);
    return reinterpret_cast<SoapySDR::Stream*>(stream_.get());
}

// The handle is compared and not dereferenced, so a null, foreign or closed one gives null. It
// looks at stream_, which changes under mu_, so callers must hold that lock.
KelvraDevice::RxStream* KelvraDevice::stream_of(SoapySDR::Stream* stream) const {
    auto* rx = reinterpret_cast<RxStream*>(stream);
    return rx != nullptr && rx == stream_.get() ? rx : nullptr;
}

// The counterpart of stream_of for reading calls, which do not hold mu_. The result stays valid
// while the caller's Reader is busy, because closeStream destroys the stream after the busy count
// has reached zero; after stepping aside it must be looked up again.
KelvraDevice::RxStream* KelvraDevice::reading(SoapySDR::Stream* stream) const {
    RxStream* current = current_.load(std::memory_order_acquire);
    return current != nullptr && reinterpret_cast<SoapySDR::Stream*>(current) == stream ? current
                                                                                        : nullptr;
}

// An unknown handle is ignored. Otherwise the stream is taken from its users one by one, readers
// first and then the library's callbacks, and destroyed when nobody is left to reach it. The gate
// opens last, so readers held there find current_ already null.
void KelvraDevice::closeStream(SoapySDR::Stream* stream) {
    std::lock_guard lock(mu_);
    RxStream* rx = stream_of(stream);
    if (rx == nullptr) return;
    // A reader waiting in the stream wakes, steps aside and then finds no stream.
    close_to_readers(rx);
    if (rx->active.load()) kelvra_stop_rx(device_);
    // The library must not ask the stream going away for a destination, nor tell it of an end.
    if (kelvra_set_output_provider(device_, nullptr, nullptr) != KELVRA_SUCCESS) {
        kelvra_stop_rx(device_);
        kelvra_set_output_provider(device_, nullptr, nullptr);
    }
    kelvra_set_stream_end_callback(device_, nullptr, nullptr);
    current_.store(nullptr, std::memory_order_seq_cst);
    stream_.reset();
    reopen_to_readers();
}

size_t KelvraDevice::getStreamMTU(SoapySDR::Stream* /*stream*/) const {
    // The same number on_block uses as the samples in one lost buffer.
    return kStreamMtu;
}

// Resets the stream and starts the receiver with the gate closed, so no reader sees half-reset
// state. A stream that is already active is left as it is, with its queue and sample position.
int KelvraDevice::activateStream(SoapySDR::Stream* stream, int flags, long long /*time_ns*/,
                                 size_t /*num_elems*/) {
    std::lock_guard lock(mu_);
    RxStream* rx = stream_of(stream);
    if (rx == nullptr) return SOAPY_SDR_STREAM_ERROR;
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;  // no timed or burst starts
    if (rx->active.load()) return 0;
    // A reader waiting on the idle stream steps aside while its state is reset, then reads on.
    close_to_readers(rx);
    rx->queue.reset();
    rx->position = {};
    rx->consumed = 0;
    rx->gap_reported = false;
    // A buffer still out through acquireReadBuffer is forgotten here; a late releaseReadBuffer
    // then finds nothing acquired and does not pop a block of the new activation.
    rx->acquired = false;
    // Ends of earlier activations that no reader heard of are dropped, so the first read after the
    // start does not fail because of them.
    rx->ends_seen = rx->ends.load();
    // Cleared before the start, because the end callback may run at any moment after it and its
    // mark must not be wiped out.
    rx->died.store(false);
    kelvra_stats stats{};
    kelvra_get_stats(device_, &stats);
    // Takes the present count as the baseline, so buffers lost before this start do not appear as
    // a gap before the first block.
    rx->lost_seen = lost_buffers(stats);
    int result = SOAPY_SDR_STREAM_ERROR;
    // The chain stops at the first failure and the start comes last, so the receiver does not run
    // without its sample type, output provider and end callback. On failure active stays false,
    // the gate still opens and the caller gets a stream error.
    if (kelvra_set_sample_type(device_, rx->sample_type) == KELVRA_SUCCESS &&
        kelvra_set_output_provider(device_, &KelvraDevice::next_output, rx) == KELVRA_SUCCESS &&
        kelvra_set_stream_end_callback(device_, &KelvraDevice::on_stream_end, rx) ==
            KELVRA_SUCCESS &&
        kelvra_start_rx(device_, &KelvraDevice::on_block, rx) == KELVRA_SUCCESS) {
        rx->active.store(true);
        result = 0;
    }
    reopen_to_readers();
    return result;
}

// Leaves the queue alone: readers first get the blocks still waiting and then one stream error.
// Calling it on an idle stream succeeds and does nothing. The gate stays open, as no reader state
// is reset here.
int KelvraDevice::deactivateStream(SoapySDR::Stream* stream, int /*flags*/, long long /*time_ns*/) {
    std::lock_guard lock(mu_);
    RxStream* rx = stream_of(stream);
    if (rx == nullptr) return SOAPY_SDR_STREAM_ERROR;
    if (!rx->active.load()) return 0;
    kelvra_stop_rx(device_);
    // After the stop: every block of the activation is in the queue before readers hear the end.
    rx->end_activation();
    return 0;
}

void* KelvraDevice::next_output(void* ctx) {
    Block* block = static_cast<RxStream*>(ctx)->queue.acquire();
    return block != nullptr ? block->data : nullptr;
}

int KelvraDevice::on_block(kelvra_transfer* transfer) {
    auto* rx = static_cast<RxStream*>(transfer->ctx);
    kelvra_stats stats{};
    kelvra_get_stats(transfer->device, &stats);
    const uint64_t lost = lost_buffers(stats);
    // Lost buffers count as full ones. If the total was 3 at the last look and is 5 now, 2 *
    // kStreamMtu samples are missing, and position.place takes them into account for this block's
    // place in the sample count.
    const uint64_t lost_samples = (lost - rx->lost_seen) * kStreamMtu;
    rx->lost_seen = lost;
    // The samples are in the slot the provider gave, which acquire() gives again until the
    // publish: nothing to copy.
    Block* block = rx->queue.acquire();
    if (block == nullptr) return 0;
    // The info must be complete before publish(), which hands the slot to the reading side.
    block->info = rx->position.place(static_cast<size_t>(transfer->sample_count), lost_samples);
    rx->queue.publish();
    return 0;
}

void KelvraDevice::on_stream_end(kelvra_device* /*device*/, void* ctx) {
    auto* rx = static_cast<RxStream*>(ctx);
    // The mark is set before the wake, so a woken reader finds it. active stays true, and
    // next_block needs both: once the queue is empty, reads keep returning a stream error until
    // deactivateStream.
    rx->died.store(true, std::memory_order_seq_cst);
    rx->queue.wake();
}

// Returns 0 with the front block in *block, without removing it; the caller pops it when done.
// Otherwise it returns kStepAside, a timeout, a stream error for an ended activation, or an
// overflow. The first look does not wait, so a block that is ready is found even when the deadline
// has passed.
int KelvraDevice::next_block(RxStream& rx, Deadline deadline, Block** block) {
    for (;;) {
        // Read before looking at what ends the wait: a wake after the look is not missed.
        const uint32_t events = rx.queue.events();
        *block = rx.queue.front(std::chrono::microseconds(0));
        if (*block != nullptr) break;
        const uint32_t ends = rx.ends.load(std::memory_order_seq_cst);
        if (ends != rx.ends_seen || (rx.died.load(std::memory_order_seq_cst) && rx.active.load())) {
            // Blocks that came before the end are read first.
            *block = rx.queue.front(std::chrono::microseconds(0));
            if (*block != nullptr) break;
            // Takes over the whole count, so several ends since the last look make one error.
            rx.ends_seen = ends;
            return SOAPY_SDR_STREAM_ERROR;
        }
        // Checked on each round, so a reader woken by close_to_readers leaves here instead of
        // waiting on. It comes after the queue look: a block that is ready is still delivered.
        if (gate_closed_.load(std::memory_order_seq_cst) != 0) return kStepAside;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return SOAPY_SDR_TIMEOUT;
        *block = rx.queue.front(std::chrono::ceil<std::chrono::microseconds>(left), events);
        if (*block != nullptr) break;
    }
    // The gap is told before the first sample that follows it. The block stays in front, so the
    // next call returns its samples; a block already partly read is not reported.
    if ((*block)->info.after_gap && !rx.gap_reported && rx.consumed == 0) {
        rx.gap_reported = true;
        return SOAPY_SDR_OVERFLOW;
    }
    return 0;
}

// Delivers samples from one block at a time, even if the caller has room for more. The deadline is
// fixed once before the loop, so stepping aside for another operation does not lengthen the
// timeout.
int KelvraDevice::readStream(SoapySDR::Stream* stream, void* const* buffs, size_t num_elems,
                             int& flags, long long& time_ns, long timeout_us) {
    const Deadline deadline = deadline_after(std::chrono::microseconds(timeout_us));
    Reader reader(*this);
    for (;;) {
        if (!reader.enter(deadline)) return SOAPY_SDR_TIMEOUT;
        RxStream* rx = reading(stream);
        if (rx == nullptr || buffs == nullptr || buffs[0] == nullptr) {
            return SOAPY_SDR_STREAM_ERROR;
        }
        flags = 0;
        if (num_elems == 0) return 0;
        // The front block is out for direct access.
        if (rx->acquired) return SOAPY_SDR_STREAM_ERROR;
        Block* block = nullptr;
        const int ready = next_block(*rx, deadline, &block);
        // The next enter() steps aside and waits for the gate. The stream is then looked up again,
        // since it may have been closed meanwhile.
        if (ready == kStepAside) continue;
        if (ready != 0) {
            if (ready == SOAPY_SDR_OVERFLOW) flags |= SOAPY_SDR_END_ABRUPT;
            return ready;
        }
        // With a block of 1000 CS16 samples and room for 600, the first call copies 600 and sets
        // MORE_FRAGMENTS. The second starts at byte 600 * 4 = 2400, copies the remaining 400 and
        // pops the block.
        const size_t count = std::min(num_elems, block->info.samples - rx->consumed);
        std::memcpy(buffs[0], block->data + rx->consumed * rx->sample_bytes,
                    count * rx->sample_bytes);
        // The time of the first sample returned, counted in samples at the current rate: at 2.5e6,
        // first_sample 5000 with 500 already consumed gives 5500 / 2.5e6 s, or 2200000 ns.
        time_ns = SoapySDR::ticksToTimeNs(
            static_cast<long long>(block->info.first_sample) + static_cast<long long>(rx->consumed),
            rate_hz_at(host_srate_idx_.load()));
        flags |= SOAPY_SDR_HAS_TIME;
        rx->consumed += count;
        if (rx->consumed == block->info.samples) {
            rx->queue.pop();
            rx->consumed = 0;
            rx->gap_reported = false;
        } else {
            flags |= SOAPY_SDR_MORE_FRAGMENTS;
        }
        return static_cast<int>(count);
    }
}

size_t KelvraDevice::getNumDirectAccessBuffers(SoapySDR::Stream* stream) {
    Reader reader(*this);
    // There is no timeout parameter, so it waits for as long as the gate is closed.
    if (!reader.enter(Deadline::max())) return 0;
    RxStream* rx = reading(stream);
    return rx != nullptr ? rx->queue.slot_count() : 0;
}

// Lends the front block in place instead of copying it. One block can be out at a time, and a
// second acquire before the release is an error. The pointer must not be used after
// releaseReadBuffer, a new activation or closeStream.
int KelvraDevice::acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs,
                                    int& flags, long long& time_ns, long timeout_us) {
    const Deadline deadline = deadline_after(std::chrono::microseconds(timeout_us));
    Reader reader(*this);
    for (;;) {
        if (!reader.enter(deadline)) return SOAPY_SDR_TIMEOUT;
        RxStream* rx = reading(stream);
        if (rx == nullptr || buffs == nullptr || rx->acquired) {
            return SOAPY_SDR_STREAM_ERROR;
        }
        flags = 0;
        Block* block = nullptr;
        const int ready = next_block(*rx, deadline, &block);
        if (ready == kStepAside) continue;
        if (ready != 0) return ready;
        // Goes on where readStream left off: with 600 of 1000 samples read, the pointer starts at
        // sample 600 and 400 is returned. consumed does not move, because the release drops the
        // whole block.
        buffs[0] = block->data + rx->consumed * rx->sample_bytes;
        time_ns = SoapySDR::ticksToTimeNs(
            static_cast<long long>(block->info.first_sample) + static_cast<long long>(rx->consumed),
            rate_hz_at(host_srate_idx_.load()));
        flags |= SOAPY_SDR_HAS_TIME;
        // With one block out at a time there is nothing to tell apart, and releaseReadBuffer
        // ignores the handle.
        handle = 0;
        rx->acquired = true;
        return static_cast<int>(block->info.samples - rx->consumed);
    }
}

void KelvraDevice::releaseReadBuffer(SoapySDR::Stream* stream, size_t /*handle*/) {
    Reader reader(*this);
    if (!reader.enter(Deadline::max())) return;
    RxStream* rx = reading(stream);
    // A release without a matching acquire must not pop, or it would throw away a block nobody has
    // read.
    if (rx == nullptr || !rx->acquired) return;
    rx->acquired = false;
    rx->queue.pop();
    rx->consumed = 0;
    rx->gap_reported = false;
}

std::vector<std::string> KelvraDevice::listAntennas(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return {kAntenna};
}

std::string KelvraDevice::getAntenna(int direction, size_t channel) const {
    check_channel(direction, channel);
    return kAntenna;
}

std::vector<std::string> KelvraDevice::listGains(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return {kGainElements[kLna].name, kGainElements[kMixer].name, kGainElements[kVga].name};
}

bool KelvraDevice::hasGainMode(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return false;
    return true;
}

// One switch for both AGCs, LNA and mixer; the VGA is not touched.
void KelvraDevice::setGainMode(int direction, size_t channel, bool automatic) {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    const uint8_t on = automatic ? 1 : 0;
    apply("LNA AGC", kelvra_set_lna_agc(device_, on));
    apply("mixer AGC", kelvra_set_mixer_agc(device_, on));
    agc_ = automatic;
}

bool KelvraDevice::getGainMode(int direction, size_t channel) const {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    return agc_;
}

void KelvraDevice::setGain(int direction, size_t channel, double value) {
    check_channel(direction, channel);
    if (!std::isfinite(value)) throw std::invalid_argument("kelvra: gain is not a number");
    std::lock_guard lock(mu_);
    // The requested total picks the nearest row of the table, and that row gives the steps of all
    // three elements, so getGain may report a different value from the one asked for.
    const gain_step& step = gain_table[nearest_gain_step(value)];
    // Each element as it is sent: a failed request leaves what was set before it.
    apply("LNA gain", kelvra_set_lna_gain(device_, step.lna));
    lna_ = step.lna;
    apply("mixer gain", kelvra_set_mixer_gain(device_, step.mixer));
    mixer_ = step.mixer;
    apply("VGA gain", kelvra_set_vga_gain(device_, step.vga));
    vga_ = step.vga;
}

void KelvraDevice::setGain(int direction, size_t channel, const std::string& name, double value) {
    check_channel(direction, channel);
    const GainElement& element = known_element(name);
    if (!std::isfinite(value)) {
        throw std::invalid_argument("kelvra: " + name + " gain is not a number");
    }
    const uint8_t step = nearest_element_step(element, value);
    std::lock_guard lock(mu_);
    // Elements are told apart by address, which works because known_element returns a reference
    // into kGainElements. A copy would match neither test and end up in the VGA branch.
    if (&element == &kGainElements[kLna]) {
        apply("LNA gain", kelvra_set_lna_gain(device_, step));
        lna_ = step;
    } else if (&element == &kGainElements[kMixer]) {
        apply("mixer gain", kelvra_set_mixer_gain(device_, step));
        mixer_ = step;
    } else {
        apply("VGA gain", kelvra_set_vga_gain(device_, step));
        vga_ = step;
    }
}

double KelvraDevice::getGain(int direction, size_t channel) const {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    // Computed from the steps last set and not asked of the device; with AGC on it still shows
    // those steps. The sum is in tenths of a dB, so 297 becomes 29.7.
    return gain_tenths(lna_, mixer_, vga_) / 10.0;
}

double KelvraDevice::getGain(int direction, size_t channel, const std::string& name) const {
    check_channel(direction, channel);
    const GainElement& element = known_element(name);
    std::lock_guard lock(mu_);
    const uint8_t step = &element == &kGainElements[kLna]     ? lna_
                         : &element == &kGainElements[kMixer] ? mixer_
                                                              : vga_;
    return element_db(element, step);
}

SoapySDR::Range KelvraDevice::getGainRange(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return SoapySDR::Range(kGainMinTenths / 10.0, kGainMaxTenths / 10.0);
}

SoapySDR::Range KelvraDevice::getGainRange(int direction, size_t channel,
                                           const std::string& name) const {
    if (!has_channel(direction, channel)) return {};
    const GainElement& element = known_element(name);
    // The steps are uneven: a range without a step; a value between steps takes the nearest.
    return SoapySDR::Range(element_db(element, element.first_step),
                           element_db(element, element.last_step));
}

void KelvraDevice::setFrequency(int direction, size_t channel, double frequency,
                                const SoapySDR::Kwargs& args) {
    setFrequency(direction, channel, "RF", frequency, args);
}

void KelvraDevice::setFrequency(int direction, size_t channel, const std::string& name,
                                double frequency, const SoapySDR::Kwargs& /*args*/) {
    check_channel(direction, channel);
    if (name != "RF") throw std::invalid_argument("kelvra: no tuning element '" + name + "' (RF)");
    if (!std::isfinite(frequency)) throw std::invalid_argument("kelvra: frequency is not a number");
    // The plug-in's clamp: below and above the tuner's range the nearest end is tuned.
    const double bounded = std::clamp(std::round(frequency), -9e18, 9e18);
    const tuning_plan plan = plan_tuning(static_cast<int64_t>(bounded), 0);
    std::lock_guard lock(mu_);
    apply("tuning", kelvra_set_freq(device_, plan.tuner_hz));
    // Keeps the frequency the plan arrived at, not the one requested, so getFrequency shows the
    // clamped value.
    frequency_hz_ = static_cast<double>(plan.adjusted_lo);
}

double KelvraDevice::getFrequency(int direction, size_t channel) const {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    return frequency_hz_;
}

double KelvraDevice::getFrequency(int direction, size_t channel, const std::string& name) const {
    if (name != "RF") throw std::invalid_argument("kelvra: no tuning element '" + name + "' (RF)");
    return getFrequency(direction, channel);
}

std::vector<std::string> KelvraDevice::listFrequencies(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return {"RF"};
}

SoapySDR::RangeList KelvraDevice::getFrequencyRange(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    return {SoapySDR::Range(static_cast<double>(kTunerMinHz), static_cast<double>(kTunerMaxHz))};
}

SoapySDR::RangeList KelvraDevice::getFrequencyRange(int direction, size_t channel,
                                                    const std::string& name) const {
    if (name != "RF") throw std::invalid_argument("kelvra: no tuning element '" + name + "' (RF)");
    return getFrequencyRange(direction, channel);
}

// Called by setSampleRate with mu_ held. On an idle stream, or with none, the rate is just set. On
// an active one the sample type, output provider and end callback from the activation stay in
// place, so a start is enough.
void KelvraDevice::restart_for_rate(uint32_t receiver_rate_index) {
    RxStream* rx = stream_.get();
    if (rx == nullptr || !rx->active.load()) {
        apply("sample rate", kelvra_set_samplerate(device_, receiver_rate_index));
        return;
    }
    // As the plug-in does: the stream stops, the rate changes, the stream starts again. Readers
    // wait through it: a stop tells no end, and the queue keeps what came. The stop has ended
    // the stream whatever it returns (a failed receive-mode-off is undone by the start).
    kelvra_stop_rx(device_);
    const int set = kelvra_set_samplerate(device_, receiver_rate_index);
    // Between stop and start, so that an end marked for the old run does not count against the new
    // one, and an end in the new run is not erased.
    rx->died.store(false);
    const int started = kelvra_start_rx(device_, &KelvraDevice::on_block, rx);
    // With no more blocks to come, waiting readers must hear of the end, or they would sit until
    // their deadlines.
    if (started != KELVRA_SUCCESS) rx->end_activation();
    // The start is tried even when the rate was refused, so that the stream goes on. Its failure
    // is thrown first, since it is the one that ended the stream.
    apply("restarting after the rate change", started);
    apply("sample rate", set);
}

void KelvraDevice::setSampleRate(int direction, size_t channel, double rate) {
    check_channel(direction, channel);
    const auto match = std::find_if(
        std::begin(output_rates), std::end(output_rates), [rate](const output_rate& r) {
            // Allows for rounding in the caller's double: 2500000.4 matches 2500000, while 2500001
            // does not. NaN fails the comparison for each entry and is refused.
            return std::fabs(rate - static_cast<double>(r.rate_hz)) < 1.0;
        });
    if (match == std::end(output_rates)) {
        throw std::invalid_argument("kelvra: sample rate " + std::to_string(rate) +
                                    " is not offered (" + offered_rates_text() + ")");
    }
    const int index = static_cast<int>(match - std::begin(output_rates));
    std::lock_guard lock(mu_);
    // Asking for the present rate must not interrupt a running stream.
    if (index == host_srate_idx_.load()) return;
    restart_for_rate(match->receiver_rate_index);
    host_srate_idx_.store(index);
}

double KelvraDevice::getSampleRate(int direction, size_t channel) const {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    return rate_hz_at(host_srate_idx_.load());
}

std::vector<double> KelvraDevice::listSampleRates(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    std::vector<double> rates;
    for (int32_t i = 0; i < kOutputRateCount; ++i)
        rates.push_back(rate_hz_at(i));
    return rates;
}

SoapySDR::RangeList KelvraDevice::getSampleRateRange(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    SoapySDR::RangeList ranges;
    for (int32_t i = 0; i < kOutputRateCount; ++i)
        ranges.emplace_back(rate_hz_at(i), rate_hz_at(i));
    return ranges;
}

void KelvraDevice::setBandwidth(int direction, size_t channel, double bandwidth) {
    check_channel(direction, channel);
    // The bandwidth follows the sample rate; asking for none (0) or any is accepted as that.
    if (!std::isfinite(bandwidth) || bandwidth < 0) {
        throw std::invalid_argument("kelvra: bandwidth " + std::to_string(bandwidth) +
                                    " is not a bandwidth");
    }
}

double KelvraDevice::getBandwidth(int direction, size_t channel) const {
    check_channel(direction, channel);
    std::lock_guard lock(mu_);
    return bandwidth_hz_at(host_srate_idx_.load());
}

std::vector<double> KelvraDevice::listBandwidths(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    std::vector<double> bandwidths;
    for (int32_t i = 0; i < kOutputRateCount; ++i)
        bandwidths.push_back(bandwidth_hz_at(i));
    return bandwidths;
}

SoapySDR::RangeList KelvraDevice::getBandwidthRange(int direction, size_t channel) const {
    if (!has_channel(direction, channel)) return {};
    SoapySDR::RangeList ranges;
    for (int32_t i = 0; i < kOutputRateCount; ++i)
        ranges.emplace_back(bandwidth_hz_at(i), bandwidth_hz_at(i));
    return ranges;
}

SoapySDR::ArgInfoList KelvraDevice::getSettingInfo() const {
    SoapySDR::ArgInfo bias;
    bias.key = kBiasTeeKey;
    bias.name = "Bias tee";
    bias.description = "Power for an active antenna on the antenna input";
    bias.type = SoapySDR::ArgInfo::BOOL;
    // Agrees with the constructor, which switches the bias off.
    bias.value = "false";
    return {bias};
}

void KelvraDevice::writeSetting(const std::string& key, const std::string& value) {
    if (key != kBiasTeeKey) throw std::invalid_argument("kelvra: no setting '" + key + "'");
    // Just these two spellings are taken: "1" or "True" is refused before the device is touched,
    // so a typing mistake cannot change the power on the antenna input.
    if (value != "true" && value != "false") {
        throw std::invalid_argument("kelvra: " + key + " is 'true' or 'false', not '" + value +
                                    "'");
    }
    std::lock_guard lock(mu_);
    const bool on = value == "true";
    apply("bias tee", kelvra_set_rf_bias(device_, on ? 1 : 0));
    bias_tee_ = on;
}

std::string KelvraDevice::readSetting(const std::string& key) const {
    if (key != kBiasTeeKey) throw std::invalid_argument("kelvra: no setting '" + key + "'");
    std::lock_guard lock(mu_);
    // The last state the library accepted, in the same spelling writeSetting takes.
    return bias_tee_ ? "true" : "false";
}

}  // namespace kelvra::soapy
