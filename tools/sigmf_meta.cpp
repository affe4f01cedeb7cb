// SPDX-License-Identifier: MIT
#include "sigmf_meta.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host_files.h"

// Describes a raw sample file as SigMF metadata: the sample format is mapped to a type name, a
// SigmfRecording becomes JSON text, and the writer has that text complete before it starts on the
// file. The name of the metadata file is derived separately from that of the data file.
const char* sigmf_datatype(SampleFormat format) {
    switch (format) {
        case SampleFormat::kCf32:
            return "cf32_le";
        case SampleFormat::kCu8:
            return "cu8";
        case SampleFormat::kCs8:
            return "ci8";
        // Leaves for the return below, which also answers for a value outside the enum.
        case SampleFormat::kCs16:
            break;
    }
    return "ci16_le";
}

std::string sigmf_meta_text(const SigmfRecording& recording) {
    char datetime[32];
    std::tm utc{};
    // Gives UTC, as the Z in the format string states, and fills a local struct instead of storage
    // shared between threads.
    gmtime_r(&recording.start_utc, &utc);
    std::strftime(datetime, sizeof datetime, "%Y-%m-%dT%H:%M:%SZ", &utc);
    nlohmann::ordered_json global = {
        {"core:datatype", sigmf_datatype(recording.format)},
        {"core:sample_rate", recording.rate_hz},
        {"core:version", "1.0.0"},
        {"core:hw", recording.hardware},
        {"core:recorder", recording.recorder},
    };
    // Without a data file name the key is left out, not written as an empty string.
    if (!recording.dataset.empty()) global["core:dataset"] = recording.dataset;
    const nlohmann::ordered_json meta = {
        {"global", global},
        {"captures", nlohmann::ordered_json::array({{{"core:sample_start", 0},
                                                     {"core:frequency", double(recording.lo_hz)},
                                                     {"core:datetime", datetime}}})},
        {"annotations", nlohmann::ordered_json::array()},
    };
    return meta.dump(2) + "\n";
}

bool sigmf_write_meta(const std::string& path, const SigmfRecording& recording,
                      std::string* error_text) {
    const std::string text = sigmf_meta_text(recording);
    return write_replacing(
        path,
        [&](std::FILE* file) {
            // A short count means that the text did not fit or the write failed, and is passed on
            // as failure.
            return std::fwrite(text.data(), 1, text.size(), file) == text.size();
        },
        error_text);
}

std::string sigmf_meta_path_for(const std::string& data_path) {
    const std::string stem = stem_of(data_path);
    const std::string dot_data = ".sigmf-data";
    // rec.sigmf-data becomes rec.sigmf-meta. A path that is nothing but the extension has no base
    // name to keep and takes the stem below.
    if (data_path.size() > dot_data.size() && data_path.ends_with(dot_data)) {
        return data_path.substr(0, data_path.size() - dot_data.size()) + ".sigmf-meta";
    }
    return stem + ".sigmf-meta";
}
