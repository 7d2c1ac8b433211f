// Register side effects of the EE window and the GS privileged registers, the
// interrupt controller's status and the four EE timers.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/ps2_memory.h"

namespace {

constexpr uint32_t INTC_STAT = 0x1000F000;
constexpr uint32_t D_STAT = 0x1000E010;
constexpr uint32_t GIF_STAT = 0x10003020;

class RegistersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mem.initialize()); }
    PS2Memory mem;
};

TEST_F(RegistersTest, InterruptStatusIsWriteOneToClear) {
    mem.writeRegisterRaw(INTC_STAT, 0x6);
    mem.writeIoRegister(INTC_STAT, 0x4);
    EXPECT_EQ(mem.readIoRegister(INTC_STAT), 0x2u);
    mem.raiseInterrupt(9);
    mem.raiseInterrupt(31);
    mem.raiseInterrupt(32);  // ignored
    EXPECT_EQ(mem.readIoRegister(INTC_STAT), 0x80000202u);
    // The mask is plain storage.
    mem.writeIoRegister(0x1000F010, 0xFFFF);
    mem.writeIoRegister(0x1000F010, 0x0001);
    EXPECT_EQ(mem.readIoRegister(0x1000F010), 0x0001u);
}

TEST_F(RegistersTest, DmaStatusRule) {
    struct Case {
        uint32_t old, write, expected;
    } cases[] = {
        {0x00000001, 0x00010001, 0x00010000},  // status cleared, mask set: nothing pending
        {0x00000001, 0x00010000, 0x80010001},  // mask set over a pending status
        {0x00030003, 0x00010000, 0x80020003},  // mask 16 toggled off, 17 still on with status 1
        {0x7C00FC00, 0xFFFFFFFF, 0x7FFFFC00},  // reserved bits keep, masks flip on
        {0x800003FF, 0x000003FF, 0x00000000},
        {0x00000001, 0x00000000, 0x00000001},  // a plain status stays; no mask, so bit 31 clear
    };
    for (const Case& c : cases) {
        mem.writeRegisterRaw(D_STAT, c.old);
        mem.writeIoRegister(D_STAT, c.write);
        EXPECT_EQ(mem.readIoRegister(D_STAT), c.expected) << std::hex << c.old << " " << c.write;
    }
}

TEST_F(RegistersTest, ReadValuesOfSpecialRegisters) {
    mem.writeIoRegister(0x1000C000, 0x101);  // SIF0 CHCR: never started, reads finished
    EXPECT_EQ(mem.readIoRegister(0x1000C000), 0x001u);
    EXPECT_EQ(mem.readIoRegister(0x1000F240), 0xF0000002u);
    EXPECT_EQ(mem.readIoRegister(0x1000F230), 0x60000u);
    mem.writeIoRegister(0x1000F200, 0x1234);
    EXPECT_EQ(mem.readIoRegister(0x1000F200), 0u);
    mem.writeIoRegister(0x10000210, 0x1234);
    EXPECT_EQ(mem.readIoRegister(0x10000210), 0u);
    // D_CTRL is a controller register: bit 8 reads back as written and starts nothing.
    const uint64_t starts = mem.dmaStartCount();
    mem.writeIoRegister(0x1000E000, 0x101);
    EXPECT_EQ(mem.readIoRegister(0x1000E000), 0x101u);
    EXPECT_EQ(mem.dmaStartCount(), starts);
    // Plain storage elsewhere.
    mem.writeIoRegister(0x10007010, 0xABCD);
    EXPECT_EQ(mem.readIoRegister(0x10007010), 0xABCDu);
}

TEST_F(RegistersTest, IpuResetAndNeverBusy) {
    mem.writeIoRegister(0x10002000, 0x11);
    mem.writeIoRegister(0x10002020, 0x22);
    mem.writeIoRegister(0x10002030, 0x33);
    mem.writeIoRegister(0x10002010, 0x80000005);
    EXPECT_EQ(mem.readIoRegister(0x10002010), 0x5u);
    EXPECT_EQ(mem.readIoRegister(0x10002000), 0x11u);
    mem.writeRegisterRaw(0x10002010, 0x80000000);
    EXPECT_EQ(mem.readIoRegister(0x10002010), 0u);
    mem.writeIoRegister(0x10002010, 0x40000000);
    EXPECT_EQ(mem.readIoRegister(0x10002000), 0u);
    EXPECT_EQ(mem.readIoRegister(0x10002020), 0u);
    EXPECT_EQ(mem.readIoRegister(0x10002030), 0u);
    EXPECT_EQ(mem.readIoRegister(0x10002010), 0x40000000u);
    mem.writeRegisterRaw(0x10002004, 9);
    EXPECT_EQ(mem.readIoRegister(0x10002004), 0u);
}

