/*
 * Reads DualSense and DualShock 4 pads through hidraw and drives their rumble and light bar from
 * one background thread. Each readerPass looks for new pads when a slot is free, sends due output,
 * then sleeps in poll until input, a wake or the next deadline. Other threads see only copies:
 * input is published to states_ under stateMutex_, and requests wait in commands_ and flash_ under
 * commandMutex_ until the wake event brings the next pass. The devices_ records have no lock and
 * belong to the code a pass runs. start and stop bracket the thread's life, and stop joins it
 * before closing the wake descriptor.
 */
#include "input/dualsense_hid.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include "input/hid_report_descriptor.h"
#include "platform/platform.h"

namespace {

using namespace dualsense;

constexpr int64_t kEnumerationIntervalMs = 1200;
constexpr int64_t kRumbleIntervalMs = 10;
constexpr int64_t kColourIntervalMs = 33;
constexpr int64_t kInitDeadlineMs = 15;
constexpr int64_t kWriteLimitMs = 30;
constexpr uint32_t kMaxFlashMs = 30000;
constexpr int kReadsPerDrain = 16;
// The kernel refuses larger descriptors, and an ioctl encodes at most 14 bits of size.
constexpr uint32_t kMaxDescriptorSize = HID_MAX_DESCRIPTOR_SIZE;
constexpr size_t kMaxIoctlSize = (1u << 14) - 1;
constexpr size_t kMaxPaddedOutput = 512;

class SteadyClock final : public DualSenseClock {
public:
    int64_t nowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Deadlines here are waits in milliseconds from now, not points in time, and the shortest one
// wins.
void lowerDeadline(int64_t& deadline, int64_t value) { deadline = std::min(deadline, value); }

}  // namespace

DualSenseClock& steadyDualSenseClock() {
    static SteadyClock clock;
    return clock;
}

DualSenseHid& DualSenseHid::instance() {
    static DualSenseHid backend(platform::systemHidRawIo(), steadyDualSenseClock());
    return backend;
}

DualSenseHid::DualSenseHid(platform::HidRawIo& io, DualSenseClock& clock) : io_(io), clock_(clock) {}

// A std::thread destroyed while still joinable ends the process, so the reader is joined first.
DualSenseHid::~DualSenseHid() { stop(); }

// ---- lifecycle -------------------------------------------------------------------

bool DualSenseHid::loadHidApi() {
    // Tried once: without the hidraw class (module absent) there will be no devices for
    // the rest of the run, while a class with no nodes yet still finds later pads.
    if (!apiAttempted_) {
        apiAttempted_ = true;
        apiLoaded_ = io_.hidrawClassPresent();
    }
    return apiLoaded_;
}

// Does nothing when already started. If the wake event cannot be opened, started_ stays false and
// a later call can try again.
void DualSenseHid::start() {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (started_ || !loadHidApi()) return;
    // An earlier stop() leaves this flag set, and a new thread would end at once on seeing it.
    stopRequested_.store(false, std::memory_order_release);
    const int fd = io_.openWakeEvent();
    if (fd < 0) return;
    // Stored before the thread exists, because its first pass already polls this descriptor.
    wakeFd_.store(fd, std::memory_order_release);
    started_ = true;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { readerThread(); });
}

// Marks the backend stopped and takes the thread out under the lock, then joins without it, so
// callers of wake() are not held up while the pads are closed.
void DualSenseHid::stop() {
    std::thread thread;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!started_) return;
        started_ = false;
        running_.store(false, std::memory_order_release);
        stopRequested_.store(true, std::memory_order_release);
        fd = wakeFd_.load(std::memory_order_acquire);
        const uint64_t one = 1;
        // The reader may be in a poll without a timeout, where only this write makes it see the
        // stop request.
        io_.write(fd, &one, sizeof(one));
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    wakeFd_.store(-1, std::memory_order_release);
    // Closed only after the join: the reader polls it until its last pass, and wake() has been
    // turning back since started_ went false.
    io_.close(fd);
}

