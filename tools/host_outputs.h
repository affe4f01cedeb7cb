// SPDX-License-Identifier: MIT
// Where a run's files go and when they start: planned and checked before the receiver is
// touched (plan_outputs), the conversion and the analyser set up (open_outputs), and the files
// started only once the stream runs (commit_outputs).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "host_run.h"

// The outputs start once the stream runs: an existing file is truncated only now, so that a
// run that fails before leaves it as it was. The SigMF descriptions are written at once too,
// so that one of an earlier run never stays beside new data, and again at the end.
int commit_outputs(HostRun* run);

// The default WAV name of a run started at start_utc on lo_hz:
// kelvra_YYYYMMDD_HHMMSSZ_<lo_hz>Hz.wav
std::string default_wav_name(std::time_t start_utc, int64_t lo_hz);
