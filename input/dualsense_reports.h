#pragma once
// The Sony pads' HID formats, free of any device: which products are which kind, the
// connection rule, input-report decoding, the light-bar flash curve and the output
// reports byte for byte (with the Bluetooth checksum).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dualsense {

inline constexpr uint16_t kSonyVendorId = 0x054C;
inline constexpr uint16_t kWirelessAdaptorProductId = 0x0BA0;

// The slot's kind byte.
enum Kind : uint8_t { kKindNone = 0, kKindDualShock4 = 1, kKindDualSense = 2, kKindDualSenseEdge = 3 };
// The slot's connection byte.
enum Connection : uint8_t { kConnectionNone = 0, kConnectionUsb = 1, kConnectionBluetooth = 2 };

// The kind of a Sony product id, kKindNone for any other vendor or product.
uint8_t kindFromIds(uint16_t vendorId, uint16_t productId);
// "DualShock 4", "DualSense", "DualSense Edge"; empty for other kinds.
const char* kindName(uint8_t kind);

// The connection as the input report length gives it: the wireless adaptor is a USB
// device whose reports are 64 bytes or more; the pads send exactly 64 bytes on USB and
// longer reports on Bluetooth. kConnectionNone: too short, not a pad to use.
uint8_t connectionFromInputLength(uint16_t productId, uint16_t inputReportLength);

// The display name: the device's product string (at most 127 characters, leading
// blanks and tabs, trailing blanks, tabs, CR and LF removed), unless that is empty or
// the generic "Wireless Controller", in which case the kind's name.
std::string padDisplayName(uint8_t kind, const std::string& productString);

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
// The light bar's resting colour: 0, 36, 128 on kind 1, 0, 32, 112 on kinds 2 and 3.
Rgb baseColour(uint8_t kind);

struct FlashColour {
    Rgb colour;
    bool running = false;
};
// The colour of a flash `elapsed` ms after it began: the flash colour for the first
// 55 % of the duration, then a smoothstep fade to the base colour; the base colour and
// not running from the duration on (or for a duration of 0).
FlashColour dualSenseFlashColour(Rgb base, Rgb flash, int64_t elapsedMs, int64_t durationMs);

// The PS2 active-low button word from the pad's three button bytes and its analog
// triggers (a trigger above 63 also presses L2 / R2). Hat values 8 to 15 press nothing.
uint16_t dualSenseHatToButtons(uint8_t b0, uint8_t b1, uint8_t l2, uint8_t r2);

struct InputReport {
    uint16_t buttons = 0xFFFF;
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
    uint8_t l2 = 0, r2 = 0;
    uint8_t ps = 0, touchpad = 0;
};
// Decodes one input report as read (byte 0 the report id). False, leaving `out` as it
// was, for report ids the kind and connection do not send and for short reports.
bool decodeInputReport(uint8_t kind, uint8_t connection, const uint8_t* data, size_t size, InputReport& out);

struct OutputRequest {
    uint8_t smallMotor = 0;
    uint8_t largeMotor = 0;
    uint8_t lightbar = 0;  // the colour below is to be shown
    uint8_t red = 0, green = 0, blue = 0;
    uint8_t playerLights = 0;  // kinds 2 and 3: the pattern below is to be shown
    uint8_t playerPattern = 0;
    uint8_t lightbarRelease = 0;  // kinds 2 and 3: hand the light bar to the host
    uint8_t sequence = 0;         // Bluetooth kinds 2 and 3: 4-bit report counter
};

inline constexpr size_t kMaxOutputReport = 78;
// Builds the output report for a kind and connection into `out` (zero-filled first) and
// returns its length: 32 (kind 1 USB), 48 (kinds 2 and 3 on USB) or 78 (Bluetooth,
// checksum in bytes 74-77); 0 for an unknown kind or connection.
size_t buildOutputReport(uint8_t kind, uint8_t connection, const OutputRequest& request,
                         std::array<uint8_t, kMaxOutputReport>& out);
// The Bluetooth checksum of a 78-byte report: CRC-32 over the output header byte 0xA2
// followed by bytes 0 to 73.
uint32_t bluetoothChecksum(const uint8_t* report);

// Errno values that mean the device has gone away (or can no longer be used); other
// failures of one transfer leave the device open.
bool isHidDisconnectError(int err);

}  // namespace dualsense
