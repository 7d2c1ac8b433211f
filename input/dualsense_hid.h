#pragma once
// Sony pads (DualShock 4, DualSense, DualSense Edge) read and driven directly as raw HID
// devices: one reader thread finds up to two pads, reads their input reports, writes
// their output reports (rumble, light bar, player lights) and publishes each pad's
// state in one of two slots.
//
// Who calls what:
// - Host pad polling (main thread, once per frame): `start` while the window exists,
//   `readSlot` for slots 0 and 1, `anyConnected`.
// - The rumble layer (game or main thread, with the pad-port mutex held and the
//   host-input mutex already released): `setRumble` for the slot a port's pad sits on,
//   `clearRumble` to stop every HID motor, `flashLightbar` for the save-state flashes.
// - Process exit: `stop` (the singleton's destructor runs it too).
//
// None of these raise errors: missing hidraw support leaves the backend off, devices
// that cannot be opened or identified are skipped, and a device that fails while open
// is closed and its slot reset, which polling sees as the pad vanishing.
//
// Locks: the lifecycle mutex (start, stop, wake), the state mutex (published slots) and
// the command mutex (requested rumble and the flash). None is held while taking another,
// so all three may be taken inside the pad-port and host-input mutexes.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/dualsense_reports.h"
#include "platform/hidraw.h"

// The published state of one slot. Default ("not connected"): zeros, an empty name,
// buttons 0xFFFF and the sticks centred.
struct DualSenseSlotState {
    uint8_t connected = 0;
    uint8_t kind = 0;        // dualsense::Kind
    uint8_t connection = 0;  // dualsense::Connection
    uint16_t productId = 0;
    std::string name;
    uint16_t buttons = 0xFFFF;  // PS2 layout, active low
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;  // as the pad reports them, Y down larger
    uint8_t l2 = 0, r2 = 0;
    uint8_t ps = 0;        // PS button down
    uint8_t touchpad = 0;  // touch-pad click down
};

// The backend's milliseconds (the steady clock in the program, a fake one in tests).
class DualSenseClock {
public:
    virtual ~DualSenseClock() = default;
    virtual int64_t nowMs() = 0;
    virtual void sleepMs(int ms) = 0;
};
DualSenseClock& steadyDualSenseClock();

class DualSenseHid {
public:
    static constexpr int kSlots = 2;
    // "No deadline" from the output pump.
    static constexpr int64_t kNever = INT64_MAX;

    // The process's backend over the real hidraw devices and the steady clock.
    static DualSenseHid& instance();

    DualSenseHid(platform::HidRawIo& io, DualSenseClock& clock);
    ~DualSenseHid();
    DualSenseHid(const DualSenseHid&) = delete;
    DualSenseHid& operator=(const DualSenseHid&) = delete;

    // Starts the reader thread unless it runs already or hidraw is not available; cheap
    // to call on every poll.
    void start();
    // Stops and joins the reader thread; the pads get their farewell report.
    void stop();
    void wake();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Copies a slot's state; slots 2 and above give the default state. Returns connected.
    bool readSlot(int slot, DualSenseSlotState& out) const;
    bool anyConnected() const;

    // Motor values (0..255) for a slot's pad; slots 0 and 1 only. Unchanged values cost
    // nothing; the reader sends at most one rumble report per 10 ms, stops at once.
    void setRumble(int slot, uint8_t smallMotor, uint8_t largeMotor);
    // Stops every HID pad's motors (focus loss, pause, state load, exit).
    void clearRumble();
    // Shows a colour on the light bar of every connected pad for `durationMs` (at most
    // 30000), then fades back. Ignored without a running backend and a connected pad.
    void flashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs);

    // The reader thread's steps. The thread runs them; tests call them directly on a
    // backend whose thread was never started.
    bool loadHidApi();
    void enumerateDevices();
    // One turn of the reader loop: enumeration when due, the output pump, one wait.
    void readerPass();
    // Sends what is due and returns the ms until it must run again, or kNever.
    int64_t pumpOutput(int64_t nowMs);
    void closeSlot(int slot, bool farewell);
    // The timeout the last readerPass handed to poll (-1: none), for tests.
    int lastWaitTimeoutMs() const { return lastWaitTimeoutMs_; }

private:
    struct Device {
        bool open = false;
        bool writable = false;
        std::string devicePath;
        int fd = -1;
        uint8_t kind = 0;
        uint8_t connection = 0;
        uint16_t productId = 0;
        std::string name;
        uint16_t inputReportLength = 0;
        uint16_t outputReportLength = 0;
        bool readPending = false;
        std::vector<uint8_t> readBuffer;
        uint8_t sequence = 0;
        uint8_t lastSmall = 0, lastLarge = 0;
        bool rumbleSent = false;
        int64_t lastRumbleTime = 0;
        bool needsInit = false;
        bool lightbarDirty = false;
        bool lightbarSent = false;
        bool flashShown = false;
        dualsense::Rgb lastColour{0, 36, 128};
        int64_t lastLightbarTime = 0;
        uint32_t lastFlashId = 0;
        int writeFailures = 0;
    };

    struct SlotCommand {
        uint8_t smallMotor = 0, largeMotor = 0;
        bool dirty = false;
        bool stop = false;
    };
    struct FlashRequest {
        bool pending = false;
        dualsense::Rgb colour;
        int64_t startMs = 0;
        int64_t durationMs = 0;
        uint32_t counter = 0;
    };

    void readerThread();
    bool enableFullReports(int fd, uint8_t kind, uint16_t featureReportLength);
    bool parseInputReport(int slot);
    bool sendOutputReport(int slot, const dualsense::OutputRequest& request);
    void publishInput(int slot, const dualsense::InputReport& input);
    void clearRequestedRumble(int slot);
    int openSlotCount() const;

    platform::HidRawIo& io_;
    DualSenseClock& clock_;

    // Reader-thread state.
    std::array<Device, kSlots> devices_{};
    bool enumerated_ = false;
    int64_t lastEnumerationMs_ = 0;
    int lastWaitTimeoutMs_ = -1;

    // Lifecycle, under lifecycleMutex_ (the flags are atomics so the reader and
    // flashLightbar read them without it).
    mutable std::mutex lifecycleMutex_;
    bool started_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> wakeFd_{-1};
    std::thread thread_;
    bool apiAttempted_ = false;
    bool apiLoaded_ = false;

    mutable std::mutex stateMutex_;
    std::array<DualSenseSlotState, kSlots> states_{};

    std::mutex commandMutex_;
    std::array<SlotCommand, kSlots> commands_{};
    FlashRequest flash_;
    // Set when the last successful report of the slot ran a motor. Written by the
    // reader thread, read by clearRumble on other threads: atomic, relaxed is enough
    // because it only decides whether a stop is worth sending.
    std::array<std::atomic<bool>, kSlots> motorActive_{};
};
