#include "input/pad_rumble.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "input/pad_ports.h"

namespace {

std::atomic<bool> rumbleEnabled{true};

// Guarded by the pad-port mutex, like every caller of PadSendRumble.
std::deque<PadRumbleCommand>& rumbleLog() {
    static std::deque<PadRumbleCommand> log;
    return log;
}
constexpr size_t kRumbleLogLimit = 64;

}  // namespace

void PadSendRumble(int port, uint8_t small, uint8_t large) {
    if (port != 0 && port != 1) return;
    // No host pad reaches the ports yet: the command is only recorded.
    auto& log = rumbleLog();
    if (log.size() == kRumbleLogLimit) log.pop_front();
    log.push_back(PadRumbleCommand{port, small, large});
}

std::vector<PadRumbleCommand> PadTakeRumbleLog() {
    std::lock_guard<std::mutex> lock(padPortMutex());
    auto& log = rumbleLog();
    std::vector<PadRumbleCommand> out(log.begin(), log.end());
    log.clear();
    return out;
}

void PadApplyRumble(int port, PadPortState& record, bool force) {
    const bool on = rumbleEnabled.load(std::memory_order_relaxed);
    const uint8_t s = on ? record.smallMotor : 0;
    const uint8_t l = on ? record.largeMotor : 0;
    const uint16_t sentLarge = static_cast<uint16_t>(l * 257u);
    const uint16_t sentSmall = static_cast<uint16_t>(s * 257u);
    if (!force) {
        if (record.rumbleSent && record.lastSentLarge == sentLarge && record.lastSentSmall == sentSmall) return;
        if (!record.rumbleSent && s == 0 && l == 0) return;
    }
    record.lastSentLarge = sentLarge;
    record.lastSentSmall = sentSmall;
    record.rumbleSent = 1;
    PadSendRumble(port, s, l);
}

void PadStopAllRumbleLocked() {
    auto& ports = padPortsLocked();
    for (int i = 0; i < kPadPortCount; ++i) {
        PadPortState& p = ports[static_cast<size_t>(i)];
        p.smallMotor = 0;
        p.largeMotor = 0;
        if (p.rumbleSent && (p.lastSentLarge != 0 || p.lastSentSmall != 0)) {
            p.lastSentLarge = 0;
            p.lastSentSmall = 0;
            PadSendRumble(i, 0, 0);
        }
    }
    // The HID pads' and XInput users' own stops join here once those pads reach the ports.
}

void PadStopAllRumble() {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadStopAllRumbleLocked();
}

void PadSetRumbleEnabled(bool enabled) {
    rumbleEnabled.store(enabled, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(padPortMutex());
    auto& ports = padPortsLocked();
    for (int i = 0; i < kPadPortCount; ++i) PadApplyRumble(i, ports[static_cast<size_t>(i)], !enabled);
}

bool PadGetRumbleEnabled() { return rumbleEnabled.load(std::memory_order_relaxed); }