TEST_F(RegistersTest, GifStatusIsComposed) {
    mem.writeIoRegister(GIF_STAT, 0x1F0000FF);
    mem.writeIoRegister(0x10003000, 0xFF);  // GIF_CTRL: PSE (bit 3)
    mem.writeIoRegister(0x10003010, 0xFF);  // GIF_MODE: M3R, IMT
    EXPECT_EQ(mem.readIoRegister(GIF_STAT), 0x1F0000F0u | 8u | 5u);
    mem.setPath3Masked(true);
    EXPECT_EQ(mem.readIoRegister(GIF_STAT), 0x1F0000F0u | 8u | 5u | 2u);
}

TEST_F(RegistersTest, GsPrivilegedRegistersThroughTheRegisterPath) {
    const uint64_t before = mem.gsWriteCount();
    mem.writeIoRegister(0x12000074, 0xAB);  // DISPFB1 high half
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::DISPFB1], 0x000000AB00001400ull);
    EXPECT_EQ(mem.readIoRegister(0x12000074), 0xABu);
    EXPECT_TRUE(mem.hasRegister(0x12000074));
    mem.gsRegisters().storeCsr(0x2003);
    mem.writeIoRegister(0x12001000, 0x2003);
    EXPECT_EQ(mem.readIoRegister(0x12001000), 0x2000u);
    mem.writeIoRegister(0x12001000, 0);
    mem.writeIoRegister(0x12000F00, 5);  // no slot
    EXPECT_EQ(mem.readIoRegister(0x12000F00), 0u);
    EXPECT_EQ(mem.gsWriteCount(), before + 4);
    EXPECT_EQ(gsPrivilegedSlot(mem.gsRegisters(), 0x120000E7), static_cast<int>(GSPrivRegs::BGCOLOR));
    EXPECT_EQ(gsPrivilegedSlot(mem.gsRegisters(), 0x120000F0), -1);
    EXPECT_EQ(gsPrivilegedSlot(mem.gsRegisters(), 0x12001000), -1);
    EXPECT_EQ(gsPrivilegedSlot(mem.gsRegisters(), 0x12001044), static_cast<int>(GSPrivRegs::BUSDIR));
}

TEST_F(RegistersTest, Vif1RegistersAreMirroredAndCounted) {
    const uint64_t before = mem.vifWriteCount();
    VifRegisters& r = mem.vifRegisters(1);
    r.stat = 0x3F40;
    mem.writeIoRegister(0x10003C30, 0x12345);  // MARK
    EXPECT_EQ(r.mark, 0x2345u);
    EXPECT_EQ(r.stat, 0x3F00u);
    mem.writeIoRegister(0x10003C10, 8);  // FBRST.STC
    EXPECT_EQ(r.stat, 0u);
    mem.writeIoRegister(0x10003C40, 0xFFFFF);
    mem.writeIoRegister(0x10003C50, 0xF);
    mem.writeIoRegister(0x10003C60, 0x1FF);
    mem.writeIoRegister(0x10003CE0, 0xFFFF);
    mem.writeIoRegister(0x10003C70, 0xDEADBEEF);
    EXPECT_EQ(r.cycle, 0xFFFFu);
    EXPECT_EQ(r.mode, 3u);
    EXPECT_EQ(r.num, 0xFFu);
    EXPECT_EQ(r.top, 0x3FFu);
    EXPECT_EQ(r.mask, 0xDEADBEEFu);
    mem.writeIoRegister(0x10003D00, 7);  // R0: stored only
    EXPECT_EQ(r.r[0], 0u);
    EXPECT_EQ(mem.readIoRegister(0x10003D00), 7u);
    mem.writeIoRegister(0x10003810, 1);  // VIF0: counted, its file untouched
    EXPECT_EQ(mem.vifWriteCount(), before + 9);

    // A VIF1 reset clears the file, the DIRECT state and the PATH3 mask, and sends the
    // packets that waited for the mask.
    std::vector<uint32_t> sizes;
    mem.setGifSink([&](const uint8_t*, uint32_t n) { sizes.push_back(n); });
    mem.setPath3Masked(true);
    const uint8_t packet[32] = {};
    mem.submitGifPacket(3, packet, 32, false, false);
    EXPECT_TRUE(sizes.empty());
    mem.vif1DirectRemaining() = 3;
    mem.writeIoRegister(0x10003C10, 1);
    EXPECT_EQ(r.mask, 0u);
    EXPECT_EQ(mem.vif1DirectRemaining(), 0u);
    EXPECT_FALSE(mem.path3Masked());
    EXPECT_EQ(sizes, std::vector<uint32_t>{32});
}

