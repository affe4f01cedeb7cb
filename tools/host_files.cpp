// SPDX-License-Identifier: MIT
#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Splits paths, and checks, creates and replaces the output files of a run. Outputs written while
// streaming go through open_output, which records new files in CreatedFiles so that remove_all can
// undo them. Outputs written whole go through replacing_open, then replacing_commit or
// replacing_abandon; output_target follows links first, so that the rename replaces the file and
// not the link. The functions that open or check outputs put the path as the caller gave it into
// their error text.
std::string dirname_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the part before the slash is empty, so the root is named outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "run.1/out" stays whole, while
    // "run.1/out.wav" becomes "run.1/out".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

std::string self_path() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return "";
    buffer[got] = '\0';
    return buffer;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string format_bytes(uint64_t bytes) {
    char text[32];
    // 1073741824 bytes give "1.00 GiB"; one byte less gives "1024.0 MiB".
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof text, "%.2f GiB", double(bytes) / double(1ull << 30));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1ull << 20));
    }
    return text;
}

CreatedFiles::~CreatedFiles() {
    for (const Entry& entry : entries)
        close(entry.fd);
}

void CreatedFiles::add(const std::string& path, int fd) {
    // A duplicate, so the caller may close fd when it likes. If it cannot be made, the file is not
    // recorded and remove_all leaves it in place.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) entries.push_back({path, own});
}

void CreatedFiles::remove_all() {
    for (const Entry& entry : entries) {
        // lstat does not follow a link put at the path, and device plus inode tell whether the
        // name still means the file held open.
        struct stat named {};
        struct stat made {};
        if (lstat(entry.path.c_str(), &named) == 0 && fstat(entry.fd, &made) == 0 &&
            S_ISREG(named.st_mode) && named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
            unlink(entry.path.c_str());
        }
        close(entry.fd);
    }
    // Emptied so that the destructor does not close the same descriptors again.
    entries.clear();
}

namespace {

std::string not_regular(const std::string& path) {
    return "cannot write " + path +
           ": not a regular file (outputs are files; \"-\" is standard output)";
}

}  // namespace

int open_output(const std::string& path, CreatedFiles* created, std::string* error_text) {
    // A file that vanishes between the two opens is looked at again; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        // With O_EXCL, success proves that this call created the file, which is what allows it to
        // be recorded for removal.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            created->add(path, fd);
            return fd;
        }
        if (errno != EEXIST) break;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        if (!S_ISREG(info.st_mode)) {
            *error_text = not_regular(path);
            return -1;
        }
        // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open does not wait
        // for a reader.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            break;
        }
        // Checks what was really opened, since the path may have changed after the stat above.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            *error_text = not_regular(path);
            return -1;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    *error_text = "cannot write " + path + ": " + std::strerror(errno != EEXIST ? errno : EBUSY);
    return -1;
}

bool probe_writable(const std::string& path, CreatedFiles* created, std::string* error_text) {
    const int fd = open_output(path, created, error_text);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool output_target(const std::string& path, std::string* target, std::string* error_text) {
    constexpr int kMostLinks = 40;
    std::string at = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) {
            if (errno == ENOENT) break;  // a new file, maybe at the end of a dangling link
            *error_text = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISREG(info.st_mode)) break;
        if (!S_ISLNK(info.st_mode)) {
            *error_text = not_regular(path);
            return false;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        // Up to 40 links are followed; a 41st ends with ELOOP, which also stops a loop of links.
        if (hops == kMostLinks || n <= 0) {
            *error_text = "cannot write " + path + ": " + std::strerror(n <= 0 ? errno : ELOOP);
            return false;
        }
        link[n] = '\0';
        // A relative link counts from the folder of the link itself: "out/a.png" pointing to
        // "b.png" leads to "out/b.png".
        at = link[0] == '/' ? std::string(link) : dirname_of(at) + "/" + link;
    }
    *target = at;
    return true;
}

namespace {

// A new file beside target that no one else has: O_EXCL on a name of this process's own.
int create_temporary(const std::string& target, mode_t mode, std::string* temporary) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temporary =
            target + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd =
            open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // A taken name is tried again with the next counter value; any other failure returns at
        // once with errno left for the caller.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool check_replaceable(const std::string& path, std::string* error_text) {
    std::string target;
    if (!output_target(path, &target, error_text)) return false;
    // A rename needs no write permission on the file it replaces, so a read-only target has to be
    // refused by a check of its own.
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string temporary;
    const int fd = create_temporary(target, 0600, &temporary);
    if (fd < 0) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(temporary.c_str());
    return true;
}

bool replacing_open(const std::string& path, ReplacingFile* out, std::string* error_text) {
    out->path = path;
    if (!output_target(path, &out->target, error_text)) return false;
    struct stat info {};
    const bool existed = stat(out->target.c_str(), &info) == 0;
    // 0666 through the umask, as a new file would be; a replaced file keeps its own mode.
    const int fd = create_temporary(out->target, existed ? 0600 : 0666, &out->temporary);
    if (fd < 0 || (existed && fchmod(fd, info.st_mode & 07777) != 0)) {
        // Saved first, since close and unlink may change errno.
        const int reason = errno;
        if (fd >= 0) {
            close(fd);
            unlink(out->temporary.c_str());
        }
        *error_text = "cannot write " + path + ": " + std::strerror(reason);
        return false;
    }
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        const int reason = errno;
        close(fd);
        unlink(out->temporary.c_str());
        *error_text = "cannot write " + path + ": " + std::strerror(reason);
        return false;
    }
    return true;
}

bool replacing_commit(ReplacingFile* out, std::string* error_text) {
    errno = 0;
    // The data is synced before the rename, so that the target's name does not come to stand for
    // contents that are not on disk yet. A stream error found by ferror alone can leave reason at
    // 0, which is then reported as EIO.
    bool ok =
        std::fflush(out->file) == 0 && std::ferror(out->file) == 0 && fsync(fileno(out->file)) == 0;
    int reason = errno;
    // Closed in either case, but an earlier error keeps its own reason.
    if (std::fclose(out->file) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    out->file = nullptr;
    if (ok && rename(out->temporary.c_str(), out->target.c_str()) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        unlink(out->temporary.c_str());
        *error_text =
            "cannot write " + out->path + ": " + std::strerror(reason != 0 ? reason : EIO);
    }
    return ok;
}

void replacing_abandon(ReplacingFile* out) {
    if (out->file != nullptr) std::fclose(out->file);
    out->file = nullptr;
    if (!out->temporary.empty()) unlink(out->temporary.c_str());
}
