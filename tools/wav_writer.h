// SPDX-License-Identifier: MIT
// WAV writer for 2-channel 16-bit IQ recordings. The header reserves room for an RF64 "ds64"
// chunk (a JUNK chunk until then), so a recording that passes 4 GiB becomes RF64 in place when
// the header is patched. The sizes in the header are patched now and then while recording, so
// even a file whose writer died is readable up to the last patch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Bytes before the first sample: RIFF header, JUNK/ds64 (36), fmt (24), data chunk header (8).
constexpr uint32_t kWavHeaderBytes = 80;

struct WavWriter {
    std::FILE* file = nullptr;
    std::string path;
    uint32_t rate_hz = 0;
    uint64_t data_bytes = 0;  // sample bytes written so far
    int error = 0;            // first errno of a failed write, 0 while all went well
};

// Fills header[kWavHeaderBytes] for data_bytes of 2-channel 16-bit samples at rate_hz: RIFF with a
// JUNK chunk when the file stays within 4 GiB, RF64 with a ds64 chunk otherwise.
void wav_build_header(uint8_t* header, uint32_t rate_hz, uint64_t data_bytes);

// Creates (truncates) path and writes a header for no data. False with *error_text set when the
// file cannot be created or written.
bool wav_open(WavWriter* wav, const std::string& path, uint32_t rate_hz, std::string* error_text);
// The same on a file already open for writing and empty; the writer owns it from here (a failed
// start closes it).
bool wav_start(WavWriter* wav, std::FILE* file, const std::string& path, uint32_t rate_hz,
               std::string* error_text);
// Appends interleaved little-endian int16 I/Q bytes. False (and wav->error set) on a write error;
// later calls then do nothing.
bool wav_append(WavWriter* wav, const void* data, size_t bytes);
// Rewrites the header for the data written so far and flushes; the write position is kept.
bool wav_patch_header(WavWriter* wav);
// Patches the header and closes the file. False when any write since wav_open failed; the file
// is then cut to the whole frames it holds and data_bytes and the header say so.
bool wav_close(WavWriter* wav);
