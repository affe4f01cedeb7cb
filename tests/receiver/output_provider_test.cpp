// SPDX-License-Identifier: MIT
// Converted buffers written where the caller's output provider says: the same bytes as in the
// record's own output buffer, a drop (counted) when the provider has nothing free, and the own
// buffer again once the provider is taken away.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kelvra_dsp.h"
#include "receiver_test_support.h"

namespace {

using rx_test::EmulatedTest;
using rx_test::kBufferWords;
using rx_test::sample_bytes;
using rx_test::stats_of;
using rx_test::wait_until;

constexpr size_t kOutputBytes = size_t{KELVRA_BUFFER_SIZE} / 2 * 8;
// Few enough that INT16_REAL's 12 bits still tell the buffers apart.
constexpr int kFileBuffers = 4;

// Three destinations handed round; the calls listed in `refuse` get none.
struct Pool {
    std::unique_ptr<uint8_t[]> buffers[3] = {std::make_unique<uint8_t[]>(kOutputBytes),
                                             std::make_unique<uint8_t[]>(kOutputBytes),
                                             std::make_unique<uint8_t[]>(kOutputBytes)};
    std::set<int> refuse;
    int calls = 0;  // conversion thread while streaming
    void* last = nullptr;

    bool owns(const void* p) const {
        for (const auto& b : buffers)
            if (b.get() == p) return true;
        return false;
    }
};

void* provide(void* ctx) {
    auto* pool = static_cast<Pool*>(ctx);
    const int call = pool->calls++;
    pool->last = pool->refuse.count(call) != 0 ? nullptr : pool->buffers[call % 3].get();
    return pool->last;
}

// The first blocks' bytes and where each one was.
struct Blocks {
    Pool* pool = nullptr;
    size_t wanted = 3;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<const void*> where;
    std::vector<bool> last_provided;  // samples is what the provider returned just before
    std::vector<bool> in_own_output;  // samples is the record's output_buffer
};

int keep_block(kelvra_transfer* transfer) {
    auto* blocks = static_cast<Blocks*>(transfer->ctx);
    std::lock_guard lock(blocks->mutex);
    if (blocks->bytes.size() >= blocks->wanted) return 0;
    const auto* p = static_cast<const uint8_t*>(transfer->samples);
    blocks->bytes.emplace_back(
        p, p + size_t(transfer->sample_count) * sample_bytes(transfer->sample_type));
    blocks->where.push_back(transfer->samples);
    blocks->last_provided.push_back(blocks->pool != nullptr &&
                                    transfer->samples == blocks->pool->last);
    blocks->in_own_output.push_back(transfer->samples == transfer->device->output_buffer);
    return 0;
}

constexpr int kRounds = 5;

class OutputProviderTest : public EmulatedTest {
  protected:
    // A fresh receiver streaming the sequence file at the real rate (no drops), converters fresh.
    void fresh_receiver(int32_t type) {
        if (device != nullptr) kelvra_close(device);
        device = nullptr;
        testbed.reset();
        ASSERT_NO_FATAL_FAILURE(make_testbed());
        kelvra_emu::Source source;
        source.kind = kelvra_emu::SourceKind::kFile;
        source.path = rx_test::sequence_file(kFileBuffers);
        testbed->set_source(source);
        ASSERT_TRUE(testbed->source_ready());
        testbed->set_paced(true);
        ASSERT_NO_FATAL_FAILURE(open_receiver());
        ASSERT_EQ(kelvra_set_sample_type(device, type), KELVRA_SUCCESS);
    }
    void stream_until(Blocks& blocks, size_t count) {
        ASSERT_EQ(kelvra_start_rx(device, keep_block, &blocks), KELVRA_SUCCESS);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(blocks.mutex);
            return blocks.bytes.size() >= count;
        }));
        ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    }
};

