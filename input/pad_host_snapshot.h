#pragma once
// The host input that the main thread publishes once per frame and the game thread
// copies whole when it builds a pad reply: window state, keyboard and mouse, and the
// host pad assigned to each PS2 port. Before the first poll (input/pad_host_poll.h) the
// snapshot reads as never committed (a neutral pad).
//
// The mouse-camera value and the wheel-pulse end times are single words the main thread
// writes whole and the game thread reads without a lock.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

enum PadDeviceFamily : uint8_t {
    kPadFamilyNone = 0,
    kPadFamilyXbox = 1,
    kPadFamilyDualShock = 2,
    kPadFamilyDualSense = 3,
    kPadFamilyDualSenseEdge = 4,
    kPadFamilyGeneric = 5,
};

struct PadHostDevice {
    uint8_t connected = 0;
    uint8_t family = kPadFamilyNone;
    uint8_t connection = 0;  // 0 unknown, 1 wired, 2 wireless
    std::string name;
    int32_t dualSenseSlot = -1;
    int32_t xinputUser = -1;
    int32_t raylibIndex = -1;
    uint16_t buttons = 0xFFFF;  // active low, reply bit layout
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
    uint8_t l2 = 0, r2 = 0;
    uint8_t analogTriggers = 0;  // l2 and r2 are valid
    uint8_t guide = 0;
};

struct PadHostSnapshot {
    uint8_t valid = 0;  // 1 in every committed snapshot
    uint8_t windowReady = 0;
    uint8_t focused = 0;
    std::array<uint8_t, 512> keys{};        // by key code; index 0 never set
    std::array<uint8_t, 8> mouseButtons{};  // mouse buttons 0..7
    std::array<PadHostDevice, 2> devices{};  // index = PS2 port
};

std::mutex& padHostInputMutex();
// The global snapshot; the caller holds the host-input mutex (host polling's commit).
PadHostSnapshot& padHostSnapshotLocked();
// Commits a snapshot (valid is set) under the host-input mutex.
void PadPublishHostSnapshot(const PadHostSnapshot& snapshot);
// A whole copy taken under the host-input mutex.
PadHostSnapshot PadCopyHostSnapshot();
// Back to the never-committed snapshot, no camera input and no wheel pulses.
void PadResetHostInput();

// The mouse camera's right-stick value: bits 0-7 X, bits 8-15 Y, bit 16 valid; 0x8080
// means no camera input.
inline constexpr uint32_t kPadMouseCameraNone = 0x8080;
inline constexpr uint32_t kPadMouseCameraValid = 1u << 16;
void PadPublishMouseCameraValue(uint32_t value);
uint32_t PadMouseCameraValue();
// End times (steady-clock milliseconds) of the wheel pulses; a wheel binding is active
// until its end time has passed.
void PadPublishWheelPulses(int64_t wheelUpEndMs, int64_t wheelDownEndMs);
int64_t PadWheelUpEndMs();
int64_t PadWheelDownEndMs();
