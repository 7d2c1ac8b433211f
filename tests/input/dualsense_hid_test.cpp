// The Sony pad backend's reader thread against fake hidraw devices: enumeration, input,
// the output pump's limits, timeouts, disconnects and the farewell report.
//
// Most tests run the real reader thread and step the fake clock, waiting after each
// step until the thread has nothing left to do (`settle`), so every check is made at a
// known fake time. They cross threads and also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <linux/input.h>
#include <memory>
#include <mutex>
#include <thread>
#include <zlib.h>

#include "fake_hidraw.h"
#include "input/dualsense_hid.h"
#include "input/pad_buttons.h"
#include "input/pad_host_poll.h"
#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/input/fake_host_pads.h"

namespace {

using lqtest::FakeHidWorld;
using lqtest::FakePad;
using lqtest::FakeWrite;
using lqtest::makeDescriptor;
using dualsense::Rgb;

// The lengths drive what the backend derives: a longest input report of 64 bytes means USB, and
// the longest output report, 48 here, is the length that writes are padded to. The vendor stays at
// FakePad's default, so a test that needs a foreign vendor must overwrite it.
FakePad dualSenseUsb(const std::string& node = "/dev/hidraw0") {
    FakePad p;
    p.node = node;
    p.product = 0x0CE6;
    p.bus = BUS_USB;
    p.descriptor = makeDescriptor(1, 5, {{0x01, 64}}, {{0x02, 48}}, {{0x05, 41}});
    p.usbProduct = "DualSense Wireless Controller\n";
    p.rawName = "Sony Interactive Entertainment DualSense Wireless Controller";
    return p;
}

// The 78-byte input report is what marks this pad as Bluetooth, as it is longer than 64. The
// 64-byte feature report 0x20 raises the pad's feature length above the 41 bytes of report 0x05,
// which the feature-read test relies on.
FakePad dualSenseBluetooth(const std::string& node = "/dev/hidraw0") {
    FakePad p;
    p.node = node;
    p.product = 0x0CE6;
    p.bus = BUS_BLUETOOTH;
    p.descriptor = makeDescriptor(1, 5, {{0x01, 10}, {0x31, 78}}, {{0x31, 78}}, {{0x05, 41}, {0x20, 64}});
    p.rawName = "DualSense Wireless Controller";
    return p;
}

// The product string is the generic name with a newline, as sysfs would give it, so the shown name
// has to come from the kind instead.
FakePad dualShockUsb(const std::string& node = "/dev/hidraw0") {
    FakePad p;
    p.node = node;
    p.product = 0x09CC;
    p.bus = BUS_USB;
    p.descriptor = makeDescriptor(1, 5, {{0x01, 64}}, {{0x05, 32}}, {{0x02, 37}});
    p.usbProduct = "Wireless Controller\n";
    p.rawName = "Sony Interactive Entertainment Wireless Controller";
    return p;
}

// Feature report 0x02 is the longest one here, so the pad's feature length equals the nominal 37
// bytes and a failed read has no second size to try.
FakePad dualShockBluetooth(const std::string& node = "/dev/hidraw0") {
    FakePad p;
    p.node = node;
    p.product = 0x05C4;
    p.bus = BUS_BLUETOOTH;
    // Output report 0x19 makes the output length 548, beyond what is ever padded to.
    p.descriptor = makeDescriptor(1, 5, {{0x01, 10}, {0x11, 78}}, {{0x11, 78}, {0x19, 548}}, {{0x02, 37}});
    p.rawName = "Wireless Controller";
    return p;
}

// One output report as the pad would read it.
struct Sent {
    // Fake clock time in milliseconds, comparable with `world.now()`.
    int64_t time = 0;
    uint8_t small = 0, large = 0;
    // Set when the report claims the light bar. When it is false the colour bytes carry no
    // request, and a rumble-only report leaves the light as it was.
    bool light = false;
    Rgb colour;
    bool players = false;
    uint8_t pattern = 0;
    bool release = false;
    // Stays 0 for reports without a counter, which here means everything but DualSense over
    // Bluetooth.
    uint8_t sequence = 0;
    size_t length = 0;
};

// Picks the layout from the report ID alone, so it needs no knowledge of the pad. It indexes
// without checking the length and therefore expects a full report, as the backend writes them.
// Fields that a layout lacks keep their defaults.
Sent parse(const FakeWrite& w) {
    const auto& b = w.bytes;
    Sent s;
    s.time = w.timeMs;
    s.length = b.size();
    // The flag byte is 0x03 when the light is set and 0x01 for motors only, so comparing with 0x03
    // tells the two apart.
    if (b[0] == 0x05) {  // DualShock 4 over USB
        s.light = b[1] == 0x03;
        s.small = b[4], s.large = b[5];
        s.colour = {b[6], b[7], b[8]};
    } else if (b[0] == 0x11) {
        s.light = b[3] == 0x03;
        s.small = b[6], s.large = b[7];
        s.colour = {b[8], b[9], b[10]};
    } else {  // DualSense: the USB body, shifted by two on Bluetooth
        // With `at` as the body's first byte, one set of offsets serves both links: the pattern at
        // `at + 43` is byte 44 over USB and byte 46 over Bluetooth.
        const size_t at = b[0] == 0x31 ? 3 : 1;
        // The counter sits in the high four bits, so 0xD0 reads as 13 and the value wraps after
        // 15.
        s.sequence = b[0] == 0x31 ? b[1] >> 4 : 0;
        s.light = (b[at + 1] & 0x04) != 0;
        s.players = (b[at + 1] & 0x10) != 0;
        s.small = b[at + 2], s.large = b[at + 3];
        s.release = b[at + 38] == 0x02;
        s.pattern = b[at + 43];
        s.colour = {b[at + 44], b[at + 45], b[at + 46]};
    }
    return s;
}

// Returns the writes in the order they were made, parsed into a fresh vector, so a test must call
// it again to see later reports.
std::vector<Sent> sent(FakeHidWorld& world, const std::shared_ptr<FakePad>& pad) {
    std::vector<Sent> out;
    for (const FakeWrite& w : world.writes(pad)) out.push_back(parse(w));
    return out;
}

// Builds a DualSense USB report with centred sticks apart from `lx`. The default `b0` of 0x08 is a
// hat value that means no direction; 0 would mean up. Tests also feed this to DualShock 4 pads,
// where only `lx` at byte 1 may be relied on, because the buttons sit elsewhere in that layout.
std::vector<uint8_t> dualSenseUsbInput(uint8_t lx, uint8_t b0 = 0x08) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01;
    r[1] = lx, r[2] = 128, r[3] = 128, r[4] = 128;
    r[8] = b0;
    return r;
}

