// SPDX-License-Identifier: MIT
// on_sample_block, the library's sample callback, against the state it reads: which transfers
// reach the host, and as how many calls.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_internal.h"

namespace {

// Runs on_sample_block over a table of states and transfers and checks which calls reach the host.
// For each row the test clears g_calls, sets the streaming flag and the host callback in g_state,
// and passes a transfer; record, acting as the host callback, appends its arguments to g_calls for
// comparison.
struct Call {
    int32_t count;
    int32_t status;
    float iq_offset;
    void* data;
};

std::vector<Call> g_calls;

void record(int32_t count, int32_t status, float iq_offset, void* data) {
    g_calls.push_back({count, status, iq_offset, data});
}

struct DeliveryRow {
    const char* label;
    bool rx_active;
    bool callback;
    bool transfer;
    int32_t sample_count;
    int32_t calls;
};

const DeliveryRow kRows[] = {
    {"one_block", true, true, true, 65536, 1},
    {"three_blocks", true, true, true, 3 * 65536, 3},
    // The host reads 65536 samples from every call, so a shorter piece is never handed on.
    {"short_last_piece_is_not_handed_on", true, true, true, 65536 + 100, 1},
    {"short_transfer_is_not_handed_on", true, true, true, 100, 0},
    {"not_streaming", false, true, true, 65536, 0},
    {"no_host_callback", true, false, true, 65536, 0},
    {"no_transfer", true, true, false, 65536, 0},
};

TEST(OnSampleBlock, HandsEachWholeBlockToTheHostInPlace) {
    static std::vector<int16_t> samples(2 * 3 * 65536 + 1000);
    for (const DeliveryRow& row : kRows) {
        SCOPED_TRACE(row.label);
        g_calls.clear();
        g_state.rx_active.store(row.rx_active);
        g_state.host_callback.store(row.callback ? &record : nullptr);
        kelvra_transfer transfer{};
        transfer.samples = samples.data();
        transfer.sample_count = row.sample_count;
        transfer.sample_type = KELVRA_SAMPLE_INT16_IQ;
        EXPECT_EQ(on_sample_block(row.transfer ? &transfer : nullptr), 0);
        // Has to stop the test on a mismatch, since the loop below indexes g_calls up to
        // row.calls.
        ASSERT_EQ(g_calls.size(), static_cast<std::size_t>(row.calls));
        for (int32_t i = 0; i < row.calls; ++i) {
            EXPECT_EQ(g_calls[i].count, 65536);
            EXPECT_EQ(g_calls[i].status, 0);
            EXPECT_EQ(g_calls[i].iq_offset, 0.0f);
            // Equal addresses show that nothing was copied: block 1 starts 131072 values into the
            // buffer.
            EXPECT_EQ(g_calls[i].data, samples.data() + 2 * 65536 * i);
        }
    }
    // g_state outlives the test, so record must not stay registered.
    g_state.rx_active.store(false);
    g_state.host_callback.store(nullptr);
}

}  // namespace
