// SPDX-License-Identifier: MIT
// What a process holds, for tests and the soak that check nothing is left behind.
#pragma once

#include <dirent.h>

namespace kelvra_test_support {

// Entries of a /proc folder (dot entries not counted); -1 when it cannot be read.
inline int count_entries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

inline int open_descriptors() {
    const int entries = count_entries("/proc/self/fd");
    return entries < 0 ? -1 : entries - 1;  // the directory's own descriptor
}

inline int thread_count() {
    return count_entries("/proc/self/task");
}

}  // namespace kelvra_test_support
