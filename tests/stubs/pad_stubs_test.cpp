// The pad-library stubs: results (sign- or zero-extended), the one-shot EXECCMD, the
// mode and actuator tables, motors through actAlign, closed and invalid ports, guest
// buffers that do not translate, and a save and load in the middle of a session.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "input/pad_state_block.h"
#include "stubs/sce/pad_stubs.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;

// The read and DMA buffers sit 0x100 bytes apart, so a 32-byte write to one cannot reach the
// other. The align and direct blocks are six bytes each and lie 0x10 apart.
constexpr uint32_t kBuf = 0x00100000;
constexpr uint32_t kDma = 0x00100100;
constexpr uint32_t kAlign = 0x00100200;
constexpr uint32_t kDirect = 0x00100210;

// Port state, frame counter and rumble log live outside the fixture and would outlast a test, so
// they are reset on both sides of each one.
class PadStubs : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        PadResetLayerAndRumbleLogForTest();
    }
    void TearDown() override {
        PadResetLayerAndRumbleLogForTest();
        StubTest::TearDown();
    }
    // Returns all 64 bits of v0 as a signed value, so -1 compares directly and an address with bit
    // 31 set must be expected sign-extended.
    int64_t s(GuestStub stub, std::initializer_list<uint32_t> args) { return callS(stub, args); }
    // The address is used as a plain offset into RDRAM, without folding or a bounds check, so only
    // addresses below 0x02000000 work here.
    void put(uint32_t address, std::initializer_list<uint8_t> bytes) {
        std::memcpy(rdram_ + address, std::data(bytes), bytes.size());
    }
    // Formats each logged command as "port:small/large " with a trailing space; an empty log gives
    // "". Taking the log also empties it, so each call shows only what was sent since the previous
    // one.
    std::string rumbleLog() {
        std::string out;
        for (const PadRumbleCommand& c : PadTakeRumbleLog())
            out += std::to_string(c.port) + ":" + std::to_string(c.small) + "/" + std::to_string(c.large) + " ";
        return out;
    }
    // Opens the port, then selects main mode 1, then press mode, which leaves the last command's
    // EXECCMD still pending. A failing ASSERT here returns from this helper only, not from the
    // calling test.
    void openAnalogPressure(uint32_t port) {
        ASSERT_EQ(s(scePadPortOpen, {port, 0, kDma}), 1);
        ASSERT_EQ(s(scePadSetMainMode, {port, 0, 1, 3}), 1);
        ASSERT_EQ(s(scePadEnterPressMode, {port, 0}), 1);
    }
};

TEST_F(PadStubs, OpenReadAndPendingState) {
    EXPECT_EQ(s(scePadInit, {0}), 1);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 0);
    // Filling 40 bytes lets the checks below show that the open clears 32 bytes and leaves byte 32
    // alone.
    std::memset(rdram_ + kDma, 0x77, 40);
    EXPECT_EQ(s(scePadPortOpen, {0, 0, kDma}), 1);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(rdram_[kDma + i], 0) << i;
    EXPECT_EQ(rdram_[kDma + 32], 0x77);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 6);
    EXPECT_EQ(s(scePadSetMainMode, {0, 0, 1, 3}), 1);
    // A command makes the next state query answer 5 (EXECCMD) once; that query uses it up, so the
    // one after is back to 6 (STABLE).
    EXPECT_EQ(s(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 6);
    std::memset(rdram_ + kBuf, 0x55, 32);
    EXPECT_EQ(s(scePadRead, {0, 0, kBuf}), 1);
    // Byte 1 follows the selected mode: 0x73 in main mode 1, 0x79 once press mode is entered, 0x73
    // again after leaving it, and 0x41 in main mode 0.
    EXPECT_EQ(rdram_[kBuf + 1], 0x73);
    EXPECT_EQ(rdram_[kBuf + 2], 0xFF);
    EXPECT_EQ(rdram_[kBuf + 4], 128);
    EXPECT_EQ(s(scePadEnterPressMode, {0, 0}), 1);
    EXPECT_EQ(s(scePadRead, {0, 0, kBuf}), 1);
    EXPECT_EQ(rdram_[kBuf + 1], 0x79);
    EXPECT_EQ(s(scePadExitPressMode, {0, 0}), 1);
    EXPECT_EQ(s(scePadRead, {0, 0, kBuf}), 1);
    EXPECT_EQ(rdram_[kBuf + 1], 0x73);
    EXPECT_EQ(s(scePadSetMainMode, {0, 0, 0, 0}), 1);
    EXPECT_EQ(s(scePadRead, {0, 0, kBuf}), 1);
    EXPECT_EQ(rdram_[kBuf + 1], 0x41);
    // Port 1 stays closed.
    EXPECT_EQ(s(scePadRead, {1, 0, kBuf}), 0);
    // An open with no DMA buffer succeeds.
    EXPECT_EQ(s(scePadPortOpen, {1, 0, 0}), 1);
    // A valid port returns the DMA address it was opened with, here 0, and ignores the third
    // argument. Port 2 does not exist, so that argument comes back instead, sign-extended.
    EXPECT_EQ(s(scePadGetDmaStr, {1, 0, 0x1234}), 0);
    EXPECT_EQ(s(scePadGetDmaStr, {0, 0, 0x1234}), kDma);
    EXPECT_EQ(s(scePadGetDmaStr, {2, 0, 0x80001234}), static_cast<int32_t>(0x80001234));
}

