// POSIX stand-ins for the platform services (see platform.h).
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

char platform_path_separator() { return '/'; }

// Copies the text whole or not at all. The terminator needs a byte too, so a 4-byte buffer takes
// "abc", while "abcd" leaves an empty string and returns false.
static bool copy_bounded(const std::string& text, char* out, std::size_t size) {
    if (size == 0) return false;
    if (text.size() >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool platform_desktop_folder(char* out, std::size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    std::string folder;
    const char* xdg = std::getenv("XDG_DESKTOP_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        folder = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return false;
        folder = std::string(home) + "/Desktop";
    }
    // Creates only the last path component. EEXIST is accepted but also covers a plain file, so
    // the stat below confirms a directory.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return copy_bounded(folder, out, size);
}

bool platform_module_path(platform_module_handle handle, char* out, std::size_t size) {
    if (size == 0) return false;
    // read_module_file ignores the result and scans this buffer, so failures must leave an empty
    // string.
    out[0] = '\0';
    Dl_info info{};
    if (handle == nullptr || dladdr(handle, &info) == 0 || info.dli_fname == nullptr) return false;
    char resolved[PATH_MAX];
    // Resolves symbolic links, so the digit read_module_file looks for comes from the real file's
    // name, not a link's.
    if (realpath(info.dli_fname, resolved) == nullptr) return false;
    return copy_bounded(resolved, out, size);
}

void platform_message_box(const char* caption, const char* text) {
    std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "");
    // One write, so lines of concurrent boxes never interleave.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// Lowers the calling thread's nice value by 2, stopping at -20: 0 becomes -2, -19 becomes -20.
void platform_raise_thread_priority() {
    // Linux gives each thread its own nice value; lowering it needs privileges, so it may fail.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // -1 is also a valid nice value, so only errno, cleared first, tells it from a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return;
    (void)setpriority(PRIO_PROCESS, tid, current - 2 < -20 ? -20 : current - 2);
}