void DualSenseHid::wake() {
    // Holding the lock across the write keeps stop() from closing the descriptor in the middle of
    // it.
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (!started_) return;
    const uint64_t one = 1;
    io_.write(wakeFd_.load(std::memory_order_acquire), &one, sizeof(one));
}

// ---- published state and commands -------------------------------------------------

bool DualSenseHid::readSlot(int slot, DualSenseSlotState& out) const {
    if (slot < 0 || slot >= kSlots) {
        out = DualSenseSlotState{};
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A copy is taken under the lock, so the caller gets the sticks and buttons of one report, not
    // a mix of two.
    out = states_[slot];
    return out.connected != 0;
}

bool DualSenseHid::anyConnected() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return std::any_of(states_.begin(), states_.end(), [](const DualSenseSlotState& s) { return s.connected != 0; });
}

void DualSenseHid::setRumble(int slot, uint8_t smallMotor, uint8_t largeMotor) {
    if (slot < 0 || slot >= kSlots) return;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        SlotCommand& c = commands_[slot];
        // Repeating the same values returns here without waking the reader, so a caller may set
        // rumble every frame.
        if (c.smallMotor == smallMotor && c.largeMotor == largeMotor) return;
        c.smallMotor = smallMotor;
        c.largeMotor = largeMotor;
        c.dirty = true;
        // The stop flag lets pumpOutput send the zeros without waiting for the 10 ms interval.
        if (smallMotor == 0 && largeMotor == 0) c.stop = true;
    }
    wake();
}

void DualSenseHid::clearRumble() {
    bool requested = false;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        for (int slot = 0; slot < kSlots; ++slot) {
            SlotCommand& c = commands_[slot];
            // Covers a motor the reader last set running although the stored command is already
            // zero.
            const bool active = motorActive_[slot].load(std::memory_order_relaxed);
            if (c.smallMotor || c.largeMotor || c.dirty || active) {
                c.dirty = true;
                c.stop = true;
                requested = true;
            }
            c.smallMotor = 0;
            c.largeMotor = 0;
        }
    }
    if (requested) wake();
}

void DualSenseHid::flashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs) {
    // Without a connected pad the request is dropped, not kept for one that arrives later.
    if (durationMs == 0 || !running() || !anyConnected()) return;
    const int64_t now = clock_.nowMs();
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        flash_.pending = true;
        flash_.colour = {red, green, blue};
        flash_.startMs = now;
        flash_.durationMs = std::min(durationMs, kMaxFlashMs);
        // The new number tells the reader this is another flash, even when its colour and length
        // match the last one.
        ++flash_.counter;
    }
    wake();
}

void DualSenseHid::clearRequestedRumble(int slot) {
    // The slot is not checked here; callers pass an index already known to be in range.
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_[slot] = SlotCommand{};
}

void DualSenseHid::publishInput(int slot, const InputReport& input) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    DualSenseSlotState& s = states_[slot];
    // Input cannot bring a slot to life: only enumeration marks it connected.
    if (!s.connected) return;
    s.buttons = input.buttons;
    s.lx = input.lx;
    s.ly = input.ly;
    s.rx = input.rx;
    s.ry = input.ry;
    s.l2 = input.l2;
    s.r2 = input.r2;
    s.ps = input.ps;
    s.touchpad = input.touchpad;
}

int DualSenseHid::openSlotCount() const {
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [](const Device& d) { return d.open; }));
}

// ---- enumeration ------------------------------------------------------------------

bool DualSenseHid::enableFullReports(int fd, uint8_t kind, uint16_t featureReportLength) {
    // Reading the calibration feature report is what switches a Bluetooth pad from its
    // short report to the full one.
    const uint8_t id = kind == kKindDualShock4 ? 0x02 : 0x05;
    const size_t nominal = kind == kKindDualShock4 ? 37 : 41;
    size_t size = nominal;
    // The size from the descriptor is tried first when it is larger: a length of 64 replaces the
    // nominal 41, and if that request fails the nominal size is tried.
    if (featureReportLength > nominal && featureReportLength <= kMaxIoctlSize) size = featureReportLength;
    std::vector<uint8_t> buffer(size);
    buffer[0] = id;
    int result = io_.ioctl(fd, HIDIOCGFEATURE(size), buffer.data());
    if (result < 0 && size != nominal) {
        // The failed call may have changed the buffer, so it is cleared and the report id put
        // back.
        std::fill(buffer.begin(), buffer.end(), 0);
        buffer[0] = id;
        result = io_.ioctl(fd, HIDIOCGFEATURE(nominal), buffer.data());
    }
    // A pad that merely refuses the request is kept; only an error that means it is gone rejects
    // it.
    return result >= 0 || !isHidDisconnectError(-result);
}

