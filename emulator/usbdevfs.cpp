// SPDX-License-Identifier: MIT
// The emulated kernel side of /dev/bus/usb/BBB/DDD: the usbdevfs ioctls that libusb issues, run on
// umockdev's worker thread. URBs complete into a queue that the client reaps; the device node
// (device_node.cpp) rings for them so that the client's poll behaves as with the real usbdevfs.
#include "emulator_internal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umockdev.h>

namespace kelvra_emu {

namespace {

using clock = std::chrono::steady_clock;

void finish(UMockdevIoctlClient* client, long result, int err) {
    umockdev_ioctl_client_complete(client, result, err);
}

// A view of client memory that a pointer points to. umockdev hands every ioctl argument over as
// the pointer value itself. A client in this process waits in its ioctl meanwhile, so its memory
// is used in place; a client in another process, and every client of a TSan build (TSan cannot see
// the hand-over through umockdev's socket), goes through umockdev's copies instead, which it
// writes back when the ioctl completes.
class ClientMem {
  public:
    explicit ClientMem(const EmuState& st) : copy_mode_(copies_client_memory(st)) {}
    ClientMem(const ClientMem&) = delete;
    ClientMem& operator=(const ClientMem&) = delete;
    ~ClientMem() {
        if (copy_ != nullptr) g_object_unref(copy_);
    }

    // The memory that the pointer at byte `offset` of `parent` points to, `len` bytes.
    bool open(UMockdevIoctlData* parent, size_t offset, size_t len) {
        if (parent == nullptr || parent->data == nullptr ||
            static_cast<size_t>(parent->data_len) < offset + sizeof(uintptr_t)) {
            return false;
        }
        std::memcpy(&addr_, parent->data + offset, sizeof addr_);
        if (addr_ == 0) return false;
        if (copy_mode_) {
            GError* error = nullptr;
            copy_ = umockdev_ioctl_data_resolve(parent, offset, len, &error);
            if (copy_ == nullptr) {
                if (error != nullptr) g_error_free(error);
                return false;
            }
            data_ = copy_->data;
            return true;
        }
        data_ = reinterpret_cast<uint8_t*>(addr_);
        return true;
    }
    // The memory that a pointer field at `offset` inside this block points to.
    bool open_field(const ClientMem& block, size_t offset, size_t len) {
        if (copy_mode_) return open(block.copy_, offset, len);
        std::memcpy(&addr_, block.data_ + offset, sizeof addr_);
        if (addr_ == 0) return false;
        data_ = reinterpret_cast<uint8_t*>(addr_);
        return true;
    }
    uint8_t* data() const { return data_; }
    uintptr_t addr() const { return addr_; }

  private:
    static bool copies_client_memory(const EmuState& st) {
#ifdef KELVRA_EMU_COPY_THROUGH_UMOCKDEV
        (void)st;
        return true;
#else
        return st.config.remote_clients;
#endif
    }

