// SPDX-License-Identifier: MIT
#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string settings_unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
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

int settings_file_read(const std::string& path, std::vector<StoredSetting>* settings,
                       std::string* error_text, std::string* warning_text) {
    settings->clear();
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return 0;
        *error_text = "cannot read settings file " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        *error_text = "settings file " + path + " is not a regular file";
        return -1;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno == ENOENT) return 0;
        *error_text = "cannot read settings file " + path + ": " + std::strerror(errno);
        return -1;
    }
    std::string contents;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        contents.append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error_text = "cannot read settings file " + path;
        return -1;
    }
    *settings = settings_file_parse(contents, warning_text);
    return 1;
}

std::vector<StoredSetting> settings_file_parse(const std::string& contents,
                                               std::string* warning_text) {
    std::vector<StoredSetting> settings;
    std::string description;
    int line_number = 0;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '#') {
            description = line.size() > 2 ? settings_unescape(line.substr(2)) : "";
            continue;
        }
        const size_t equals = line.find('=');
        char* digits_end = nullptr;
        const long index = std::strtol(line.c_str(), &digits_end, 10);
        if (equals == std::string::npos || equals == 0 || digits_end != line.c_str() + equals ||
            index < 0 || index > 1000) {
            if (!warning_text->empty()) *warning_text += ", ";
            *warning_text += "line " + std::to_string(line_number);
            continue;
        }
        settings.push_back(
            {static_cast<int>(index), description, settings_unescape(line.substr(equals + 1))});
        description.clear();
    }
    return settings;
}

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

namespace {

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool settings_file_target(const std::string& path, std::string* target, std::string* error_text) {
    // Enough for any chain a user makes; a loop ends here rather than in ELOOP at the rename.
    constexpr int kMostLinks = 40;
    std::string at = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) {
            if (errno == ENOENT) break;  // a new file, maybe at the end of a dangling link
            *error_text = "cannot write settings file " + at + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISREG(info.st_mode)) break;
        if (!S_ISLNK(info.st_mode)) {
            *error_text = "settings file " + at + " is not a regular file";
            return false;
        }
        if (hops == kMostLinks) {
            *error_text = "cannot write settings file " + path + ": " + std::strerror(ELOOP);
            return false;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) {
            *error_text = "cannot write settings file " + at + ": " + std::strerror(errno);
            return false;
        }
        link[n] = '\0';
        at = link[0] == '/' ? std::string(link) : directory_of(at) + "/" + link;
    }
    *target = at;
    return true;
}

std::string settings_file_temporary(const std::string& target) {
    return target + ".tmp";
}

bool settings_file_write(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text) {
    std::string target;
    if (!settings_file_target(path, &target, error_text)) return false;
    mode_t mode = 0666;  // through the umask, as fopen would create it
    struct stat info {};
    const bool existed = stat(target.c_str(), &info) == 0;
    if (existed) mode = info.st_mode & 07777;

    const std::string temporary = settings_file_temporary(target);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        existed ? 0600 : mode);
    if (fd < 0) {
        *error_text = "cannot write settings file " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = settings_file_format(settings);
    bool written = !existed || fchmod(fd, mode) == 0;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    int saved_errno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (written && rename(temporary.c_str(), target.c_str()) != 0) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        *error_text = "cannot write settings file " + target + ": " + std::strerror(saved_errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
