// SPDX-License-Identifier: MIT
// Keeps the program's process tree together under a keeper process.
//
// Why a keeper and not a PID namespace: PR_SET_PDEATHSIG reaches only the direct child, and a
// process whose parent dies goes to the nearest ancestor that is a child subreaper. A keeper that
// is a subreaper therefore stays the ancestor of everything the program starts (daemons that fork
// twice or start a session of their own included), so it can always find and end them; it learns
// of kelvra-emulate's death from a pipe whose only writer is kelvra-emulate. A PID namespace would
// also end everything when its first process dies, but it needs CAP_SYS_ADMIN (or a user
// namespace, which a process with threads cannot enter), and without a /proc of its own (a mount
// namespace too) the program's own pids are not the ones /proc shows ($$ of a shell script). The
// keeper works the same for root and for users.
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvra_emu {

namespace {

constexpr int kExitNoProgram = 127;
constexpr int kExitSetup = 3;
constexpr std::chrono::milliseconds kKillWait{2000};

using steady = std::chrono::steady_clock;

// Process `pid`'s parent from /proc/PID/stat, and whether it is a zombie; false if it is gone.
bool read_stat(long pid, pid_t* parent, bool* zombie) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, so from the last ')'.
    const char* end = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %d", &state, &ppid) != 2) return false;
    *parent = ppid;
    *zombie = state == 'Z' || state == 'X';
    return true;
}

// Every living descendant of `root`, from one pass over /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            pid_t parent = 0;
            bool zombie = false;
            if (read_stat(pid, &parent, &zombie) && !zombie) {
                children[parent].push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(dir);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        auto it = children.find(p);
        if (it == children.end()) continue;
        for (pid_t c : it->second) {
            found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

void reap_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Closes what an exec would close: the keeper runs no exec, and a copy of the testbed's
// descriptors here would keep them open (a device node that should hang up at an unplug).
void close_exec_descriptors(int keep) {
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == own || fd == keep) continue;
            const int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) != 0) fds.push_back(static_cast<int>(fd));
        }
        closedir(dir);
    }
    for (int fd : fds)
        close(fd);
}

[[noreturn]] void run_keeper(char** program, int alive_fd, const sigset_t& caller_mask) {
    close_exec_descriptors(alive_fd);
    prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    const pid_t parent = getppid();

    const pid_t child = signals >= 0 ? fork() : -1;
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(s, SIG_DFL);
        execvp(program[0], program);
        std::fprintf(stderr, "kelvra-emulate: cannot run %s: %s\n", program[0],
                     std::strerror(errno));
        _exit(kExitNoProgram);
    }
    int code = kExitSetup;
    if (child < 0) {
        std::fprintf(stderr, "kelvra-emulate: cannot start %s: %s\n", program[0],
                     std::strerror(errno));
    }
    bool running = child > 0;
    while (running) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {alive_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // kelvra-emulate is gone, and the testbed with it: the program cannot go on.
        if (fds[1].revents != 0) break;
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) == 0 || read(signals, &info, sizeof info) != sizeof info) {
            continue;
        }
        if (info.ssi_signo == SIGCHLD) {
            int status = 0;
            pid_t done;
            while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
                if (done == child) {
                    code = shell_status(status);
                    running = false;
                }
            }
        } else if (static_cast<pid_t>(info.ssi_pid) == parent) {
            // Only what kelvra-emulate passes on: a signal to the whole process group, or from the
            // terminal, has reached the program itself already.
            kill(child, static_cast<int>(info.ssi_signo));
        }
    }
    end_descendants(getpid(), kLeftoverGrace);
    _exit(code);
}

}  // namespace

int shell_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kExitSetup;
}

pid_t start_program_tree(char** program, const EnvSettings& env) {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) return -1;
    sigset_t caller_mask;
    sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
    const pid_t keeper = fork();
    if (keeper == 0) {
        close(alive[1]);
        // The keeper has one thread: its environment is its own to change.
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        run_keeper(program, alive[0], caller_mask);
    }
    const int saved = errno;
    close(alive[0]);
    // alive[1] stays open, unused, for as long as this process lives: its end is the keeper's
    // signal that this process has died.
    if (keeper < 0) {
        close(alive[1]);
        errno = saved;
    }
    return keeper;
}

void end_descendants(pid_t root, std::chrono::milliseconds grace) {
    std::set<pid_t> signalled;
    for (const int sig : {SIGTERM, SIGKILL}) {
        const auto deadline = steady::now() + (sig == SIGTERM ? grace : kKillWait);
        signalled.clear();
        while (true) {
            reap_children();
            const std::vector<pid_t> left = descendants(root);
            if (left.empty()) return;
            // Each one once, and those started meanwhile as they appear.
            for (pid_t p : left) {
                if (!signalled.insert(p).second) continue;
                kill(p, sig);
                if (sig == SIGTERM) kill(p, SIGCONT);
            }
            if (steady::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    reap_children();
}

}  // namespace kelvra_emu
