// SPDX-License-Identifier: MIT
// Paths and files of kelvra-host: where things go by default, what a run created (and removes
// again when it fails before any sample), and the settings store written in one piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings_file.h"

// "." for a bare name, "/" for a file in the root.
std::string dirname_of(const std::string& path);
// path without the extension of its last component.
std::string stem_of(const std::string& path);
// This program's file (/proc/self/exe); empty when unknown.
std::string self_path();
bool file_exists(const std::string& path);  // a regular file
// Creates dir and its missing parents (mode 0755).
bool make_dirs(const std::string& dir);
// $XDG_CONFIG_HOME (or ~/.config)/kelvra-host/<plug-in file name without extension>.ini
std::string default_settings_path(const std::string& plugin_path);

// "12.5 MiB", "4.20 GiB".
std::string format_bytes(uint64_t bytes);

// Files that this run created, removed again when it fails before any sample was written.
struct CreatedFiles {
    std::vector<std::string> paths;
    void remove_all();
};

// Opens path for writing without truncating it; a file that did not exist is created and
// recorded in *created. False with *error_text ("cannot write PATH: reason").
bool probe_writable(const std::string& path, CreatedFiles* created, std::string* error_text);

// settings_file_write: a temporary renamed over the file, so that a failed write keeps the old
// one; a link is followed to its target, and anything but a regular file is refused untouched.
bool write_settings_file(const std::string& path, const std::vector<StoredSetting>& settings,
                         std::string* error_text);