TEST_F(PadStubs, CommandsOnClosedAndInvalidPorts) {
    // The first pair is a valid port that has not been opened; the others have a port or slot out
    // of range. 0xFFFFFFFF reaches the stub as -1, which a signed check against the upper limit
    // alone would let through.
    const uint32_t bad[][2] = {{0, 0}, {2, 0}, {0, 1}, {0xFFFFFFFF, 0}};
    for (const auto& pa : bad) {
        const uint32_t p = pa[0], sl = pa[1];
        EXPECT_EQ(s(scePadGetState, {p, sl}), 0);
        EXPECT_EQ(s(scePadSetMainMode, {p, sl, 1, 0}), 0);
        EXPECT_EQ(s(scePadInfoPressMode, {p, sl}), 0);
        EXPECT_EQ(s(scePadEnterPressMode, {p, sl}), 0);
        EXPECT_EQ(s(scePadExitPressMode, {p, sl}), 0);
        EXPECT_EQ(s(scePadInfoAct, {p, sl, 0xFFFFFFFF}), 0);
        EXPECT_EQ(s(scePadInfoMode, {p, sl, 2, 0}), 0);
        // These two answer 1 even for a port they cannot act on, unlike the commands around them.
        EXPECT_EQ(s(scePadSetReqState, {p, sl, 1}), 1);
        EXPECT_EQ(s(scePadSetButtonInfo, {p, sl, 0}), 1);
        EXPECT_EQ(s(scePadSetActAlign, {p, sl, kAlign}), 0);
        EXPECT_EQ(s(scePadSetActDirect, {p, sl, kDirect}), 0);
        EXPECT_EQ(s(scePadRead, {p, sl, kBuf}), 0);
    }
    // Closing a valid port that is not open still succeeds; only an invalid port gives 0.
    EXPECT_EQ(s(scePadPortClose, {0, 0}), 1);
    EXPECT_EQ(s(scePadPortClose, {2, 0}), 0);
    EXPECT_EQ(s(scePadPortOpen, {2, 0, kDma}), 0);
    EXPECT_EQ(s(scePadPortOpen, {0, 1, kDma}), 0);
    // Valid but closed: mask and request state still answer.
    EXPECT_EQ(s(scePadGetButtonMask, {0, 0}), 0xFFFF);
    EXPECT_EQ(s(scePadGetReqState, {0, 0}), 0);
    EXPECT_EQ(s(scePadGetReqState, {2, 0}), 0);
    std::lock_guard<std::mutex> lock(padPortMutex());
    // Port 0 still equals a default state, so the calls above left no trace, including the button
    // mask of 0 that was answered with 1.
    EXPECT_TRUE(padPortsLocked()[0] == PadPortState{});
}

TEST_F(PadStubs, ButtonMaskIsZeroExtended) {
    EXPECT_EQ(call(scePadGetButtonMask, {2, 0}).lo, 0xFFFFu);
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    // Only the low 16 bits are kept, 0x8001. Their top bit is set, so a sign-extended result would
    // read 0xFFFFFFFFFFFF8001 and fail the check.
    EXPECT_EQ(s(scePadSetButtonInfo, {0, 0, 0x12348001}), 1);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(call(scePadGetButtonMask, {0, 0}).lo, 0x8001u);
    EXPECT_EQ(call(scePadGetButtonMask, {0, 0}).hi, 0u);
    // Closing keeps the mask; reopening restores the default.
    EXPECT_EQ(s(scePadPortClose, {0, 0}), 1);
    EXPECT_EQ(call(scePadGetButtonMask, {0, 0}).lo, 0x8001u);
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    EXPECT_EQ(call(scePadGetButtonMask, {0, 0}).lo, 0xFFFFu);
}

