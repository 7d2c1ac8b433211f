// Report-descriptor parsing: the top-level usage and the report lengths as the pad
// backend uses them.

#include <gtest/gtest.h>

#include "fake_hidraw.h"
#include "input/hid_report_descriptor.h"

namespace {

using lqtest::makeDescriptor;

HidReportCaps parse(const std::vector<uint8_t>& d, bool expectOk = true) {
    HidReportCaps caps;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void; the caps come back
    // even after a mismatch.
    EXPECT_EQ(parseHidReportDescriptor(d.data(), d.size(), caps), expectOk);
    return caps;
}

TEST(HidReportDescriptor, LongestReportOfEachKindPlusIdByte) {
    const auto caps = parse(makeDescriptor(1, 5, {{0x01, 10}, {0x31, 78}}, {{0x31, 78}, {0x32, 142}}, {{0x05, 41}, {0x20, 64}}));
    EXPECT_EQ(caps.usagePage, 1);
    EXPECT_EQ(caps.usage, 5);
    // The longest report counts, not the sum: 10 and 78 give 78. The 142 below is 141 field bytes
    // plus the id byte.
    EXPECT_EQ(caps.inputReportLength, 78);
    EXPECT_EQ(caps.outputReportLength, 142);
    EXPECT_EQ(caps.featureReportLength, 64);
}

TEST(HidReportDescriptor, FieldsOfOneReportAddUp) {
    // Report 1: 4 bits + 4 bits + 2 x 16 bits = 5 bytes, plus the id byte.
    const std::vector<uint8_t> d = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x04, 0x95, 0x01, 0x81, 0x02,
                                    0x81, 0x02, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0xC0};
    const auto caps = parse(d);
    EXPECT_EQ(caps.usage, 4);
    EXPECT_EQ(caps.inputReportLength, 6);
    // A kind without fields gives 0, not 1: the id byte is added only where there is a report.
    EXPECT_EQ(caps.outputReportLength, 0);
}

TEST(HidReportDescriptor, PushPopAndLongItems) {
    const std::vector<uint8_t> d = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x03,
                                    0xA4,                    // push size 8 count 3
                                    0x95, 0x10, 0x91, 0x02,  // output 16 bytes
                                    0xB4,                    // pop: count 3 again
                                    0xFE, 0x02, 0x77, 0xAA, 0xBB,  // long item, skipped
                                    0x81, 0x02, 0xC0};
    const auto caps = parse(d);
    // 16 + 1: no report id is declared here, yet the id byte is still counted.
    EXPECT_EQ(caps.outputReportLength, 17);
    // 3 + 1. If the pop did not restore the count, this would be 16 + 1 = 17.
    EXPECT_EQ(caps.inputReportLength, 4);
}

TEST(HidReportDescriptor, PrefersTheGamePadCollection) {
    auto keyboard = makeDescriptor(1, 6, {{0x01, 9}});
    auto pad = makeDescriptor(1, 5, {{0x02, 64}});
    keyboard.insert(keyboard.end(), pad.begin(), pad.end());
    const auto caps = parse(keyboard);
    EXPECT_EQ(caps.usage, 5);
    EXPECT_EQ(caps.inputReportLength, 64);  // the keyboard's report is not counted
    // Without a game pad collection the one present is reported, so success alone does not mean a
    // game pad.
    const auto mouse = parse(makeDescriptor(1, 2, {{0x01, 8}}));
    EXPECT_EQ(mouse.usage, 2);
}

TEST(HidReportDescriptor, FourByteUsageNamesItsPage) {
    // The four bytes after 0x0B are 0x00010005, low byte first: the upper half, 1, is the page and
    // the lower half, 5, the usage. They override the page 0x0C set at the start.
    const std::vector<uint8_t> d = {0x05, 0x0C, 0x0B, 0x05, 0x00, 0x01, 0x00, 0xA1, 0x01, 0xC0};
    const auto caps = parse(d);
    EXPECT_EQ(caps.usagePage, 1);
    EXPECT_EQ(caps.usage, 5);
}

TEST(HidReportDescriptor, RefusesMalformedDescriptors) {
    parse({0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x96, 0x10}, false);           // truncated item
    parse({0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0xFE, 0x09, 0x00, 0x01}, false);  // truncated long item
    parse({0xC0}, false);                                                      // end without collection
    parse({0xB4}, false);                                                      // pop without push
    parse({0x85, 0x00}, false);                                                // report id 0
    parse({0x05, 0x01, 0x09, 0x05, 0x81, 0x02}, false);                        // no collection
    HidReportCaps caps;
    // A marker value: a refused descriptor must leave the caller's record as it was.
    caps.usage = 77;
    EXPECT_FALSE(parseHidReportDescriptor(nullptr, 0, caps));
    EXPECT_EQ(caps.usage, 77);
}

TEST(HidReportDescriptor, HugeCountsSaturate) {
    // Size and count are both 0xFFFFFFFF. Their product still fits in 64 bits, but the second
    // input item would push the sum past them, so both the sum and the final length have to be
    // clamped.
    const std::vector<uint8_t> d = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0xC0};
    EXPECT_EQ(parse(d).inputReportLength, 0xFFFF);
}

}  // namespace
