// Catches what the plug-in writes to standard error during one host call: its message boxes
// ("caption: text" on POSIX), so that the host can show a failure as one line of its own.
#pragma once

#include <string>
#include <thread>

struct StderrCapture {
    int saved_fd = -1;
    int read_fd = -1;
    std::thread reader;
    std::string text;
};

// Points standard error at a pipe drained by a thread. False (nothing redirected) on failure.
bool stderr_capture_begin(StderrCapture* capture);
// Restores standard error and returns everything written in between.
std::string stderr_capture_end(StderrCapture* capture);
