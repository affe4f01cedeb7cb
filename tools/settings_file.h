// The host's store of the plug-in's settings between runs: the (description, value) pairs that
// ExtIoGetSetting reported, one "index=value" line each, with the description as a comment above
// it. Values are kept byte for byte; a backslash and a line end are written as \\ and \n.
#pragma once

#include <string>
#include <vector>

struct StoredSetting {
    int index = 0;
    std::string description;
    std::string value;
};

// Reads path. Returns 1 with *settings filled (in file order), 0 when the file does not exist
// (settings empty), -1 when it exists but cannot be read, with *error_text set. Lines that are
// neither comments nor "index=value" are skipped and named in *warning_text.
int settings_file_read(const std::string& path, std::vector<StoredSetting>* settings,
                       std::string* error_text, std::string* warning_text);

// Text of the whole file for settings.
std::string settings_file_format(const std::vector<StoredSetting>& settings);

std::string settings_escape(const std::string& value);
std::string settings_unescape(const std::string& text);
