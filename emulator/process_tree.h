// SPDX-License-Identifier: MIT
// The process tree of the program that kelvra-emulate runs: kept together, ended together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kelvra_emu {

// How long the processes that a program leaves behind have after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kLeftoverGrace{3000};

// Starts `program` (execvp) under a keeper process, a child of this one that stays between the
// two: the reaper of the whole tree under it, which forwards to the program the signals that this
// process sends it, and ends the tree when the program has ended or when this process dies (even
// by SIGKILL). The keeper exits with the program's status: its exit code, 128 + N after signal N,
// 127 when it could not be run. `env` is set in the keeper, so the program and what it starts have
// it and this process's own environment stays as it was (other threads of it may be reading it).
// Returns the keeper's pid, or -1 (errno set).
using EnvSettings = std::vector<std::pair<std::string, std::string>>;
pid_t start_program_tree(char** program, const EnvSettings& env);

// Ends every descendant of process `root` (this process or a child of it): SIGTERM (with SIGCONT,
// for one that is stopped), up to `grace` for them to end, then SIGKILL, and a bounded wait after
// that; reaps the children of this process meanwhile. Returns without waiting longer even when a
// process does not end.
void end_descendants(pid_t root, std::chrono::milliseconds grace);

// The status as a shell reports it: the exit code, or 128 + N after signal N.
int shell_status(int wait_status);

}  // namespace kelvra_emu
