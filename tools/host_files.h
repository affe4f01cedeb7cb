// SPDX-License-Identifier: MIT
// Paths and files of kelvra-host: where things go by default, what a run created (and removes
// again when it fails before any sample).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "." for a bare name, "/" for a file in the root.
std::string dirname_of(const std::string& path);
// path without the extension of its last component.
std::string stem_of(const std::string& path);
// This program's file (/proc/self/exe); empty when unknown.
std::string self_path();
bool file_exists(const std::string& path);  // a regular file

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
