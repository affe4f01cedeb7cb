// SPDX-License-Identifier: MIT
// Paths and files of kelvra-host: where things go by default, what a run created (and removes
// again when it fails before any sample).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// "." for a bare name, "/" for a file in the root.
std::string dirname_of(const std::string& path);
// path without the extension of its last component.
std::string stem_of(const std::string& path);
// This program's file (/proc/self/exe); empty when unknown.
std::string self_path();
bool file_exists(const std::string& path);  // a regular file

// "12.5 MiB", "4.20 GiB".
std::string format_bytes(uint64_t bytes);

// Files that this run created itself, known from their open (O_CREAT|O_EXCL), removed again when
// it fails before any sample was written. Each is held open, so that its inode stays taken and a
// file is removed only while the path still names the very file that the run made.
struct CreatedFiles {
    struct Entry {
        std::string path;
        int fd = -1;  // a descriptor of its own
    };
    std::vector<Entry> entries;
    CreatedFiles() = default;
    CreatedFiles(const CreatedFiles&) = delete;
    CreatedFiles& operator=(const CreatedFiles&) = delete;
    ~CreatedFiles();
    void add(const std::string& path, int fd);
    void remove_all();
};

// Opens an output that is written while the run streams (WAV, --raw, --sigmf data), before
// anything starts: a new file is created (recorded in *created), an existing regular file is
// opened without truncating it (links are followed). Anything else (a device node, a FIFO, a
// folder) is refused without being opened, so it is never touched and a FIFO without a reader
// never blocks. The descriptor, or -1 with *error_text ("cannot write PATH: reason").
int open_output(const std::string& path, CreatedFiles* created, std::string* error_text);
// open_output, closed again at once.
bool probe_writable(const std::string& path, CreatedFiles* created, std::string* error_text);

// Where a write to path lands: links followed to the file they name (which may not exist yet).
// False with *error_text when that is not a regular file or the links cannot be followed.
bool output_target(const std::string& path, std::string* target, std::string* error_text);

// A file written whole at the end (picture, CSV, SigMF description): to a temporary file of its
// own in the target's folder, renamed over the target once complete, so that a reader finds the
// old file or the new one and a failed write leaves the old one. A replaced file keeps its mode;
// a link keeps pointing at the new file.
struct ReplacingFile {
    std::string path;       // as named
    std::string target;     // links followed
    std::string temporary;  // beside the target, created by this run
    std::FILE* file = nullptr;
};
// Before anything starts: path can be replaced (absent, or a regular file this user may write,
// in a folder that takes a new file). Creates and removes a temporary file of its own.
bool check_replaceable(const std::string& path, std::string* error_text);
bool replacing_open(const std::string& path, ReplacingFile* out, std::string* error_text);
// Flushes, syncs and renames over the target; on failure the temporary is removed and
// *error_text names the target.
bool replacing_commit(ReplacingFile* out, std::string* error_text);
void replacing_abandon(ReplacingFile* out);
// replacing_open, write(file), replacing_commit: write returns false when it failed.
template <typename Write>
bool write_replacing(const std::string& path, Write write, std::string* error_text) {
    ReplacingFile out;
    if (!replacing_open(path, &out, error_text)) return false;
    if (!write(out.file)) {
        const int reason = errno != 0 ? errno : EIO;
        replacing_abandon(&out);
        errno = reason;
        *error_text = "cannot write " + path + ": " + std::strerror(reason);
        return false;
    }
    return replacing_commit(&out, error_text);
}
