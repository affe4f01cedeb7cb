// SPDX-License-Identifier: MIT
// Sample sources of the emulated receiver: words in the receiver's 12-bit offset-binary format.
#include "emulator_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelvra_emu {

namespace {

constexpr double kFullScale = 2047.0;

// The generators write only into a buffer that the caller owns for the moment (umockdev's copy in
// a TSan build); instrumenting every word store would cut a TSan build below the paced rate.
#if defined(__SANITIZE_THREAD__)
#define KELVRA_EMU_FILL_ATTR __attribute__((no_sanitize("thread")))
#else
#define KELVRA_EMU_FILL_ATTR
#endif

double dbfs_to_counts(double dbfs) {
    return kFullScale * std::pow(10.0, dbfs / 20.0);
}

// Noise is drawn from a table of Gaussian quantiles with uniform random indices: one table read
// per word instead of a transcendental, at the price of tails cut at about 4.3 sigma.
constexpr int kNoiseTableBits = 16;
constexpr size_t kNoiseTableSize = size_t{1} << kNoiseTableBits;

const std::vector<float>& noise_table() {
    static const std::vector<float> table = [] {
        // Quantile (i + 0.5) / size of the standard normal, by Newton's method outward from the
        // median, each entry starting at its neighbour (a few steps each); mirrored below.
        std::vector<double> q(kNoiseTableSize);
        const size_t half = kNoiseTableSize / 2;
        double x = 0.0;
        for (size_t i = half; i < kNoiseTableSize; ++i) {
            const double p = (static_cast<double>(i) + 0.5) / kNoiseTableSize;
            for (int step = 0; step < 50; ++step) {
                const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
                const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * 3.141592653589793);
                const double dx = (cdf - p) / pdf;
                x -= dx;
                if (std::fabs(dx) < 1e-13) break;
            }
            q[i] = x;
            q[kNoiseTableSize - 1 - i] = -x;
        }
        // Exactly unit power, so the asked noise RMS is met by the table itself.
        double power = 0.0;
        for (double v : q)
            power += v * v;
        const double norm = 1.0 / std::sqrt(power / kNoiseTableSize);
        std::vector<float> t(kNoiseTableSize);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<float>(q[i] * norm);
        return t;
    }();
    return table;
}

uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

uint64_t xoshiro_next(uint64_t* s) {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

void seed_noise(SourceState& state, uint64_t seed) {
    // splitmix64 spreads any seed, 0 included, over the whole state.
    for (uint64_t& word : state.rng) {
        seed += 0x9e3779b97f4a7c15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
    }
    state.noise_bits = 0;
    state.noise_left = 0;
}

// Words are made in chunks: each tone's phasor starts a chunk from its phase accumulator (exact to
// double precision) and turns by a fixed rotation per word, so the recurrence's rounding never
// builds up beyond one chunk.
constexpr size_t kToneChunk = 2048;

KELVRA_EMU_FILL_ATTR void fill_tone(SourceState& state, uint32_t rate, uint16_t* out,
                                    size_t count) {
    const Source& src = state.source;
    constexpr double kTwoPi = 6.283185307179586;
    const bool noisy = src.noise_dbfs > -200.0;
    const double sigma = noisy ? dbfs_to_counts(src.noise_dbfs) : 0.0;
    const float* table = noise_table().data();
    double acc[kToneChunk];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, kToneChunk);
        if (noisy) {
            for (size_t i = 0; i < n; ++i) {
                if (state.noise_left == 0) {
                    state.noise_bits = xoshiro_next(state.rng);
                    state.noise_left = 64 / kNoiseTableBits;
                }
                acc[i] = sigma * table[state.noise_bits & (kNoiseTableSize - 1)];
                state.noise_bits >>= kNoiseTableBits;
                --state.noise_left;
            }
        } else {
            std::fill(acc, acc + n, 0.0);
        }
        // The converter multiplies by -1, -j, +1, +j (a shift by +fs/4) and keeps the band below
        // fs/4, so a tone the host sees at offset d is a real tone at fs/4 - d.
        for (size_t k = 0; k < src.tones.size(); ++k) {
            const double step = (rate / 4.0 - src.tones[k].offset_hz) / rate;
            const double amp = dbfs_to_counts(src.tones[k].level_dbfs);
            const double rot_re = std::cos(kTwoPi * step), rot_im = std::sin(kTwoPi * step);
            double re = amp * std::cos(kTwoPi * state.phase[k]);
            double im = amp * std::sin(kTwoPi * state.phase[k]);
            for (size_t i = 0; i < n; ++i) {
                acc[i] += re;
                const double next_re = re * rot_re - im * rot_im;
                im = re * rot_im + im * rot_re;
                re = next_re;
            }
            const double phase = state.phase[k] + step * static_cast<double>(n);
            state.phase[k] = phase - std::floor(phase);
        }
        for (size_t i = 0; i < n; ++i) {
            // Rounds to the nearest count (halves up) and clips to 12 bits.
            const double v = acc[i] + 2048.5;
            out[done + i] = v < 0.0 ? 0 : v >= 4095.0 ? 4095 : static_cast<uint16_t>(v);
        }
        done += n;
    }
}

