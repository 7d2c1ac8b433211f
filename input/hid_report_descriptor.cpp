/*
 * Walks a HID report descriptor once, item by item, and works out the longest input, output and
 * feature report of one top-level collection. Global items stay in force until replaced or popped,
 * while usages are dropped after each main item. Input, output and feature items add their bits to
 * the open top-level collection under the current report id. When the walk ends, a joystick or
 * gamepad collection is preferred and its lengths are handed out. Malformed data ends the parse
 * with false before the result is touched.
 */
#include "input/hid_report_descriptor.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Item tags (the prefix byte without its size bits).
enum : uint8_t {
    kMainInput = 0x80,
    kMainOutput = 0x90,
    kMainCollection = 0xA0,
    kMainFeature = 0xB0,
    kMainEndCollection = 0xC0,
    kGlobalUsagePage = 0x04,
    kGlobalReportSize = 0x74,
    kGlobalReportId = 0x84,
    kGlobalReportCount = 0x94,
    kGlobalPush = 0xA4,
    kGlobalPop = 0xB4,
    kLocalUsage = 0x08,
};

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint32_t kApplicationCollection = 1;
constexpr size_t kMaxPushDepth = 32;
constexpr size_t kMaxCollectionDepth = 64;
// Two values at this cap add up to 2^41, so the running 64-bit sum cannot wrap before it is
// clamped again.
constexpr uint64_t kBitsCap = uint64_t{1} << 40;

struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

// Bits per report id (0..255) for each of input, output and feature.
struct ReportBits {
    std::array<std::array<uint64_t, 256>, 3> bits{};
    uint16_t longestBytes(int kind) const {
        uint64_t most = 0;
        for (uint64_t b : bits[kind]) most = std::max(most, b);
        if (most == 0) return 0;
        // Rounds up to whole bytes and adds one for the report id byte, which is counted even if
        // the descriptor declares no id: 504 bits give 63 + 1 = 64.
        const uint64_t bytes = (most + 7) / 8 + 1;
        return static_cast<uint16_t>(std::min<uint64_t>(bytes, 0xFFFF));
    }
};

struct TopCollection {
    uint32_t usage = 0;  // page in the high half
    ReportBits reports;
};

// Page 1 is Generic Desktop, where usage 4 is a joystick and 5 a gamepad.
bool qualifies(uint32_t usage) {
    return (usage >> 16) == 1 && ((usage & 0xFFFF) == 4 || (usage & 0xFFFF) == 5);
}

}  // namespace

bool parseHidReportDescriptor(const uint8_t* data, size_t size, HidReportCaps& out) {
    if (data == nullptr && size != 0) return false;
    Globals globals;
    std::vector<Globals> pushed;
    std::vector<uint32_t> usages;  // local usages since the last main item, page in the high half
    std::vector<TopCollection> tops;
    size_t depth = 0;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = data[pos];
        // Must be tested before the size bits are used, because 0xFE would otherwise decode as an
        // ordinary item with two data bytes.
        if (prefix == kLongItemPrefix) {
            // Long items carry vendor data only: step over them.
            if (size - pos < 3) return false;
            const size_t length = data[pos + 1];
            // Written as a subtraction so that nothing can overflow; the check above guarantees
            // that size - pos is at least 3.
            if (size - pos - 3 < length) return false;
            pos += 3 + length;
            continue;
        }
        // Size code 3 means four bytes, not three.
        static constexpr size_t kSizes[4] = {0, 1, 2, 4};
        const size_t length = kSizes[prefix & 3];
        if (size - pos - 1 < length) return false;
        uint32_t value = 0;
        // Data bytes are little-endian: 0x00 0xFF gives 0xFF00. An item without data leaves the
        // value at 0.
        for (size_t i = 0; i < length; ++i) value |= static_cast<uint32_t>(data[pos + 1 + i]) << (8 * i);
        pos += 1 + length;

        const uint8_t tag = prefix & 0xFC;
        switch (tag) {
        case kMainInput:
        case kMainOutput:
        case kMainFeature: {
            // Nested collections add no entry to tops, so the last entry is the top-level
            // collection that is open now. Items outside any collection are not counted.
            if (depth > 0 && !tops.empty()) {
                const int kind = tag == kMainInput ? 0 : tag == kMainOutput ? 1 : 2;
                uint64_t& bits = tops.back().reports.bits[kind][globals.reportId & 0xFF];
                // Both factors are 32-bit, so one product fits; the sum saturates far
                // above any length the caps can hold.
                const uint64_t add = static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
                bits = std::min<uint64_t>(bits + std::min<uint64_t>(add, kBitsCap), kBitsCap);
            }
            usages.clear();
            break;
        }
        case kMainCollection:
            if (depth >= kMaxCollectionDepth) return false;
            if (depth == 0 && (value & 0xFF) == kApplicationCollection) {
                TopCollection top;
                // If several usages precede the collection, the first one names it; with none, the
                // usage is 0 and can only be picked by the fallback.
                top.usage = usages.empty() ? 0 : usages.front();
                tops.push_back(top);
            } else if (depth == 0) {
                // A top-level collection that is not an application holds no reports
                // the caps count; keep a placeholder so its items land nowhere.
                tops.push_back(TopCollection{0xFFFFFFFFu, {}});
            }
            ++depth;
            usages.clear();
            break;
        case kMainEndCollection:
            if (depth == 0) return false;
            --depth;
            usages.clear();
            break;
        case kGlobalUsagePage: globals.usagePage = value & 0xFFFF; break;
        case kGlobalReportSize: globals.reportSize = value; break;
        case kGlobalReportCount: globals.reportCount = value; break;
        case kGlobalReportId:
            // Id 0 is reserved in HID and stands here for "no id declared"; 255 is the last index
            // of the per-id table.
            if (value == 0 || value > 255) return false;
            globals.reportId = value;
            break;
        case kGlobalPush:
            if (pushed.size() >= kMaxPushDepth) return false;
            // Saves all four globals together, so a pop also restores the report id and usage
            // page.
            pushed.push_back(globals);
            break;
        case kGlobalPop:
            if (pushed.empty()) return false;
            globals = pushed.back();
            pushed.pop_back();
            break;
        // With usage page 1 in force, the one-byte usage 5 is stored as 0x00010005, the form that
        // qualifies() splits again.
        case kLocalUsage:
            // A four-byte usage names its own page; shorter ones take the current page.
            usages.push_back(length == 4 ? value : (globals.usagePage << 16) | (value & 0xFFFF));
            break;
        default: break;
        }
    }

    // Descriptor order decides between several matches. Placeholders are skipped in both passes,
    // so a descriptor without an application collection fails.
    const TopCollection* chosen = nullptr;
    for (const TopCollection& top : tops) {
        if (top.usage != 0xFFFFFFFFu && qualifies(top.usage)) {
            chosen = &top;
            break;
        }
    }
    if (!chosen) {
        for (const TopCollection& top : tops) {
            if (top.usage != 0xFFFFFFFFu) {
                chosen = &top;
                break;
            }
        }
    }
    if (!chosen) return false;
    out.usagePage = static_cast<uint16_t>(chosen->usage >> 16);
    out.usage = static_cast<uint16_t>(chosen->usage & 0xFFFF);
    // A length of 0 means the collection declares no bits for that report type.
    out.inputReportLength = chosen->reports.longestBytes(0);
    out.outputReportLength = chosen->reports.longestBytes(1);
    out.featureReportLength = chosen->reports.longestBytes(2);
    return true;
}
