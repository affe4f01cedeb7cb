// SPDX-License-Identifier: MIT
// The Kelvra receiver as a SoapySDR device: one RX channel, CS16 (native) or CF32 samples.
#pragma once

#include <SoapySDR/Device.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_queue.h"
#include "kelvra.h"
#include "receiver_description.h"

namespace kelvra::soapy {

inline constexpr const char* kDriverKey = "kelvra";
inline constexpr const char* kHardwareKey = "Kelvra One";
inline constexpr size_t kStreamMtu = KELVRA_BUFFER_SIZE / 4;  // complex samples per block
inline constexpr size_t kQueueBlocks = 16;                    // about 0.1 s at 10 MSPS
// What the library asks of a conversion destination, whatever the sample type.
inline constexpr size_t kOutputBytes = KELVRA_BUFFER_SIZE / 2 * 8;

// What the stream's queue tells of each block; the conversion thread writes it with the block.
struct BlockInfo {
    uint64_t first_sample = 0;  // stream position of the block's first sample
    size_t samples = 0;
    bool after_gap = false;  // samples were lost just before this one
};
using StreamQueue = kelvra::BlockQueue<BlockInfo>;
using Block = StreamQueue::Slot;  // data: kOutputBytes, converted into by the library

// Producer: where the blocks the queue takes lie in the stream.
struct StreamPosition {
    uint64_t next_sample = 0;  // of the next block
    // A block of `samples` after `lost_before` samples that never came (blocks the library or
    // the full queue dropped); both move the position on.
    BlockInfo place(size_t samples, uint64_t lost_before) {
        next_sample += lost_before;
        const BlockInfo info{next_sample, samples, lost_before > 0};
        next_sample += samples;
        return info;
    }
};

// The receivers that match `args` (by "serial" when it is given), as SoapySDR's find reports them.
SoapySDR::KwargsList find_devices(const SoapySDR::Kwargs& args);

class KelvraDevice : public SoapySDR::Device {
  public:
    // Opens the receiver with args["serial"] (the first one without it); throws
    // std::runtime_error naming the library's error when that fails.
    explicit KelvraDevice(const SoapySDR::Kwargs& args);
    ~KelvraDevice() override;

    std::string getDriverKey() const override;
    std::string getHardwareKey() const override;
    SoapySDR::Kwargs getHardwareInfo() const override;
    size_t getNumChannels(int direction) const override;

    std::vector<std::string> getStreamFormats(int direction, size_t channel) const override;
    std::string getNativeStreamFormat(int direction, size_t channel,
                                      double& full_scale) const override;
    SoapySDR::Stream* setupStream(int direction, const std::string& format,
                                  const std::vector<size_t>& channels,
                                  const SoapySDR::Kwargs& args) override;
    void closeStream(SoapySDR::Stream* stream) override;
    size_t getStreamMTU(SoapySDR::Stream* stream) const override;
    int activateStream(SoapySDR::Stream* stream, int flags, long long time_ns,
                       size_t num_elems) override;
    int deactivateStream(SoapySDR::Stream* stream, int flags, long long time_ns) override;
    int readStream(SoapySDR::Stream* stream, void* const* buffs, size_t num_elems, int& flags,
                   long long& time_ns, long timeout_us) override;
    size_t getNumDirectAccessBuffers(SoapySDR::Stream* stream) override;
    int acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs, int& flags,
                          long long& time_ns, long timeout_us) override;
    void releaseReadBuffer(SoapySDR::Stream* stream, size_t handle) override;

    std::vector<std::string> listAntennas(int direction, size_t channel) const override;
    std::string getAntenna(int direction, size_t channel) const override;

    std::vector<std::string> listGains(int direction, size_t channel) const override;
    bool hasGainMode(int direction, size_t channel) const override;
    void setGainMode(int direction, size_t channel, bool automatic) override;
    bool getGainMode(int direction, size_t channel) const override;
    void setGain(int direction, size_t channel, double value) override;
    void setGain(int direction, size_t channel, const std::string& name, double value) override;
    double getGain(int direction, size_t channel) const override;
    double getGain(int direction, size_t channel, const std::string& name) const override;
    SoapySDR::Range getGainRange(int direction, size_t channel) const override;
    SoapySDR::Range getGainRange(int direction, size_t channel,
                                 const std::string& name) const override;