void DualSenseHid::enumerateDevices() {
    if (openSlotCount() >= kSlots) return;
    for (const std::string& path : io_.listDeviceNodes()) {
        // Checked again for each node, since the loop itself may have filled the last slot.
        if (openSlotCount() >= kSlots) return;
        if (path.empty()) continue;
        if (std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.open && d.devicePath == path; }))
            continue;

        bool writable = true;
        // Non-blocking mode is required: parseInputReport reads until EAGAIN, and a blocking read
        // would stall both pads and the output.
        int fd = io_.open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            writable = false;
            // Without write permission the pad still gives input, but it gets no rumble or light.
            fd = io_.open(path, O_RDONLY | O_NONBLOCK);
            if (fd < 0) continue;
        }
        // No Device owns the descriptor yet, so every rejection below must close it.
        auto skip = [&] { io_.close(fd); };

        hidraw_devinfo info{};
        if (io_.ioctl(fd, HIDIOCGRAWINFO, &info) < 0) {
            skip();
            continue;
        }
        // hidraw declares the ids as signed 16-bit numbers; the cast keeps the bits, so ids from
        // 0x8000 up compare as positive values.
        const uint16_t vendorId = static_cast<uint16_t>(info.vendor);
        const uint16_t productId = static_cast<uint16_t>(info.product);
        const uint8_t kind = kindFromIds(vendorId, productId);
        if (kind == kKindNone) {
            skip();
            continue;
        }

        int descriptorSize = 0;
        if (io_.ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) < 0 || descriptorSize <= 0 ||
            static_cast<uint32_t>(descriptorSize) > kMaxDescriptorSize) {
            skip();
            continue;
        }
        hidraw_report_descriptor descriptor{};
        // HIDIOCGRDESC reads this field to know how many bytes to copy, so it must be set before
        // the call.
        descriptor.size = static_cast<uint32_t>(descriptorSize);
        HidReportCaps caps;
        // Usage page 1 with usage 4 or 5 is a joystick or gamepad in the HID tables; a pad's other
        // HID interfaces are passed over.
        if (io_.ioctl(fd, HIDIOCGRDESC, &descriptor) < 0 ||
            !parseHidReportDescriptor(descriptor.value, descriptor.size, caps) || caps.usagePage != 1 ||
            (caps.usage != 4 && caps.usage != 5)) {
            skip();
            continue;
        }

        const uint8_t connection = connectionFromInputLength(productId, caps.inputReportLength);
        if (connection == kConnectionNone ||
            (connection == kConnectionBluetooth && !enableFullReports(fd, kind, caps.featureReportLength))) {
            skip();
            continue;
        }

        // On USB the raw name joins maker and product, so every pad would keep it; the
        // USB device's own product string is what the name rule expects.
        std::string product;
        if (connection == kConnectionUsb) {
            product = io_.usbProductString(path);
        } else {
            char raw[256] = {};
            // One byte fewer than the buffer is requested, so the zeroed last byte still ends the
            // text.
            if (io_.ioctl(fd, HIDIOCGRAWNAME(sizeof(raw) - 1), raw) >= 0) product.assign(raw, strnlen(raw, sizeof(raw) - 1));
        }
        const std::string name = padDisplayName(kind, product);

        int slot = 0;
        while (slot < kSlots && devices_[slot].open) ++slot;
        if (slot >= kSlots) {
            skip();
            return;
        }

        Device& d = devices_[slot];
        // The whole record is replaced, so no sequence number, failure count or colour of an
        // earlier pad carries over.
        d = Device{};
        d.open = true;
        d.writable = writable;
        d.devicePath = path;
        d.fd = fd;
        d.kind = kind;
        d.connection = connection;
        d.productId = productId;
        d.name = name;
        d.inputReportLength = caps.inputReportLength;
        d.outputReportLength = caps.outputReportLength;
        // At least 64 bytes, even when the descriptor gives a shorter input report.
        d.readBuffer.assign(std::max<size_t>(64, caps.inputReportLength), 0);
        // A DualShock 4 skips this step, and so does any pad opened read-only.
        d.needsInit = writable && (kind == kKindDualSense || kind == kKindDualSenseEdge);
        d.lightbarDirty = writable;
        // Rumble asked for while the slot was empty must not start on the new pad.
        clearRequestedRumble(slot);
        motorActive_[slot].store(false, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            DualSenseSlotState& s = states_[slot];
            s = DualSenseSlotState{};
            s.connected = 1;
            s.kind = kind;
            s.connection = connection;
            s.productId = productId;
            s.name = name;
        }
        // The first read follows the publishing, because publishInput ignores a slot not yet
        // marked connected. A pad lost in the meantime frees its slot again.
        if (!parseInputReport(slot)) closeSlot(slot, false);
    }
}