class DualSenseHidTest : public testing::Test {
protected:
    // Declared before `hid` so that it is destroyed after it: the backend is built on this world
    // and must not outlive it.
    FakeHidWorld world;
    std::unique_ptr<DualSenseHid> hid = std::make_unique<DualSenseHid>(world, world);

    // A failed ASSERT leaves only this helper, not the calling test. Nothing here advances the
    // fake clock, so without write delays the start-up reports carry the time at which the test
    // began.
    void startAndSettle() {
        hid->start();
        ASSERT_TRUE(hid->running());
        world.settle();
    }
    // The whole span passes in one jump before the reader is waited for. Tests that must see
    // intermediate deadlines therefore take many small steps instead of a large one.
    void step(int64_t ms) {
        world.advance(ms);
        world.settle();
    }
    // Drops the result of `readSlot`, so callers judge a slot by `connected`.
    DualSenseSlotState slot(int i) {
        DualSenseSlotState s;
        hid->readSlot(i, s);
        return s;
    }
};

// A DualSense gets two start-up reports: one that releases the light bar at once, then one that
// sets the base colour and player lights 15 ms later. The 14 ms and 1 ms steps pin that delay from
// both sides.
TEST_F(DualSenseHidTest, UsbDualSenseIsReleasedThenLit) {
    auto pad = world.addPad(dualSenseUsb());
    startAndSettle();
    const DualSenseSlotState s = slot(0);
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.connection, 1);
    EXPECT_EQ(s.productId, 0x0CE6);
    EXPECT_EQ(s.name, "DualSense Wireless Controller");  // sysfs product, not the raw name
    // Feature reports are read at start-up over Bluetooth; over USB the pad must be left alone.
    EXPECT_TRUE(pad->featureCalls.empty());

    const int64_t t0 = world.now();
    auto reports = sent(world, pad);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].release);
    EXPECT_FALSE(reports[0].light);
    EXPECT_EQ(reports[0].length, 48u);

    step(14);
    EXPECT_EQ(sent(world, pad).size(), 1u);
    step(1);
    reports = sent(world, pad);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].time, t0 + 15);
    EXPECT_TRUE(reports[1].light);
    EXPECT_EQ(reports[1].colour, (Rgb{0, 32, 112}));
    EXPECT_TRUE(reports[1].players);
    EXPECT_EQ(reports[1].pattern, 0x04);
    EXPECT_FALSE(reports[1].release);

    // A long idle span shows that the pump is driven by changes and does not repeat the current
    // state.
    step(1000);
    EXPECT_EQ(sent(world, pad).size(), 2u);  // nothing more to say
}

// The player pattern follows the slot: 0x04 lights one lamp for slot 0 and 0x0A lights two for
// slot 1.
TEST_F(DualSenseHidTest, SecondSlotGetsTwoPlayerLights) {
    world.addPad(dualSenseUsb("/dev/hidraw0"));
    auto second = world.addPad(dualSenseUsb("/dev/hidraw1"));
    startAndSettle();
    step(15);
    auto reports = sent(world, second);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].pattern, 0x0A);
}

