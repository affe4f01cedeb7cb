// SPDX-License-Identifier: MIT
// The SigMF description (.sigmf-meta, JSON) of a raw recording, so that inspectrum, GNU Radio
// and other SigMF readers open it without being told the format, rate and frequency.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "host_options.h"

struct SigmfRecording {
    SampleFormat format = SampleFormat::kCs16;
    double rate_hz = 0.0;
    int64_t lo_hz = 0;
    std::time_t start_utc = 0;  // first sample, whole seconds
    std::string hardware;       // receiver, serial, gain and bias tee in words
    std::string recorder;       // program and version
    std::string dataset;        // data file name when it is not BASE.sigmf-data; empty: none
};

// "ci16_le", "cf32_le", "cu8", "ci8".
const char* sigmf_datatype(SampleFormat format);
// The JSON text of the description (SigMF 1.0.0, one capture at sample 0).
std::string sigmf_meta_text(const SigmfRecording& recording);
// Writes the description to path; on failure no file is left and *error_text says why.
bool sigmf_write_meta(const std::string& path, const SigmfRecording& recording,
                      std::string* error_text);
// Where the description of a raw file goes: the path without its extension + ".sigmf-meta".
std::string sigmf_meta_path_for(const std::string& data_path);