// ---- input ------------------------------------------------------------------------

bool DualSenseHid::parseInputReport(int slot) {
    // False tells the caller to close the slot. True with readPending set means the queue is empty
    // and poll can wait for more; true with it clear means the turn's reads ran out and more may
    // be waiting.
    Device& d = devices_[slot];
    if (!d.open || d.fd < 0 || d.readBuffer.empty()) return false;
    // Drain what is buffered, a bounded number of reports per turn so output and the
    // other pad are not starved by a flood.
    for (int i = 0; i <= kReadsPerDrain; ++i) {
        // The loop's upper bound is included, so with kReadsPerDrain at 16 a turn makes up to 17
        // reads.
        const ssize_t got = io_.read(d.fd, d.readBuffer.data(), d.readBuffer.size());
        if (got < 0) {
            if (got == -EAGAIN || got == -EINTR) {
                d.readPending = true;
                return true;
            }
            return false;
        }
        if (got > 0) {
            // A report that does not decode is passed over, and the last published input stays.
            InputReport input;
            if (decodeInputReport(d.kind, d.connection, d.readBuffer.data(), static_cast<size_t>(got), input))
                publishInput(slot, input);
        }
    }
    d.readPending = false;
    return true;
}

// ---- output -----------------------------------------------------------------------

bool DualSenseHid::sendOutputReport(int slot, const OutputRequest& request) {
    // False means the slot should be closed. A read-only pad, or a request that builds no report,
    // counts as sent.
    Device& d = devices_[slot];
    if (!d.open || !d.writable || d.fd < 0) return true;
    std::array<uint8_t, kMaxOutputReport> report;
    const size_t length = buildOutputReport(d.kind, d.connection, request, report);
    if (length == 0) return true;
    // The request already holds the number for this report; this sets the next one, wrapping from
    // 15 to 0. It advances even if the write below fails.
    if (d.connection == kConnectionBluetooth && (d.kind == kKindDualSense || d.kind == kKindDualSenseEdge))
        d.sequence = static_cast<uint8_t>((d.sequence + 1) & 0x0F);

    // Some pads want the whole output report as the descriptor sizes it.
    std::vector<uint8_t> buffer;
    // A 48-byte report with a descriptor length of 64 goes out as 64 bytes, zeros last. A
    // descriptor length above 512 is ignored and the report keeps its own length.
    if (d.outputReportLength > length && d.outputReportLength <= kMaxPaddedOutput) {
        buffer.assign(d.outputReportLength, 0);
    } else {
        buffer.assign(length, 0);
    }
    std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin());

    // hidraw writes complete inside the kernel, so a write cannot be abandoned after
    // 30 ms; one that took longer counts as a timed-out write instead.
    const int64_t before = clock_.nowMs();
    const ssize_t result = io_.write(d.fd, buffer.data(), buffer.size());
    const int64_t took = clock_.nowMs() - before;
    const int err = result < 0 ? static_cast<int>(-result) : 0;
    if (took <= kWriteLimitMs) {
        if (err == 0) {
            d.writeFailures = 0;
            return true;
        }
        // A quick error that does not mean a lost pad counts as sent: it is not retried, and the
        // count of slow writes stays as it was.
        return !isHidDisconnectError(err);
    }
    if (err != 0 && err != ECANCELED && isHidDisconnectError(err)) return false;
    // The third slow write closes the slot, unless a quick success in between has reset the count.
    // A slow write counts even when it succeeded.
    return ++d.writeFailures <= 2;
}