// Checks the Bluetooth path both ways: the full input report with its fields one byte later than
// over USB, then a run of output reports whose counter and checksum must hold across a wrap of the
// counter.
TEST_F(DualSenseHidTest, BluetoothDualSenseReadsFeatureFiveAndCountsSequence) {
    auto pad = world.addPad(dualSenseBluetooth());
    startAndSettle();
    ASSERT_EQ(pad->featureCalls.size(), 1u);
    EXPECT_EQ(pad->featureCalls[0].first, 0x05);
    EXPECT_EQ(pad->featureCalls[0].second, 64u);  // the pad's feature length beats 41
    EXPECT_EQ(slot(0).connection, 2);
    EXPECT_EQ(slot(0).name, "DualSense Wireless Controller");

    std::vector<uint8_t> full(78, 0);
    full[0] = 0x31;
    full[2] = 7;       // lx
    full[9] = 0x28;    // cross, no direction
    full[11] = 0x01;   // PS
    world.pushInput(pad, full);
    world.settle();
    EXPECT_EQ(slot(0).lx, 7);
    // Buttons are active low, so inverting them leaves a 1 for each pressed button. The cast is
    // needed because `~` works on an int and would set the upper bits too.
    EXPECT_EQ(static_cast<uint16_t>(~slot(0).buttons), pad_button::kCross);
    EXPECT_EQ(slot(0).ps, 1);

    // Lets the delayed light report go out first. After that each pass changes the motor value and
    // waits 10 ms, so the rumble limit holds nothing back.
    step(15);
    for (int i = 0; i < 20; ++i) {
        hid->setRumble(0, static_cast<uint8_t>(i + 1), 0);
        world.settle();
        step(10);
    }
    const auto writes = world.writes(pad);
    // At least 17 reports are needed to see the counter return to 0 at index 16.
    ASSERT_GE(writes.size(), 18u);
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].bytes.size(), 78u);
        EXPECT_EQ(parse(writes[i]).sequence, i % 16) << "report " << i;
        // The checksum covers a leading 0xA2 byte that is not part of the written report, followed
        // by its first 74 bytes. The last four bytes hold the result, lowest byte first.
        std::vector<uint8_t> framed = {0xA2};
        framed.insert(framed.end(), writes[i].bytes.begin(), writes[i].bytes.begin() + 74);
        const uint32_t crc = static_cast<uint32_t>(crc32(0L, framed.data(), static_cast<uInt>(framed.size())));
        const auto& b = writes[i].bytes;
        EXPECT_EQ(uint32_t(b[74]) | uint32_t(b[75]) << 8 | uint32_t(b[76]) << 16 | uint32_t(b[77]) << 24, crc);
    }
}

// The longest feature report is 41 bytes while report 0x02 itself has 37. The backend asks with 41
// first and, when that fails, once more with 37. Both fail here and the pad still connects.
TEST_F(DualSenseHidTest, FeatureReadRetriesWithTheNominalSize) {
    FakePad p = dualShockBluetooth();
    p.descriptor = makeDescriptor(1, 5, {{0x11, 78}}, {{0x11, 78}}, {{0x02, 37}, {0x05, 41}});
    p.featureResults = {-EINVAL, -EINVAL};  // failures that are no disconnect still count as done
    auto pad = world.addPad(p);
    startAndSettle();
    ASSERT_EQ(pad->featureCalls.size(), 2u);
    EXPECT_EQ(pad->featureCalls[0], (std::pair<uint8_t, size_t>{0x02, 41}));
    EXPECT_EQ(pad->featureCalls[1], (std::pair<uint8_t, size_t>{0x02, 37}));
    EXPECT_EQ(slot(0).connected, 1);
    EXPECT_EQ(slot(0).name, "DualShock 4");
}

// ENODEV means the pad has gone, so enumeration must drop it, close its descriptor and leave the
// slot free, unlike the EINVAL case.
TEST_F(DualSenseHidTest, FeatureReadDisconnectSkipsThePad) {
    FakePad p = dualShockBluetooth();
    p.featureResults = {-ENODEV};
    auto pad = world.addPad(p);
    startAndSettle();
    EXPECT_EQ(pad->featureCalls.size(), 1u);  // the nominal size was already used
    EXPECT_EQ(slot(0).connected, 0);
    EXPECT_EQ(pad->openFds, 0);
}

// Each rejected pad is a valid DualSense with one property spoilt, so a single missing check would
// let exactly that pad through. The good pad has the last node and must still land in slot 0,
// which shows that rejected pads use up no slot.
TEST_F(DualSenseHidTest, SkipsWhatIsNotAUsablePad) {
    std::vector<std::shared_ptr<FakePad>> others;
    FakePad vendor = dualSenseUsb("/dev/hidraw0");
    vendor.vendor = 0x045E;
    FakePad product = dualSenseUsb("/dev/hidraw1");
    product.product = 0x0268;
    FakePad mouse = dualSenseUsb("/dev/hidraw2");
    mouse.descriptor = makeDescriptor(1, 2, {{0x01, 64}});
    FakePad shortUsb = dualSenseUsb("/dev/hidraw3");
    // One byte below the 64 that USB needs, so no connection type can be derived.
    shortUsb.descriptor = makeDescriptor(1, 5, {{0x01, 63}});
    FakePad closed = dualSenseUsb("/dev/hidraw4");
    closed.allowOpen = false;
    FakePad badDescriptor = dualSenseUsb("/dev/hidraw5");
    badDescriptor.descriptor = {0x05, 0x01, 0x09};
    for (FakePad* p : {&vendor, &product, &mouse, &shortUsb, &closed, &badDescriptor}) others.push_back(world.addPad(*p));
    auto good = world.addPad(dualShockUsb("/dev/hidraw6"));
    startAndSettle();
    EXPECT_EQ(slot(0).connected, 1);
    EXPECT_EQ(slot(0).productId, 0x09CC);
    EXPECT_EQ(slot(1).connected, 0);
    // Some of these are turned down only after they have been opened, so the descriptors must be
    // closed again on those paths.
    for (auto& p : others) EXPECT_EQ(p->openFds, 0) << p->node;
    EXPECT_EQ(good->openFds, 1);
}

