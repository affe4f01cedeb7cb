// SPDX-License-Identifier: MIT
// An ExtIO plug-in with every export whose behaviour the test chooses through the environment,
// so that the host can be made to fail at each point of a run and its stream to stall or stop.
// KELVRA_SCRIPTED_PLUGIN holds comma-separated words:
//   fail=init|open|start   that call fails
//   blocks=N               N blocks are sent, then nothing more
//   pause=N:MS             after N blocks the stream pauses MS milliseconds, then goes on
// Blocks are 65536 I/Q pairs at 2.5 MSPS, sent at that pace from a thread of the plug-in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extio_exports.h"

// C linkage keeps the names unmangled, so a host can look them up as written, and default
// visibility exports them even in a build that hides symbols.
#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kBlock = 65536;
constexpr double kRate = 2500000.0;

host_callback_fn g_callback = nullptr;
std::thread g_sender;
std::atomic<bool> g_stop{false};
int64_t g_lo = 100000000;

// Gives the text after "key=" in the first item that starts so, or an empty string. With
// "blocks=3,pause=2:500", word("pause") gives "2:500". The environment is read anew at each call,
// so a test can change it between calls.
std::string word(const char* key) {
    const char* script = std::getenv("KELVRA_SCRIPTED_PLUGIN");
    const std::string text = script != nullptr ? script : "";
    const std::string prefix = std::string(key) + "=";
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        if (item.rfind(prefix, 0) == 0) return item.substr(prefix.size());
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return "";
}

void send_blocks() {
    const std::string blocks_text = word("blocks");
    // -1 stands for no limit, while blocks=0 gives a limit of 0 and sends nothing.
    const long long limit = blocks_text.empty() ? -1 : std::atoll(blocks_text.c_str());
    const std::string pause = word("pause");
    const long long pause_after = pause.empty() ? -1 : std::atoll(pause.c_str());
    // "2:500" gives pause_after 2, since atoll stops at the colon, and pause_ms 500; without a
    // colon the pause is 0 ms.
    const long long pause_ms =
        pause.find(':') == std::string::npos ? 0 : std::atoll(pause.c_str() + pause.find(':') + 1);
    std::vector<int16_t> block(size_t(kBlock) * 2);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t((i * 37) % 2000 - 1000);
    // 65536 * 1e9 / 2500000 = 26214400 ns, about 26.2 ms a block.
    const auto period = std::chrono::nanoseconds(int64_t(kBlock * 1e9 / kRate));
    auto next = std::chrono::steady_clock::now() + period;
    for (long long sent = 0; !g_stop.load(); ++sent) {
        // Block numbers start at 0, so pause=2:500 holds back the third block. Moving the deadline
        // itself shifts the later blocks too, so none are sent in a burst to catch up.
        if (sent == pause_after) next += std::chrono::milliseconds(pause_ms);
        // Short sleeps let StopHW end even a long pause soon.
        while (!g_stop.load() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (g_stop.load()) break;
        // Past the limit the loop keeps its pace without sending, so the stream falls silent while
        // the thread stays up until StopHW.
        if (limit < 0 || sent < limit) g_callback(kBlock, 0, 0.0f, block.data());
        // Adding to the old deadline, not to the current time, keeps late wake-ups from adding up.
        next += period;
    }
}

}  // namespace

SCRIPTED_EXPORT bool InitHW(char* name, char* model, int32_t* type) {
    std::strcpy(name, "Scripted");
    std::strcpy(model, "Scripted");
    *type = 3;
    return word("fail") != "init";
}
SCRIPTED_EXPORT void VersionInfo(const char*, int32_t, int32_t) {}
SCRIPTED_EXPORT void SetCallback(host_callback_fn callback) {
    g_callback = callback;
}
SCRIPTED_EXPORT bool OpenHW() {
    if (word("fail") != "open") return true;
    std::fputs("Error: the scripted receiver is not there\n", stderr);
    return false;
}
SCRIPTED_EXPORT int32_t StartHW64(int64_t lo) {
    // Assigning to a thread that is still joinable would end the process through std::terminate,
    // so a second start without StopHW is refused with 0.
    if (word("fail") == "start" || g_sender.joinable()) return 0;
    g_lo = lo;
    // Cleared before the thread exists, or a restart after StopHW would see the old flag and send
    // nothing.
    g_stop = false;
    g_sender = std::thread(send_blocks);
    return kBlock;
}
SCRIPTED_EXPORT int32_t StartHW(int32_t lo) {
    return StartHW64(lo);
}
SCRIPTED_EXPORT void StopHW() {
    g_stop = true;
    // Once join returns, no further callback comes. The callback runs on the thread joined here,
    // so it must not call StopHW itself.
    if (g_sender.joinable()) g_sender.join();
}
SCRIPTED_EXPORT void CloseHW() {
    // Stops first, so a host that closes without stopping leaves no running thread behind.
    StopHW();
}
SCRIPTED_EXPORT int32_t GetStatus() {
    return 0;
}
SCRIPTED_EXPORT int32_t SetHWLO(int32_t lo) {
    g_lo = lo;
    return 0;
}
SCRIPTED_EXPORT int64_t SetHWLO64(int64_t lo) {
    g_lo = lo;
    return 0;
}
SCRIPTED_EXPORT int64_t GetHWLO64() {
    return g_lo;
}
SCRIPTED_EXPORT int32_t ExtIoGetMGCs(int32_t idx, float* gain) {
    if (idx != 0) return -1;
    *gain = 0.0f;
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoGetActualMgcIdx() {
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoSetMGC(int32_t) {
    return 0;
}
SCRIPTED_EXPORT int32_t GetAttenuators(int32_t idx, float* attenuation) {
    if (idx < 0 || idx > 1) return -1;
    *attenuation = idx == 0 ? -10.0f : 10.0f;
    return 0;
}
SCRIPTED_EXPORT int32_t GetActualAttIdx() {
    return 0;
}
SCRIPTED_EXPORT int32_t SetAttenuator(int32_t) {
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoGetAGCs(int32_t idx, char* text) {
    if (idx != 0) return -1;
    std::strcpy(text, "Off");
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoGetActualAGCidx() {
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoSetAGC(int32_t) {
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoShowMGC(int32_t) {
    return 1;
}
SCRIPTED_EXPORT int32_t ExtIoGetSrates(int32_t idx, double* rate) {
    if (idx != 0) return -1;
    *rate = kRate;
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoGetActualSrateIdx() {
    return 0;
}
SCRIPTED_EXPORT int32_t ExtIoSetSrate(int32_t idx) {
    return idx == 0 ? 0 : -1;
}
SCRIPTED_EXPORT int32_t GetHWSR() {
    return int32_t(kRate);
}
SCRIPTED_EXPORT int32_t ExtIoGetBandwidth(int32_t) {
    return -1;
}
// Both texts take 11 bytes with their terminator, which the host's buffers must hold.
SCRIPTED_EXPORT int32_t ExtIoGetSetting(int32_t idx, char* description, char* value) {
    if (idx != 0) return -1;
    std::strcpy(description, "Identifier");
    std::strcpy(value, "Scripted_1");
    return 0;
}
SCRIPTED_EXPORT void ExtIoSetSetting(int32_t, const char*) {}
