// SPDX-License-Identifier: MIT
// The testbed: fake /sys and /dev entries for the receiver and its decoys, the pacing thread, and
// the test-facing controls (sources, faults, unplug and replug).
#include "emulator_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umockdev.h>

namespace kelvra_emu {

struct Testbed::Impl {
    EmuState st;
};

namespace {

using clock = std::chrono::steady_clock;

// Device descriptor, then configuration 1 with interface 0 and its bulk IN endpoint, as the
// kernel's sysfs "descriptors" file holds them (little-endian, bus order).
std::vector<uint8_t> descriptors(uint16_t product) {
    return {
        18,
        1,
        0x00,
        0x02,
        0x00,
        0x00,
        0x00,
        64,  // USB 2.0, class in interface, EP0 64
        kVendorId & 0xff,
        kVendorId >> 8,                        // idVendor
        static_cast<uint8_t>(product & 0xff),  // idProduct
        static_cast<uint8_t>(product >> 8),
        0x00,
        0x01,  // bcdDevice 1.00
        kStringManufacturer,
        kStringProduct,
        kStringSerial,
        1,  // one configuration
        9,
        2,
        25,
        0,
        1,
        1,
        0,
        0x80,
        250,  // configuration 1, bus powered 500 mA
        9,
        4,
        0,
        0,
        1,
        0xff,
        0xff,
        0xff,
        0,  // interface 0, vendor class
        7,
        5,
        kBulkInEndpoint,
        0x02,
        0x00,
        0x02,
        0,  // bulk IN 0x81, 512 bytes
    };
}

bool add_usb_device(EmuState& st, EmuDevice& dev) {
    if (dev.serial.empty()) {
        const size_t i = static_cast<size_t>(dev.index);
        dev.serial = i < st.config.serials.size() && !st.config.serials[i].empty()
                         ? st.config.serials[i]
                         : default_serial(dev.index);
    }
    const uint16_t product = dev.kind == Device::kDecoy ? kDecoyProductId : kReceiverProductId;
    dev.devnum = st.next_devnum++;
    // libusb lists devices in the reverse order of udev's (sorted by name): counting the port
    // down keeps the configured order in libusb_get_device_list.
    const int port = st.next_port--;
    char name[32];
    char devnum[16];
    char devnum3[16];
    char product_hex[16];
    char devname[64];
    char product_prop[32];
    char major_minor[32];
    char minor[16];
    std::snprintf(name, sizeof name, "1-%d", port);
    std::snprintf(devnum, sizeof devnum, "%d", dev.devnum);
    std::snprintf(devnum3, sizeof devnum3, "%03d", dev.devnum);
    std::snprintf(product_hex, sizeof product_hex, "%04x", product);
    std::snprintf(devname, sizeof devname, "/dev/bus/usb/001/%03d", dev.devnum);
    std::snprintf(product_prop, sizeof product_prop, "1d50/%x/100", product);
    std::snprintf(major_minor, sizeof major_minor, "189:%d", dev.devnum - 1);
    std::snprintf(minor, sizeof minor, "%d", dev.devnum - 1);
    gchar* sys = umockdev_testbed_add_device(
        st.testbed, "usb", name, nullptr,
        // attributes
        "idVendor", "1d50", "idProduct", product_hex, "bcdDevice", "0100", "busnum", "1", "devnum",
        devnum, "speed", "480", "bConfigurationValue", "1", "bNumConfigurations", "1",
        "bNumInterfaces", " 1", "dev", major_minor, "manufacturer", kManufacturerString, "product",
        kProductString, "serial", dev.serial.c_str(), nullptr,
        // udev properties
        "DEVNAME", devname, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", devnum3, "PRODUCT",
        product_prop, "MAJOR", "189", "MINOR", minor, nullptr);
    if (sys == nullptr) return false;
    dev.sysfs_path = sys;
    g_free(sys);
    std::vector<uint8_t> desc = descriptors(product);
    umockdev_testbed_set_attribute_binary(st.testbed, dev.sysfs_path.c_str(), "descriptors",
                                          desc.data(), static_cast<gint>(desc.size()));
    dev.devnode = devname;
    dev.node_file = st.root + devname;
    dev.present = true;
    dev.configured = false;
    release_claim(dev);
    dev.mode_on = false;
    dev.rate = kRateFast;
    dev.pending.clear();
    dev.done.clear();
    dev.held.clear();
    source_reset(dev.source, st.source, st.source_file);
    return attach_usbdevfs(st, dev);
}

void pacer_loop(EmuState* st) {
    std::unique_lock lock(st->mu);
    while (!st->quit) {
        const auto now = clock::now();
        auto next = clock::time_point::max();
        for (auto& dev : st->devices) {
            advance_stream(*st, *dev, now);
            next = std::min(next, next_due(*st, *dev));
        }
        if (next == clock::time_point::max()) {
            st->wake.wait(lock);
        } else {
            st->wake.wait_until(lock, next);
        }
    }
}

// Takes out the records of unplugged receivers that a replug replaced and whose client has let go
// of the old node; the caller detaches them outside the lock. Without this every unplug cycle
// would keep the old node's FIFO and ioctl socket open until the testbed ends.
std::vector<std::unique_ptr<EmuDevice>> take_released(EmuState& st) {
    std::vector<std::unique_ptr<EmuDevice>> gone;
    // This process cannot see when a client in another one lets go: such records stay, a handler
    // that answers ENODEV, until the testbed ends.
    if (st.config.remote_clients) return gone;
    for (auto it = st.devices.begin(); it != st.devices.end();) {
        EmuDevice& dev = **it;
        if (!dev.replaced || !fds_on(dev.unplug_pipe, -1).empty()) {
            ++it;
            continue;
        }
        for (auto& live : st.devices) {
            if (live->index == dev.index && !live->replaced) live->opens += dev.opens;
        }
        gone.push_back(std::move(*it));
        it = st.devices.erase(it);
    }
    return gone;
}

void drop_records(EmuState& st, std::vector<std::unique_ptr<EmuDevice>> gone) {
    for (auto& dev : gone) {
        detach_usbdevfs(st, *dev);
        unlink(dev->node_file.c_str());
    }
}

// The udev properties of a device, as its uevent file in the testbed holds them.
std::string uevent_properties(const EmuState& st, const std::string& sysfs_path) {
    gchar* text = nullptr;
    const std::string file = st.root + sysfs_path + "/uevent";
    if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return {};
    std::string properties = text;
    g_free(text);
    return properties;
}

// MurmurHash2 of a string, as libudev filters its monitor messages by subsystem and type.
uint32_t udev_hash(const std::string& text) {
    constexpr uint32_t m = 0x5bd1e995;
    auto h = static_cast<uint32_t>(text.size());
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    size_t len = text.size();
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t k = 0;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Tells every libudev monitor of the testbed's clients (umockdev binds them to sockets "event*"
// in its root) that a device came or went. umockdev_testbed_uevent looks the device up through
// libudev in this process, which sees the testbed's /sys only under umockdev's preload: for clients
// in other processes it fails ("No such device"), and it cannot tell of a device already gone
// from /sys. The message here is the one umockdev and udev send: a "libudev" header, then ACTION,
// DEVPATH, SUBSYSTEM, SEQNUM and the device's properties, each NUL-terminated.
void send_uevent(const EmuState& st, const std::string& sysfs_path, const char* action,
                 const std::string& properties) {
    static std::atomic<uint64_t> seqnum{1000000};
    const std::string devpath =
        sysfs_path.rfind("/sys", 0) == 0 ? sysfs_path.substr(4) : sysfs_path;
    std::string devtype;
    std::string body;
    auto add = [&body](const std::string& property) {
        body += property;
        body += '\0';
    };
    add(std::string("ACTION=") + action);
    add("DEVPATH=" + devpath);
    add("SUBSYSTEM=usb");
    add("SEQNUM=" + std::to_string(seqnum++));
    size_t at = 0;
    while (at < properties.size()) {
        size_t end = properties.find('\n', at);
        if (end == std::string::npos) end = properties.size();
        const std::string line = properties.substr(at, end - at);
        if (!line.empty()) add(line);
        if (line.rfind("DEVTYPE=", 0) == 0) devtype = line.substr(8);
        at = end + 1;
    }
    struct Header {
        char prefix[8];
        uint32_t magic;
        uint32_t header_size;
        uint32_t properties_off;
        uint32_t properties_len;
        uint32_t filter_subsystem_hash;
        uint32_t filter_devtype_hash;
        uint32_t filter_tag_bloom_hi;
        uint32_t filter_tag_bloom_lo;
    } header{};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(0xfeedcafe);
    header.header_size = sizeof header;
    header.properties_off = sizeof header;
    header.properties_len = static_cast<uint32_t>(body.size());
    header.filter_subsystem_hash = htonl(udev_hash("usb"));
    if (!devtype.empty()) header.filter_devtype_hash = htonl(udev_hash(devtype));
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message += body;

    const std::string pattern = st.root + "/event[0-9]*";
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        globfree(&found);
        return;  // nobody listens
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    for (size_t i = 0; fd >= 0 && i < found.gl_pathc; ++i) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = found.gl_pathv[i];
        if (path.size() >= sizeof address.sun_path) continue;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A listener that closed its monitor refuses (ECONNREFUSED): nothing to tell it.
        sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    }
    if (fd >= 0) close(fd);
    globfree(&found);
}

EmuDevice* first_receiver(EmuState& st) {
    for (auto& dev : st.devices) {
        if (dev->kind == Device::kReceiver) return dev.get();
    }
    return nullptr;
}

}  // namespace

std::string default_serial(int device_index) {
    char text[16];
    std::snprintf(text, sizeof text, "KV%06d", device_index + 1);
    return text;
}

bool preload_active() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Testbed> Testbed::create(const TestbedConfig& config) {
    if (!config.remote_clients && !preload_active()) {
        std::fprintf(stderr,
                     "kelvra_emu: umockdev's preload is missing; run under umockdev-wrapper\n");
        return nullptr;
    }
    // The preload sleeps usleep(0) after every ioctl; with the default 50 us timer slack that
    // dominates. Threads inherit the slack, so it is set before any of them starts.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // umockdev's constructor starts its worker thread, which reads the environment, and then
    // sets UMOCKDEV_DIR; adding a variable can move the environment's array and free the old one
    // under that reader (a crash in the worker's getenv, seen under qemu). Set beforehand, the
    // variable is only replaced in place. An empty directory is the preload's pass-through: it
    // turns each path into itself.
    if (std::getenv("UMOCKDEV_DIR") == nullptr) setenv("UMOCKDEV_DIR", "", 0);

    std::unique_ptr<Testbed> tb(new Testbed());
    EmuState& st = tb->impl_->st;
    st.config = config;
    st.testbed = umockdev_testbed_new();
    if (st.testbed == nullptr) return nullptr;
    gchar* root = umockdev_testbed_get_root_dir(st.testbed);
    st.root = root;
    g_free(root);
    st.next_port = 99;
    for (size_t i = 0; i < config.devices.size(); ++i) {
        auto dev = std::make_unique<EmuDevice>();
        dev->index = static_cast<int>(i);
        dev->kind = config.devices[i];
        dev->owner = &st;
        if (!add_usb_device(st, *dev)) {
            std::fprintf(stderr, "kelvra_emu: cannot add device %zu to the testbed\n", i);
            st.devices.push_back(std::move(dev));
            return nullptr;
        }
        st.devices.push_back(std::move(dev));
    }
    st.pacer = std::thread(pacer_loop, &st);
    return tb;
}

Testbed::~Testbed() {
    EmuState& st = impl_->st;
    // Per device, whether something was released and the empty reaps before (see the wait).
    std::vector<bool> released_on;
    std::vector<uint64_t> empty_reaps_before;
    {
        std::lock_guard lock(st.mu);
        st.quit = true;
        // A client that waits without time limit for a held request gets no-device now, and one
        // that waits for a held cancellation gets it.
        for (auto& dev : st.devices) {
            empty_reaps_before.push_back(dev->empty_reaps);
            released_on.push_back(!dev->discarded.empty() || !dev->held.empty());
            if (!dev->discarded.empty()) release_discarded(*dev);
            while (!dev->held.empty()) {
                Urb urb = std::move(dev->held.front());
                dev->held.pop_front();
                urb.status = -ENODEV;
                urb.actual_length = 0;
                urb.reply.clear();
                dev->done.push_back(std::move(urb));
                set_doorbell(*dev, true);
            }
        }
    }
    st.wake.notify_all();
    if (st.pacer.joinable()) st.pacer.join();
    /* Give such a client time to reap before the sockets close. It reaps until told there is
     * nothing left (as libusb does), and that last reap must be answered too: an ioctl that
     * reaches umockdev after the testbed has gone is never answered, and the client waits in it
     * for ever. */
    const bool released =
        std::find(released_on.begin(), released_on.end(), true) != released_on.end();
    const auto deadline = clock::now() + std::chrono::seconds(5);
    while (released && clock::now() < deadline) {
        {
            std::lock_guard lock(st.mu);
            bool drained = true;
            for (size_t i = 0; i < st.devices.size(); ++i) {
                const EmuDevice& dev = *st.devices[i];
                const bool reaped = dev.done.empty() &&
                                    (!released_on[i] || dev.empty_reaps > empty_reaps_before[i]);
                // Nobody reaps for a client that has closed the node already.
                drained = drained &&
                          (reaped || !dev.present || fds_on(dev.node_file, dev.bell_fd).empty());
            }
            if (drained) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& dev : st.devices)
        detach_usbdevfs(st, *dev);
    if (st.testbed != nullptr) g_object_unref(st.testbed);
}

void Testbed::set_source(const Source& source) {
    EmuState& st = impl_->st;
    std::shared_ptr<FileWords> file;
    if (source.kind == SourceKind::kFile) {
        std::string why;
        file = FileWords::open(source.path, &why);
        if (!file) {
            std::fprintf(stderr, "kelvra_emu: cannot send the words of '%s': %s\n",
                         source.path.c_str(), why.c_str());
        }
    }
    std::shared_ptr<FileWords> old;
    {
        std::lock_guard lock(st.mu);
        st.source = source;
        old = std::move(st.source_file);
        st.source_file = file;
        for (auto& dev : st.devices)
            source_reset(dev->source, source, file);
    }
    // The old file's reader ends here, outside the lock, once no receiver uses it.
    old.reset();
}

bool Testbed::source_ready() const {
    const EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    for (auto& dev : st.devices) {
        if (!dev->source.ready) return false;
    }
    return true;
}

void Testbed::set_paced(bool paced) {
    EmuState& st = impl_->st;
    {
        std::lock_guard lock(st.mu);
        if (paced && !st.paced) {
            for (auto& dev : st.devices) {
                dev->pace_start = clock::now();
                dev->pace_words = 0;
            }
        }
        st.paced = paced;
        for (auto& dev : st.devices)
            advance_stream(st, *dev, clock::now());
    }
    st.wake.notify_all();
}

std::vector<ControlRecord> Testbed::control_log() const {
    const EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    return st.log;
}

void Testbed::clear_control_log() {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.log.clear();
}

std::vector<InterfaceRecord> Testbed::interface_log() const {
    const EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    return st.interface_log;
}

void Testbed::clear_interface_log() {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.interface_log.clear();
}

void Testbed::hold_discards(bool hold) {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.hold_discards = hold;
    if (hold) return;
    for (auto& dev : st.devices) {
        if (dev->present) release_discarded(*dev);
    }
}

int Testbed::discards_held() const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    const EmuDevice* dev = first_receiver(st);
    return dev != nullptr ? static_cast<int>(dev->discarded.size()) : 0;
}

void Testbed::inject_control_fault(uint8_t b_request, ControlFault fault, When when, int n) {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.control_faults.push_back(
        FaultRule{b_request, static_cast<int>(fault), when, when == When::kNth ? n : 1});
}

void Testbed::inject_bulk_fault(BulkFault fault, When when, int n) {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.bulk_faults.push_back(
        FaultRule{-1, static_cast<int>(fault), when, when == When::kNth ? n : 1});
}

void Testbed::refuse_configuration(bool refuse) {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.refuse_config = refuse;
}

void Testbed::refuse_claim(bool refuse) {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    st.refuse_claim = refuse;
}

void Testbed::clear_faults() {
    EmuState& st = impl_->st;
    {
        std::lock_guard lock(st.mu);
        st.control_faults.clear();
        st.bulk_faults.clear();
        st.refuse_config = false;
        st.refuse_claim = false;
        st.refuse_bulk = false;
        st.hold_discards = false;
        for (auto& dev : st.devices) {
            if (!dev->present) continue;
            release_discarded(*dev);
            release_held(st, *dev);
        }
    }
    st.wake.notify_all();
}

void Testbed::unplug() {
    EmuState& st = impl_->st;
    std::string sysfs;
    {
        std::lock_guard lock(st.mu);
        EmuDevice* dev = first_receiver(st);
        if (dev == nullptr || !dev->present) return;
        dev->present = false;
        dev->mode_on = false;
        release_claim(*dev);
        dev->pending.clear();
        dev->done.clear();
        dev->held.clear();
        dev->discarded.clear();
        // libusb only runs its disconnect path when poll reports POLLERR on the device's
        // descriptor. The write end of a pipe without readers reports exactly that, so it takes
        // the place of every descriptor the client has open on the node.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            close(ends[0]);
            char proc_path[64];
            char link[64];
            std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", ends[1]);
            const ssize_t n = readlink(proc_path, link, sizeof link - 1);
            if (n > 0) dev->unplug_pipe.assign(link, static_cast<size_t>(n));
            for (int fd : fds_on(dev->node_file, dev->bell_fd))
                dup2(ends[1], fd);
            close(ends[1]);
        }
        // Wake a poll that still waits on the FIFO itself.
        set_doorbell(*dev, true);
        hang_up_node(*dev);
        sysfs = dev->sysfs_path;
    }
    st.wake.notify_all();
    // As the kernel does: the device leaves /sys, then the event tells of it (with the properties
    // it had, so a listener can tell which device went).
    const std::string properties = uevent_properties(st, sysfs);
    umockdev_testbed_remove_device(st.testbed, sysfs.c_str());
    send_uevent(st, sysfs, "remove", properties);
    // Records of earlier unplugs whose client let go only after their replug.
    std::vector<std::unique_ptr<EmuDevice>> gone;
    {
        std::lock_guard lock(st.mu);
        gone = take_released(st);
    }
    drop_records(st, std::move(gone));
}