// For other products a 78-byte input report would mean Bluetooth. Product 0x0BA0 counts as USB
// from 64 bytes up, so the connection here must be 1 and not 2.
TEST_F(DualSenseHidTest, WirelessAdaptorIsUsbFromSixtyFourBytesUp) {
    FakePad p = dualShockUsb();
    p.product = 0x0BA0;
    p.descriptor = makeDescriptor(1, 5, {{0x01, 78}}, {{0x05, 32}});
    world.addPad(p);
    startAndSettle();
    EXPECT_EQ(slot(0).connection, 1);
    EXPECT_EQ(slot(0).name, "DualShock 4");  // "Wireless Controller" names nothing
}

// The longest output report sets the write length even though another ID declares it: the 32-byte
// report 0x05 goes out as 512 bytes with zeros after its body.
TEST_F(DualSenseHidTest, ReportsArePaddedToTheOutputLength) {
    FakePad p = dualShockUsb();
    p.descriptor = makeDescriptor(1, 5, {{0x01, 64}}, {{0x05, 32}, {0x06, 512}});
    auto pad = world.addPad(p);
    startAndSettle();
    const auto writes = world.writes(pad);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].bytes.size(), 512u);
    EXPECT_EQ(writes[0].bytes[0], 0x05);
    for (size_t i = 32; i < 512; ++i) ASSERT_EQ(writes[0].bytes[i], 0) << i;
}

// When opening for reading and writing is refused, the backend falls back to reading only. Rumble,
// a flash and the stop are all tried, as each of them would produce a write on a normal pad, while
// input must keep arriving.
TEST_F(DualSenseHidTest, ReadOnlyPadGivesInputButNoOutput) {
    FakePad p = dualSenseUsb();
    p.allowReadWrite = false;
    auto pad = world.addPad(p);
    startAndSettle();
    EXPECT_EQ(slot(0).connected, 1);
    // Also a trap for the farewell: motors that were requested but never started must not cause a
    // closing report at `stop`.
    hid->setRumble(0, 200, 200);
    world.settle();
    hid->flashLightbar(224, 32, 32, 650);
    for (int i = 0; i < 10; ++i) step(100);
    world.pushInput(pad, dualSenseUsbInput(33));
    world.settle();
    EXPECT_EQ(slot(0).lx, 33);
    hid->stop();
    EXPECT_TRUE(world.writes(pad).empty());
}

TEST_F(DualSenseHidTest, InputIsDecodedAndShortReportsIgnored) {
    auto pad = world.addPad(dualSenseUsb());
    startAndSettle();
    // 0x20 is cross and the low four bits, 6, are the hat's left direction.
    world.pushInput(pad, dualSenseUsbInput(40, 0x20 | 0x06));
    world.settle();
    EXPECT_EQ(slot(0).lx, 40);
    EXPECT_EQ(static_cast<uint16_t>(~slot(0).buttons), pad_button::kCross | pad_button::kLeft);
    std::vector<uint8_t> tooShort = dualSenseUsbInput(90);
    // A DualSense USB report needs 11 bytes, so 10 is the longest that must be refused. The 90 in
    // it would show up in `lx` if it were taken.
    tooShort.resize(10);
    world.pushInput(pad, tooShort);
    world.settle();
    EXPECT_EQ(slot(0).lx, 40);
}

// With both slots taken, the third pad is not even kept open. Once slot 0 is free it is filled by
// the next look at the device list, 1200 ms after the first one, and slot 1 keeps its pad
// throughout.
TEST_F(DualSenseHidTest, ThirdPadWaitsForAFreeSlotAndTheNextLook) {
    auto a = world.addPad(dualShockUsb("/dev/hidraw0"));
    auto b = world.addPad(dualShockUsb("/dev/hidraw1"));
    auto c = world.addPad(dualSenseUsb("/dev/hidraw2"));
    startAndSettle();
    EXPECT_EQ(slot(0).productId, 0x09CC);
    EXPECT_EQ(slot(1).productId, 0x09CC);
    EXPECT_EQ(c->openFds, 0);

    world.unplug(a);
    world.settle();
    EXPECT_EQ(slot(0).connected, 0);  // polling sees the pad vanish
    EXPECT_EQ(a->openFds, 0);
    // The clock has not moved since the start, so 1199 ms falls just before the next look and one
    // more millisecond reaches it.
    step(1199);
    EXPECT_EQ(slot(0).connected, 0);
    step(1);
    EXPECT_EQ(slot(0).connected, 1);
    EXPECT_EQ(slot(0).productId, 0x0CE6);
    EXPECT_EQ(slot(1).connected, 1);
}

// The rumble matters here: a pad whose motors ran would get a farewell on a normal stop, so the
// unchanged write count shows that a failed read skips it.
TEST_F(DualSenseHidTest, ReadFailureClosesWithoutFarewell) {
    auto pad = world.addPad(dualShockUsb());
    startAndSettle();
    hid->setRumble(0, 50, 50);
    world.settle();
    const size_t before = world.writes(pad).size();
    // The error and the queued report are set in one change, so the reader cannot wake between
    // them and read the report successfully.
    world.change([&] {
        pad->readError = ENODEV;
        pad->input.push_back(dualSenseUsbInput(1));  // makes the descriptor readable
    });
    world.settle();
    EXPECT_EQ(slot(0).connected, 0);
    EXPECT_EQ(pad->openFds, 0);
    EXPECT_EQ(world.writes(pad).size(), before);
}

