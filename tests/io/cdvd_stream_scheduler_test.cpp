// A blocking sceCdStRead on a running EE scheduler: the read waits on the vertical
// blank, the dispatch loop resumes it through the kind-2 record the runtime registered,
// and the guest thread sees all its sectors.
#include <gtest/gtest.h>

#include "io/cdvd.h"
#include "io/cdvd_stubs.h"
#include "runtime/guest_stub.h"
#include "runtime/io_paths.h"
#include "tests/io/cdvd_fixture.h"
#include "tests/kernel/scheduler_fixture.h"

namespace {

using namespace schedtest;

constexpr uint32_t kEntry = 0x200000;
constexpr uint32_t kBuf = 0x100000;
constexpr uint32_t kErr = 0x90000;
constexpr uint32_t kMode = 0x90010;
uint32_t gBase = 0;

void streamingThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kEntry + 4) {
        journal().add("read v0=" + std::to_string(static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo)));
        rt.requestStop();
        ctx.pc = kEntry + 8;
        sleepHere(ctx, kEntry + 8);
    }
    ctx.gpr[r5900::kRegA0].lo = 64;
    ctx.gpr[r5900::kRegA1].lo = 4;
    ctx.gpr[r5900::kRegA2].lo = 0x1000;
    ps2_stubs::sceCdStInit(rdram, ctx, rt);
    ctx.gpr[r5900::kRegA0].lo = gBase;
    ctx.gpr[r5900::kRegA1].lo = kMode;
    ps2_stubs::sceCdStStart(rdram, ctx, rt);
    ctx.gpr[r5900::kRegA0].lo = 100;
    ctx.gpr[r5900::kRegA1].lo = kBuf;
    ctx.gpr[r5900::kRegA2].lo = 1;
    ctx.gpr[r5900::kRegA3].lo = kErr;
    ctx.gpr[r5900::kRegRa].lo = kEntry + 4;
    ps2_stubs::stubWrapper<&ps2_stubs::sceCdStRead>(rdram, ctx, rt);
    // Not reached while the read waits: the wait unwinds to the dispatch loop.
    journal().add("returned without waiting");
}

class CdStreamSchedulerTest : public SchedulerFixture {
protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        saved_ = ioPathConfig();
        IoPathConfig c = saved_;
        c.cdRoot = root_.path();
        c.discImage.clear();
        ioPathConfig() = c;
        cdvdResetState();
        cdvd_test::writeFile(root_ / "s.str", 200 * 2048, 5);
        CdRegisteredFile f;
        ASSERT_TRUE(cdvdResolveDiscFile("S.STR", f));
        gBase = f.baseLbn;
    }
    void TearDown() override {
        cdvdResetState();
        ioPathConfig() = saved_;
        SchedulerFixture::TearDown();
    }
    lqtest::TempDir root_;
    IoPathConfig saved_;
};

TEST_F(CdStreamSchedulerTest, BlockingReadWaitsOnTheVerticalBlankAndResumes) {
    bind(kEntry, streamingThread);
    startAt(kEntry);
    runLoop();
    EXPECT_EQ(journal().joined(), "read v0=100");
    EXPECT_GE(s().vsyncCount(), 3u);  // 100 sectors at 45 a tick
    const std::vector<uint8_t> file = cdvd_test::fileBytes(root_ / "s.str");
    EXPECT_EQ(std::memcmp(rdram() + kBuf, file.data(), 100 * 2048), 0);
    uint32_t err = 1;
    std::memcpy(&err, rdram() + kErr, 4);
    EXPECT_EQ(err, 0u);
}

}  // namespace