// A plain loop rather than memcpy: TSan intercepts memcpy even in uninstrumented code.
KELVRA_EMU_FILL_ATTR void copy_words(uint16_t* out, const uint16_t* in, size_t n) {
#if defined(__SANITIZE_THREAD__)
    for (size_t i = 0; i < n; ++i)
        out[i] = in[i];
#else
    std::memcpy(out, in, n * sizeof *out);
#endif
}

}  // namespace

namespace {

constexpr uint16_t kMidScale = 2048;
constexpr size_t kPieceBytes = 262144;          // one read of a regular file
constexpr size_t kRingBytes = size_t{8} << 20;  // a pipe's words read ahead: 0.2 s at 20 M/s

// Little-endian bytes, at any alignment, to words.
KELVRA_EMU_FILL_ATTR void copy_le_words(uint16_t* out, const uint8_t* in, size_t words) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool kPlainCopy = false;  // TSan intercepts memcpy even in uninstrumented code
#else
    constexpr bool kPlainCopy = std::endian::native == std::endian::little;
#endif
    if constexpr (kPlainCopy) {
        std::memcpy(out, in, 2 * words);
    } else {
        for (size_t i = 0; i < words; ++i)
            out[i] = static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
    }
}

KELVRA_EMU_FILL_ATTR void fill_mid_scale(uint16_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i)
        out[i] = kMidScale;
}

}  // namespace

bool check_source_file(const std::string& path, std::string* why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *why = "a directory, not a file of receiver words";
        return false;
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        *why = "a device, not a file of receiver words";
        return false;
    }
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        *why = "not a regular file or a pipe";
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        *why = std::string("not readable: ") + std::strerror(errno);
        return false;
    }
    if (S_ISREG(info.st_mode) && info.st_size < 2) {
        *why = "holds no whole receiver word (16-bit little-endian words)";
        return false;
    }
    return true;
}

std::shared_ptr<FileWords> FileWords::open(const std::string& path, std::string* why) {
    if (!check_source_file(path, why)) return nullptr;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        *why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // What was opened is checked again: the path may have changed since.
    std::shared_ptr<FileWords> file(new FileWords());
    file->fd_ = fd;
    if (S_ISREG(info.st_mode) && info.st_size >= 2) {
        file->words_ = static_cast<uint64_t>(info.st_size) / 2;
        file->scratch_.resize(kPieceBytes);
        return file;
    }
    if (!S_ISFIFO(info.st_mode)) {
        *why = S_ISREG(info.st_mode) ? "holds no whole receiver word (16-bit little-endian words)"
                                     : "not a regular file or a pipe";
        return nullptr;
    }
    file->stream_ = true;
    file->ring_.resize(kRingBytes);
    if (pipe2(file->stop_pipe_, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    file->reader_ = std::thread([raw = file.get()] { raw->read_ahead(); });
    return file;
}

FileWords::~FileWords() {
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        room_.notify_all();
        const char b = 0;
        if (write(stop_pipe_[1], &b, 1) < 0) {
            // The pipe is empty and its reader alive: the write cannot fail.
        }
        reader_.join();
    }
    for (int fd : {stop_pipe_[0], stop_pipe_[1], fd_}) {
        if (fd >= 0) close(fd);
    }
}

// The pipe's reader: fills the free part of the ring as the words come, until the pipe's end.
void FileWords::read_ahead() {
    struct Ended {
        FileWords* file;
        ~Ended() {
            std::lock_guard lock(file->mu_);
            file->ended_ = true;
        }
    } ended{this};
    while (true) {
        size_t at = 0;
        size_t room = 0;
        {
            std::unique_lock lock(mu_);
            room_.wait(lock, [&] { return stopping_ || in_ring_ + kPieceBytes <= ring_.size(); });
            if (stopping_) return;
            at = (ring_head_ + in_ring_) % ring_.size();
            room = std::min(ring_.size() - in_ring_, ring_.size() - at);
        }
        // A FIFO that no writer has opened yet polls as not ready, not as ended.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // Only this thread writes the free part; fill reads the filled part under mu_.
        const ssize_t n = read(fd_, ring_.data() + at, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;  // the pipe's end (or an error): mid-scale from here on
        std::lock_guard lock(mu_);
        in_ring_ += static_cast<size_t>(n);
    }
}

size_t FileWords::words_ready(bool* ended) {
    std::lock_guard lock(mu_);
    *ended = ended_;
    return in_ring_ / 2;
}

KELVRA_EMU_FILL_ATTR void FileWords::fill(uint64_t pos, uint16_t* out, size_t count) {
    if (stream_) {
        size_t done = 0;
        {
            std::lock_guard lock(mu_);
            const size_t have = std::min(count, in_ring_ / 2);
            while (done < have) {
                // A word never straddles the ring's end: reads fill it from the start, whole
                // words as they came, and its size is even.
                const size_t n = std::min(have - done, (ring_.size() - ring_head_) / 2);
                if (n == 0) {
                    // An odd byte at the end of the ring belongs to the word that wraps.
                    const uint8_t le[2] = {ring_[ring_head_], ring_[0]};
                    copy_le_words(out + done, le, 1);
                    ring_head_ = 1;
                    in_ring_ -= 2;
                    ++done;
                    continue;
                }
                copy_le_words(out + done, ring_.data() + ring_head_, n);
                ring_head_ = (ring_head_ + 2 * n) % ring_.size();
                in_ring_ -= 2 * n;
                done += n;
            }
        }
        room_.notify_one();
        fill_mid_scale(out + done, count - done);
        return;
    }
    uint64_t index = pos % words_;
    size_t done = 0;
    while (done < count) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({count - done, words_ - index, scratch_.size() / 2}));
        const ssize_t got = pread(fd_, scratch_.data(), 2 * n, static_cast<off_t>(2 * index));
        const size_t whole = got > 0 ? static_cast<size_t>(got) / 2 : 0;
        copy_le_words(out + done, scratch_.data(), whole);
        // A file that shrank since, or a read error: mid-scale rather than stale memory.
        fill_mid_scale(out + done + whole, n - whole);
        done += n;
        index = (index + n) % words_;
    }
}