int64_t DualSenseHid::pumpOutput(int64_t now) {
    // The result is how long the pass may sleep before more output is due; kNever means nothing is
    // scheduled.
    int64_t deadline = kNever;
    FlashRequest flash;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // Working from a copy shows both pads the same flash and keeps the lock free during device
        // writes.
        flash = flash_;
    }
    bool flashShownRunning = false;

    for (int slot = 0; slot < kSlots; ++slot) {
        Device& d = devices_[slot];
        if (!d.open) continue;
        if (!d.writable) {
            std::lock_guard<std::mutex> lock(commandMutex_);
            // Requests for a read-only pad are discarded here, since nothing could ever send them.
            commands_[slot].dirty = false;
            commands_[slot].stop = false;
            continue;
        }

        // The release goes out alone. lightbarDirty stays set, so the next pass, at most 15 ms
        // away, sends the first colour.
        if (d.needsInit) {
            OutputRequest release;
            release.smallMotor = d.lastSmall;
            release.largeMotor = d.lastLarge;
            release.lightbarRelease = 1;
            release.sequence = d.sequence;
            if (!sendOutputReport(slot, release)) {
                closeSlot(slot, false);
                continue;
            }
            d.lastLightbarTime = now;
            d.needsInit = false;
            lowerDeadline(deadline, kInitDeadlineMs);
            continue;
        }

        // Rumble: stops go out at once, other changes at most every 10 ms.
        bool rumbleUpdate = false;
        bool zeroUpdate = false;
        uint8_t updSmall = 0, updLarge = 0;
        {
            std::lock_guard<std::mutex> lock(commandMutex_);
            SlotCommand& c = commands_[slot];
            if (c.dirty) {
                const bool stopNow = c.stop || (c.smallMotor == 0 && c.largeMotor == 0);
                if (stopNow || !d.rumbleSent || now - d.lastRumbleTime >= kRumbleIntervalMs) {
                    // A stop followed by new values before this pass sends the new
                    // values, so the game's latest command is never lost.
                    rumbleUpdate = true;
                    zeroUpdate = stopNow;
                    updSmall = c.smallMotor;
                    updLarge = c.largeMotor;
                    c.dirty = false;
                    c.stop = false;
                } else {
                    // With the last send at 100 and now at 104, the new values wait 6 ms. They
                    // stay dirty, and later changes overwrite them in the meantime.
                    lowerDeadline(deadline, std::max<int64_t>(1, d.lastRumbleTime + kRumbleIntervalMs - now));
                }
            }
        }

        // Light bar: the base colour, or the flash while one is pending.
        Rgb colour = baseColour(d.kind);
        bool flashRunning = false;
        if (flash.pending) {
            const FlashColour fc = dualSenseFlashColour(colour, flash.colour, now - flash.startMs, flash.durationMs);
            colour = fc.colour;
            flashRunning = fc.running;
        }
        bool sendLight = false;
        // Three cases skip the 33 ms spacing: the first colour after opening, the start of a new
        // flash, and the return to the base colour when one ends. The steps of a fade keep to it.
        if (d.lightbarDirty || (flashRunning && flash.counter != d.lastFlashId) || (d.flashShown && !flashRunning)) {
            sendLight = true;
        } else if (colour != d.lastColour || !d.lightbarSent) {
            if (now - d.lastLightbarTime >= kColourIntervalMs) {
                sendLight = true;
            } else {
                lowerDeadline(deadline, d.lastLightbarTime + kColourIntervalMs - now);
            }
        }
        if (flashRunning) {
            flashShownRunning = true;
            const int64_t elapsed = now - flash.startMs;
            // The colour holds for the first 55% and then fades. For 1000 ms the hold is 550: at
            // 200 the next pass is due in 350 ms, at 600 in 33 ms, and at 980 in the remaining 20
            // ms.
            const int64_t hold = flash.durationMs * 55 / 100;
            if (elapsed <= hold) {
                lowerDeadline(deadline, std::max<int64_t>(1, hold - elapsed));
            } else {
                lowerDeadline(deadline, std::clamp<int64_t>(flash.durationMs - elapsed, 1, kColourIntervalMs));
            }
        }

        // Values equal to the last ones sent need no report, but a stop is always written, even
        // over zeros.
        const bool rumbleChanged =
            rumbleUpdate && (updSmall != d.lastSmall || updLarge != d.lastLarge || !d.rumbleSent || zeroUpdate);
        if (!rumbleChanged && !sendLight) continue;

        OutputRequest rq;
        // One report carries both motors and light, so a light-only update repeats the last motor
        // values; zeros would stop a running rumble.
        rq.smallMotor = rumbleUpdate ? updSmall : d.lastSmall;
        rq.largeMotor = rumbleUpdate ? updLarge : d.lastLarge;
        rq.lightbar = sendLight;
        if (sendLight) {
            rq.red = colour.r;
            rq.green = colour.g;
            rq.blue = colour.b;
        }
        // The player lights go with the first colour after opening only, and the pattern tells
        // slot 0 from the other.
        if (sendLight && d.lightbarDirty && (d.kind == kKindDualSense || d.kind == kKindDualSenseEdge)) {
            rq.playerLights = 1;
            rq.playerPattern = slot == 0 ? 0x04 : 0x0A;
        }
        rq.sequence = d.sequence;
        if (!sendOutputReport(slot, rq)) {
            // closeSlot clears the record, so the bookkeeping below must be skipped.
            closeSlot(slot, false);
            continue;
        }
        if (rumbleUpdate) {
            d.lastSmall = rq.smallMotor;
            d.lastLarge = rq.largeMotor;
            d.rumbleSent = true;
            d.lastRumbleTime = now;
            // Published for clearRumble, which runs on other threads and cannot look at the device
            // record.
            motorActive_[slot].store(rq.smallMotor != 0 || rq.largeMotor != 0, std::memory_order_relaxed);
        }
        if (sendLight) {
            d.lastColour = colour;
            d.flashShown = flashRunning;
            d.lastLightbarTime = now;
            d.lightbarDirty = false;
            d.lightbarSent = true;
            // Remembering the number makes a flash skip the colour spacing once, not on every
            // pass.
            if (flashRunning) d.lastFlashId = flash.counter;
        }
    }

    if (flash.pending && !flashShownRunning && now - flash.startMs >= flash.durationMs) {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // A flash requested since the copy was taken has a higher counter and must stay pending.
        if (flash_.counter == flash.counter) flash_.pending = false;
    }
    return deadline;
}

