#pragma once
// The two PS2 pad ports (slot 0 only, no multitap) as the guest's pad library sees
// them: one record per port behind the pad-port mutex, and the pad frame counter
// beside them. The pad-library stubs (stubs/sce/pad_stubs.h), the reply builder, the
// rumble layer and the save-state block all work on these records.
//
// Lock order: the pad-port mutex before the host-input mutex and before the HID
// command mutex; nothing is taken inside those two that leads back here.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Port states the stubs report (scePadGetState returns 0, 5 or 6 only).
enum PadState : uint32_t {
    kPadStateDisconnected = 0,
    kPadStateFindPad = 1,
    kPadStateExecCmd = 5,
    kPadStateStable = 6,
};

// "DISCONNECTED", "FINDPAD", "EXECCMD", "STABLE"; "UNKNOWN" for any other value.
const char* PadStateText(uint32_t state);

inline constexpr int kPadReplySize = 32;
inline constexpr uint8_t kPadModeDigital = 0x41;
inline constexpr uint8_t kPadModeAnalog = 0x73;
inline constexpr uint8_t kPadModePressure = 0x79;

struct PadPortState {
    uint8_t open = 0;
    uint8_t analog = 0;    // main mode: 0 digital, 1 analog
    uint8_t pressure = 0;  // pressure mode on
    uint8_t readFromOverride = 0;
    uint8_t reserved = 0;
    uint8_t readOnce = 0;
    uint16_t buttonInfoMask = 0xFFFF;  // bit n enables the pressure byte of button bit n
    uint32_t dmaAddress = 0;
    uint32_t requestState = 0;
    uint32_t pendingState = 0;  // one-shot answer of scePadGetState: 0 none, 5 EXECCMD
    uint16_t lastButtons = 0xFFFF;
    uint8_t lastRx = 128, lastRy = 128, lastLx = 128, lastLy = 128;
    uint8_t lastL2 = 0, lastR2 = 0;
    uint16_t lastTriggersAnalog = 0;
    std::array<uint8_t, kPadReplySize> lastReply{};
    uint32_t readCount = 0;
    uint32_t lastBufferAddress = 0;
    std::array<uint8_t, 6> actAlign{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t smallMotor = 0;
    uint8_t largeMotor = 0;
    uint16_t lastSentLarge = 0;  // times 257
    uint16_t lastSentSmall = 0;  // times 257
    uint8_t rumbleSent = 0;      // a motor value has been handed on at least once

    bool operator==(const PadPortState&) const = default;
};

inline constexpr int kPadPortCount = 2;

// The pad-port mutex and the records it guards (index = port number).
std::mutex& padPortMutex();
std::array<PadPortState, kPadPortCount>& padPortsLocked();
// The pad frame counter: counted by scePadGetFrameCount without the mutex, kept across
// scePadInit, saved in the pad block.
std::atomic<uint32_t>& padFrameCounter();

inline bool padPortValid(int32_t port, int32_t slot) { return (port == 0 || port == 1) && slot == 0; }

// Stops all rumble and puts both records into their default state. The caller holds the
// pad-port mutex.
void PadResetPorts();

// A copy for the debugger's pad panel.
struct PadDebugPort {
    uint8_t open = 0, analog = 0, pressure = 0, readFromOverride = 0, reserved = 0, readOnce = 0;
    uint16_t buttonInfoMask = 0xFFFF;
    uint16_t lastButtons = 0xFFFF;
    uint32_t dmaAddress = 0, requestState = 0, readCount = 0, lastBufferAddress = 0;
    uint8_t lastRx = 128, lastRy = 128, lastLx = 128, lastLy = 128;
    std::array<uint8_t, kPadReplySize> lastReply{};
};
struct PadDebugState {
    uint8_t overrideOn = 0;
    uint16_t overrideButtons = 0xFFFF;
    uint8_t overrideRx = 128, overrideRy = 128, overrideLx = 128, overrideLy = 128;
    std::array<PadDebugPort, kPadPortCount> ports{};
};
// The override is copied under the override mutex, released, then the ports under the
// pad-port mutex.
PadDebugState PadDebugSnapshot();