// --- timers ------------------------------------------------------------------------------

constexpr uint32_t T0_COUNT = 0x10000000, T0_MODE = 0x10000010, T0_COMP = 0x10000020, T0_HOLD = 0x10000030;

TEST_F(RegistersTest, TimerModeFlagsClearByWritingOne) {
    // Run the timer through compare and overflow so that both flags are up.
    mem.writeIoRegister(T0_COMP, 1);
    mem.writeIoRegister(T0_MODE, 0x0380);
    mem.advanceTimers(2 * 0x10000 + 2);
    EXPECT_EQ(mem.readIoRegister(T0_MODE), 0x0F80u);
    mem.writeIoRegister(T0_MODE, 0x0D80);  // clears both flags, CUE and CMPE from the value
    EXPECT_EQ(mem.readIoRegister(T0_MODE), 0x0180u);

    mem.writeIoRegister(T0_MODE, 0x0380);
    mem.advanceTimers(2 * 0x10000 + 2);
    EXPECT_EQ(mem.readIoRegister(T0_MODE), 0x0F80u);
    mem.writeIoRegister(T0_MODE, 0x0080);  // flags kept, CMPE and OVFE dropped
    EXPECT_EQ(mem.readIoRegister(T0_MODE), 0x0C80u);
    mem.writeIoRegister(T0_MODE, 0x003C);  // bits 2-5 are stored; counting stops
    EXPECT_EQ(mem.readIoRegister(T0_MODE), 0x0C3Cu);
    EXPECT_EQ(mem.extraState().countingTimerMask, 0);
}

struct TimerCase {
    const char* name;
    uint32_t mode, count, comp;
    uint64_t cycles;
    uint32_t expectCount, expectResult, expectFlags;
};

TEST_F(RegistersTest, TimersAdvanceByGuestCycles) {
    const TimerCase cases[] = {
        {"compare reached", 0x0180, 0, 100, 200, 100, 1, 0x0400},
        {"one cycle short", 0x0180, 0, 100, 199, 99, 0, 0},
        {"zret wraps at compare", 0x01C0, 0, 100, 250, 25, 1, 0x0400},
        {"no compare interrupt", 0x0080, 0, 100, 200, 100, 0, 0},
        {"overflow", 0x0280, 0xFFF0, 0, 0x20, 0, 1, 0x0800},
        {"zret compare before overflow", 0x02C0, 0xFFF0, 0xFFF8, 0x20, 8, 0, 0},
        {"bus / 256", 0x0182, 0, 2, 1024, 2, 1, 0x0400},
        {"hblank: 18743 cycles no tick", 0x0083, 0, 0, 18743, 0, 0, 0},
        {"hblank: 18744 cycles one tick", 0x0083, 0, 0, 18744, 1, 0, 0},
        {"over a second", 0x0082, 0, 0, 294912000ull * 2 + 512, 0x9401, 0, 0},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        mem.resetTimers();
        mem.writeIoRegister(T0_COUNT, c.count);
        mem.writeIoRegister(T0_COMP, c.comp);
        mem.writeIoRegister(T0_MODE, c.mode);
        EXPECT_EQ(mem.advanceTimers(c.cycles), c.expectResult);
        EXPECT_EQ(mem.readIoRegister(T0_COUNT), c.expectCount & 0xFFFF);
        EXPECT_EQ(mem.readIoRegister(T0_MODE) & 0x0C00, c.expectFlags);
    }
}

TEST_F(RegistersTest, PhaseCarriesFractionsOfTicksBetweenAdvances) {
    mem.writeIoRegister(T0_MODE, 0x0080);  // bus clock: one tick per 2 cycles
    for (int i = 0; i < 9; ++i) mem.advanceTimers(1);
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 4u);
    // Writing the same rate keeps the half tick; changing CLKS restarts the phase.
    mem.writeIoRegister(T0_MODE, 0x0080);
    mem.advanceTimers(1);
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 5u);
    mem.advanceTimers(1);
    mem.writeIoRegister(T0_MODE, 0x0081);
    mem.advanceTimers(31);
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 5u);
    mem.advanceTimers(1);
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 6u);

    mem.resetTimers();
    mem.writeIoRegister(0x10000810, 0x0083);  // timer 1 at the horizontal blank rate
    for (int i = 0; i < 18743; ++i) mem.advanceTimers(1);
    EXPECT_EQ(mem.readIoRegister(0x10000800), 0u);
    mem.advanceTimers(1);
    EXPECT_EQ(mem.readIoRegister(0x10000800), 1u);
}

