// The GameThread body and its root handler.
#include "runtime/game_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/bound_guest_slot.h"
#include "tests/support/test_support.h"
#include "kernel/kernel_env.h"

namespace {

constexpr uint32_t kTestEntry = 0x200008;

// Leaves by a C++ exception, so nothing here sets pc or asks for a stop. The message text is what
// the test later looks for in stderr.
void throwsFromGuest(uint8_t*, R5900Context&, PS2Runtime&) { throw std::runtime_error("Unhandled opcode: 0x7000003f"); }
void stopsTheRun(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    rt.requestStop();
    ctx.pc = 0;
}

struct Outcome {
    std::string err;
    bool finished = false;
    bool failed = false;
};

// Runs f as the guest program on a real host thread and collects what that thread leaves behind.
// Capture starts before the thread does and is read only after join, so err holds the output of
// the whole run and both flags have their final values.
Outcome runGame(GuestFunction f) {
    lqtest::EnvGuard env;
    env.set(kernel_env::kTurbo.name, "1");
    lqtest::BoundGuestSlot bound(kTestEntry, f);
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_TRUE(rt->memory().initialize());
    // Must equal the address bound above, since the game thread finds f by the boot pc.
    rt->bootContext().pc = kTestEntry;
    std::atomic<bool> finished{false};
    testing::internal::CaptureStderr();
    std::thread game([&] { runGameThread(*rt, &finished); });
    game.join();
    Outcome out;
    out.err = testing::internal::GetCapturedStderr();
    out.finished = finished.load();
    out.failed = rt->gameThreadFailed.load();
    return out;
}

}  // namespace

TEST(GameThread, ExceptionFromGuestCodeIsReportedAndFailsTheRun) {
    const Outcome out = runGame(throwsFromGuest);
    EXPECT_NE(out.err.find("Error during program execution: Unhandled opcode: 0x7000003f\n"), std::string::npos)
        << out.err;
    EXPECT_TRUE(out.failed);
    EXPECT_TRUE(out.finished);
}

TEST(GameThread, StopEndsTheRunCleanly) {
    const Outcome out = runGame(stopsTheRun);
    EXPECT_EQ(out.err.find("Error during program execution"), std::string::npos) << out.err;
    // finished is set after a failure as well as after a stop, so only failed tells the two
    // endings apart.
    EXPECT_FALSE(out.failed);
    EXPECT_TRUE(out.finished);
}
