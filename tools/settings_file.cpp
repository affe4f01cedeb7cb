// SPDX-License-Identifier: MIT
#include "settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

// Keeps a list of indexed settings in a text file that several processes may update at once.
// Reading checks the file's type, size and bytes before the parser turns lines into settings;
// formatting writes them back with escapes that the parser undoes. Both public saves go through
// one routine: resolve links to the real file, lock beside it, read and merge if a baseline is
// given, then replace by rename. The processes share only the file and its lock file, so the read
// for a merge has to come after the lock is held.
std::string settings_escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes settings_escape in one pass from the left, taking an escaped backslash as a pair: two
// backslashes and an n give a backslash and an n, not a line end.
std::string settings_unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end or before some other character stays as it is, so C:\dir
        // comes through unchanged.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '\\' || next == 'n' || next == 'r') {
                out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

namespace {

// The warning names this many skipped lines and counts the rest.
constexpr int kLinesNamed = 5;
// A save waits this long for another run's save to end; saves take milliseconds.
constexpr int kLockWaitMs = 10000;

// The result can be opened or joined as it is: "a/b" gives "a", "/b" gives "/" and a bare name
// gives ".".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's umask, read without changing it (umask() would, for every thread at once).
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status != nullptr) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        // The mask is printed in octal, so 0022 has to be read as 18, not 22.
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return mode_t(mask);
    }
    // Fallback when no Umask line can be read. umask() tells the old mask only by setting a new
    // one, so the old one is put back at once; a file another thread creates in between gets 022.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// write may take only part of the text or be interrupted by a signal, so the loop goes on after
// the bytes already taken. After an error errno still holds the cause, which replace_file saves.
bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Replaces target with text through a temporary of its own in the same folder: written, synced
// and renamed, so that a reader sees the old file or the new one, never a part. The new file
// keeps the old one's permission bits and owner. False with *reason.
bool replace_file(const std::string& target, const std::string& text, std::string* reason) {
    struct stat info {};
    const bool existed = stat(target.c_str(), &info) == 0;
    // The rename could replace a file its owner made read-only; that would defeat the point.
    if (existed && access(target.c_str(), W_OK) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    // mkostemp creates files with mode 0600, so the wanted mode is worked out here and set later:
    // the old file's bits, or what a plain creation would give, as 0666 under umask 022 gives
    // 0644.
    const mode_t mode = existed ? info.st_mode & 07777 : 0666 & ~current_umask();
    // rename works only within one file system, hence a name beside the target. mkostemp writes
    // the real letters over the X's in this string, which rename and unlink then use.
    std::string name = target + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    // Only root can give the file back to its owner; for anyone else it is theirs already.
    if (existed && geteuid() == 0) (void)!fchown(fd, info.st_uid, info.st_gid);
    // Runs after the fchown because a change of owner can clear the set-ID bits that fchmod puts
    // back. The fsync has to precede the rename, or a crash could leave the target's name on data
    // that never reached the disk.
    bool written = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int saved_errno = errno;
    // close can report a delayed write error. It counts only when nothing failed before, so the
    // reason given is that of the first failure.
    if (close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (written && rename(name.c_str(), target.c_str()) != 0) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        unlink(name.c_str());
        *reason = std::strerror(saved_errno);
        return false;
    }
    // The rename itself lasts once the folder is synced too.
    const int folder = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened or synced does not turn
    // the save into a failure.
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

std::string lock_path_of(const std::string& target) {
    return target + ".lock";
}

// The lock file beside target, opened; -1 with *reason. Never follows a link and never blocks on
// a FIFO planted there.
int open_lock(const std::string& target, std::string* reason) {
    const std::string path = lock_path_of(target);
    // An existing lock file is reused, and nothing here deletes it: after a deletion two runs
    // could hold locks on two different files of the same name.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return -1;
    }
    struct stat info {};
    // Checks the file really opened, not the name, which could point elsewhere by now.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *reason = "its lock file " + path + " is not a regular file";
        return -1;
    }
    return fd;
}

// An exclusive flock on fd within kLockWaitMs: a run that hangs in its save cannot hold every
// other run forever.
bool take_lock(int fd, std::string* reason) {
    // Tries every 5 ms. waited_ms adds up the sleeps and reads no clock, so the real wait can
    // differ a little from kLockWaitMs; 10000 ms allows 2000 sleeps and 2001 tries.
    for (int waited_ms = 0;; waited_ms += 5) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *reason = std::strerror(errno);
            return false;
        }
        if (waited_ms >= kLockWaitMs) {
            *reason =
                "another run has held its lock for " + std::to_string(kLockWaitMs / 1000) + " s";
            return false;
        }
        usleep(5000);
    }
}

