// The PAD1 block: its 160 bytes read back by a reader written from the layout table,
// and a load that refuses a wrong tag, version, port count or a short chunk without
// changing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "input/pad_state_block.h"

namespace {

// Assembles a little-endian word by hand, so the layout is checked without the loader's help. The
// top byte is widened first: a uint8_t promotes to int, and a value such as 0xCA shifted by 24
// would run into the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }

// Gives port 1 a distinctive value in nearly every field, so that swapped or misplaced bytes show
// up, and leaves port 0 at its defaults. The refusal tests start from the same state.
class PadStateBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        PadResetLayerAndRumbleLogForTest();
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[1];
        p.open = 7;  // any non-zero flag is written as 1
        p.analog = 1;
        p.pressure = 2;
        p.readOnce = 1;
        // This flag and lastL2 below have no place in the block; they are set so that a load can
        // be seen not to bring them back.
        p.readFromOverride = 1;
        p.buttonInfoMask = 0xA55A;
        p.dmaAddress = 0x81234567;
        p.requestState = 1;
        p.pendingState = 5;
        p.readCount = 0x01020304;
        p.lastBufferAddress = 0x00AB0CD0;
        p.lastButtons = 0xBEEF;
        p.lastRx = 1;
        p.lastRy = 2;
        p.lastLx = 3;
        p.lastLy = 4;
        p.lastL2 = 9;
        for (size_t i = 0; i < 32; ++i) p.lastReply[i] = static_cast<uint8_t>(0x40 + i);
        p.actAlign = {1, 0, 2, 3, 4, 5};
        p.smallMotor = 0x11;
        p.largeMotor = 0x22;
        padFrameCounter().store(0xCAFE0001);
    }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }
};

TEST_F(PadStateBlockTest, LayoutReadByAnIndependentReader) {
    // One byte is already in the vector, to show that saving appends. It is erased afterwards so
    // that the offsets below count from the tag.
    std::vector<uint8_t> b{0xFF};
    PadSaveState(b);
    // An ASSERT, because the checks below index the vector without bounds checks.
    ASSERT_EQ(b.size(), 1 + kPadStateBlockSize);
    b.erase(b.begin());
    EXPECT_EQ(std::memcmp(b.data(), "PAD1", 4), 0);
    EXPECT_EQ(le32(b, 4), 1u);
    EXPECT_EQ(le32(b, 8), 0xCAFE0001u);
    EXPECT_EQ(le32(b, 12), 2u);
    // Port 0 is a default record.
    EXPECT_EQ(b[16], 0);
    // Port 0's record starts at 16, after four 32-bit header words: tag, version, frame counter
    // and port count.
    EXPECT_EQ(le16(b, 16 + 4), 0xFFFF);
    EXPECT_EQ(le16(b, 16 + 26), 0xFFFF);
    EXPECT_EQ(b[16 + 28], 128);
    EXPECT_EQ(b[16 + 64], 0x00);
    EXPECT_EQ(b[16 + 65], 0x01);
    EXPECT_EQ(b[16 + 66], 0xFF);
    // A port record is 72 bytes, so port 1 starts at 16 + 72 = 88 and ends at 160, the size of the
    // block.
    const size_t o = 88;
    EXPECT_EQ(b[o + 0], 1);
    EXPECT_EQ(b[o + 1], 1);
    EXPECT_EQ(b[o + 2], 1);
    EXPECT_EQ(b[o + 3], 1);
    EXPECT_EQ(le16(b, o + 4), 0xA55A);
    // Fields are packed without padding: this 32-bit value sits at record offset 6, so it can't be
    // read through an aligned struct.
    EXPECT_EQ(le32(b, o + 6), 0x81234567u);
    EXPECT_EQ(le32(b, o + 10), 1u);
    EXPECT_EQ(le32(b, o + 14), 5u);
    EXPECT_EQ(le32(b, o + 18), 0x01020304u);
    EXPECT_EQ(le32(b, o + 22), 0x00AB0CD0u);
    EXPECT_EQ(le16(b, o + 26), 0xBEEF);
    EXPECT_EQ(b[o + 28], 1);
    EXPECT_EQ(b[o + 29], 2);
    EXPECT_EQ(b[o + 30], 3);
    EXPECT_EQ(b[o + 31], 4);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(b[o + 32 + i], 0x40 + i);
    const uint8_t align[6] = {1, 0, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(&b[o + 64], align, 6), 0);
    EXPECT_EQ(b[o + 70], 0x11);
    EXPECT_EQ(b[o + 71], 0x22);
}