void Testbed::replug() {
    EmuState& st = impl_->st;
    EmuDevice* dev = nullptr;
    {
        std::lock_guard lock(st.mu);
        dev = first_receiver(st);
        if (dev == nullptr || dev->present) return;
    }
    // The old handler stays attached to the old node: a client that still has it open gets
    // ENODEV from it instead of a closed socket. The replugged receiver is a new device.
    auto fresh = std::make_unique<EmuDevice>();
    fresh->index = dev->index;
    fresh->kind = dev->kind;
    fresh->owner = &st;
    fresh->serial = dev->serial;
    {
        std::lock_guard lock(st.mu);
        fresh->words_sent = dev->words_sent;
        fresh->completions = dev->completions;
    }
    if (!add_usb_device(st, *fresh)) {
        std::fprintf(stderr, "kelvra_emu: replug failed\n");
        return;
    }
    const std::string sysfs = fresh->sysfs_path;
    std::vector<std::unique_ptr<EmuDevice>> gone;
    {
        std::lock_guard lock(st.mu);
        // The replugged receiver goes first so that the state queries follow it; the old record
        // keeps serving the old node while a client still holds it.
        dev->replaced = true;
        for (auto& d : st.devices) {
            if (d.get() == dev) {
                d.swap(fresh);
                st.devices.push_back(std::move(fresh));
                break;
            }
        }
        gone = take_released(st);
    }
    // The pacer learns of the new receiver before any client can: told of it by the event, a
    // client may open it and submit at once, and a pacer that had not seen it would wait for ever.
    st.wake.notify_all();
    send_uevent(st, sysfs, "add", uevent_properties(st, sysfs));
    drop_records(st, std::move(gone));
}

bool Testbed::receive_mode() const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    const EmuDevice* dev = first_receiver(st);
    return dev != nullptr && dev->mode_on;
}

uint32_t Testbed::word_rate() const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    const EmuDevice* dev = first_receiver(st);
    return dev != nullptr ? dev->rate : kRateFast;
}

uint64_t Testbed::words_sent() const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    const EmuDevice* dev = first_receiver(st);
    return dev != nullptr ? dev->words_sent : 0;
}

uint64_t Testbed::bulk_completions() const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    const EmuDevice* dev = first_receiver(st);
    return dev != nullptr ? dev->completions : 0;
}

bool Testbed::claimed(int device_index) const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    for (auto& dev : st.devices) {
        if (dev->index == device_index && dev->present && dev->claimed) return true;
    }
    return false;
}

std::string Testbed::root_dir() const {
    return impl_->st.root;
}

int Testbed::open_count(int device_index) const {
    EmuState& st = impl_->st;
    std::lock_guard lock(st.mu);
    int n = 0;
    for (auto& dev : st.devices) {
        if (dev->index == device_index) n += dev->opens;
    }
    return n;
}

}  // namespace kelvra_emu