// Under the lock beside path's target: with baseline, the file read again and this run's changes
// applied (settings_merge); without, settings as the whole content.
bool save(const std::string& path, const std::vector<StoredSetting>* baseline,
          const std::vector<StoredSetting>& settings, std::string* error_text) {
    std::string target;
    // Links are resolved before locking, so that runs reaching one file through different links
    // meet at the same lock.
    if (!settings_file_target(path, &target, error_text)) return false;
    std::string reason;
    const int lock = open_lock(target, &reason);
    // From here on each step runs only while saved is true, so reason keeps the cause of the first
    // failure.
    bool saved = lock >= 0 && take_lock(lock, &reason);
    std::vector<StoredSetting> merged = settings;
    if (saved && baseline != nullptr) {
        std::vector<StoredSetting> stored;
        std::string warning_text;
        // An absent file returns 0 and leaves stored empty, and the merge then takes this run's
        // settings. Only a refused file ends the save here, with error_text already filled by the
        // read.
        if (settings_file_read(target, &stored, error_text, &warning_text) < 0) {
            close(lock);
            return false;
        }
        merged = settings_merge(stored, *baseline, settings);
    }
    const std::string text = settings_file_format(merged);
    // The next settings_file_read would refuse a larger file, so it is not written at all. Exactly
    // 131072 bytes still passes.
    if (saved && text.size() > kSettingsFileLargest) {
        saved = false;
        reason = "the settings take " + std::to_string(text.size()) + " bytes, more than " +
                 std::to_string(kSettingsFileLargest / 1024) + " KiB";
    }
    saved = saved && replace_file(target, text, &reason);
    if (lock >= 0) close(lock);  // releases the lock
    if (!saved) *error_text = "cannot write settings file " + target + ": " + reason;
    return saved;
}

}  // namespace

int settings_file_read(const std::string& path, std::vector<StoredSetting>* settings,
                       std::string* error_text, std::string* warning_text) {
    settings->clear();
    // Not blocking: a FIFO opens at once and is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a part of the path is not a folder, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        *error_text = "cannot read settings file " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *error_text = "settings file " + path + " is not a regular file";
        return -1;
    }
    const std::string too_large = "settings file " + path + " is larger than " +
                                  std::to_string(kSettingsFileLargest / 1024) +
                                  " KiB: not a settings file";
    if (uint64_t(info.st_size) > kSettingsFileLargest) {
        close(fd);
        *error_text = too_large;
        return -1;
    }
    // One byte past the bound tells a file that grew since fstat.
    std::string contents(kSettingsFileLargest + 1, '\0');
    size_t got = 0;
    // read may return less than asked, so this goes on until the end of the file or a full buffer;
    // a full buffer means the file is too large.
    while (got < contents.size()) {
        const ssize_t n = read(fd, contents.data() + got, contents.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved_errno = errno;
            close(fd);
            *error_text = "cannot read settings file " + path + ": " + std::strerror(saved_errno);
            return -1;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    close(fd);
    if (got > kSettingsFileLargest) {
        *error_text = too_large;
        return -1;
    }
    // Cut to the bytes read before the search for NUL, or the buffer's own zero filling would pass
    // for binary data.
    contents.resize(got);
    if (contents.find('\0') != std::string::npos) {
        *error_text = "settings file " + path + " holds binary data: not a settings file";
        return -1;
    }
    std::string skipped;
    *settings = settings_file_parse(contents, &skipped);
    // An empty file, or one with comments alone, skipped nothing and is accepted without settings.
    // One whose lines were all unusable is refused, which also keeps a merging save from
    // overwriting it.
    if (settings->empty() && !skipped.empty()) {
        *error_text = "settings file " + path + " holds no index=value line: not a settings file";
        return -1;
    }
    *warning_text = skipped;
    return 1;
}

// Holds the latest comment until a valid line takes it as its description. Blank and skipped lines
// in between do not clear it.
std::vector<StoredSetting> settings_file_parse(const std::string& contents,
                                               std::string* warning_text) {
    std::vector<StoredSetting> settings;
    std::string description;
    int line_number = 0;
    int skipped = 0;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        ++line_number;
        // Accepts files with CRLF line ends. A carriage return that belongs to a value is not
        // lost, since settings_escape writes it as a backslash and an r.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '#') {
            // Each comment replaces the one before, so the header lines of settings_file_format do
            // not reach the first setting. An empty description is written as "# ", two
            // characters, and reads back as empty.
            description = line.size() > 2 ? settings_unescape(line.substr(2)) : "";
            continue;
        }
        const size_t equals = line.find('=');
        char* digits_end = nullptr;
        const long index = std::strtol(line.c_str(), &digits_end, 10);
        // The number has to end exactly at the first equals sign, which refuses "1x=5" and "1 =5".
        // Leading blanks and a plus sign pass, as strtol takes them. Index 1000 is accepted, 1001
        // is not.
        if (equals == std::string::npos || equals == 0 || digits_end != line.c_str() + equals ||
            index < 0 || index > 1000) {
            if (++skipped <= kLinesNamed) {
                if (!warning_text->empty()) *warning_text += ", ";
                *warning_text += "line " + std::to_string(line_number);
            }
            continue;
        }
        // Only the first equals sign splits the line, so a value may hold more of them: "3=a=b"
        // stores "a=b".
        settings.push_back(
            {static_cast<int>(index), description, settings_unescape(line.substr(equals + 1))});
        // Without this a following value that has no comment of its own would inherit this
        // description.
        description.clear();
    }
    // With seven unusable lines five are named and "... and 2 more lines" follows.
    if (skipped > kLinesNamed) {
        *warning_text += ", ... and " + std::to_string(skipped - kLinesNamed) + " more lines";
    }
    return settings;
}