// Requests arrive every 2 ms for 50 ms, but reports may leave only every 10 ms. The request made
// at 48 ms, with 34 and 124, falls inside a closed window and has to go out when the window opens.
// Then the same limit is shown not to apply to a stop.
TEST_F(DualSenseHidTest, RumbleAtMostEveryTenMillisecondsAndStopsAtOnce) {
    auto pad = world.addPad(dualShockUsb());
    startAndSettle();
    const size_t lit = world.writes(pad).size();
    ASSERT_EQ(lit, 1u);
    const int64_t t0 = world.now();
    for (int i = 0; i < 25; ++i) {
        hid->setRumble(0, static_cast<uint8_t>(10 + i), static_cast<uint8_t>(100 + i));
        world.settle();
        step(2);
    }
    step(20);
    auto reports = sent(world, pad);
    // Drops the start-up light report. It was written at the same fake time as the first rumble,
    // so it does not count against the 10 ms limit.
    reports.erase(reports.begin());
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front().time, t0);  // the first one goes at once
    EXPECT_EQ(reports.front().small, 10);
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].time - reports[i - 1].time, 10) << i;
    EXPECT_EQ(reports.back().small, 34);  // the last request is never lost
    EXPECT_EQ(reports.back().large, 124);

    // The preceding 20 ms step has let the last window run out, so the 60/60 request is written at
    // once and the stop after it falls inside a fresh window.
    const size_t count = world.writes(pad).size();
    hid->setRumble(0, 60, 60);
    world.settle();
    hid->setRumble(0, 0, 0);
    world.settle();
    reports = sent(world, pad);
    // Both requests must give a report of their own: index `count` is the 60/60 start and the next
    // one is the stop.
    ASSERT_EQ(reports.size(), count + 2);
    EXPECT_EQ(reports.back().time, reports[count].time);  // the stop did not wait
    EXPECT_EQ(reports.back().small, 0);
    EXPECT_EQ(reports.back().large, 0);
    EXPECT_FALSE(reports.back().light);
}

// The pump compares a request with what the pad was last sent, not with the previous request, and
// this holds also for a request that waits in the rate limit.
TEST_F(DualSenseHidTest, UnchangedValuesSendNothing) {
    auto pad = world.addPad(dualShockUsb());
    startAndSettle();
    hid->setRumble(0, 50, 60);
    world.settle();
    EXPECT_EQ(world.writes(pad).size(), 2u);
    hid->setRumble(0, 50, 60);
    world.settle();
    step(50);
    EXPECT_EQ(world.writes(pad).size(), 2u);
    // A change and its undo inside one rate-limit window end where the pad already is.
    step(50);
    hid->setRumble(0, 80, 80);
    world.settle();
    EXPECT_EQ(world.writes(pad).size(), 3u);
    step(2);
    // Only 2 ms of the 10 ms window have passed, so 70 cannot be written even if the reader wakes
    // between the two calls. By the time the window opens, the request is 80 again.
    hid->setRumble(0, 70, 70);
    hid->setRumble(0, 80, 80);
    world.settle();
    step(20);
    EXPECT_EQ(world.writes(pad).size(), 3u);
}

// Clearing is silent while the motors are idle. When they run, it acts like a stop and skips the
// rate limit, hence the equal times.
TEST_F(DualSenseHidTest, ClearRumbleStopsRunningMotorsOnly) {
    auto pad = world.addPad(dualShockUsb());
    startAndSettle();
    hid->clearRumble();
    world.settle();
    step(20);
    EXPECT_EQ(world.writes(pad).size(), 1u);
    hid->setRumble(0, 90, 10);
    world.settle();
    hid->clearRumble();
    world.settle();
    auto reports = sent(world, pad);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].small, 0);
    EXPECT_EQ(reports[2].large, 0);
    EXPECT_EQ(reports[2].time, reports[1].time);
}

// A 650 ms flash holds its colour for 357 ms and then fades. The test compares the colours with
// the curve function at the exact write times and checks the pacing of the fade separately.
TEST_F(DualSenseHidTest, FlashHoldsThenFadesToTheBaseColour) {
    auto pad = world.addPad(dualSenseUsb());
    startAndSettle();
    step(15);
    const size_t before = world.writes(pad).size();
    const int64_t t0 = world.now();
    hid->flashLightbar(224, 32, 32, 650);
    world.settle();
    // Steps of 1 ms keep the recorded times exact, and running to 800 ms shows that nothing
    // follows the final report at 650 ms.
    for (int i = 0; i < 800; ++i) step(1);
    auto reports = sent(world, pad);
    // Removes the start-up reports, so index 0 is the flash colour and index 1 the first step of
    // the fade.
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().time, t0);
    EXPECT_EQ(reports.front().colour, (Rgb{224, 32, 32}));
    for (const Sent& r : reports) {
        ASSERT_TRUE(r.light);
        // A flash must leave the player lights alone; they were set by the start-up report.
        EXPECT_FALSE(r.players);
        const int64_t elapsed = r.time - t0;
        if (elapsed <= 357) {
            EXPECT_EQ(r.colour, (Rgb{224, 32, 32})) << elapsed;
        }
        EXPECT_EQ(r.colour, dualsense::dualSenseFlashColour({0, 32, 112}, {224, 32, 32}, elapsed, 650).colour)
            << elapsed;
    }
    // Colour steps of the fade are 33 ms apart; the end of the flash goes at once.
    for (size_t i = 2; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i].time - reports[i - 1].time, 33) << i;
    EXPECT_EQ(reports.back().time, t0 + 650);
    EXPECT_EQ(reports.back().colour, (Rgb{0, 32, 112}));
    // Compares the first fade step with the last one before the end, so a fade stuck at one colour
    // fails.
    EXPECT_GT(reports[1].colour.r, reports[reports.size() - 2].colour.r);
}

