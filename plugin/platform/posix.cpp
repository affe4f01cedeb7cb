// SPDX-License-Identifier: MIT
// POSIX stand-ins for the platform services (see platform.h). Fixed buffers only: nothing here
// allocates, so nothing can throw into an export.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

char platform_path_separator() {
    return '/';
}

// The path is built in folder and copied to out only once every check has passed, so each failure
// leaves out empty. XDG_DESKTOP_DIR is taken when it is set and not empty, otherwise Desktop under
// HOME.
bool platform_desktop_folder(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    char folder[PATH_MAX];
    int length = -1;
    const char* xdg = std::getenv("XDG_DESKTOP_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        length = std::snprintf(folder, sizeof folder, "%s", xdg);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return false;
        length = std::snprintf(folder, sizeof folder, "%s/Desktop", home);
    }
    // snprintf returns the length the whole text needs without its terminator, so equality is
    // already too long: a size of 1024 takes at most 1023 characters.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof folder ||
        static_cast<std::size_t>(length) >= size) {
        return false;
    }
    // mkdir makes only the last folder of the path. A plain file of that name gives EEXIST too,
    // hence the directory check that follows.
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::memcpy(out, folder, static_cast<std::size_t>(length) + 1);
    return true;
}

bool platform_module_path(platform_module_handle handle, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    Dl_info info{};
    if (handle == nullptr || dladdr(handle, &info) == 0 || info.dli_fname == nullptr) return false;
    char resolved[PATH_MAX];
    // dladdr can give the name as it was loaded, relative or through a link; realpath makes it
    // absolute.
    if (realpath(info.dli_fname, resolved) == nullptr) return false;
    // Truncated like the Windows call when the buffer is too small.
    std::snprintf(out, size, "%s", resolved);
    return true;
}

void platform_message_box(const char* caption, const char* text) {
    char line[4096];
    int length =
        std::snprintf(line, sizeof line, "%s: %s", caption ? caption : "", text ? text : "");
    if (length < 0) return;
    // A cut text still reports its full length: 5000 becomes 4095 here, or write would read past
    // the end of line.
    if (static_cast<std::size_t>(length) >= sizeof line) length = sizeof line - 1;
    // One write, so lines of concurrent boxes never interleave.
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    (void)ignored;
}

bool platform_local_time(std::time_t t, std::tm* out) {
    return out != nullptr && localtime_r(&t, out) != nullptr;
}