// Escaping keeps each description and value on one line; a raw line end in a value could otherwise
// start a line that the parser takes for another setting.
std::string settings_file_format(const std::vector<StoredSetting>& settings) {
    std::string out =
        "# kelvra-host: the plug-in's settings as it reported them at the end of the last run.\n"
        "# index=value; the plug-in gets them back in this order before OpenHW.\n";
    for (const StoredSetting& setting : settings) {
        out += "# " + settings_escape(setting.description) + "\n";
        out += std::to_string(setting.index) + "=" + settings_escape(setting.value) + "\n";
    }
    return out;
}

// Follows the links by hand, one per turn, because a rename onto a link would replace the link and
// not the file it leads to.
bool settings_file_target(const std::string& path, std::string* target, std::string* error_text) {
    // Enough for any chain a user makes; a loop ends here rather than in ELOOP at the rename.
    constexpr int kMostLinks = 40;
    std::string at = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) {
            // A new file, maybe at the end of a dangling link; whether its folder takes it is
            // for the save to find out.
            if (errno == ENOENT || errno == ENOTDIR) break;
            *error_text = "cannot write settings file " + at + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISREG(info.st_mode)) break;
        if (!S_ISLNK(info.st_mode)) {
            *error_text = "settings file " + at + " is not a regular file";
            return false;
        }
        // 40 links are followed; a 41st ends the search.
        if (hops == kMostLinks) {
            *error_text = "cannot write settings file " + path + ": " + std::strerror(ELOOP);
            return false;
        }
        char link[PATH_MAX];
        // readlink adds no terminator, so one byte of the buffer is kept free for it.
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) {
            *error_text = "cannot write settings file " + at + ": " + std::strerror(errno);
            return false;
        }
        link[n] = '\0';
        // A relative link counts from the folder that holds the link, not from the working
        // directory: /a/cfg pointing to ../b/c becomes /a/../b/c.
        at = link[0] == '/' ? std::string(link) : directory_of(at) + "/" + link;
    }
    *target = at;
    return true;
}

// Tries out what a save needs without taking the lock. The answer can be out of date by the time
// of the save, which therefore makes its own checks again.
bool settings_file_writable(const std::string& target, std::string* error_text) {
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0) {
        *error_text = std::strerror(errno);
        return false;
    }
    struct stat info {};
    const std::string lock = lock_path_of(target);
    // lstat does not follow links, so a link in the lock file's place is refused here just as
    // O_NOFOLLOW refuses it in open_lock.
    if (lstat(lock.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error_text = "its lock file " + lock + " is not a regular file";
        return false;
    }
    std::string name = target + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error_text = std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(name.c_str());
    return true;
}

// With the same index 0 value on both sides, baseline 1=a, stored 1=b and final 1=a keep b, as
// this run left the setting alone; with final 1=c the result is c.
std::vector<StoredSetting> settings_merge(const std::vector<StoredSetting>& stored,
                                          const std::vector<StoredSetting>& baseline,
                                          const std::vector<StoredSetting>& final) {
    // A run that has no settings to report must not wipe the stored ones.
    if (final.empty()) return stored;
    const auto find = [](const std::vector<StoredSetting>& settings,
                         int index) -> const StoredSetting* {
        const StoredSetting* found = nullptr;
        for (const StoredSetting& setting : settings) {
            if (setting.index == index) found = &setting;  // the last one, as a restore has it
        }
        return found;
    };
    const StoredSetting* mine = find(final, 0);
    const StoredSetting* theirs = find(stored, 0);
    std::map<int, StoredSetting> merged;
    // The lists belong together only if both have an index 0 and its values are equal;
    // descriptions are not compared.
    if (mine == nullptr || theirs == nullptr || mine->value != theirs->value) {
        for (const StoredSetting& setting : final)
            merged[setting.index] = setting;
    } else {
        // Of several stored lines with one index the last stays, in agreement with find.
        for (const StoredSetting& setting : stored)
            merged[setting.index] = setting;
        for (const StoredSetting& setting : final) {
            const StoredSetting* before = find(baseline, setting.index);
            // Measured against the start of the run and not against the disk, where a difference
            // may be another run's change. A new description with the same value does not count as
            // a change.
            const bool changed = before == nullptr || before->value != setting.value;
            if (changed || merged.count(setting.index) == 0) merged[setting.index] = setting;
        }
    }
    std::vector<StoredSetting> result;
    result.reserve(merged.size());
    // The map hands its entries out in rising index order, which becomes the order of the file.
    for (const auto& entry : merged)
        result.push_back(entry.second);
    return result;
}

bool settings_file_save(const std::string& path, const std::vector<StoredSetting>& baseline,
                        const std::vector<StoredSetting>& final, std::string* error_text) {
    return save(path, &baseline, final, error_text);
}

// The null baseline makes save skip the read and the merge, so settings that other runs stored do
// not survive.
bool settings_file_write(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text) {
    return save(path, nullptr, settings, error_text);
}