    bool copy_mode_;
    uintptr_t addr_ = 0;
    uint8_t* data_ = nullptr;
    UMockdevIoctlData* copy_ = nullptr;
};

void record_interface(EmuState& st, const EmuDevice& dev, InterfaceOp op, uint32_t value, int err) {
    st.interface_log.push_back(InterfaceRecord{op, static_cast<int>(value), err, dev.index,
                                               clock::now(), st.next_sequence++});
}

uintptr_t arg_value(UMockdevIoctlData* arg) {
    uintptr_t v = 0;
    if (arg != nullptr && arg->data != nullptr && arg->data_len >= static_cast<int>(sizeof v)) {
        std::memcpy(&v, arg->data, sizeof v);
    }
    return v;
}

bool arg_u32(const EmuState& st, UMockdevIoctlData* arg, uint32_t* out) {
    ClientMem mem(st);
    if (!mem.open(arg, 0, sizeof *out)) return false;
    std::memcpy(out, mem.data(), sizeof *out);
    return true;
}

void complete_urb(EmuDevice& dev, Urb&& urb) {
    dev.done.push_back(std::move(urb));
    set_doorbell(dev, true);
}

// Picks the fault for the next matching request (or bulk completion, request -1) and counts down
// the rules that wait for their n-th match.
bool take_fault(std::vector<FaultRule>& rules, int request, int* fault) {
    bool fired = false;
    for (size_t i = 0; i < rules.size();) {
        FaultRule& r = rules[i];
        if (r.request != request) {
            ++i;
            continue;
        }
        bool fire = false;
        bool drop = false;
        switch (r.when) {
            case When::kAlways:
                fire = true;
                break;
            case When::kOnce:
                fire = true;
                drop = true;
                break;
            case When::kNth:
                if (--r.countdown <= 0) {
                    fire = true;
                    drop = true;
                }
                break;
        }
        if (fire && !fired) {
            fired = true;
            *fault = r.fault;
        } else if (fire) {
            drop = false;  // a later rule that also matched keeps its turn for the next request
            if (r.when == When::kNth) r.countdown = 1;
        }
        if (drop) {
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return fired;
}

struct Setup {
    uint8_t bm_request_type;
    uint8_t b_request;
    uint16_t w_value;
    uint16_t w_index;
    uint16_t w_length;
};

Setup parse_setup(const uint8_t* s) {
    return Setup{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
                 static_cast<uint16_t>(s[4] | s[5] << 8), static_cast<uint16_t>(s[6] | s[7] << 8)};
}

void rebase_pacing(EmuDevice& dev) {
    dev.pace_start = clock::now();
    dev.pace_words = 0;
}

// GET_DESCRIPTOR of string `index`: the language list (US English) or a UTF-16LE text.
bool string_descriptor(const EmuDevice& dev, int index, std::vector<uint8_t>* out) {
    if (index == 0) {
        *out = {4, 3, 0x09, 0x04};
        return true;
    }
    const std::string text = index == kStringManufacturer ? kManufacturerString
                             : index == kStringProduct    ? kProductString
                             : index == kStringSerial     ? dev.serial
                                                          : std::string();
    if (text.empty() || text.size() > 126) return false;
    out->assign(2, 0);
    (*out)[0] = static_cast<uint8_t>(2 + 2 * text.size());
    (*out)[1] = 3;
    for (const char c : text) {
        out->push_back(static_cast<uint8_t>(c));
        out->push_back(0);
    }
    return true;
}

// The receiver's answer to one vendor request: fills status and the reply of `urb`.
void answer_request(EmuDevice& dev, Urb& urb) {
    const Setup s = parse_setup(urb.setup);
    const bool in = (s.bm_request_type & 0x80) != 0;
    urb.status = 0;
    urb.actual_length = 0;
    urb.reply.clear();
    auto stall = [&] { urb.status = -EPIPE; };
    if (s.bm_request_type == 0x80 && s.b_request == 6 && (s.w_value >> 8) == 3) {
        if (!string_descriptor(dev, s.w_value & 0xff, &urb.reply)) {
            stall();
            return;
        }
        urb.actual_length = static_cast<int>(std::min<size_t>(urb.reply.size(), s.w_length));
        urb.reply.resize(static_cast<size_t>(urb.actual_length));
        return;
    }
    if (dev.kind == Device::kDecoy || (s.bm_request_type & 0x7f) != 0x40) {
        stall();  // only the receiver knows these vendor requests
        return;
    }
    auto reply_byte = [&] {
        if (!in) {
            stall();
            return;
        }
        urb.reply.assign(1, 1);
    };
    switch (s.b_request) {
        case kReqReceiverMode:
            if (in || s.w_value > 1) {
                stall();
                return;
            }
            if (s.w_value == 1 && !dev.mode_on) rebase_pacing(dev);
            dev.mode_on = s.w_value == 1;
            break;
        case kReqSetSamplerate:
            if (s.w_index > 1) {
                stall();
                return;
            }
            reply_byte();
            if (urb.status == 0) {
                dev.rate = s.w_index == 0 ? kRateFast : kRateSlow;
                if (dev.mode_on) rebase_pacing(dev);
            }
            break;
        case kReqSetFreq:
            if (in || s.w_length < 4) {
                stall();
                return;
            }
            urb.actual_length = s.w_length;
            break;
        case kReqSetLnaGain:
        case kReqSetMixerGain:
        case kReqSetVgaGain:
        case kReqSetLnaAgc:
        case kReqSetMixerAgc:
            reply_byte();
            break;
        case kReqGpioWrite:
            if (in) stall();
            break;
        default:
            stall();
            return;
    }
    if (in && urb.status == 0) {
        urb.actual_length = static_cast<int>(std::min<size_t>(urb.reply.size(), s.w_length));
        urb.reply.resize(static_cast<size_t>(urb.actual_length));
    }
}

void submit_control(EmuState& st, EmuDevice& dev, UMockdevIoctlClient* client,
                    const ClientMem& urb_mem, Urb&& urb) {
    // One view of the whole buffer: setup packet, then the OUT data stage.
    ClientMem buf(st);
    const size_t span = static_cast<size_t>(std::min(urb.buffer_length, 8 + 0xffff));
    if (urb.buffer_length < 8 || !buf.open_field(urb_mem, offsetof(usbdevfs_urb, buffer), span)) {
        finish(client, -1, EFAULT);
        return;
    }
    std::memcpy(urb.setup, buf.data(), 8);
    const Setup s = parse_setup(urb.setup);
    const bool in = (s.bm_request_type & 0x80) != 0;
    if (!in && s.w_length > 0) {
        if (span < 8u + s.w_length) {
            finish(client, -1, EFAULT);
            return;
        }
        urb.out_data.assign(buf.data() + 8, buf.data() + 8 + s.w_length);
    }
    st.log.push_back(ControlRecord{s.bm_request_type, s.b_request, s.w_value, s.w_index, s.w_length,
                                   urb.out_data, dev.index, clock::now(), st.next_sequence++});

    int fault = -1;
    const bool faulted = take_fault(st.control_faults, s.b_request, &fault);
    finish(client, 0, 0);

    if (faulted) {
        switch (static_cast<ControlFault>(fault)) {
            case ControlFault::kStall:
                urb.status = -EPIPE;
                urb.actual_length = 0;
                complete_urb(dev, std::move(urb));
                return;
            case ControlFault::kShortReply:
                urb.status = 0;
                urb.actual_length = in ? 0 : s.w_length / 2;
                complete_urb(dev, std::move(urb));
                return;
            case ControlFault::kNoReply:
                dev.held.push_back(std::move(urb));
                return;
            case ControlFault::kRefuseBulkAfter:
                st.refuse_bulk = true;
                break;
        }
    }
    answer_request(dev, urb);
    complete_urb(dev, std::move(urb));
    advance_stream(st, dev, clock::now());
}

void submit_urb(EmuState& st, EmuDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ClientMem urb_mem(st);
    if (!urb_mem.open(arg, 0, sizeof(usbdevfs_urb))) {
        finish(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb u;
    std::memcpy(&u, urb_mem.data(), sizeof u);
    Urb urb;
    urb.addr = urb_mem.addr();
    urb.client = client;
    urb.type = u.type;
    urb.endpoint = u.endpoint;
    urb.buffer = reinterpret_cast<uintptr_t>(u.buffer);
    urb.buffer_length = u.buffer_length;
    if (u.type == USBDEVFS_URB_TYPE_CONTROL && (u.endpoint & 0x7f) == 0) {
        submit_control(st, dev, client, urb_mem, std::move(urb));
        return;
    }
    if (u.type != USBDEVFS_URB_TYPE_BULK || u.endpoint != kBulkInEndpoint ||
        dev.kind == Device::kDecoy || u.buffer_length <= 0) {
        finish(client, -1, ENOENT);
        return;
    }
    if (st.refuse_bulk) {
        finish(client, -1, EIO);
        return;
    }
    dev.pending.push_back(std::move(urb));
    finish(client, 0, 0);
    advance_stream(st, dev, clock::now());
    st.wake.notify_all();
}

// Writes the outcome of `urb` into the client's URB and buffer, and its address into the reap
// argument (a pointer to the client's URB pointer).
bool deliver(EmuDevice& dev, UMockdevIoctlData* arg, const Urb& urb) {
    const EmuState& st = *dev.owner;
    ClientMem slot(st);
    if (!slot.open(arg, 0, sizeof(uintptr_t))) return false;
    std::memcpy(slot.data(), &urb.addr, sizeof urb.addr);
    ClientMem urb_mem(st);
    if (!urb_mem.open_field(slot, 0, sizeof(usbdevfs_urb))) return false;
    const bool control = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    const size_t payload_offset = control ? 8 : 0;
    const size_t payload = static_cast<size_t>(urb.actual_length);
    const bool in_data = control ? !urb.reply.empty() : payload > 0;
    if (in_data) {
        ClientMem buf(st);
        if (!buf.open_field(urb_mem, offsetof(usbdevfs_urb, buffer), payload_offset + payload)) {
            return false;
        }
        uint8_t* p = buf.data() + payload_offset;
        if (control) {
            std::memcpy(p, urb.reply.data(), urb.reply.size());
        } else {
            source_fill(dev.source, urb.stream_pos, dev.rate, reinterpret_cast<uint16_t*>(p),
                        payload / 2);
        }
    }
    auto* client_urb = reinterpret_cast<usbdevfs_urb*>(urb_mem.data());
    client_urb->status = urb.status;
    client_urb->actual_length = urb.actual_length;
    return true;
}

void reap_urb(EmuDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (dev.done.empty()) {
        set_doorbell(dev, false);
        ++dev.empty_reaps;
        finish(client, -1, EAGAIN);
        return;
    }
    Urb urb = std::move(dev.done.front());
    dev.done.pop_front();
    if (dev.done.empty()) set_doorbell(dev, false);
    if (!deliver(dev, arg, urb)) {
        finish(client, -1, EFAULT);
        return;
    }
    finish(client, 0, 0);
}

// Cancels a URB that has not completed; it is then reaped with -ENOENT, as the kernel does. While
// discards are held, a bulk URB is taken off the stream but kept until they are released.
void discard_urb(EmuState& st, EmuDevice& dev, UMockdevIoctlClient* client,
                 UMockdevIoctlData* arg) {
    const uintptr_t addr = arg_value(arg);
    for (auto* queue : {&dev.pending, &dev.held}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (it->addr != addr) continue;
            Urb urb = std::move(*it);
            queue->erase(it);
            if (st.hold_discards && queue == &dev.pending) {
                dev.discarded.push_back(std::move(urb));
                finish(client, 0, 0);
                return;
            }
            urb.status = -ENOENT;
            urb.actual_length = 0;
            urb.reply.clear();
            complete_urb(dev, std::move(urb));
            finish(client, 0, 0);
            return;
        }
    }
    finish(client, -1, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer user) {
    auto& dev = *static_cast<EmuDevice*>(user);
    EmuState& st = *dev.owner;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(st.mu);
    if (!dev.present) {
        finish(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Scatter-gather keeps a 262144-byte transfer in one URB, so transfers never
            // interleave.
            uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;
            ClientMem out(st);
            if (!out.open(arg, 0, sizeof caps)) {
                finish(client, -1, EFAULT);
                break;
            }
            std::memcpy(out.data(), &caps, sizeof caps);
            finish(client, 0, 0);
            break;
        }
        case USBDEVFS_SETCONFIGURATION: {
            uint32_t raw = 0;
            const bool readable = arg_u32(st, arg, &raw);
            const auto value = static_cast<int32_t>(raw);
            int err = 0;
            if (!readable) {
                err = EFAULT;
            } else if (dev.kind == Device::kReceiver && st.refuse_config) {
                err = EBUSY;
            } else if (value != 1 && value != -1 && value != 0) {
                err = EINVAL;
            } else {
                dev.configured = value == 1;
            }
            record_interface(st, dev, InterfaceOp::kSetConfiguration, raw, err);
            finish(client, err == 0 ? 0 : -1, err);
            break;
        }
        case USBDEVFS_GETDRIVER:
            finish(client, -1, ENODATA);  // no kernel driver is bound
            break;
        case USBDEVFS_CLAIMINTERFACE: {
            uint32_t iface = 0;
            int err = 0;
            if (!arg_u32(st, arg, &iface)) {
                err = EFAULT;
            } else if (iface != 0) {
                err = ENOENT;
            } else if (dev.kind == Device::kUnclaimable ||
                       (dev.kind == Device::kReceiver && st.refuse_claim) ||
                       (dev.claimed && dev.claimed_by != client &&
                        umockdev_ioctl_client_get_connected(dev.claimed_by))) {
                err = EBUSY;  // as the kernel answers while another file holds the interface
            } else {
                release_claim(dev);
                dev.claimed = true;
                dev.claimed_by = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
            }
            record_interface(st, dev, InterfaceOp::kClaimInterface, iface, err);
            finish(client, err == 0 ? 0 : -1, err);
            break;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            uint32_t iface = 0;
            const bool readable = arg_u32(st, arg, &iface);
            const int err = !readable                                                ? EFAULT
                            : iface != 0 || !dev.claimed || dev.claimed_by != client ? EINVAL
                                                                                     : 0;
            if (err == 0) release_claim(dev);
            record_interface(st, dev, InterfaceOp::kReleaseInterface, iface, err);
            finish(client, err == 0 ? 0 : -1, err);
            break;
        }
        case USBDEVFS_SUBMITURB:
            submit_urb(st, dev, client, arg);
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            // A blocking reap is answered like the non-blocking one: nothing here may hang.
            reap_urb(dev, client, arg);
            break;
        case USBDEVFS_DISCARDURB:
            discard_urb(st, dev, client, arg);
            break;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            finish(client, 0, 0);
            break;
        default:
            finish(client, -1, ENOTTY);
            break;
    }
    return TRUE;
}

// umockdev never tells when a client closes the node, but the kernel drops the URBs of a closed
// file. When a new client finds itself the only one with the node open, URBs still queued belong
// to clients that are gone, and their memory may be freed: they are forgotten, never completed.
void on_connected(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* /*client*/, gpointer user) {
    auto& dev = *static_cast<EmuDevice*>(user);
    std::lock_guard lock(dev.owner->mu);
    ++dev.opens;
    // Remote clients are forgotten one by one as they vanish.
    if (!dev.owner->config.remote_clients && fds_on(dev.node_file, dev.bell_fd).size() <= 1) {
        dev.pending.clear();
        dev.done.clear();
        dev.held.clear();
        dev.discarded.clear();
        release_claim(dev);
        set_doorbell(dev, false);
    }
}

// A connection closed: as the kernel at the close of the file, its claim goes and its URBs are
// dropped without completing.
void on_vanished(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer user) {
    auto& dev = *static_cast<EmuDevice*>(user);
    std::lock_guard lock(dev.owner->mu);
    if (dev.claimed_by == client) release_claim(dev);
    for (auto* queue : {&dev.pending, &dev.done, &dev.held, &dev.discarded}) {
        std::erase_if(*queue, [client](const Urb& urb) { return urb.client == client; });
    }
    set_doorbell(dev, !dev.done.empty());
}

}  // namespace

namespace {

constexpr auto kStarvedPoll = std::chrono::milliseconds(2);

// When the first pending URB is due by the pacing alone.
clock::time_point paced_due(const EmuDevice& dev) {
    const uint64_t words =
        dev.pace_words + static_cast<uint64_t>(dev.pending.front().buffer_length) / 2;
    const auto ns = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(words) * 1e9 / static_cast<double>(dev.rate)));
    return dev.pace_start + std::chrono::duration_cast<clock::duration>(ns);
}

// Whether the first pending URB of a receiver whose source is a pipe has to wait for its words:
// those read ahead, less those that URBs completed but not reaped yet (of every receiver sharing
// the pipe) will take at their reap, must cover it, unless the pipe has ended or it has waited
// kStreamWait. Sets or clears dev.starved_since.
bool starved(const EmuState& st, EmuDevice& dev, clock::time_point now) {
    FileWords* file = dev.source.file.get();
    if (dev.source.source.kind != SourceKind::kFile || file == nullptr || !file->stream()) {
        return false;
    }
    bool ended = false;
    const size_t ready = file->words_ready(&ended);
    size_t promised = 0;
    for (const auto& other : st.devices) {
        if (other->source.file.get() != file) continue;
        for (const Urb& urb : other->done) {
            if (urb.type == USBDEVFS_URB_TYPE_BULK)
                promised += static_cast<size_t>(urb.actual_length) / 2;
        }
    }
    const size_t need = static_cast<size_t>(dev.pending.front().buffer_length) / 2;
    if (ended || ready >= promised + need) {
        if (dev.starved_since != clock::time_point{}) {
            // The schedule restarts: a stall is not made up for by a burst.
            dev.starved_since = {};
            rebase_pacing(dev);
        }
        return false;
    }
    if (dev.starved_since == clock::time_point{}) dev.starved_since = now;
    if (now - dev.starved_since < kStreamWait) return true;
    dev.starved_since = {};
    rebase_pacing(dev);
    return false;
}

}  // namespace

clock::time_point next_due(const EmuState& st, const EmuDevice& dev) {
    if (!dev.present || !dev.mode_on || dev.pending.empty()) return clock::time_point::max();
    // A URB waiting for a pipe's words is looked at again soon.
    if (dev.starved_since != clock::time_point{}) return clock::now() + kStarvedPoll;
    return st.paced ? paced_due(dev) : clock::time_point::max();
}

void advance_stream(EmuState& st, EmuDevice& dev, clock::time_point now) {
    while (dev.present && dev.mode_on && !dev.pending.empty()) {
        if (st.paced && paced_due(dev) > now) break;
        if (starved(st, dev, now)) break;
        Urb urb = std::move(dev.pending.front());
        dev.pending.pop_front();
        const int words = urb.buffer_length / 2;
        dev.pace_words += static_cast<uint64_t>(words);
        urb.status = 0;
        urb.actual_length = urb.buffer_length;
        int fault = -1;
        if (take_fault(st.bulk_faults, -1, &fault)) {
            switch (static_cast<BulkFault>(fault)) {
                case BulkFault::kErrorStatus:
                    urb.status = -EPROTO;
                    urb.actual_length = 0;
                    break;
                case BulkFault::kShortLength:
                    urb.actual_length = (urb.buffer_length / 2) & ~1;
                    break;
                case BulkFault::kStall:
                    urb.status = -EPIPE;
                    urb.actual_length = 0;
                    break;
                case BulkFault::kOverflow:
                    urb.status = -EOVERFLOW;
                    urb.actual_length = 0;
                    break;
            }
        }
        urb.stream_pos = dev.words_sent;
        dev.words_sent += static_cast<uint64_t>(urb.actual_length) / 2;
        ++dev.completions;
        complete_urb(dev, std::move(urb));
    }
}

void release_claim(EmuDevice& dev) {
    dev.claimed = false;
    if (dev.claimed_by != nullptr) g_object_unref(dev.claimed_by);
    dev.claimed_by = nullptr;
}

void release_held(EmuState& st, EmuDevice& dev) {
    while (!dev.held.empty()) {
        Urb urb = std::move(dev.held.front());
        dev.held.pop_front();
        answer_request(dev, urb);
        complete_urb(dev, std::move(urb));
    }
    advance_stream(st, dev, clock::now());
}

void release_discarded(EmuDevice& dev) {
    while (!dev.discarded.empty()) {
        Urb urb = std::move(dev.discarded.front());
        dev.discarded.pop_front();
        urb.status = -ENOENT;
        urb.actual_length = 0;
        complete_urb(dev, std::move(urb));
    }
}

bool attach_usbdevfs(EmuState& st, EmuDevice& dev) {
    unlink(dev.node_file.c_str());
    const std::string dir = dev.node_file.substr(0, dev.node_file.rfind('/'));
    g_mkdir_with_parents(dir.c_str(), 0755);
    dev.bell_idle = false;
    if (st.config.remote_clients && make_pty_node(dev)) {
        set_doorbell(dev, false);
    } else {
        if (st.config.remote_clients) {
            std::fprintf(stderr,
                         "kelvra_emu: no pseudo-terminal for %s: an unplug will not reach the "
                         "program\n",
                         dev.devnode.c_str());
        }
        // umockdev made a regular file, which poll always reports ready; a FIFO with a one-page
        // buffer is writable exactly while it is empty, which is how usbdevfs signals "reap me".
        if (mkfifo(dev.node_file.c_str(), 0666) != 0) {
            std::fprintf(stderr, "kelvra_emu: mkfifo %s: %s\n", dev.node_file.c_str(),
                         std::strerror(errno));
            return false;
        }
        dev.bell_fd = open(dev.node_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (dev.bell_fd < 0) return false;
        fcntl(dev.bell_fd, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
        set_doorbell(dev, false);
    }

    dev.handler = umockdev_ioctl_base_new();
    g_signal_connect(dev.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &dev);
    g_signal_connect(dev.handler, "client-connected", G_CALLBACK(on_connected), &dev);
    g_signal_connect(dev.handler, "client-vanished", G_CALLBACK(on_vanished), &dev);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(st.testbed, dev.devnode.c_str(), dev.handler, &error)) {
        std::fprintf(stderr, "kelvra_emu: attach_ioctl %s: %s\n", dev.devnode.c_str(),
                     error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        return false;
    }
    return true;
}

void detach_usbdevfs(EmuState& st, EmuDevice& dev) {
    {
        std::lock_guard lock(st.mu);
        release_claim(dev);
    }
    if (dev.handler != nullptr) {
        // umockdev may keep the handler alive for a client still connected: it must not call
        // back into a device record that is going away.
        g_signal_handlers_disconnect_by_data(dev.handler, &dev);
        umockdev_testbed_detach_ioctl(st.testbed, dev.devnode.c_str(), nullptr);
        g_object_unref(dev.handler);
        dev.handler = nullptr;
    }
    if (dev.bell_fd >= 0) {
        close(dev.bell_fd);
        dev.bell_fd = -1;
    }
    if (dev.pty_master >= 0) {
        close(dev.pty_master);
        dev.pty_master = -1;
    }
}

}  // namespace kelvra_emu