TEST_F(PadStateBlockTest, LoadRestoresAndStopsTheMotors) {
    // Two foreign bytes come first, so the load has to start at the cursor and not at the
    // beginning of the buffer.
    std::vector<uint8_t> block{0xAA, 0xBB};
    PadSaveState(block);
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        p.smallMotor = 50;
        p.largeMotor = 60;
        // Port 0 now has a running motor, which the load must stop.
        PadApplyRumble(0, p, false);
        // Port 1 and the frame counter are wiped, so the values checked later can only have come
        // from the block.
        padPortsLocked()[1] = PadPortState{};
        padFrameCounter().store(3);
    }
    // Drops the command sent just above, so the next log holds only what the load sends.
    PadTakeRumbleLog();
    size_t cursor = 2;
    ASSERT_TRUE(PadLoadState(block.data(), block.size(), cursor));
    EXPECT_EQ(cursor, 2 + kPadStateBlockSize);
    const auto log = PadTakeRumbleLog();
    // One stop only: port 0 was rumbling, while port 1's fresh record never sent anything.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].port, 0);
    EXPECT_EQ(log[0].small, 0);
    EXPECT_EQ(padFrameCounter().load(), 0xCAFE0001u);
    std::lock_guard<std::mutex> lock(padPortMutex());
    const PadPortState& p = padPortsLocked()[1];
    EXPECT_EQ(p.open, 1);
    EXPECT_EQ(p.pressure, 1);
    EXPECT_EQ(p.pendingState, 5u);
    EXPECT_EQ(p.readCount, 0x01020304u);
    EXPECT_EQ(p.lastReply[31], 0x40 + 31);
    EXPECT_EQ(p.actAlign[0], 1);
    // The block holds 0x11 and 0x22 for these motors, yet a load leaves them at zero so that no
    // old rumble starts again.
    EXPECT_EQ(p.smallMotor, 0);
    EXPECT_EQ(p.largeMotor, 0);
    EXPECT_EQ(p.readFromOverride, 0);
    EXPECT_EQ(p.lastL2, 0);
    EXPECT_EQ(p.rumbleSent, 0);
    EXPECT_EQ(padPortsLocked()[0].smallMotor, 0);
    EXPECT_EQ(padPortsLocked()[0].largeMotor, 0);
    EXPECT_EQ(padPortsLocked()[0].lastSentLarge, 0);
}

struct BadBlock {
    const char* name;
    size_t offset;  // byte changed, or the length kept when truncating
    uint8_t value;
    bool truncate;
};

class PadStateBlockRefusal : public PadStateBlockTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(PadStateBlockRefusal, ChangesNothing) {
    const BadBlock c = GetParam();
    std::vector<uint8_t> block;
    PadSaveState(block);
    // A truncating case keeps the first offset bytes; the others overwrite a single byte of a good
    // block.
    if (c.truncate) block.resize(c.offset);
    else block[c.offset] = c.value;
    PadPortState before[2];
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        p.open = 1;
        p.smallMotor = 9;
        PadApplyRumble(0, p, false);
        // Copied after the rumble call, so the comparison covers what was last sent as well.
        before[0] = padPortsLocked()[0];
        before[1] = padPortsLocked()[1];
    }
    PadTakeRumbleLog();
    size_t cursor = 0;
    EXPECT_FALSE(PadLoadState(block.data(), block.size(), cursor));
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(padFrameCounter().load(), 0xCAFE0001u);
    // A refused load may not even stop the motor that is running on port 0.
    EXPECT_TRUE(PadTakeRumbleLog().empty());
    std::lock_guard<std::mutex> lock(padPortMutex());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(before[i] == padPortsLocked()[static_cast<size_t>(i)]) << i;
}

// The last two truncations matter most: at 120 the header and port 0 are complete, and at 159 a
// single byte is missing. Both must be refused before anything is written.
INSTANTIATE_TEST_SUITE_P(Cases, PadStateBlockRefusal,
                         ::testing::Values(BadBlock{"Tag", 3, '2', false}, BadBlock{"Version2", 4, 2, false},
                                           BadBlock{"PortCount1", 12, 1, false}, BadBlock{"Empty", 0, 0, true},
                                           BadBlock{"InHeader", 10, 0, true}, BadBlock{"InPort1", 120, 0, true},
                                           BadBlock{"LastMotorByte", 159, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PadStateBlockTest, NullDataIsRefused) {
    size_t cursor = 0;
    // The length is that of a full block, so only the null pointer can cause the refusal.
    EXPECT_FALSE(PadLoadState(nullptr, 160, cursor));
}

}  // namespace
