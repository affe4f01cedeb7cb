#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>

bool stderr_capture_begin(StderrCapture* capture) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(stderr);
    capture->saved_fd = dup(STDERR_FILENO);
    if (capture->saved_fd < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        if (capture->saved_fd >= 0) close(capture->saved_fd);
        close(fds[0]);
        close(fds[1]);
        capture->saved_fd = -1;
        return false;
    }
    close(fds[1]);
    capture->read_fd = fds[0];
    capture->text.clear();
    // A thread drains the pipe so that a long message cannot block the writer.
    capture->reader = std::thread([capture] {
        char chunk[1024];
        ssize_t got = 0;
        while ((got = read(capture->read_fd, chunk, sizeof chunk)) > 0) {
            capture->text.append(chunk, static_cast<size_t>(got));
        }
    });
    return true;
}

std::string stderr_capture_end(StderrCapture* capture) {
    if (capture->saved_fd < 0) return "";
    std::fflush(stderr);
    // Closing the pipe's last write end (fd 2) ends the reader.
    dup2(capture->saved_fd, STDERR_FILENO);
    close(capture->saved_fd);
    capture->saved_fd = -1;
    capture->reader.join();
    close(capture->read_fd);
    capture->read_fd = -1;
    return capture->text;
}