// A flash asked for before the start, or while no pad is connected, is dropped and not kept for
// later. At 30000 ms either one would outlast the 2200 ms that pass here and would tint the
// reports away from the base colour.
TEST_F(DualSenseHidTest, FlashNeedsARunningBackendAndAPad) {
    // Long flashes, so one that was wrongly taken would still show once the pad is in.
    hid->flashLightbar(224, 32, 32, 30000);  // not started
    startAndSettle();
    hid->flashLightbar(224, 32, 32, 30000);  // no pad yet
    auto pad = world.addPad(dualShockUsb());
    // Reaches the next look at the device list, which is what finds the pad added after the start.
    step(1200);
    ASSERT_EQ(slot(0).connected, 1);
    for (int i = 0; i < 10; ++i) step(100);
    for (const Sent& r : sent(world, pad)) EXPECT_EQ(r.colour, (Rgb{0, 36, 128}));
}

// A write counts as slow above 30 ms. The delays give the run lengths 1, 2, 0, 1, 2, 3, so the pad
// survives five writes and is closed on the sixth.
TEST_F(DualSenseHidTest, ThreeSlowWritesInARowCloseThePad) {
    FakePad p = dualShockUsb();
    p.writeDelays = {31, 40, 0, 40, 40, 40};  // the fast third write resets the count
    auto pad = world.addPad(p);
    startAndSettle();  // write 1: slow
    for (int i = 0; i < 4; ++i) {
        // The value differs on each pass because an unchanged one would cause no write and use up
        // no delay.
        hid->setRumble(0, static_cast<uint8_t>(i + 1), 1);
        world.settle();
        step(10);
        EXPECT_EQ(slot(0).connected, 1) << i;
    }
    hid->setRumble(0, 99, 1);  // the third slow write in a row
    world.settle();
    EXPECT_EQ(slot(0).connected, 0);
    EXPECT_EQ(pad->openFds, 0);
    EXPECT_EQ(world.writes(pad).size(), 6u);  // no farewell after the failure
}

// Six writes of exactly 30 ms in a row, twice the number that would close the pad if the limit
// included 30.
TEST_F(DualSenseHidTest, ThirtyMillisecondWriteIsNoTimeout) {
    FakePad p = dualShockUsb();
    p.writeDelayMs = 30;
    world.addPad(p);
    startAndSettle();
    for (int i = 0; i < 5; ++i) {
        hid->setRumble(0, static_cast<uint8_t>(i + 1), 1);
        world.settle();
        step(10);
    }
    EXPECT_EQ(slot(0).connected, 1);
}

// ENODEV on a write closes the pad. The device is still listed, so the next look opens it again,
// this time with EPIPE set from the first start-up write on.
TEST_F(DualSenseHidTest, DisconnectOnWriteClosesThePad) {
    FakePad p = dualShockUsb();
    auto pad = world.addPad(p);
    startAndSettle();
    world.change([&] { pad->writeError = ENODEV; });
    hid->setRumble(0, 5, 5);
    world.settle();
    EXPECT_EQ(slot(0).connected, 0);
    // Other write errors lose one report but keep the pad.
    world.change([&] { pad->writeError = EPIPE; });
    step(1200);
    ASSERT_EQ(slot(0).connected, 1);
    hid->setRumble(0, 6, 6);
    world.settle();
    EXPECT_EQ(slot(0).connected, 1);
}

// Whether a pad gets a farewell depends on its own motors: the pad in slot 0 never ran them and
// gets no write, while the one in slot 1 gets one report with both motors at 0 and its light
// untouched.
TEST_F(DualSenseHidTest, FarewellOnlyAfterRumble) {
    auto quiet = world.addPad(dualShockUsb("/dev/hidraw0"));
    auto rumbled = world.addPad(dualShockBluetooth("/dev/hidraw1"));
    startAndSettle();
    hid->setRumble(1, 0, 120);
    world.settle();
    const size_t quietBefore = world.writes(quiet).size();
    const size_t rumbledBefore = world.writes(rumbled).size();
    hid->stop();
    EXPECT_FALSE(hid->running());
    EXPECT_EQ(world.writes(quiet).size(), quietBefore);
    auto reports = sent(world, rumbled);
    ASSERT_EQ(reports.size(), rumbledBefore + 1);
    EXPECT_EQ(reports.back().small, 0);
    EXPECT_EQ(reports.back().large, 0);
    EXPECT_FALSE(reports.back().light);
    EXPECT_EQ(reports.back().length, 78u);  // 548 is beyond padding
    EXPECT_EQ(slot(0).connected, 0);
    EXPECT_EQ(slot(1).connected, 0);
    // `stop` must close the pads that got no farewell too.
    EXPECT_EQ(world.openDescriptors(), 0);
}

