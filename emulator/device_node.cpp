// SPDX-License-Identifier: MIT
// The emulated receiver's device node: the doorbell that a client's poll sees (a FIFO for clients
// in this process, a pseudo-terminal for clients in others) and its hang-up at an unplug.
#include "emulator_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kelvra_emu {

// Every descriptor of this process that has `path` open, but `except`.
std::vector<int> fds_on(const std::string& path, int except) {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int dir_fd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dir_fd || fd == except) continue;
        char link[PATH_MAX + 1];
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%ld", fd);
        const ssize_t n = readlink(proc_path, link, PATH_MAX);
        if (n <= 0) continue;
        link[n] = '\0';
        if (path == link) fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return fds;
}

void set_doorbell(EmuDevice& dev, bool something_to_reap) {
    if (dev.bell_fd < 0) return;
    if (dev.pty_master >= 0) {
        // A stopped terminal has no room to write: poll leaves POLLOUT out, as for a FIFO with
        // its byte in.
        if (something_to_reap == dev.bell_idle &&
            tcflow(dev.bell_fd, something_to_reap ? TCOON : TCOOFF) == 0) {
            dev.bell_idle = !something_to_reap;
        }
        return;
    }
    if (something_to_reap && dev.bell_idle) {
        uint8_t b;
        if (read(dev.bell_fd, &b, 1) == 1) dev.bell_idle = false;
    } else if (!something_to_reap && !dev.bell_idle) {
        const uint8_t b = 0;
        if (write(dev.bell_fd, &b, 1) == 1) dev.bell_idle = true;
    }
}

void hang_up_node(EmuDevice& dev) {
    if (dev.pty_master < 0) return;
    // The last close of the controlling end hangs up the terminal: every open file of it, in
    // every process, then polls POLLERR | POLLHUP, and libusb runs its disconnect path.
    close(dev.pty_master);
    dev.pty_master = -1;
    close(dev.bell_fd);
    dev.bell_fd = -1;
}

// The node of a device for clients in other processes. libusb runs its disconnect path only when
// poll reports POLLERR on the node, and the testbed cannot replace descriptors of another process
// (as it does in its own at unplug) nor make a FIFO report POLLERR to a client that opened it for
// reading and writing. A pseudo-terminal can: the node is a symbolic link to its other end, the
// doorbell stops and starts the terminal's output (stopped: no POLLOUT), and the unplug closes the
// controlling end, which hangs up every open file of the terminal. Opened without O_NOCTTY it
// would become the controlling terminal of a session leader that has none, which would then get
// SIGHUP at the unplug; a program that kelvra-emulate runs is none unless it starts a session.
bool make_pty_node(EmuDevice& dev) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[64];
    int bell = -1;
    if (grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0) {
        bell = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    termios mode{};
    if (bell < 0 || tcgetattr(bell, &mode) != 0) {
        if (bell >= 0) close(bell);
        close(master);
        return false;
    }
    cfmakeraw(&mode);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(bell, TCSANOW, &mode) != 0 || symlink(name, dev.node_file.c_str()) != 0) {
        close(bell);
        close(master);
        return false;
    }
    dev.pty_master = master;
    dev.bell_fd = bell;
    return true;
}

}  // namespace kelvra_emu