void source_reset(SourceState& state, const Source& source, std::shared_ptr<FileWords> file) {
    state.source = source;
    state.phase.assign(source.tones.size(), 0.0);
    seed_noise(state, source.seed);
    if (source.kind == SourceKind::kTone) noise_table();  // built here, not in the first fill
    state.file = source.kind == SourceKind::kFile ? std::move(file) : nullptr;
    state.ready = source.kind != SourceKind::kFile || state.file != nullptr;
    state.next_pos = 0;
}

KELVRA_EMU_FILL_ATTR void source_fill(SourceState& state, uint64_t pos, uint32_t rate,
                                      uint16_t* out, size_t count) {
    switch (state.source.kind) {
        case SourceKind::kCounting: {
            // Copied from one period of the pattern: the fill is on umockdev's single worker
            // thread, so its speed bounds the unpaced throughput.
            static const std::vector<uint16_t> period = [] {
                std::vector<uint16_t> p(65536);
                for (size_t i = 0; i < p.size(); ++i)
                    p[i] = static_cast<uint16_t>(i);
                return p;
            }();
            size_t done = 0;
            while (done < count) {
                const size_t at = static_cast<size_t>((pos + done) % period.size());
                const size_t n = std::min(count - done, period.size() - at);
                copy_words(out + done, period.data() + at, n);
                done += n;
            }
            break;
        }
        case SourceKind::kWideCounting:
            for (size_t i = 0; i < count; ++i)
                out[i] = wide_counting_word(pos + i);
            break;
        case SourceKind::kTone:
            fill_tone(state, rate, out, count);
            break;
        case SourceKind::kFile:
            if (state.file == nullptr) {
                // A missing file gives mid-scale silence, never stale memory.
                fill_mid_scale(out, count);
                break;
            }
            state.file->fill(pos, out, count);
            break;
    }
    state.next_pos = pos + count;
}

bool CountingTrack::follow(const uint16_t* words_in, size_t count) {
    const size_t pairs = count / 2;
    if (pairs == 0) return true;
    const uint32_t start = wide_counting_value(words_in[0], words_in[1]);
    bool whole = true;
    for (size_t j = 1; j < pairs; ++j) {
        whole &= wide_counting_value(words_in[2 * j], words_in[2 * j + 1]) ==
                 static_cast<uint32_t>(start + j);
    }
    const bool continues = whole && (pieces == 0 || start == next);
    if (pieces == 0) first = start;
    ++pieces;
    words += 2 * pairs;
    if (!continues) ++breaks;
    next = wide_counting_value(words_in[2 * pairs - 2], words_in[2 * pairs - 1]) + 1;
    return continues;
}

}  // namespace kelvra_emu