// A start without the hidraw class fails before the reader polls, and the failure is remembered:
// making the class available later does not help this backend object.
TEST_F(DualSenseHidTest, NothingStartsWithoutHidraw) {
    world.classPresent = false;
    world.addPad(dualSenseUsb());
    hid->start();
    EXPECT_FALSE(hid->running());
    EXPECT_EQ(world.pollCount(), 0);
    world.classPresent = true;
    hid->start();  // tried once per backend
    EXPECT_FALSE(hid->running());
}

// Unlike a failed start, a successful one can be repeated after `stop`, and the pad must be
// enumerated afresh.
TEST_F(DualSenseHidTest, PadsAreFoundAgainAfterRestart) {
    world.addPad(dualSenseUsb());
    startAndSettle();
    hid->stop();
    EXPECT_EQ(slot(0).connected, 0);
    startAndSettle();
    EXPECT_EQ(slot(0).connected, 1);
}

// Without the thread: the reader's steps on the test thread, polls returning at once.
TEST(DualSenseHidSteps, BufferedReportsDrainSeventeenAtATime) {
    FakeHidWorld world;
    world.setBlocking(false);
    DualSenseHid hid(world, world);
    FakePad p = dualShockUsb();
    // The left stick value numbers the reports, so `lx` tells which one was decoded last.
    for (int i = 0; i < 40; ++i) p.input.push_back(dualSenseUsbInput(static_cast<uint8_t>(i)));
    world.addPad(p);
    hid.readerPass();  // enumeration's read takes 17, the loop's first read 17 more
    DualSenseSlotState s;
    ASSERT_TRUE(hid.readSlot(0, s));
    EXPECT_EQ(s.lx, 33);
    EXPECT_EQ(hid.lastWaitTimeoutMs(), 1);  // more may be buffered: look again soon
    // 34 of the 40 reports are gone, so this read takes the remaining 6. Fewer than 17 means the
    // buffer is empty, and the wait returns to a longer timeout.
    hid.readerPass();
    hid.readSlot(0, s);
    EXPECT_EQ(s.lx, 39);
    EXPECT_GT(hid.lastWaitTimeoutMs(), 1);
}

// The zero request is overwritten before the pump sees it, yet it must still lift the 10 ms limit.
// Otherwise 90 would wait until 10 ms after the first rumble instead of going out 2 ms after it.
TEST(DualSenseHidSteps, NewValuesAfterAStopAreNotLost) {
    FakeHidWorld world;
    world.setBlocking(false);
    DualSenseHid hid(world, world);
    auto pad = world.addPad(dualShockUsb());
    hid.readerPass();
    hid.setRumble(0, 50, 50);
    hid.pumpOutput(world.now());
    world.advance(2);
    // A stop and a restart before the reader's next pass: the restart goes out at once.
    hid.setRumble(0, 0, 0);
    hid.setRumble(0, 90, 90);
    hid.pumpOutput(world.now());
    const auto reports = sent(world, pad);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].small, 90);
    EXPECT_EQ(reports[2].time, reports[1].time + 2);
}

// A bad index must reset the caller's state and not leave it as it was, so `lx` is first set away
// from its centred default of 128.
TEST(DualSenseHidSteps, OutOfRangeSlotsAreDefault) {
    FakeHidWorld world;
    DualSenseHid hid(world, world);
    DualSenseSlotState s;
    s.lx = 3;
    EXPECT_FALSE(hid.readSlot(2, s));
    EXPECT_EQ(s.lx, 128);
    EXPECT_FALSE(hid.readSlot(-1, s));
    hid.setRumble(2, 1, 1);  // ignored
    EXPECT_FALSE(hid.anyConnected());
}

// A thread that has not synchronised with the reader since it last ran a motor stops
// all rumble: the motor-active flag it reads must be safe to read without the reader's
// lock (ThreadSanitizer reports the plain flag here).
TEST(DualSenseHidThreads, StopAllFromAThreadThatNeverMetTheReader) {
    // Built without the fixture so that the other thread's only link to the backend is the call
    // under test.
    FakeHidWorld world;
    DualSenseHid hid(world, world);
    auto pad = world.addPad(dualShockUsb());
    hid.start();
    world.settle();
    std::atomic<bool> go{false};
    // Relaxed on purpose: the hand-over must not order this thread after the reader.
    std::thread other([&] {
        while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
        hid.clearRumble();
    });
    hid.setRumble(0, 40, 40);
    // The motor has to be running before the hand-over, because `clearRumble` sends nothing for
    // idle motors and the third report would be missing.
    world.settle();
    go.store(true, std::memory_order_relaxed);
    other.join();
    world.settle();
    auto reports = sent(world, pad);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].small, 40);
    EXPECT_EQ(reports[2].small, 0);
    hid.stop();
}

