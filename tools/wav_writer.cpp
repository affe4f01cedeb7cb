// SPDX-License-Identifier: MIT
#include "wav_writer.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes IQ samples behind a fixed-size header that can be rewritten in place as the data grows.
// wav_open or wav_start sets up the WavWriter, wav_append counts the bytes it hands to stdio, and
// wav_patch_header turns that count into sizes. The first error is kept in the writer and stops
// further appends and patches. wav_close then repairs what reached the file before closing it.
constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = 4;

void put_tag(uint8_t* at, const char* tag) {
    std::memcpy(at, tag, 4);
}

void put_u16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Takes 64 bits but stores only the low 32, lowest byte first whatever the host's byte order.
void put_u32(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void wav_build_header(uint8_t* header, uint32_t rate_hz, uint64_t data_bytes) {
    std::memset(header, 0, kWavHeaderBytes);
    // The RIFF size leaves out the 8 bytes of tag and size before it: 400 data bytes give 472. The
    // largest whole-frame data size that still fits RIFF is 4294967220 bytes.
    const uint64_t riff_bytes = kWavHeaderBytes - 8 + data_bytes;
    const bool rf64 = riff_bytes > kRiffLimit;
    put_tag(header + 0, rf64 ? "RF64" : "RIFF");
    put_u32(header + 4, rf64 ? kRiffLimit : riff_bytes);
    put_tag(header + 8, "WAVE");
    // ds64 payload: RIFF size, data size, sample frames, table length (0).
    put_tag(header + 12, rf64 ? "ds64" : "JUNK");
    // 28 bytes of payload end at offset 48, where "fmt " starts. The ds64 table length at 44 stays
    // zero from the memset.
    put_u32(header + 16, 28);
    if (rf64) {
        put_u64(header + 20, riff_bytes);
        put_u64(header + 28, data_bytes);
        put_u64(header + 36, data_bytes / kBytesPerFrame);
    }
    put_tag(header + 48, "fmt ");
    put_u32(header + 52, 16);
    put_u16(header + 56, 1);  // PCM
    put_u16(header + 58, kChannels);
    put_u32(header + 60, rate_hz);
    put_u32(header + 64, uint64_t{rate_hz} * kBytesPerFrame);
    put_u16(header + 68, kBytesPerFrame);
    put_u16(header + 70, 16);
    put_tag(header + 72, "data");
    // In an RF64 file the 32-bit sizes are all ones and readers take the real ones from ds64.
    put_u32(header + 76, rf64 ? kRiffLimit : data_bytes);
}

bool wav_open(WavWriter* wav, const std::string& path, uint32_t rate_hz, std::string* error_text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return wav_start(wav, file, path, rate_hz, error_text);
}

bool wav_start(WavWriter* wav, std::FILE* file, const std::string& path, uint32_t rate_hz,
               std::string* error_text) {
    wav->file = file;
    // Large stdio buffer: a 10 MSPS stream is 40 MB/s.
    std::setvbuf(wav->file, nullptr, _IOFBF, 1 << 20);
    wav->path = path;
    wav->rate_hz = rate_hz;
    wav->data_bytes = 0;
    wav->error = 0;
    uint8_t header[kWavHeaderBytes];
    wav_build_header(header, rate_hz, 0);
    // Flushing at once makes an unwritable target fail here and not at some later append.
    if (std::fwrite(header, 1, sizeof header, wav->file) != sizeof header ||
        std::fflush(wav->file) != 0) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(wav->file);
        wav->file = nullptr;
        return false;
    }
    return true;
}

bool wav_append(WavWriter* wav, const void* data, size_t bytes) {
    if (wav->file == nullptr || wav->error != 0) return false;
    if (std::fwrite(data, 1, bytes, wav->file) != bytes) {
        // errno may be 0 after a failed write; EIO keeps the error from looking like success.
        wav->error = errno != 0 ? errno : EIO;
        return false;
    }
    wav->data_bytes += bytes;
    return true;
}

bool wav_patch_header(WavWriter* wav) {
    if (wav->file == nullptr || wav->error != 0) return false;
    uint8_t header[kWavHeaderBytes];
    wav_build_header(header, wav->rate_hz, wav->data_bytes);
    // The position after the last sample; without returning there the next append would overwrite
    // the samples at the start.
    const off_t end = static_cast<off_t>(kWavHeaderBytes + wav->data_bytes);
    if (std::fflush(wav->file) != 0 || fseeko(wav->file, 0, SEEK_SET) != 0 ||
        std::fwrite(header, 1, sizeof header, wav->file) != sizeof header ||
        fseeko(wav->file, end, SEEK_SET) != 0 || std::fflush(wav->file) != 0) {
        wav->error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

namespace {

// After a failed write the file holds an unknown part of what was appended: whatever stdio still
// buffers is dropped, the file is cut to whole sample frames, and the header is rewritten in
// place (no growth, so even a full disk takes it).
void salvage(WavWriter* wav) {
    // Otherwise fclose would still write the buffered bytes after the file has been cut.
    __fpurge(wav->file);
    const int fd = fileno(wav->file);
    struct stat info {};
    // Only a regular file can be cut and rewritten; a pipe is left as it is.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const uint64_t size = uint64_t(info.st_size);
    // A file of 1087 bytes holds 1007 after the header, so 1004 are kept and the file is cut to
    // 1084.
    const uint64_t data = size > kWavHeaderBytes ? (size - kWavHeaderBytes) / 4 * 4 : 0;
    if (size < kWavHeaderBytes || ftruncate(fd, off_t(kWavHeaderBytes + data)) != 0) return;
    uint8_t header[kWavHeaderBytes];
    wav_build_header(header, wav->rate_hz, data);
    // pwrite goes past stdio straight to offset 0. data_bytes changes only once the matching
    // header is in the file.
    if (pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header)) wav->data_bytes = data;
}

}  // namespace

bool wav_close(WavWriter* wav) {
    if (wav->file == nullptr) return false;
    if (wav->error != 0) salvage(wav);
    // After a salvage the error is still set, so this returns false without touching the repaired
    // header.
    bool ok = wav_patch_header(wav);
    // Closing can report a late write error, which must count as a failed recording too.
    if (std::fclose(wav->file) != 0 && ok) {
        wav->error = errno != 0 ? errno : EIO;
        ok = false;
    }
    wav->file = nullptr;
    return ok && wav->error == 0;
}
