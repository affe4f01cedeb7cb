// SPDX-License-Identifier: MIT
// The diagnostic log: ExtIO_Kelvra.log on the user's desktop, appended to.
#include "plugin_state.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Guards log_file and the log's writes, so a timestamp and its text stay together and the file
// is opened once when host calls overlap.
std::mutex g_log_mutex;

constexpr char kLogFileName[] = "ExtIO_Kelvra.log";
constexpr char kBanner[] =
    "\n*********************\n*** RESTARTED LOG ***\n*********************\n\n";

// Room for the longest message: a settings value of 1023 characters and its frame.
constexpr std::size_t kMessageSize = 2048;

void write_stamp_locked() {
    std::tm local{};
    if (!platform_local_time(std::time(nullptr), &local)) return;
    std::fprintf(g_state.log_file, "%d-%02d-%02d_%02d:%02d:%02d ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void open_locked() {
    if (g_state.log_file != nullptr || g_state.log_enabled == 0) return;
    char* path = g_state.log_path;
    const std::size_t size = sizeof g_state.log_path;
    path[0] = '\0';
    if (!platform_desktop_folder(path, size) || path[0] == '\0') return;
    const std::size_t folder_length = std::strlen(path);
    const int written = std::snprintf(path + folder_length, size - folder_length, "%c%s",
                                      platform_path_separator(), kLogFileName);
    // A cut-off name would open some other file.
    if (written < 0 || static_cast<std::size_t>(written) >= size - folder_length) return;
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    g_state.log_file = file;
    std::fputs("\n\n\n", file);
    write_stamp_locked();
    std::fputs(kBanner, file);
    std::fflush(file);
}

}  // namespace

void log_open() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    open_locked();
}

void log_stamp() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_state.log_file != nullptr) write_stamp_locked();
}

void log_plain(const char* text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_state.log_file == nullptr || text == nullptr) return;
    std::fputs(text, g_state.log_file);
    std::fflush(g_state.log_file);
}

void log_line(const char* text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    open_locked();
    if (g_state.log_file == nullptr) return;
    write_stamp_locked();
    if (text != nullptr) std::fputs(text, g_state.log_file);
    std::fflush(g_state.log_file);
}

void log_linef(const char* format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_line(text);
}

void log_plainf(const char* format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_plain(text);
}