TEST_F(OutputProviderTest, BlocksLandInTheProvidersBuffersWithTheDefaultPathsBytes) {
    for (int32_t type :
         {KELVRA_SAMPLE_FLOAT32_IQ, KELVRA_SAMPLE_FLOAT32_REAL, KELVRA_SAMPLE_INT16_IQ,
          KELVRA_SAMPLE_INT16_REAL, KELVRA_SAMPLE_UINT16_REAL, KELVRA_SAMPLE_INT16_ALT_IQ}) {
        SCOPED_TRACE(type);
        // The blocks compare only when neither stream dropped a buffer (the converters carry
        // their state from block to block). A conversion thread starved for the ring's 210 ms
        // of paced data drops some: such a round is run again, a few times at most.
        std::optional<Blocks> own;
        std::optional<Pool> pool;
        std::optional<Blocks> provided;
        uint64_t dropped = 1;
        for (int round = 0; round < kRounds && dropped != 0; ++round) {
            ASSERT_NO_FATAL_FAILURE(fresh_receiver(type));
            own.emplace();
            ASSERT_NO_FATAL_FAILURE(stream_until(*own, 3));
            dropped = stats_of(device).buffers_dropped;

            ASSERT_NO_FATAL_FAILURE(fresh_receiver(type));
            pool.emplace();
            provided.emplace();
            provided->pool = &*pool;
            ASSERT_EQ(kelvra_set_output_provider(device, provide, &*pool), KELVRA_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(stream_until(*provided, 3));
            dropped += stats_of(device).buffers_dropped;
        }
        ASSERT_EQ(dropped, 0u) << "buffers dropped in every round";

        ASSERT_EQ(provided->bytes.size(), 3u);
        ASSERT_EQ(own->bytes.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(provided->bytes[k] == own->bytes[k]) << "block " << k;
            EXPECT_EQ(own->in_own_output[k], type != KELVRA_SAMPLE_UINT16_REAL);
            if (type == KELVRA_SAMPLE_UINT16_REAL) {
                EXPECT_FALSE(pool->owns(provided->where[k])) << "the ring's buffer is handed on";
            } else {
                EXPECT_TRUE(provided->last_provided[k]) << "block " << k;
            }
        }
        const kelvra_stats stats = stats_of(device);
        EXPECT_EQ(uint64_t(pool->calls),
                  type == KELVRA_SAMPLE_UINT16_REAL ? 0u : stats.buffers_delivered);
    }
}

TEST_F(OutputProviderTest, NoneFreeDropsAndCountsANullProviderRestoresTheOwnBuffer) {
    // INT16_REAL keeps no state: each block's bytes tell which file buffer it was.
    ASSERT_NO_FATAL_FAILURE(fresh_receiver(KELVRA_SAMPLE_INT16_REAL));
    std::vector<std::vector<uint8_t>> expected(kFileBuffers, std::vector<uint8_t>(kOutputBytes));
    std::vector<uint16_t> raw(kBufferWords);
    for (int k = 0; k < kFileBuffers; ++k) {
        for (int32_t j = 0; j < kBufferWords; ++j)
            raw[j] = static_cast<uint16_t>((k << 10) | (j & 1023));
        void* samples = nullptr;
        convert_buffer(KELVRA_SAMPLE_INT16_REAL, raw.data(), kBufferWords, expected[k].data(),
                       nullptr, nullptr, &samples);
        expected[k].resize(size_t{kBufferWords} * 2);
    }
    auto sequence_of = [&](const std::vector<uint8_t>& block) {
        for (int k = 0; k < kFileBuffers; ++k)
            if (block == expected[k]) return k;
        return -1;
    };

    Pool pool;
    pool.refuse = {1, 2};
    Blocks blocks;
    blocks.pool = &pool;
    blocks.wanted = 4;
    ASSERT_EQ(kelvra_set_output_provider(device, provide, &pool), KELVRA_SUCCESS);
    ASSERT_EQ(kelvra_start_rx(device, keep_block, &blocks), KELVRA_SUCCESS);
    EXPECT_EQ(kelvra_set_output_provider(device, nullptr, nullptr), KELVRA_ERROR_BUSY);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(blocks.mutex);
        return blocks.bytes.size() >= 4;
    }));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    kelvra_stats stats = stats_of(device);
    EXPECT_EQ(stats.buffers_dropped, 2u);
    EXPECT_EQ(stats.buffers_delivered, uint64_t(pool.calls) - 2);
    ASSERT_EQ(blocks.bytes.size(), 4u);
    const int sequences[4] = {sequence_of(blocks.bytes[0]), sequence_of(blocks.bytes[1]),
                              sequence_of(blocks.bytes[2]), sequence_of(blocks.bytes[3])};
    EXPECT_EQ(std::vector<int>(sequences, sequences + 4), (std::vector<int>{0, 3, 0, 1}));
    for (size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(pool.owns(blocks.where[k])) << "block " << k;

    ASSERT_EQ(kelvra_set_output_provider(device, nullptr, nullptr), KELVRA_SUCCESS);
    const int calls = pool.calls;
    Blocks own;
    own.wanted = 2;  // a third may come before the stop
    ASSERT_NO_FATAL_FAILURE(stream_until(own, 2));
    EXPECT_EQ(own.in_own_output, (std::vector<bool>{true, true}));
    EXPECT_EQ(pool.calls, calls) << "the provider is not asked any more";
    EXPECT_EQ(kelvra_set_output_provider(nullptr, provide, &pool), KELVRA_ERROR_INVALID_PARAM);
}

}  // namespace
