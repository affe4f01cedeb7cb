// SPDX-License-Identifier: MIT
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
// (settings empty), -1 when it exists but cannot be read or is not a regular file (a FIFO would
// block the read), with *error_text set. Lines that are neither comments nor "index=value" are
// skipped and named in *warning_text.
int settings_file_read(const std::string& path, std::vector<StoredSetting>* settings,
                       std::string* error_text, std::string* warning_text);

// The settings in the text of a whole file, in file order; what settings_file_read does once it
// has the bytes. Never fails: unusable lines are named in *warning_text ("line N, line M").
std::vector<StoredSetting> settings_file_parse(const std::string& contents,
                                               std::string* warning_text);

// The file a save to path replaces: path itself, or where its chain of symbolic links ends (a
// link is kept and its target rewritten). The file need not exist yet. False, with *error_text,
// when the chain cannot be followed or ends in anything but a regular file (a device node, a
// FIFO, a directory): such a path must never be replaced.
bool settings_file_target(const std::string& path, std::string* target, std::string* error_text);

// The temporary that a save of target writes first: beside it, so that the rename that replaces
// target stays within one file system.
std::string settings_file_temporary(const std::string& target);

// Saves settings to settings_file_target(path) through its temporary, renamed over the target,
// which keeps its permission bits. Touches nothing when the target is refused; on a failed write
// the temporary is removed and the target stays as it was.
bool settings_file_write(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text);

// Text of the whole file for settings.
std::string settings_file_format(const std::vector<StoredSetting>& settings);

std::string settings_escape(const std::string& value);
std::string settings_unescape(const std::string& text);