// The reader thread runs while a "game thread" drives rumble under the pad-port lock
// (taking and dropping the host-input lock first, as the rumble layer does) and the
// "main thread" reads the slots, flashes and stops all rumble.
TEST(DualSenseHidThreads, GameAndMainThreadsDriveThePadsWhileTheReaderRuns) {
    FakeHidWorld world;
    DualSenseHid hid(world, world);
    auto usb = world.addPad(dualSenseUsb("/dev/hidraw0"));
    auto bt = world.addPad(dualShockBluetooth("/dev/hidraw1"));
    hid.start();
    world.settle();
    ASSERT_TRUE(hid.anyConnected());

    std::mutex padPort, hostInput;
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (int i = 0; i < 3000; ++i) {
            std::lock_guard<std::mutex> port(padPort);
            int slotIndex;
            {
                std::lock_guard<std::mutex> input(hostInput);
                slotIndex = i % 2;
            }
            hid.setRumble(slotIndex, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7));
        }
    });
    std::thread mainThread([&] {
        DualSenseSlotState s;
        for (int i = 0; i < 3000; ++i) {
            hid.readSlot(i % 2, s);
            if (i % 500 == 0) hid.flashLightbar(16, 208, 64, 650);
            if (i % 700 == 0) {
                std::lock_guard<std::mutex> port(padPort);
                hid.clearRumble();
            }
            (void)hid.anyConnected();
        }
    });
    // Time has to keep moving while the others work, as rate-limited reports and the flash are
    // released only by the fake clock. It is stopped after both have been joined.
    std::thread feeder([&] {
        std::vector<uint8_t> full(78, 0);
        full[0] = 0x11;
        while (!done.load()) {
            world.pushInput(usb, dualSenseUsbInput(1));
            world.pushInput(bt, full);
            world.advance(1);
            std::this_thread::yield();
        }
    });
    game.join();
    mainThread.join();
    done = true;
    feeder.join();
    {
        std::lock_guard<std::mutex> port(padPort);
        // The last request is non-zero, so the zeros checked after `stop` are not what was asked
        // for last.
        hid.setRumble(0, 1, 2);
    }
    world.settle();
    hid.stop();
    const auto last = parse(world.writes(usb).back());
    EXPECT_EQ(last.small, 0);  // farewell
    EXPECT_EQ(last.large, 0);
    EXPECT_FALSE(hid.anyConnected());
    EXPECT_EQ(world.openDescriptors(), 0);
}

// The whole pad layer over a backend whose reader thread runs against a fake pad: the
// game thread drives the motors under the pad-port mutex (rumble then takes the
// host-input mutex, releases it and takes the HID command mutex), while the main thread
// polls, navigates, flashes and stops all rumble.
TEST(DualSenseHidThreads, PadLayerRoutesToTheReaderWhileTheGameAndMainThreadsRun) {
    // The pad layer keeps global state, so it is reset before and after the test.
    PadResetLayerForTest();
    FakeHidWorld world;
    DualSenseHid hid(world, world);
    DualSenseHidPads pads(hid);
    // The layer now points at a local object. It has to be cleared again at the end, before `pads`
    // and `hid` go out of scope.
    PadSetHidPadsForTest(&pads);
    pad_fakes::FakeWindow window;
    auto usb = world.addPad(dualSenseUsb("/dev/hidraw0"));
    padHostPoll();  // starts the reader
    world.settle();
    // The first poll starts the reader, which then needs time to enumerate; the second poll is the
    // one that can pick up the connected slot for the snapshot.
    padHostPoll();
    ASSERT_EQ(PadCopyHostSnapshot().devices[0].dualSenseSlot, 0);

    std::atomic<bool> done{false};
    std::thread game([&] {
        for (int i = 0; i < 2000; ++i) {
            std::lock_guard<std::mutex> lock(padPortMutex());
            // Ports 0 and 1 take turns although there is one pad, so routing to a port without a
            // pad is exercised as well.
            PadPortState& p = padPortsLocked()[static_cast<size_t>(i % 2)];
            p.smallMotor = static_cast<uint8_t>(i);
            p.largeMotor = static_cast<uint8_t>(i * 3);
            PadApplyRumble(i % 2, p, false);
        }
    });
    std::thread mainThread([&] {
        for (int i = 0; i < 600; ++i) {
            padHostPoll();
            PadMenuNavigation();
            PadTakeMenuToggle();
            if (i % 100 == 0) PadFlashLightbar(16, 208, 64, 650);
            if (i % 150 == 0) PadStopAllRumble();
            // Turns rumble on at 0 and 400 and off at 200, so the game thread meets both states.
            if (i % 200 == 0) PadSetRumbleEnabled(i % 400 == 0);
        }
        // The closing check of 77 and 66 needs rumble enabled, whatever the loop left behind.
        PadSetRumbleEnabled(true);
    });
    // The pad reports and time passes until both threads are through.
    std::thread feeder([&] {
        for (uint8_t lx = 0; !done.load(); world.advance(1), std::this_thread::yield())
            world.pushInput(usb, dualSenseUsbInput(lx++));
    });
    for (std::thread* t : {&game, &mainThread}) t->join();
    done = true;
    feeder.join();
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        p.smallMotor = 77;
        p.largeMotor = 66;
        PadApplyRumble(0, p, true);
    }
    world.settle();
    // The final request may have fallen into a closed 10 ms window, and the feeder no longer moves
    // the clock. Without these 20 ms it could stay pending.
    world.advance(20);
    world.settle();
    const auto running = parse(world.writes(usb).back());
    EXPECT_EQ(running.small, 77);
    EXPECT_EQ(running.large, 66);
    hid.stop();
    const auto last = parse(world.writes(usb).back());
    EXPECT_EQ(last.small, 0);  // farewell
    EXPECT_EQ(world.openDescriptors(), 0);
    // Unhooks the backend before the reset, so the layer's clean-up cannot reach a reader that has
    // been stopped.
    PadSetHidPadsForTest(nullptr);
    PadResetLayerForTest();
}

}  // namespace
