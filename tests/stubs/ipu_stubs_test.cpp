// The IPU initialisation stub: without the game's routine one call runs the whole
// register sequence and answers 0; with it, the routine runs first as a nested call and
// the sequence follows when it returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "stubs/sce/ipu_stubs.h"
#include "tests/kernel/scheduler_fixture.h"
#include "tests/stubs/stub_machine.h"

namespace {

using stub_test::MachineTest;

constexpr uint32_t kIpuCmd = 0x10002000, kIpuInFifo = 0x10007010;
constexpr uint32_t kTables = 0x1721E0, kGameRoutine = 0x126428;

class IpuStubs : public MachineTest {};

std::vector<uint32_t> fedQuads;  // the first word of each quadword fed, in order
void recordFeed(const uint8_t quad[16]) {
    uint32_t w = 0;
    std::memcpy(&w, quad, 4);
    fedQuads.push_back(w);
}

TEST_F(IpuStubs, WithoutTheGameRoutineTheSequenceRunsAtOnce) {
    // Seven table quadwords, each word telling its address.
    for (uint32_t a = kTables; a < kTables + 7 * 16; a += 4) std::memcpy(rdram_ + a, &a, 4);
    ctx_.gpr[r5900::kRegV0] = GuestQuad{0x1234, 0x5678};
    mem().writeIoRegister(kIpuCmd, 0x12345678);
    ps2_stubs::sceIpuInit(rdram_, ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    // The last writes were the reset and the bit-stream clear.
    EXPECT_EQ(mem().readIoRegister(kIpuCmd), 0u);
    // The FIFO's last quadword is the look-up table's second one.
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(mem().readIoRegister(kIpuInFifo + 4 * w), kTables + 0x60 + 4 * w) << w;
}

// Ten quadwords in the library's order: the intra matrix's five, the non-intra quadword
// three times, then the look-up table's two.
TEST_F(IpuStubs, TheTablesAreFedInTheLibrarysOrder) {
    for (uint32_t a = kTables; a < kTables + 7 * 16; a += 4) std::memcpy(rdram_ + a, &a, 4);
    fedQuads.clear();
    ps2_stubs::setIpuFifoObserverForTest(&recordFeed);
    ps2_stubs::sceIpuInit(rdram_, ctx_, *rt_);
    ps2_stubs::setIpuFifoObserverForTest(nullptr);
    const std::vector<uint32_t> expected = {kTables,        kTables + 0x10, kTables + 0x20, kTables + 0x30,
                                            kTables + 0x40, kTables + 0x40, kTables + 0x40, kTables + 0x40,
                                            kTables + 0x50, kTables + 0x60};
    EXPECT_EQ(fedQuads, expected);
}

// --- with the game's routine: a nested call first -----------------------------------------

constexpr uint32_t kCaller = 0x200100;

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

void gameRoutine(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    schedtest::journal().add("routine a0=" + hex(ctx.gpr[r5900::kRegA0].lo) +
                             " sp=" + hex(guestGpr32(ctx, r5900::kRegSp)) +
                             " cmd=" + hex(rt.memory().readIoRegister(kIpuCmd)));
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

void ipuCaller(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kCaller + 4) {
        schedtest::journal().add("caller v0=" + hex(ctx.gpr[r5900::kRegV0].lo) + "/" +
                                 hex(ctx.gpr[r5900::kRegV0].hi) + " cmd=" + hex(rt.memory().readIoRegister(kIpuCmd)));
        rt.requestStop();
        ctx.pc = 0;
        return;
    }
    ctx.pc = kCaller + 4;
    ctx.gpr[r5900::kRegV0] = GuestQuad{0x1234, 0x5678};
    ctx.gpr[r5900::kRegA0].lo = 9;
    ctx.gpr[r5900::kRegSp].lo = 0x1F0000;
    rt.memory().writeIoRegister(kIpuCmd, 0x12345678);
    ps2_stubs::sceIpuInit(rdram, ctx, rt);
    schedtest::journal().add("sceIpuInit returned");
}

// Headless, on the software GS, as the other stub tests bring the core subsystems up.
class IpuStubsNested : public schedtest::SchedulerFixture {
protected:
    void SetUp() override {
        env_.set(app_env::kHeadless.name, "1");
        env_.set(host_env::kGsBackend.name, "cpu");
        SchedulerFixture::SetUp();
    }
};

TEST_F(IpuStubsNested, TheGameRoutineRunsOnItsOwnStackBeforeAnyIpuWrite) {
    bind(kGameRoutine, gameRoutine);
    bind(kCaller, ipuCaller);
    startAt(kCaller);
    runLoop();
    EXPECT_EQ(schedtest::journal().joined(), "routine a0=1 sp=1fffff0 cmd=12345678 caller v0=0/0 cmd=0");
}

}  // namespace
