// SPDX-License-Identifier: MIT
#include "host_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string dirname_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

std::string self_path() {
    char buffer[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return "";
    buffer[got] = '\0';
    return buffer;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool make_dirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") return true;
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (!make_dirs(dirname_of(dir))) return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string default_settings_path(const std::string& plugin_path) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config";
    }
    std::string name = plugin_path.substr(plugin_path.rfind('/') + 1);
    name = stem_of(name);
    return base + "/kelvra-host/" + (name.empty() ? "ExtIO_Kelvra" : name) + ".ini";
}

std::string format_bytes(uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof text, "%.2f GiB", double(bytes) / double(1ull << 30));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1ull << 20));
    }
    return text;
}

void CreatedFiles::remove_all() {
    for (const std::string& path : paths)
        unlink(path.c_str());
    paths.clear();
}

bool probe_writable(const std::string& path, CreatedFiles* created, std::string* error_text) {
    const bool existed = file_exists(path);
    std::FILE* file = std::fopen(path.c_str(), existed ? "r+b" : "wb");
    if (file == nullptr) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (!existed) created->paths.push_back(path);
    return true;
}

bool write_settings_file(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text) {
    return settings_file_write(path, settings, error_text);
}
