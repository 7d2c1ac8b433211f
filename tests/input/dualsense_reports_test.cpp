// The Sony pads' report formats: decoding by layout, the button mapping, the output
// reports byte for byte with their checksum, the flash curve and the name rule.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>
#include <zlib.h>

#include "input/dualsense_reports.h"
#include "input/pad_buttons.h"

using namespace dualsense;
namespace pb = pad_button;

namespace {

// Turns the active-low word into one with a 1 per pressed button. The cast drops the upper bits
// that `~` sets after promotion to int.
uint16_t pressed(uint16_t activeLow) { return static_cast<uint16_t>(~activeLow); }

// The hat counts clockwise from up in steps of 45 degrees, so odd values press two buttons. Values
// 8 to 15 press none.
TEST(DualSenseButtons, HatDirections) {
    const uint16_t expected[16] = {pb::kUp, pb::kUp | pb::kRight, pb::kRight, pb::kRight | pb::kDown, pb::kDown,
                                   pb::kDown | pb::kLeft, pb::kLeft, pb::kLeft | pb::kUp, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t hat = 0; hat < 16; ++hat)
        EXPECT_EQ(pressed(dualSenseHatToButtons(hat, 0, 0, 0)), expected[hat]) << "hat " << int(hat);
}

// The 8 in the low half of `b0` keeps the hat neutral, so a case passes only if its button bit,
// and nothing else, maps to a press: 0x28 is 0x20 for cross plus the neutral hat.
TEST(DualSenseButtons, EachButtonBit) {
    struct Case {
        uint8_t b0, b1;
        uint16_t ps2;
    };
    const Case cases[] = {
        {0x18, 0, pb::kSquare}, {0x28, 0, pb::kCross}, {0x48, 0, pb::kCircle}, {0x88, 0, pb::kTriangle},
        {0x08, 0x01, pb::kL1},  {0x08, 0x02, pb::kR1}, {0x08, 0x04, pb::kL2},  {0x08, 0x08, pb::kR2},
        {0x08, 0x10, pb::kSelect}, {0x08, 0x20, pb::kStart}, {0x08, 0x40, pb::kL3}, {0x08, 0x80, pb::kR3},
    };
    for (const Case& c : cases) EXPECT_EQ(pressed(dualSenseHatToButtons(c.b0, c.b1, 0, 0)), c.ps2) << std::hex << c.ps2;
}

// The trigger travel alone can press L2 or R2 without the digital bit: 63 is still released and 64
// is pressed.
TEST(DualSenseButtons, AnalogTriggersPressAbove63) {
    EXPECT_EQ(pressed(dualSenseHatToButtons(8, 0, 63, 63)), 0);
    EXPECT_EQ(pressed(dualSenseHatToButtons(8, 0, 64, 0)), pb::kL2);
    EXPECT_EQ(pressed(dualSenseHatToButtons(8, 0, 0, 64)), pb::kR2);
}

// From `lx` on, the numbers are byte offsets into the report. `minLength` is one more than the
// highest of them, the shortest report that holds all the fields.
struct LayoutCase {
    const char* name;
    uint8_t kind, connection, id, minLength;
    uint8_t lx, ly, rx, ry, b0, b1, b2, l2, r2;
};

class DualSenseDecode : public testing::TestWithParam<LayoutCase> {};

// Writes a distinct value at each offset of the layout, so a decoder that swaps or shifts fields
// fails. The report has exactly the minimum length, which makes one byte less the first size to be
// refused.
TEST_P(DualSenseDecode, OffsetsAndMinimumLength) {
    const LayoutCase& c = GetParam();
    std::vector<uint8_t> report(c.minLength, 0);
    report[0] = c.id;
    report[c.lx] = 11;
    report[c.ly] = 22;
    report[c.rx] = 33;
    report[c.ry] = 44;
    report[c.b0] = 0x20 | 0x02;  // cross, hat right
    report[c.b1] = 0x01;         // L1
    report[c.b2] = 0x03;         // PS and touch pad
    // Above 63, so L2 counts as pressed below although its digital bit is clear. The 5 for R2
    // stays under the limit.
    report[c.l2] = 200;
    report[c.r2] = 5;
    InputReport out;
    ASSERT_TRUE(decodeInputReport(c.kind, c.connection, report.data(), report.size(), out));
    EXPECT_EQ(out.lx, 11);
    EXPECT_EQ(out.ly, 22);
    EXPECT_EQ(out.rx, 33);
    EXPECT_EQ(out.ry, 44);
    EXPECT_EQ(out.l2, 200);
    EXPECT_EQ(out.r2, 5);
    EXPECT_EQ(pressed(out.buttons), pb::kCross | pb::kRight | pb::kL1 | pb::kL2);
    EXPECT_EQ(out.ps, 1);
    EXPECT_EQ(out.touchpad, 1);

    // A refused report must leave the output as it was, so a caller can keep its last good state
    // in the same object.
    InputReport untouched;
    untouched.lx = 99;
    EXPECT_FALSE(decodeInputReport(c.kind, c.connection, report.data(), report.size() - 1, untouched));
    EXPECT_EQ(untouched.lx, 99);
    // The length is right again, so this refusal can come only from the report ID.
    report[0] = 0x02;
    EXPECT_FALSE(decodeInputReport(c.kind, c.connection, report.data(), report.size(), untouched));
}

// Report 0x01 of a DualSense has two layouts and needs the connection to choose between them,
// whereas 0x31 reads the same whichever link is given. The names become part of the test names and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DualSenseDecode,
    testing::Values(LayoutCase{"Ds4UsbShort", 1, 1, 0x01, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                    LayoutCase{"Ds4BluetoothShort", 1, 2, 0x01, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                    LayoutCase{"Ds4Full", 1, 2, 0x11, 12, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                    LayoutCase{"DualSenseUsb", 2, 1, 0x01, 11, 1, 2, 3, 4, 8, 9, 10, 5, 6},
                    LayoutCase{"EdgeUsb", 3, 1, 0x01, 11, 1, 2, 3, 4, 8, 9, 10, 5, 6},
                    LayoutCase{"DualSenseBluetoothShort", 2, 2, 0x01, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                    LayoutCase{"DualSenseFullBluetooth", 2, 2, 0x31, 12, 2, 3, 4, 5, 9, 10, 11, 6, 7},
                    LayoutCase{"EdgeFullUsb", 3, 1, 0x31, 12, 2, 3, 4, 5, 9, 10, 11, 6, 7}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Each family must refuse the other's full report. At 78 bytes both are long enough, so the kind
// decides.
TEST(DualSenseDecode, KindOneIgnoresTheDualSenseFullReport) {
    std::vector<uint8_t> report(78, 0);
    report[0] = 0x31;
    InputReport out;
    EXPECT_FALSE(decodeInputReport(kKindDualShock4, kConnectionBluetooth, report.data(), report.size(), out));
    report[0] = 0x11;
    EXPECT_FALSE(decodeInputReport(kKindDualSense, kConnectionBluetooth, report.data(), report.size(), out));
}

// Expected reports written out byte by byte from the report table.
std::vector<uint8_t> bytesWith(size_t length, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    // Takes pairs of offset and value and leaves the rest 0. Offsets must be below `length`, since
    // they are not checked.
    std::vector<uint8_t> v(length, 0);
    for (auto [at, value] : set) v[at] = value;
    return v;
}

// The buffer starts as 0xEE and not as zeros, so a byte that the builder forgets to clear differs
// from the expected report. Only the returned length is kept; 0 gives an empty vector.
std::vector<uint8_t> build(uint8_t kind, uint8_t connection, const OutputRequest& rq) {
    std::array<uint8_t, kMaxOutputReport> out;
    out.fill(0xEE);
    const size_t n = buildOutputReport(kind, connection, rq, out);
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// The 0xA2 goes into the checksum although it is not in the report. Needs at least 74 bytes of
// input.
uint32_t zlibChecksum(const std::vector<uint8_t>& report) {
    std::vector<uint8_t> framed = {0xA2};
    framed.insert(framed.end(), report.begin(), report.begin() + 74);
    return static_cast<uint32_t>(crc32(0L, framed.data(), static_cast<uInt>(framed.size())));
}

// Compares up to `bodyEnd` and leaves the rest to `expectChecksum`, because the expected vectors
// hold zeros where the checksum belongs.
void expectBody(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected, size_t bodyEnd) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < bodyEnd; ++i) EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
}

// The checksum is stored lowest byte first in the last four of the 78 bytes.
void expectChecksum(const std::vector<uint8_t>& report) {
    ASSERT_EQ(report.size(), 78u);
    const uint32_t crc = zlibChecksum(report);
    EXPECT_EQ(report[74], uint8_t(crc));
    EXPECT_EQ(report[75], uint8_t(crc >> 8));
    EXPECT_EQ(report[76], uint8_t(crc >> 16));
    EXPECT_EQ(report[77], uint8_t(crc >> 24));
}

// The five values differ from each other, so swapped motors or colour channels show. Sequence,
// player lights and release keep their defaults.
OutputRequest colourRequest() {
    OutputRequest rq;
    rq.smallMotor = 0x11;
    rq.largeMotor = 0x22;
    rq.lightbar = 1;
    rq.red = 0xA1;
    rq.green = 0xB2;
    rq.blue = 0xC3;
    return rq;
}

// Without the light flag the colour bytes must be 0 even though the request still carries a
// colour, and the flag byte drops from 0x03 to 0x01.
TEST(DualSenseOutput, DualShock4Usb) {
    EXPECT_EQ(build(1, 1, colourRequest()),
              bytesWith(32, {{0, 0x05}, {1, 0x03}, {4, 0x11}, {5, 0x22}, {6, 0xA1}, {7, 0xB2}, {8, 0xC3}}));
    OutputRequest rumbleOnly = colourRequest();
    rumbleOnly.lightbar = 0;
    EXPECT_EQ(build(1, 1, rumbleOnly), bytesWith(32, {{0, 0x05}, {1, 0x01}, {4, 0x11}, {5, 0x22}}));
}

// The same fields as over USB, two bytes later, in a 78-byte report closed by the checksum.
TEST(DualSenseOutput, DualShock4Bluetooth) {
    const auto report = build(1, 2, colourRequest());
    expectBody(report,
               bytesWith(78, {{0, 0x11}, {1, 0xC0}, {3, 0x03}, {6, 0x11}, {7, 0x22}, {8, 0xA1}, {9, 0xB2}, {10, 0xC3}}),
               74);
    expectChecksum(report);
    OutputRequest rumbleOnly = colourRequest();
    rumbleOnly.lightbar = 0;
    const auto quiet = build(1, 2, rumbleOnly);
    expectBody(quiet, bytesWith(78, {{0, 0x11}, {1, 0xC0}, {3, 0x01}, {6, 0x11}, {7, 0x22}}), 74);
    expectChecksum(quiet);
}

TEST(DualSenseOutput, DualSenseUsb) {
    OutputRequest rq = colourRequest();
    rq.playerLights = 1;
    // Masked to six bits, 0xC4 becomes the 0x04 expected at byte 44.
    rq.playerPattern = 0xC4;  // only the low six bits are lights
    // Byte 2 combines 0x04 for the light bar with 0x10 for the player lights.
    EXPECT_EQ(build(2, 1, rq), bytesWith(48, {{0, 0x02}, {1, 0x03}, {2, 0x14}, {3, 0x11}, {4, 0x22}, {43, 0x01},
                                              {44, 0x04}, {45, 0xA1}, {46, 0xB2}, {47, 0xC3}}));
    OutputRequest release;
    // A release sets neither of those two flags, so byte 2 stays 0 and the motors are sent as 0.
    release.lightbarRelease = 1;
    EXPECT_EQ(build(3, 1, release), bytesWith(48, {{0, 0x02}, {1, 0x03}, {39, 0x02}, {42, 0x02}}));
}

TEST(DualSenseOutput, DualSenseBluetooth) {
    OutputRequest rq = colourRequest();
    rq.playerLights = 1;
    rq.playerPattern = 0x0A;
    // Goes into the high half of byte 1: 13 becomes 0xD0. The release further down keeps sequence
    // 0, so its byte 1 is 0.
    rq.sequence = 13;
    const auto report = build(2, 2, rq);
    expectBody(report,
               bytesWith(78, {{0, 0x31}, {1, 0xD0}, {2, 0x10}, {3, 0x03}, {4, 0x14}, {5, 0x11}, {6, 0x22}, {45, 0x01},
                              {46, 0x0A}, {47, 0xA1}, {48, 0xB2}, {49, 0xC3}}),
               74);
    expectChecksum(report);

    OutputRequest release;
    release.lightbarRelease = 1;
    const auto farewell = build(3, 2, release);
    expectBody(farewell, bytesWith(78, {{0, 0x31}, {2, 0x10}, {3, 0x03}, {41, 0x02}, {44, 0x02}}), 74);
    expectChecksum(farewell);
}

TEST(DualSenseOutput, ChecksumMatchesZlibForEveryByteChange) {
    // A checksum that skips the header byte, a byte of the range or the byte order
    // fails at least one of these.
    for (uint8_t seq = 0; seq < 16; ++seq) {
        OutputRequest rq = colourRequest();
        rq.sequence = seq;
        // Runs from 0 to 255 in steps of 17. It also varies the DualShock 4 report, which does not
        // carry the sequence number.
        rq.smallMotor = static_cast<uint8_t>(seq * 17);
        expectChecksum(build(2, 2, rq));
        expectChecksum(build(1, 2, rq));
    }
}

// Kind 0 and connection 0 are the values for an unrecognised pad, and either of them alone must
// give length 0.
TEST(DualSenseOutput, UnknownKindBuildsNothing) {
    EXPECT_TRUE(build(0, 1, colourRequest()).empty());
    EXPECT_TRUE(build(2, 0, colourRequest()).empty());
}

// Covers the edges of the curve: 357 ms is still the full flash colour, 649 ms already rounds to
// the base colour while the flash counts as running, and 650 ms ends it. A zero duration never
// runs, and a negative elapsed time is treated as the start.
TEST(DualSenseFlash, SixHundredFiftyMillisecondFlash) {
    const Rgb red{224, 32, 32}, base{0, 32, 112};
    EXPECT_EQ(dualSenseFlashColour(base, red, 0, 650).colour, red);
    EXPECT_EQ(dualSenseFlashColour(base, red, 357, 650).colour, red);
    EXPECT_TRUE(dualSenseFlashColour(base, red, 357, 650).running);
    const FlashColour fading = dualSenseFlashColour(base, red, 400, 650);
    EXPECT_TRUE(fading.running);
    EXPECT_NE(fading.colour, red);
    EXPECT_EQ(dualSenseFlashColour(base, red, 649, 650).colour, base);  // smoothstep ends flat
    EXPECT_TRUE(dualSenseFlashColour(base, red, 649, 650).running);
    EXPECT_FALSE(dualSenseFlashColour(base, red, 650, 650).running);
    EXPECT_EQ(dualSenseFlashColour(base, red, 650, 650).colour, base);
    EXPECT_FALSE(dualSenseFlashColour(base, red, 0, 0).running);
    EXPECT_EQ(dualSenseFlashColour(base, red, -5, 650).colour, red);
}

TEST(DualSenseFlash, FadeMidpointAndRounding) {
    // Duration 1000: hold 550, fade 450; at 775 t = 0.5 and the smoothstep is 0.5.
    const FlashColour mid = dualSenseFlashColour({0, 32, 112}, {224, 32, 32}, 775, 1000);
    // Red falls halfway from 224 to 0, giving 112, and blue rises halfway from 32 to 112, giving
    // 72. Green is 32 at both ends and must not move.
    EXPECT_EQ(mid.colour, (Rgb{112, 32, 72}));
    // Duration 2000, t = 0.25: s = 0.15625; 224 - 35 = 189, 32 + 12.5 = 44.5 rounds up.
    const FlashColour quarter = dualSenseFlashColour({0, 32, 112}, {224, 32, 32}, 1325, 2000);
    EXPECT_EQ(quarter.colour, (Rgb{189, 32, 45}));
}

// The vendor is checked along with the product: 0x0CE6 under another vendor is kind 0. The first
// three products share kind 1.
TEST(DualSenseIds, KindsAndConnections) {
    EXPECT_EQ(kindFromIds(0x054C, 0x05C4), 1);
    EXPECT_EQ(kindFromIds(0x054C, 0x09CC), 1);
    EXPECT_EQ(kindFromIds(0x054C, 0x0BA0), 1);
    EXPECT_EQ(kindFromIds(0x054C, 0x0CE6), 2);
    EXPECT_EQ(kindFromIds(0x054C, 0x0DF2), 3);
    EXPECT_EQ(kindFromIds(0x054C, 0x0268), 0);
    EXPECT_EQ(kindFromIds(0x045E, 0x0CE6), 0);

    struct Case {
        uint16_t product, length;
        uint8_t connection;
    };
    // For most products exactly 64 bytes is USB, more is Bluetooth and less is unknown. Product
    // 0x0BA0 stays USB above 64 too, so 78 gives 1 there but 2 for 0x05C4.
    const Case cases[] = {{0x0BA0, 63, 0}, {0x0BA0, 64, 1}, {0x0BA0, 78, 1}, {0x0CE6, 63, 0},
                          {0x0CE6, 64, 1}, {0x0CE6, 65, 2}, {0x05C4, 78, 2}, {0x05C4, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(connectionFromInputLength(c.product, c.length), c.connection) << c.product << " " << c.length;
}

// Blanks are trimmed first, then an empty or generic name is replaced by the name of the kind, and
// what remains is cut to 127 characters.
TEST(DualSenseIds, DisplayName) {
    EXPECT_EQ(padDisplayName(1, "Wireless Controller"), "DualShock 4");
    EXPECT_EQ(padDisplayName(1, "Wireless Controller\n"), "DualShock 4");
    EXPECT_EQ(padDisplayName(2, " \tWireless Controller \r\n"), "DualSense");
    EXPECT_EQ(padDisplayName(2, "DualSense Wireless Controller\n"), "DualSense Wireless Controller");
    EXPECT_EQ(padDisplayName(3, "   "), "DualSense Edge");
    EXPECT_EQ(padDisplayName(3, ""), "DualSense Edge");
    EXPECT_EQ(padDisplayName(2, "\nPad"), "\nPad");  // only blanks and tabs lead off
    EXPECT_EQ(padDisplayName(2, std::string(200, 'x')), std::string(127, 'x'));
    // 127 characters of two bytes each: the cut never splits one.
    std::string wide;
    // One two-byte UTF-8 character, repeated to 260 bytes. A limit counted in bytes would give 127
    // or less instead of 254.
    for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(padDisplayName(2, wide).size(), 254u);
}

// The first list closes a pad. The second holds errors after which it is kept, including EPIPE,
// where just one report is lost, and 0 for no error.
TEST(DualSenseIds, DisconnectErrors) {
    for (int err : {ENODEV, EIO, ENXIO, EBADF, ENOENT, ESHUTDOWN}) EXPECT_TRUE(isHidDisconnectError(err)) << err;
    for (int err : {0, EAGAIN, EINTR, EINVAL, ETIMEDOUT, EPIPE}) EXPECT_FALSE(isHidDisconnectError(err)) << err;
}

}  // namespace
