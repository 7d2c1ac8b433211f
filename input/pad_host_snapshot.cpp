/*
 * Keeps one process-wide host snapshot behind a mutex and hands it over by whole copies, so a
 * reader gets one complete frame and holds the lock only for the copy. The mouse-camera value and
 * the wheel end times sit outside that lock as relaxed atomics, so they can belong to a different
 * frame than the snapshot read beside them.
 */
#include "input/pad_host_snapshot.h"

#include <atomic>

namespace {

struct HostInput {
    std::mutex mutex;
    PadHostSnapshot snapshot;
};

HostInput& hostInput() {
    static HostInput h;
    return h;
}

std::atomic<uint32_t> mouseCamera{kPadMouseCameraNone};
std::atomic<int64_t> wheelUpEnd{0};
std::atomic<int64_t> wheelDownEnd{0};

}  // namespace

std::mutex& padHostInputMutex() { return hostInput().mutex; }
PadHostSnapshot& padHostSnapshotLocked() { return hostInput().snapshot; }

void PadPublishHostSnapshot(const PadHostSnapshot& snapshot) {
    HostInput& h = hostInput();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.snapshot = snapshot;
    // Set after the assignment, which would otherwise overwrite it with the caller's own flag.
    h.snapshot.valid = 1;
}

PadHostSnapshot PadCopyHostSnapshot() {
    HostInput& h = hostInput();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.snapshot;
}

void PadResetHostInput() {
    {
        HostInput& h = hostInput();
        std::lock_guard<std::mutex> lock(h.mutex);
        // A default snapshot has valid 0, which readers take as never committed.
        h.snapshot = PadHostSnapshot{};
    }
    PadPublishMouseCameraValue(kPadMouseCameraNone);
    PadPublishWheelPulses(0, 0);
}

void PadPublishMouseCameraValue(uint32_t value) { mouseCamera.store(value, std::memory_order_relaxed); }
uint32_t PadMouseCameraValue() { return mouseCamera.load(std::memory_order_relaxed); }

// Two separate stores: a reader may briefly pair a new up time with an old down time.
void PadPublishWheelPulses(int64_t wheelUpEndMs, int64_t wheelDownEndMs) {
    wheelUpEnd.store(wheelUpEndMs, std::memory_order_relaxed);
    wheelDownEnd.store(wheelDownEndMs, std::memory_order_relaxed);
}
int64_t PadWheelUpEndMs() { return wheelUpEnd.load(std::memory_order_relaxed); }
int64_t PadWheelDownEndMs() { return wheelDownEnd.load(std::memory_order_relaxed); }
