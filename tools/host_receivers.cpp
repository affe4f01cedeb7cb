// SPDX-License-Identifier: MIT
#include "host_receivers.h"

#include <cstdio>

#include "kelvra.h"

namespace {

// Every attached receiver; *result is the count or the library's error.
std::vector<kelvra_device_info> attached_receivers(int* result) {
    std::vector<kelvra_device_info> infos(8);
    for (;;) {
        const int count = kelvra_list_devices(infos.data(), int(infos.size()));
        *result = count;
        if (count < 0) return {};
        if (size_t(count) <= infos.size()) {
            infos.resize(size_t(count));
            return infos;
        }
        // More than the room given: ask again with room for all of them.
        infos.resize(size_t(count));
    }
}

std::string address_text(const kelvra_device_info& info) {
    return "bus " + std::to_string(info.bus) + ", address " + std::to_string(info.address);
}

std::string serial_text(const kelvra_device_info& info) {
    return info.serial[0] != '\0' ? info.serial : "(serial unreadable)";
}

std::string serial_list(const std::vector<kelvra_device_info>& infos) {
    if (infos.empty()) return "none";
    std::string text;
    for (const kelvra_device_info& info : infos)
        text += (text.empty() ? "" : ", ") + serial_text(info);
    return text;
}

std::string list_failure(int result) {
    return std::string("cannot list the receivers: ") + kelvra_error_name(result);
}

// Whether some handle (this process's plug-in or another program) holds the receiver with this
// serial: opening it by serial answers KELVRA_ERROR_BUSY then. A free receiver is closed again at
// once, which switches off its receive mode, as an idle receiver has it anyway.
int claim_state(const char* serial) {
    kelvra_device* device = nullptr;
    const int opened = kelvra_open_serial(&device, serial);
    if (opened == KELVRA_SUCCESS) kelvra_close(device);
    return opened;
}

}  // namespace

int list_receivers(HostRun* run) {
    int result = 0;
    const std::vector<kelvra_device_info> infos = attached_receivers(&result);
    if (result < 0) {
        run->failure = list_failure(result);
        return kExitReceiver;
    }
    const char* kind = run->options->emulate ? "emulated " : "";
    if (infos.empty()) {
        std::printf("%s: no %sreceiver attached (USB 1d50:60a1)\n", kHostName, kind);
    } else {
        std::printf("%s: %zu %sreceiver%s\n", kHostName, infos.size(), kind,
                    infos.size() == 1 ? "" : "s");
    }
    for (const kelvra_device_info& info : infos) {
        std::printf("  serial %-20s %s\n", serial_text(info).c_str(), address_text(info).c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

int hold_other_receivers(HostRun* run) {
    const std::string& chosen = run->options->device_serial;
    if (chosen.empty()) return kExitOk;
    int result = 0;
    const std::vector<kelvra_device_info> infos = attached_receivers(&result);
    if (result < 0) {
        run->failure = list_failure(result);
        return kExitReceiver;
    }
    bool found = false;
    for (const kelvra_device_info& info : infos)
        found = found || chosen == info.serial;
    if (!found) {
        run->failure = "no receiver with serial " + chosen +
                       " is attached; attached: " + serial_list(infos) + " (see --list)";
        return kExitReceiver;
    }
    const int state = claim_state(chosen.c_str());
    if (state == KELVRA_ERROR_BUSY) {
        run->failure = "receiver " + chosen + " is in use by another program";
        return kExitReceiver;
    }
    if (state != KELVRA_SUCCESS) {
        run->failure = "receiver " + chosen + " cannot be opened: " + kelvra_error_name(state);
        return kExitReceiver;
    }
    // One that is busy already or gone meanwhile is skipped by the plug-in as well.
    for (const kelvra_device_info& info : infos) {
        if (info.serial[0] == '\0' || chosen == info.serial) continue;
        kelvra_device* device = nullptr;
        if (kelvra_open_serial(&device, info.serial) == KELVRA_SUCCESS) run->held.push_back(device);
    }
    return kExitOk;
}

int identify_receiver(HostRun* run) {
    release_held_receivers(run);
    if (run->testbed) {
        for (int i = 0; i < run->emulated_count; ++i) {
            if (run->testbed->claimed(i)) run->emulated_index = i;
        }
    }
    int result = 0;
    const std::vector<kelvra_device_info> infos = attached_receivers(&result);
    const kelvra_device_info* opened = nullptr;
    const std::string& chosen = run->options->device_serial;
    if (!chosen.empty()) {
        if (claim_state(chosen.c_str()) != KELVRA_ERROR_BUSY) {
            run->failure = "the plug-in opened another receiver than " + chosen +
                           ", one it found free before it";
            return kExitReceiver;
        }
        run->serial = chosen;
        for (const kelvra_device_info& info : infos) {
            if (chosen == info.serial) opened = &info;
        }
    } else if (infos.size() == 1) {
        opened = &infos[0];
    } else {
        // Several: the one that is held now. Another program holding one too leaves it unknown.
        int held = 0;
        for (const kelvra_device_info& info : infos) {
            if (info.serial[0] == '\0' || claim_state(info.serial) != KELVRA_ERROR_BUSY) continue;
            opened = &info;
            ++held;
        }
        if (held != 1) opened = nullptr;
    }
    if (opened != nullptr) {
        run->serial = opened->serial;
        run->usb_address = address_text(*opened);
    }
    return kExitOk;
}

void release_held_receivers(HostRun* run) {
    for (kelvra_device* device : run->held)
        kelvra_close(device);
    run->held.clear();
}
