// SPDX-License-Identifier: MIT
// Shared pieces of the receiver library's tests: a testbed per test, descriptor counting, a file
// source whose buffers carry their sequence number, and waiting with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bounded_call.h"
#include "device_record.h"  // the engine's bookkeeping that the tests look into
#include "kelvra.h"
#include "kelvra_emulator.h"
#include "process_counts.h"
#include "seam.h"

namespace rx_test {

using kelvra_test_support::bounded_call;
using kelvra_test_support::open_descriptors;

// Bytes of one element of a block of the sample type (a complex sample for the IQ types).
inline size_t sample_bytes(int32_t type) {
    switch (type) {
        case KELVRA_SAMPLE_FLOAT32_IQ:
            return 8;
        case KELVRA_SAMPLE_FLOAT32_REAL:
        case KELVRA_SAMPLE_INT16_IQ:
        case KELVRA_SAMPLE_INT16_ALT_IQ:
            return 4;
        default:
            return 2;
    }
}

constexpr int32_t kBufferWords = KELVRA_BUFFER_SIZE / 2;
constexpr int kFileBuffers = 64;

// Word j of file buffer k is (k << 10) | (j & 1023): a block shows its sequence number (modulo
// the file's length in buffers) and whether it is whole. The file repeats when it ends.
// The files go when the test program ends.
struct SequenceFiles {
    std::string paths[kFileBuffers + 1];
    ~SequenceFiles() {
        for (const std::string& path : paths) {
            if (!path.empty()) unlink(path.c_str());
        }
    }
};

inline std::string sequence_file(int buffers = kFileBuffers) {
    static SequenceFiles files;
    std::string& path = files.paths[buffers];
    if (!path.empty()) return path;
    char name[] = "/tmp/kelvra_rx_sequence_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    std::vector<uint16_t> words(kBufferWords);
    for (int k = 0; k < buffers; ++k) {
        for (int32_t j = 0; j < kBufferWords; ++j) {
            words[j] = static_cast<uint16_t>((k << 10) | (j & 1023));
        }
        const ssize_t bytes = static_cast<ssize_t>(words.size() * sizeof(uint16_t));
        if (write(fd, words.data(), words.size() * sizeof(uint16_t)) != bytes) {
            close(fd);
            return {};
        }
    }
    close(fd);
    path = name;
    return path;
}

// The sequence number of a raw block, or -1 when the block is not one whole file buffer.
inline int sequence_of(const uint16_t* words) {
    const int k = words[0] >> 10;
    for (int32_t j = 0; j < kBufferWords; ++j) {
        if (words[j] != static_cast<uint16_t>((k << 10) | (j & 1023))) return -1;
    }
    return k;
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// True once the count of open descriptors is back at expected: umockdev closes its side of a
// device node's socket on its own thread, a moment after the client closed it.
inline bool descriptors_back_to(int expected) {
    return wait_until([expected] { return open_descriptors() == expected; },
                      std::chrono::milliseconds(2000));
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A word of the record that library threads write while the test reads it.
inline int32_t shared(int32_t& word) {
    return std::atomic_ref<int32_t>(word).load(std::memory_order_acquire);
}

inline kelvra_stats stats_of(kelvra_device* device) {
    kelvra_stats stats{};
    EXPECT_EQ(kelvra_get_stats(device, &stats), KELVRA_SUCCESS);
    return stats;
}

// A testbed for one test; the seam is disarmed around it.
class EmulatedTest : public ::testing::Test {
  protected:
    void make_testbed(const kelvra_emu::TestbedConfig& config = {}) {
        testbed = kelvra_emu::Testbed::create(config);
        ASSERT_NE(testbed, nullptr) << "run under umockdev-wrapper";
    }
    void SetUp() override { kelvra_seam::clear_all(); }
    void TearDown() override {
        kelvra_seam::clear_all();
        if (device != nullptr) kelvra_close(device);
        device = nullptr;
        testbed.reset();
    }
    // Descriptors once the testbed's own threads have settled: a first open and close lets them
    // open what they open lazily. Only meaningful where the testbed has a receiver.
    int settled_descriptors() {
        kelvra_device* warm_up = nullptr;
        if (kelvra_open(&warm_up) == KELVRA_SUCCESS) kelvra_close(warm_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return open_descriptors();
    }
    void open_receiver() {
        ASSERT_EQ(kelvra_open(&device), KELVRA_SUCCESS);
        ASSERT_NE(device, nullptr);
    }

    std::unique_ptr<kelvra_emu::Testbed> testbed;
    kelvra_device* device = nullptr;
};

}  // namespace rx_test
