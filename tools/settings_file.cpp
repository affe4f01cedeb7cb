#include "settings_file.h"

#include <cerrno>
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
        settings->push_back(
            {static_cast<int>(index), description, settings_unescape(line.substr(equals + 1))});
        description.clear();
    }
    return 1;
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
