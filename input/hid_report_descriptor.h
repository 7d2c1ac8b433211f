#pragma once
// The part of a HID report descriptor the pad backend needs: the usage of the device's
// top-level collection and the lengths of its reports.

#include <cstddef>
#include <cstdint>

struct HidReportCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    // The largest report of each kind in bytes, plus the report-id byte that a read or
    // write carries in front of it; 0 when the collection has no report of that kind.
    // Saturates at 65535.
    uint16_t inputReportLength = 0;
    uint16_t outputReportLength = 0;
    uint16_t featureReportLength = 0;
};

// Parses a report descriptor. The caps describe the first top-level application
// collection that is a joystick or game pad (usage page 1, usage 4 or 5), else the first
// top-level application collection; the report lengths count only that collection's
// reports. False, with `out` untouched, for a truncated or malformed descriptor or one
// without any top-level application collection.
bool parseHidReportDescriptor(const uint8_t* data, size_t size, HidReportCaps& out);
