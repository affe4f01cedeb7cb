// SPDX-License-Identifier: MIT
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// A file in the temporary folder, unlinked at once: it goes away with its last descriptor.
int open_anonymous_file() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    std::string name =
        ((error ? std::filesystem::path("/tmp") : folder) / "kelvra_stderr_XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return -1;
    unlink(name.c_str());
    // Appending, so that a clear can truncate while writes keep going to the end.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool stderr_capture_begin(StderrCapture* capture, const std::string& path) {
    if (capture->saved_fd >= 0) return false;
    const int file_fd = path.empty()
                            ? open_anonymous_file()
                            : open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0600);
    if (file_fd < 0) return false;
    std::fflush(stderr);
    const int saved_fd = dup(STDERR_FILENO);
    if (saved_fd < 0 || dup2(file_fd, STDERR_FILENO) < 0) {
        if (saved_fd >= 0) close(saved_fd);
        close(file_fd);
        if (!path.empty()) unlink(path.c_str());
        return false;
    }
    capture->saved_fd = saved_fd;
    capture->file_fd = file_fd;
    capture->path = path;
    capture->cleared_at = 0;
    return true;
}

std::string stderr_capture_text(const StderrCapture& capture) {
    if (capture.file_fd < 0) return "";
    std::fflush(stderr);
    std::string text;
    char chunk[4096];
    off_t at = static_cast<off_t>(capture.cleared_at);
    ssize_t got = 0;
    // pread leaves the file offset alone; the writes append whatever it is.
    while ((got = pread(capture.file_fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

void stderr_capture_clear(StderrCapture* capture) {
    if (capture->file_fd < 0) return;
    std::fflush(stderr);
    // Where the file cannot be truncated, what it holds so far is skipped instead.
    if (ftruncate(capture->file_fd, 0) == 0) {
        capture->cleared_at = 0;
    } else {
        const off_t end = lseek(capture->file_fd, 0, SEEK_END);
        if (end >= 0) capture->cleared_at = end;
    }
}

std::string stderr_capture_end(StderrCapture* capture) {
    if (capture->saved_fd < 0) return "";
    const std::string text = stderr_capture_text(*capture);
    dup2(capture->saved_fd, STDERR_FILENO);
    close(capture->saved_fd);
    close(capture->file_fd);
    if (!capture->path.empty()) unlink(capture->path.c_str());
    *capture = StderrCapture{};
    return text;
}