void DualSenseHid::closeSlot(int slot, bool farewell) {
    if (slot < 0 || slot >= kSlots) return;
    Device& d = devices_[slot];
    // The farewell report is all zeros and stops the motors, so it is sent only if rumble was ever
    // used. Callers that close a slot after an error pass false.
    if (farewell && d.open && d.writable && d.fd >= 0 && (d.rumbleSent || d.lastSmall || d.lastLarge)) {
        OutputRequest off;
        off.sequence = d.sequence;
        sendOutputReport(slot, off);
    }
    if (d.fd >= 0) io_.close(d.fd);
    d = Device{};
    // Old commands go with the pad, so the next one in this slot starts silent.
    clearRequestedRumble(slot);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        states_[slot] = DualSenseSlotState{};
    }
    motorActive_[slot].store(false, std::memory_order_relaxed);
}

// ---- the reader thread ------------------------------------------------------------

void DualSenseHid::readerPass() {
    const int64_t now = clock_.nowMs();
    // The first pass scans at once; later scans come at least 1200 ms apart and only while a slot
    // is free.
    if (openSlotCount() < kSlots && (!enumerated_ || now - lastEnumerationMs_ >= kEnumerationIntervalMs)) {
        enumerateDevices();
        enumerated_ = true;
        lastEnumerationMs_ = now;
    }

    // The clock is read again because a scan can take long enough to make the earlier time stale.
    const int64_t pump = pumpOutput(clock_.nowMs());

    std::array<pollfd, 1 + kSlots> fds{};
    std::array<int, 1 + kSlots> slotOf{};
    nfds_t count = 0;
    const int wakeFd = wakeFd_.load(std::memory_order_acquire);
    if (wakeFd >= 0) {
        fds[count] = pollfd{wakeFd, POLLIN, 0};
        // The slot number -1 marks the wake descriptor when the results are read.
        slotOf[count++] = -1;
    }
    bool shortWait = false;
    for (int slot = 0; slot < kSlots; ++slot) {
        Device& d = devices_[slot];
        if (!d.open) continue;
        // A clear readPending means the last turn stopped before the queue was empty, so reading
        // goes on here before any waiting.
        if (!d.readPending) {
            if (!parseInputReport(slot)) {
                closeSlot(slot, false);
                continue;
            }
            if (!d.readPending) {
                // This pad may still have reports queued; it stays out of the poll set, and the 1
                // ms timeout brings the next turn.
                shortWait = true;
                continue;
            }
        }
        fds[count] = pollfd{d.fd, POLLIN, 0};
        slotOf[count++] = slot;
    }

    int64_t timeout = pump;
    if (shortWait) {
        timeout = 1;
    } else {
        if (openSlotCount() < kSlots) {
            // With the last scan 1000 ms ago this leaves 200 ms; an overdue scan still waits 10
            // ms.
            const int64_t untilEnumeration = lastEnumerationMs_ + kEnumerationIntervalMs - clock_.nowMs();
            timeout = std::min(timeout, std::max<int64_t>(10, untilEnumeration));
        }
        if (timeout != kNever) timeout = std::clamp<int64_t>(timeout, 1, 60000);
    }
    // An endless wait happens only with every slot filled and no output scheduled; input or a wake
    // ends it.
    const int timeoutMs = timeout == kNever ? -1 : static_cast<int>(timeout);
    lastWaitTimeoutMs_ = timeoutMs;

    const int ready = io_.poll(fds.data(), count, timeoutMs);
    if (ready < 0) {
        // The pause keeps a lasting poll error from turning the thread into a busy loop.
        if (ready != -EINTR) clock_.sleepMs(50);
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const int slot = slotOf[i];
        if (slot < 0) {
            uint64_t counter = 0;
            // Reading takes the signal out of the event; left there, each later poll would return
            // at once.
            io_.read(fds[i].fd, &counter, sizeof(counter));
            continue;
        }
        Device& d = devices_[slot];
        // The entry counts only while the slot still holds the descriptor that was polled.
        if (!d.open || d.fd != fds[i].fd) continue;
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            closeSlot(slot, false);
            continue;
        }
        // parseInputReport sets this again once it has emptied the queue.
        d.readPending = false;
        if (!parseInputReport(slot)) closeSlot(slot, false);
    }
}

void DualSenseHid::readerThread() {
    platform::setCurrentThreadName("DualSenseHid");
    // A thread started again after stop() then scans for pads in its first pass.
    enumerated_ = false;
    lastWaitTimeoutMs_ = -1;
    try {
        while (!stopRequested_.load(std::memory_order_acquire)) readerPass();
    } catch (const std::exception& e) {
        std::cerr << "[dualsense] reader thread stopped: " << e.what() << std::endl;
        // started_ stays true, so stop() still joins this thread and closes the wake descriptor.
        running_.store(false, std::memory_order_release);
    }
    try {
        // Runs after a normal stop and after a caught exception, so the motors do not keep
        // running. It has its own try because an exception leaving a thread function ends the
        // process.
        for (int slot = 0; slot < kSlots; ++slot) closeSlot(slot, true);
    } catch (const std::exception& e) {
        std::cerr << "[dualsense] closing the pads failed: " << e.what() << std::endl;
    }
}