TEST_F(PadStubs, ReqState) {
    ASSERT_EQ(s(scePadPortOpen, {1, 0, 0}), 1);
    // A nonzero request state reads back as 1, not as the 7 passed in, and the later main mode
    // command sets it back to 0.
    EXPECT_EQ(s(scePadSetReqState, {1, 0, 7}), 1);
    EXPECT_EQ(s(scePadGetReqState, {1, 0}), 1);
    EXPECT_EQ(s(scePadGetState, {1, 0}), 5);
    EXPECT_EQ(s(scePadSetMainMode, {1, 0, 1, 0}), 1);
    EXPECT_EQ(s(scePadGetReqState, {1, 0}), 0);
}

TEST_F(PadStubs, InfoTables) {
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    // Index -1 asks for the number of actuators, 2. Indices 0 and 1 exist and give 1; index 2 is
    // past the end and gives 0.
    EXPECT_EQ(s(scePadInfoAct, {0, 0, 0xFFFFFFFF, 9}), 2);
    EXPECT_EQ(s(scePadInfoAct, {0, 0, 0}), 1);
    EXPECT_EQ(s(scePadInfoAct, {0, 0, 1}), 1);
    EXPECT_EQ(s(scePadInfoAct, {0, 0, 2}), 0);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 1, 0}), 4);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 3, 0}), 0);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 2, 0}), 7);
    // With query 4, index -1 gives the length of the mode table, 2; its entries are 4 and 7, and
    // index 2 gives 0.
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 4, 0xFFFFFFFF}), 2);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 4, 0}), 4);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 4, 1}), 7);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 4, 2}), 0);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 5, 0}), 0);
    ASSERT_EQ(s(scePadSetMainMode, {0, 0, 1, 0}), 1);
    // Queries 1 and 3 move together: the current mode goes from 4 to 7 and its table index from 0
    // to 1.
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 1, 0}), 7);
    EXPECT_EQ(s(scePadInfoMode, {0, 0, 3, 0}), 1);
    EXPECT_EQ(s(scePadInfoPressMode, {0, 0}), 1);
    EXPECT_EQ(s(scePadReturns512, {}), 512);
}

TEST_F(PadStubs, MotorsThroughActAlign) {
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    // Byte i of the align block says which motor byte i of the direct block drives: 0 is the small
    // one, 1 the large one, 0xFF none. A small value of 1 becomes 255, and 0xC8 is passed on as
    // 200.
    put(kAlign, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    put(kDirect, {0x01, 0xC8, 0, 0, 0, 0});
    EXPECT_EQ(s(scePadSetActAlign, {0, 0, kAlign}), 1);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, kDirect}), 1);
    {
        // The inner scope frees the mutex before the next stub call, because a std::mutex must not
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(padPortMutex());
        EXPECT_EQ(padPortsLocked()[0].smallMotor, 255);
        EXPECT_EQ(padPortsLocked()[0].largeMotor, 200);
    }
    // Repeating the same values sends nothing, so the log holds one entry for the two calls.
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, kDirect}), 1);
    EXPECT_EQ(rumbleLog(), "0:255/200 ");
    // Closing sends 0 and forgets what was sent: the same values send again.
    EXPECT_EQ(s(scePadPortClose, {0, 0}), 1);
    EXPECT_EQ(rumbleLog(), "0:0/0 ");
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    // No new align call is made after reopening, so this also shows that the mapping survives a
    // close and an open.
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, kDirect}), 1);
    EXPECT_EQ(rumbleLog(), "0:255/200 ");
    // A small value other than 1 is taken as it is; a later byte of the same motor wins.
    put(kAlign, {0x00, 0x01, 0x01, 0x00, 0x07, 0xFF});
    ASSERT_EQ(s(scePadSetActAlign, {0, 0, kAlign}), 1);
    // Bytes 0 and 3 drive the small motor and bytes 1 and 2 the large one, so 0x30 (48) and 0x20
    // (32) win. The entries 0x07 and 0xFF drive nothing.
    put(kDirect, {0x01, 0x10, 0x20, 0x30, 0x40, 0x50});
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, kDirect}), 1);
    EXPECT_EQ(rumbleLog(), "0:48/32 ");
    // Zeros on a port that never rumbled send nothing.
    ASSERT_EQ(s(scePadPortOpen, {1, 0, 0}), 1);
    put(kDirect, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s(scePadSetActDirect, {1, 0, kDirect}), 1);
    EXPECT_EQ(rumbleLog(), "");
}

