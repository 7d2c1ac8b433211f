/*
 * Translates between raw Sony pad reports and the program's own input and output structures. A
 * device's ids and input report length give a kind and a connection, and that pair then selects
 * the byte layout in both directions. Decoding reads through small offset tables, while building
 * writes bytes at fixed positions and ends Bluetooth reports with a checksum. Nothing is
 * remembered between calls, so the report sequence number and the flash timing come from the
 * caller.
 */
#include "input/dualsense_reports.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <zlib.h>

#include "input/pad_buttons.h"

namespace dualsense {

uint8_t kindFromIds(uint16_t vendorId, uint16_t productId) {
    if (vendorId != kSonyVendorId) return kKindNone;
    switch (productId) {
    case 0x05C4:
    case 0x09CC:
    case kWirelessAdaptorProductId: return kKindDualShock4;
    case 0x0CE6: return kKindDualSense;
    case 0x0DF2: return kKindDualSenseEdge;
    default: return kKindNone;
    }
}

const char* kindName(uint8_t kind) {
    switch (kind) {
    case kKindDualShock4: return "DualShock 4";
    case kKindDualSense: return "DualSense";
    case kKindDualSenseEdge: return "DualSense Edge";
    default: return "";
    }
}

uint8_t connectionFromInputLength(uint16_t productId, uint16_t inputReportLength) {
    // Tested first because an adaptor length above 64 would otherwise fall to the Bluetooth rule
    // below and select the 78-byte output form.
    if (productId == kWirelessAdaptorProductId) return inputReportLength >= 64 ? kConnectionUsb : kConnectionNone;
    if (inputReportLength == 64) return kConnectionUsb;
    if (inputReportLength > 64) return kConnectionBluetooth;
    return kConnectionNone;
}

std::string padDisplayName(uint8_t kind, const std::string& productString) {
    // Keep at most 127 characters, never cutting a UTF-8 sequence in two.
    size_t end = 0;
    // Each turn takes one byte plus the continuation bytes after it, so the limit counts code
    // points: 127 two-byte letters keep 254 bytes. Trimming happens afterwards, so leading blanks
    // use up part of the 127.
    for (size_t chars = 0; end < productString.size() && chars < 127; ++chars) {
        ++end;
        while (end < productString.size() && (static_cast<uint8_t>(productString[end]) & 0xC0) == 0x80) ++end;
    }
    std::string name = productString.substr(0, end);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
        name.pop_back();
    size_t first = 0;
    while (first < name.size() && (name[first] == ' ' || name[first] == '\t')) ++first;
    name.erase(0, first);
    // Compared after trimming, so the generic name padded with blanks is replaced as well.
    if (name.empty() || name == "Wireless Controller") return kindName(kind);
    return name;
}

Rgb baseColour(uint8_t kind) {
    switch (kind) {
    case kKindDualShock4: return {0, 36, 128};
    case kKindDualSense:
    case kKindDualSenseEdge: return {0, 32, 112};
    default: return {0, 0, 0};
    }
}

FlashColour dualSenseFlashColour(Rgb base, Rgb flash, int64_t elapsedMs, int64_t durationMs) {
    if (durationMs <= 0 || elapsedMs >= durationMs) return {base, false};
    // For any positive duration the hold is shorter than the duration, so the division below
    // cannot have a zero divisor. With 1000 ms the hold is 550; at 775 ms t is 225 / 450 = 0.5,
    // and s is 0.5 too.
    const int64_t hold = durationMs * 55 / 100;
    if (elapsedMs <= 0 || elapsedMs <= hold) return {flash, true};
    double t = static_cast<double>(elapsedMs - hold) / static_cast<double>(durationMs - hold);
    t = std::clamp(t, 0.0, 1.0);
    const double s = t * t * (3.0 - 2.0 * t);
    auto channel = [s](uint8_t from, uint8_t to) {
        // The added 0.5 makes the truncating cast round to nearest: halfway from 255 to 36 is
        // 145.5, which becomes 146.
        const double v = static_cast<double>(from) + s * (static_cast<double>(to) - static_cast<double>(from)) + 0.5;
        return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
    };
    return {{channel(flash.r, base.r), channel(flash.g, base.g), channel(flash.b, base.b)}, true};
}

uint16_t dualSenseHatToButtons(uint8_t b0, uint8_t b1, uint8_t l2, uint8_t r2) {
    using namespace pad_button;
    static constexpr uint16_t kHat[8] = {
        kUp, kUp | kRight, kRight, kRight | kDown, kDown, kDown | kLeft, kLeft, kLeft | kUp,
    };
    // Buttons are collected as set bits and inverted once at the end. With b0 = 0x21, hat 1 gives
    // up and right and 0x20 gives cross, so those three bits are cleared in the result.
    uint16_t pressed = 0;
    const uint8_t hat = b0 & 0x0F;
    if (hat < 8) pressed |= kHat[hat];
    if (b0 & 0x10) pressed |= kSquare;
    if (b0 & 0x20) pressed |= kCross;
    if (b0 & 0x40) pressed |= kCircle;
    if (b0 & 0x80) pressed |= kTriangle;
    if (b1 & 0x01) pressed |= kL1;
    if (b1 & 0x02) pressed |= kR1;
    if ((b1 & 0x04) || l2 > 63) pressed |= kL2;
    if ((b1 & 0x08) || r2 > 63) pressed |= kR2;
    if (b1 & 0x10) pressed |= kSelect;
    if (b1 & 0x20) pressed |= kStart;
    if (b1 & 0x40) pressed |= kL3;
    if (b1 & 0x80) pressed |= kR3;
    return static_cast<uint16_t>(~pressed);
}

namespace {

// Byte offsets into a report, counted from the report id at 0. The tables below are filled by
// position, so the field order must match them, and minLength must stay one above the largest
// offset because it is the only bounds check.
struct InputLayout {
    uint8_t minLength;
    uint8_t lx, ly, rx, ry, b0, b1, b2, l2, r2;
};

constexpr InputLayout kDualShockShort{10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr InputLayout kDualShockFull{12, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr InputLayout kDualSenseUsb{11, 1, 2, 3, 4, 8, 9, 10, 5, 6};
constexpr InputLayout kDualSenseBluetoothShort{10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// The USB layout moved up by one byte, for example lx from 1 to 2 and b2 from 10 to 11.
constexpr InputLayout kDualSenseBluetoothFull{12, 2, 3, 4, 5, 9, 10, 11, 6, 7};

const InputLayout* inputLayout(uint8_t kind, uint8_t connection, uint8_t reportId) {
    if (kind == kKindDualShock4) {
        if (reportId == 0x01) return &kDualShockShort;
        if (reportId == 0x11) return &kDualShockFull;
        return nullptr;
    }
    if (kind == kKindDualSense || kind == kKindDualSenseEdge) {
        if (reportId == 0x31) return &kDualSenseBluetoothFull;
        // Report id 0x01 has a different layout on each connection for these kinds, so the id
        // alone cannot decide: b0 is at 8 on USB but at 5 on Bluetooth.
        if (reportId == 0x01 && connection == kConnectionUsb) return &kDualSenseUsb;
        if (reportId == 0x01 && connection == kConnectionBluetooth) return &kDualSenseBluetoothShort;
    }
    return nullptr;
}

void putLe32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool decodeInputReport(uint8_t kind, uint8_t connection, const uint8_t* data, size_t size, InputReport& out) {
    if (data == nullptr || size == 0) return false;
    const InputLayout* layout = inputLayout(kind, connection, data[0]);
    // Both checks come before the first write to the output, which keeps the caller's previous
    // values intact on failure.
    if (!layout || size < layout->minLength) return false;
    out.lx = data[layout->lx];
    out.ly = data[layout->ly];
    out.rx = data[layout->rx];
    out.ry = data[layout->ry];
    out.l2 = data[layout->l2];
    out.r2 = data[layout->r2];
    // The triggers must already be stored, since their analog values can also press L2 and R2.
    out.buttons = dualSenseHatToButtons(data[layout->b0], data[layout->b1], out.l2, out.r2);
    out.ps = data[layout->b2] & 0x01;
    out.touchpad = (data[layout->b2] >> 1) & 0x01;
    return true;
}

// Needs at least 74 readable bytes. The 0xA2 header is fed in separately because it takes part in
// the checksum but is not stored in the report.
uint32_t bluetoothChecksum(const uint8_t* report) {
    static constexpr uint8_t kOutputHeader = 0xA2;
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, &kOutputHeader, 1);
    crc = crc32(crc, report, 74);
    return static_cast<uint32_t>(crc);
}

size_t buildOutputReport(uint8_t kind, uint8_t connection, const OutputRequest& rq,
                         std::array<uint8_t, kMaxOutputReport>& out) {
    out.fill(0);
    const bool light = rq.lightbar != 0;
    if (kind == kKindDualShock4 && connection == kConnectionUsb) {
        out[0] = 0x05;
        // Bit 0x02 is added only when the colour bytes are filled in. The motor bytes are written
        // either way, so a request made just for the light must still carry the current motor
        // values.
        out[1] = light ? 0x03 : 0x01;
        out[4] = rq.smallMotor;
        out[5] = rq.largeMotor;
        if (light) {
            out[6] = rq.red;
            out[7] = rq.green;
            out[8] = rq.blue;
        }
        return 32;
    }
    if (kind == kKindDualShock4 && connection == kConnectionBluetooth) {
        out[0] = 0x11;
        out[1] = 0xC0;
        out[2] = 0x00;
        out[3] = light ? 0x03 : 0x01;
        out[6] = rq.smallMotor;
        out[7] = rq.largeMotor;
        if (light) {
            out[8] = rq.red;
            out[9] = rq.green;
            out[10] = rq.blue;
        }
        putLe32(&out[74], bluetoothChecksum(out.data()));
        return 78;
    }
    if (kind != kKindDualSense && kind != kKindDualSenseEdge) return 0;
    // Both connections carry the same body; Bluetooth puts a two-byte header in front.
    size_t at;
    if (connection == kConnectionUsb) {
        out[0] = 0x02;
        at = 1;
    } else if (connection == kConnectionBluetooth) {
        out[0] = 0x31;
        // The counter sits in the high nibble and wraps after 15: a sequence of 0x1B gives 0xB0.
        out[1] = static_cast<uint8_t>((rq.sequence & 0x0F) << 4);
        out[2] = 0x10;
        at = 3;
    } else {
        return 0;
    }
    out[at + 0] = 0x03;
    // Light and player lights are flagged independently, so a request with both gives 0x14 and one
    // with neither gives 0.
    out[at + 1] = static_cast<uint8_t>((light ? 0x04 : 0) | (rq.playerLights ? 0x10 : 0));
    out[at + 2] = rq.smallMotor;
    out[at + 3] = rq.largeMotor;
    if (rq.lightbarRelease) {
        out[at + 38] = 0x02;
        out[at + 41] = 0x02;
    }
    if (rq.playerLights) {
        out[at + 42] = 0x01;
        out[at + 43] = rq.playerPattern & 0x3F;
    }
    // On USB the body starts at 1, so blue lands at byte 47, the last of the 48 returned. On
    // Bluetooth it lands at 49, well before the checksum.
    if (light) {
        out[at + 44] = rq.red;
        out[at + 45] = rq.green;
        out[at + 46] = rq.blue;
    }
    if (connection == kConnectionUsb) return 48;
    // Has to be the last write: the checksum covers bytes 0 to 73, and a later change there would
    // make it stale.
    putLe32(&out[74], bluetoothChecksum(out.data()));
    return 78;
}

// Codes not listed, such as EAGAIN or EINTR, count as a failure of that one transfer.
bool isHidDisconnectError(int err) {
    switch (err) {
    case ENOENT:
    case EPERM:
    case EACCES:
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESHUTDOWN:
    case ENOTCONN:
    case ECANCELED: return true;
    default: return false;
    }
}

}  // namespace dualsense
