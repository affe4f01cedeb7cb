// SPDX-License-Identifier: MIT
// The end of a successful run, in its parts: the streamed outputs closed and checked, the
// analysis files, the summary and the exit code; and the texts that name the receiver in the
// summary, in --probe and in the SigMF descriptions.
#pragma once

#include <cstdint>
#include <string>

#include "host_run.h"
#include "sigmf_meta.h"

// "serial KV000002, bus 1, address 3 (emulated receiver 2 of 2)"
std::string receiver_text(const HostRun& run);
// The dB of the plug-in's gain step gain_idx; 0 for a step outside its list.
float gain_db_of(const HostRun& run, int32_t gain_idx);
// The run's recording as a SigMF description says it, at gain step gain_idx; no dataset.
SigmfRecording sigmf_recording(const HostRun& run, int32_t gain_idx, float gain_db);

// The outputs after a successful stream, in this order: the streamed files closed and checked,
// the picture and the CSV, the summary, and the exit code that follows from them.
int write_results(HostRun* run);
