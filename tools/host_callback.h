// SPDX-License-Identifier: MIT
// The host's ExtIO callback and what it shares with the host's threads: sample blocks go into a
// preallocated queue, notifications are counted per status code and flagged for the host thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "block_queue.h"

// Status codes of the ExtIO callback that this host tells apart.
constexpr int32_t kStatusLoChanged = 101;
constexpr int32_t kStatusStop = 108;
constexpr int32_t kStatusAttChanged = 125;
constexpr int32_t kStatusIqOrder = 134;
constexpr int32_t kStatusListsChanged = 136;
constexpr int32_t kStatusAgcChanged = 140;
constexpr int32_t kStatusMgcChanged = 145;
constexpr int32_t kKnownStatus[] = {kStatusLoChanged, kStatusStop,         kStatusAttChanged,
                                    kStatusIqOrder,   kStatusListsChanged, kStatusAgcChanged,
                                    kStatusMgcChanged};
constexpr int kStatusSlots = 8;  // the seven above and "other"

// A block in the host's queue: the callback (the producer) copies it in with its length and the
// steady-clock time it took it; the writer thread (the consumer) takes it.
struct HostBlock {
    uint32_t bytes = 0;
    int64_t arrival_ns = 0;
};
using HostQueue = kelvra::BlockQueue<HostBlock>;

// What the callback shares with the host's threads. The callback runs on the plug-in's
// conversion thread for blocks and on the host's calling thread for notifications.
struct CallbackShared {
    HostQueue queue;                      // a full queue drops the block and counts it (dropped())
    std::atomic<uint64_t> truncated{0};   // blocks longer than a slot, cut to its size (callback)
    std::atomic<uint64_t> blocks{0};      // data calls seen
    std::atomic<uint64_t> bad_blocks{0};  // data calls without data or with a count of 0
    std::atomic<int64_t> last_block_ns{0};  // now_ns() of the last data call; 0: none yet
    std::atomic<uint32_t> status_count[kStatusSlots] = {};
    std::atomic<uint32_t> pending{0};  // bit per status slot, cleared by the host thread
};

// The record the callback fills; null (callbacks ignored) outside a run. Set on the host thread
// before SetCallback and cleared after CloseHW, when no callback can run any more.
void callback_install(CallbackShared* shared);

// The callback handed to SetCallback.
extern "C" void host_callback(int32_t count, int32_t status, float iq_offset, void* data);

// Slot of status in status_count and pending: its place in kKnownStatus, or the last slot.
int status_slot(int32_t status);

// Steady-clock nanoseconds, the time base of the queue's arrival stamps.
int64_t now_ns();

// "101 LO changed x2, 125 gain changed x1", or "none".
std::string notification_summary(const CallbackShared& shared);
uint32_t notification_total(const CallbackShared& shared);