TEST_F(RegistersTest, FlagsAreRaisedOnceUntilCleared) {
    mem.writeIoRegister(T0_COMP, 10);
    mem.writeIoRegister(T0_MODE, 0x01C0);
    EXPECT_EQ(mem.advanceTimers(20), 1u);
    EXPECT_EQ(mem.advanceTimers(20), 0u);
    mem.writeIoRegister(T0_MODE, 0x05C0);
    EXPECT_EQ(mem.advanceTimers(20), 1u);
}

TEST_F(RegistersTest, NextTimerEvent) {
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), ~0ull);
    mem.writeIoRegister(T0_COMP, 100);
    mem.writeIoRegister(T0_MODE, 0x0180);
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), 200u);
    mem.advanceTimers(1);  // half a tick in the phase
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), 199u);
    mem.advanceTimers(199);
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), ~0ull);  // EQUF set, no overflow interrupt
    mem.writeIoRegister(T0_MODE, 0x0680);            // overflow interrupt, EQUF cleared
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), (0x10000u - 100) * 2);
    // Timer 3 at the horizontal blank rate, compare at one tick.
    mem.writeIoRegister(0x10001820, 1);
    mem.writeIoRegister(0x10001810, 0x0183);
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), (294912000ull + 15733) / 15734);
    // The result is exact: advancing by it raises the flag, one cycle less does not.
    const uint64_t n = mem.cyclesToNextTimerEvent();
    mem.writeIoRegister(T0_MODE, 0);
    EXPECT_EQ(mem.advanceTimers(n - 1), 0u);
    EXPECT_EQ(mem.advanceTimers(1), 8u);
}

TEST_F(RegistersTest, HoldIsOnlyOnTimersZeroAndOne) {
    mem.writeIoRegister(T0_HOLD, 0x12345);
    EXPECT_EQ(mem.readIoRegister(T0_HOLD), 0x2345u);
    EXPECT_EQ(mem.timers()[0].hold, 0x2345u);
    mem.writeIoRegister(0x10001030, 0x12345);  // timer 2: plain register
    EXPECT_EQ(mem.readIoRegister(0x10001030), 0x12345u);
    EXPECT_EQ(mem.timers()[2].hold, 0u);
    EXPECT_FALSE(mem.hasRegister(T0_HOLD));
}

TEST_F(RegistersTest, TimerNotifierCallsBackOnlyOnItsThread) {
    std::vector<int> calls;
    auto cb = [](void* ctx, bool after) { static_cast<std::vector<int>*>(ctx)->push_back(after ? 1 : 0); };
    PS2Memory::setTimerAccessNotifier(&mem, &calls, cb);
    mem.writeIoRegister(T0_COUNT, 5);
    uint32_t v;
    ASSERT_TRUE(mem.read32(0xB0000000, v));
    mem.writeIoRegister(0x10007000, 1);  // not a timer
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 0}));

    std::thread([&] {
        mem.writeIoRegister(T0_COUNT, 6);
        (void)mem.readIoRegister(T0_COUNT);
    }).join();
    EXPECT_EQ(calls.size(), 3u);

    PS2Memory other;
    ASSERT_TRUE(other.initialize());
    other.writeIoRegister(T0_COUNT, 1);  // the slot names another memory
    EXPECT_EQ(calls.size(), 3u);

    PS2Memory::setTimerAccessNotifier(nullptr, nullptr, nullptr);
    mem.writeIoRegister(T0_COUNT, 5);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(RegistersTest, ResetTimersStopsEverything) {
    mem.writeIoRegister(T0_MODE, 0x0180);
    mem.writeIoRegister(T0_COUNT, 7);
    mem.resetTimers();
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 0u);
    EXPECT_EQ(mem.extraState().countingTimerMask, 0);
    EXPECT_EQ(mem.advanceTimers(1000), 0u);
    EXPECT_EQ(mem.readIoRegister(T0_COUNT), 0u);
}

}  // namespace