TEST_F(PadStubs, StateText) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "DISCONNECTED"}, {1, "FINDPAD"}, {5, "EXECCMD"}, {6, "STABLE"}, {3, "UNKNOWN"}, {0xFFFFFFFF, "UNKNOWN"}};
    for (const auto& [state, text] : cases) {
        std::memset(rdram_ + kBuf, 0x66, 40);
        EXPECT_EQ(s(scePadStateIntToStr, {state, kBuf}), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(rdram_ + kBuf), text);
        EXPECT_EQ(rdram_[kBuf + 31], 0);
        EXPECT_EQ(rdram_[kBuf + 32], 0x66);
    }
}

TEST_F(PadStubs, FrameCounterCountsAcrossInit) {
    EXPECT_EQ(s(scePadGetFrameCount, {}), 0);
    EXPECT_EQ(s(scePadGetFrameCount, {}), 1);
    EXPECT_EQ(s(scePadInit, {}), 1);
    EXPECT_EQ(s(scePadGetFrameCount, {}), 2);
    padFrameCounter().store(0xFFFFFFFF);
    EXPECT_EQ(call(scePadGetFrameCount, {}).lo, 0xFFFFFFFFFFFFFFFFull);  // sign-extended
    EXPECT_EQ(s(scePadGetFrameCount, {}), 0);
}

// Buffers that would run past the end of RDRAM or the scratchpad get the failure value,
// and nothing is written outside guest memory.
TEST_F(PadStubs, BuffersThatDoNotTranslate) {
    ASSERT_EQ(s(scePadPortOpen, {0, 0, 0}), 1);
    // These leave 16, 2, 4, 16 and 4 bytes before their region ends, while each of the three stubs
    // needs 32. The third is an alias of 0x01FFFFFC.
    const uint32_t nearEnd[] = {0x01FFFFF0, 0x01FFFFFE, 0x81FFFFFC, 0x70003FF0, 0x70003FFC};
    for (uint32_t a : nearEnd) {
        EXPECT_EQ(s(scePadRead, {0, 0, a}), 0) << std::hex << a;
        EXPECT_EQ(s(scePadStateIntToStr, {6, a}), -1) << std::hex << a;
        EXPECT_EQ(s(scePadPortOpen, {1, 0, a}), 0) << std::hex << a;
    }
    // Six bytes are needed, and these addresses leave four and five.
    EXPECT_EQ(s(scePadSetActAlign, {0, 0, 0x01FFFFFC}), 0);
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, 0x01FFFFFB}), 0);
    EXPECT_EQ(s(scePadSetActAlign, {0, 0, 0x01FFFFFA}), 1);  // the last six bytes of RDRAM
    EXPECT_EQ(s(scePadSetActDirect, {0, 0, 0x70003FFA}), 1);
    // Exactly 32 bytes remain at both addresses, so the read just fits.
    EXPECT_EQ(s(scePadRead, {0, 0, 0x01FFFFE0}), 1);
    EXPECT_EQ(s(scePadRead, {0, 0, 0x70003FE0}), 1);
    // Without guest memory nothing translates.
    ps2_stubs::scePadRead(nullptr, ctx_, *runtime_);
    // The read before this one left 1 in v0, so the 0 must come from the call without guest
    // memory.
    EXPECT_EQ(static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo), 0);
    std::lock_guard<std::mutex> lock(padPortMutex());
    // The failed opens in the loop must not have left port 1 open.
    EXPECT_EQ(padPortsLocked()[1].open, 0);
}

TEST_F(PadStubs, SaveAndLoadContinueTheSession) {
    openAnalogPressure(0);
    EXPECT_EQ(s(scePadGetFrameCount, {}), 0);
    EXPECT_EQ(s(scePadGetFrameCount, {}), 1);
    std::vector<uint8_t> block;
    PadSaveState(block);  // pending EXECCMD of the press-mode command still set
    ASSERT_EQ(block.size(), kPadStateBlockSize);

    EXPECT_EQ(s(scePadInit, {}), 1);
    // Moves the counter on after the save, so its next value would be 3; the load has to bring
    // back 2, which the last check expects.
    EXPECT_EQ(s(scePadGetFrameCount, {}), 2);
    size_t cursor = 0;
    ASSERT_TRUE(PadLoadState(block.data(), block.size(), cursor));
    // The pending command is part of the saved block, so it is reported once after the load and
    // then cleared as usual.
    EXPECT_EQ(s(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(s(scePadGetState, {0, 0}), 6);
    EXPECT_EQ(s(scePadRead, {0, 0, kBuf}), 1);
    EXPECT_EQ(rdram_[kBuf + 1], 0x79);
    EXPECT_EQ(s(scePadGetFrameCount, {}), 2);
}

}  // namespace