    void setFrequency(int direction, size_t channel, double frequency,
                      const SoapySDR::Kwargs& args) override;
    void setFrequency(int direction, size_t channel, const std::string& name, double frequency,
                      const SoapySDR::Kwargs& args) override;
    double getFrequency(int direction, size_t channel) const override;
    double getFrequency(int direction, size_t channel, const std::string& name) const override;
    std::vector<std::string> listFrequencies(int direction, size_t channel) const override;
    SoapySDR::RangeList getFrequencyRange(int direction, size_t channel) const override;
    SoapySDR::RangeList getFrequencyRange(int direction, size_t channel,
                                          const std::string& name) const override;

    void setSampleRate(int direction, size_t channel, double rate) override;
    double getSampleRate(int direction, size_t channel) const override;
    std::vector<double> listSampleRates(int direction, size_t channel) const override;
    SoapySDR::RangeList getSampleRateRange(int direction, size_t channel) const override;
    void setBandwidth(int direction, size_t channel, double bandwidth) override;
    double getBandwidth(int direction, size_t channel) const override;
    std::vector<double> listBandwidths(int direction, size_t channel) const override;
    SoapySDR::RangeList getBandwidthRange(int direction, size_t channel) const override;

    SoapySDR::ArgInfoList getSettingInfo() const override;
    void writeSetting(const std::string& key, const std::string& value) override;
    std::string readSetting(const std::string& key) const override;

    // The library's output provider: the queue's next free slot, which the block is converted
    // into (nullptr when the queue is full: the library drops the block and counts it).
    static void* next_output(void* ctx);
    // The library's sample callback: publishes the slot the block was converted into.
    static int on_block(kelvra_transfer* transfer);
    // The library's word that the stream ended by itself: readers wake and are told.
    static void on_stream_end(kelvra_device* device, void* ctx);

  private:
    struct RxStream;

    class Reader;
    using Deadline = std::chrono::steady_clock::time_point;

    RxStream* stream_of(SoapySDR::Stream* stream) const;
    // The sample path's check: `stream` is this device's stream, found without the lock and
    // without touching what a foreign handle points to. nullptr otherwise. Only inside a Reader.
    RxStream* reading(SoapySDR::Stream* stream) const;
    // A block to read from, or a SoapySDR error code (timeout, overflow, stream error), or
    // kStepAside when an operation wants the stream's reading side for a moment.
    int next_block(RxStream& rx, Deadline deadline, Block** block);
    // Activating, closing and destroying change what readers use: they wake the readers inside,
    // wait until none uses the stream, and keep the others waiting until reopen_to_readers.
    void close_to_readers(RxStream* rx);
    void reopen_to_readers();
    // Lists and ranges of a channel that does not exist are empty, as SoapySDR's defaults are
    // (clients such as CubicSDR ask for the transmit side too); setters and values throw.
    bool has_channel(int direction, size_t channel) const;
    void check_channel(int direction, size_t channel) const;
    void apply(const char* what, int result) const;  // throws for a failed request
    // Sets the receiver's rate (by its own index), restarting a running stream around it.
    void restart_for_rate(uint32_t receiver_rate_index);

    kelvra_device* device_ = nullptr;
    std::string serial_;
    mutable std::mutex mu_;  // settings and stream set-up; never taken on the sample path
    std::unique_ptr<RxStream> stream_;
    std::atomic<RxStream*> current_{nullptr};  // stream_.get(), for the sample path
    // Readers (readStream and the direct-access calls): those inside the device, those of them
    // using the stream (not waiting for it to reopen), and the gate (1: closed, under gate_mu_).
    std::atomic<uint32_t> readers_inside_{0};
    std::atomic<uint32_t> readers_busy_{0};
    std::atomic<uint32_t> gate_closed_{0};
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    // The rate's position in output_rates (the receiver's own index runs the other way); read by
    // readers for the sample times.
    std::atomic<int> host_srate_idx_{0};
    double frequency_hz_ = 100e6;
    // The element steps as last sent; the overall gain is their sum.
    uint8_t lna_ = 14;
    uint8_t mixer_ = 12;
    uint8_t vga_ = 5;
    bool agc_ = false;
    bool bias_tee_ = false;
};

}  // namespace kelvra::soapy
