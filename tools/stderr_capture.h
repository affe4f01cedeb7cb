// SPDX-License-Identifier: MIT
// Catches what the plug-in writes to standard error: its message boxes ("caption: text" on
// POSIX), so that a host can show a failure as one line of its own and a test can compare them.
// Standard error goes into a file while capturing, so that no writer can block on it. Shared by
// kelvra-host and the plug-in's end-to-end tests. Not thread-safe: one owner drives a capture.
#pragma once

#include <string>

struct StderrCapture {
    int saved_fd = -1;  // the process's own standard error while capturing
    int file_fd = -1;
    std::string path;          // the capture file when one was named; empty for an anonymous one
    long long cleared_at = 0;  // bytes of the file a clear could not truncate: not read again
};

// Points standard error at a file, opened for appending: path when it is not empty (created or
// emptied; it stays while capturing, so that a parent can read it when this process dies), else a
// temporary file that has no name. False, with nothing redirected, when the file or the
// redirection cannot be made.
bool stderr_capture_begin(StderrCapture* capture, const std::string& path = "");
// Everything written since begin or the last clear; capturing goes on. Empty when not capturing.
std::string stderr_capture_text(const StderrCapture& capture);
// Forgets what was written so far; capturing goes on.
void stderr_capture_clear(StderrCapture* capture);
// Restores standard error, closes (and removes a named) file and returns everything written since
// begin or the last clear. Empty when not capturing.
std::string stderr_capture_end(StderrCapture* capture);
