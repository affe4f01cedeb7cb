// SPDX-License-Identifier: MIT
// The host's store of the plug-in's settings between runs, in a file the user names: the
// (description, value) pairs that ExtIoGetSetting reported, one "index=value" line each, with the
// description as a comment above it. Values are kept byte for byte; a backslash and a line end
// are written as \\ and \n.
//
// Runs that share one file never tear it or lose each other's changes: a save takes an flock on
// FILE.lock beside the file (a lock on the file itself would be lost with the rename that
// replaces it), reads the file again, applies what this run changed, writes a temporary of its
// own (mkstemp) in the same folder, fsyncs it and renames it over the file. The lock file stays.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct StoredSetting {
    int index = 0;
    std::string description;
    std::string value;
};

// The largest settings file read: the 16 settings with 1023-byte descriptions and values fit it
// escaped; anything larger is not a settings file and is not read into memory.
constexpr size_t kSettingsFileLargest = 128 * 1024;

// Reads path. Returns 1 with *settings filled (in file order), 0 when the file does not exist
// (settings empty), -1 with *error_text (one short line) when it cannot be read, is not a
// regular file (a FIFO would block the read), is larger than kSettingsFileLargest, holds a NUL
// byte, or has lines and not one of them "index=value": such a file is not a settings file and
// must never be replaced by one. Other lines that are neither comments nor "index=value" are
// skipped and named in *warning_text.
int settings_file_read(const std::string& path, std::vector<StoredSetting>* settings,
                       std::string* error_text, std::string* warning_text);

// The settings in the text of a whole file, in file order; what settings_file_read does once it
// has the bytes. Never fails: unusable lines are named in *warning_text ("line 2, line 5"; past
// five lines "line 2, line 5, ... and 37 more lines"), so the warning stays one short line.
std::vector<StoredSetting> settings_file_parse(const std::string& contents,
                                               std::string* warning_text);

// The file a save to path replaces: path itself, or where its chain of symbolic links ends (a
// link is kept and its target rewritten). The file need not exist yet. False, with *error_text,
// when the chain cannot be followed or ends in anything but a regular file (a device node, a
// FIFO, a directory): such a path must never be replaced.
bool settings_file_target(const std::string& path, std::string* target, std::string* error_text);

// Whether a save can replace target (as settings_file_target gives it): target is absent or
// writable (a read-only file is not replaced), a temporary can be created in its folder (and is
// removed again), and its lock file is absent or a regular file.
// False with *error_text being the reason alone ("Permission denied").
bool settings_file_writable(const std::string& target, std::string* error_text);

// What a save stores: the settings on disk (stored) with every setting of final whose value
// differs from baseline, the values this run started from, applied (an index baseline lacks
// counts as changed), and those that stored lacks added, in index order. When stored belongs to
// another plug-in or version (its index 0 differs from final's), or is empty, final replaces it
// whole.
std::vector<StoredSetting> settings_merge(const std::vector<StoredSetting>& stored,
                                          const std::vector<StoredSetting>& baseline,
                                          const std::vector<StoredSetting>& final);

// Saves what this run changed (settings_merge of the file as it is at the moment of the save,
// under the lock) to settings_file_target(path), which keeps its permission bits and owner.
// Touches nothing when the target is refused or read-only, the lock is not had within a few
// seconds, or the file on disk has become something settings_file_read refuses; on a failed write
// the temporary is removed and the target stays as it was.
bool settings_file_save(const std::string& path, const std::vector<StoredSetting>& baseline,
                        const std::vector<StoredSetting>& final, std::string* error_text);

// Saves settings as the file's whole content, with the same lock, temporary and rename.
bool settings_file_write(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text);

// Text of the whole file for settings.
std::string settings_file_format(const std::vector<StoredSetting>& settings);

std::string settings_escape(const std::string& value);
std::string settings_unescape(const std::string& text);
