// The IPU initialisation stub without the game's routine: one call runs the whole
// register sequence and answers 0.
#include <gtest/gtest.h>

#include "stubs/sce/ipu_stubs.h"
#include "tests/stubs/stub_machine.h"

namespace {

using stub_test::MachineTest;

class IpuStubs : public MachineTest {};

TEST_F(IpuStubs, WithoutTheGameRoutineTheSequenceRunsAtOnce) {
    ctx_.gpr[r5900::kRegV0] = GuestQuad{0x1234, 0x5678};
    mem().writeIoRegister(0x10002000, 0x12345678);
    ps2_stubs::sceIpuInit(rdram_, ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    // The last writes were the reset and the bit-stream clear.
    EXPECT_EQ(mem().readIoRegister(0x10002000), 0u);
}

}  // namespace
