// An inactive Vulkan backend forwards every operation to its embedded software
// rasteriser: one GS stream through it and through a GSCpuBackend gives the same GS
// memory and the same captured picture. (Active, it draws on the GPU: the draw-path
// oracle compares the same scene's frames within its tolerance.)

#include <gtest/gtest.h>

#include "tests/gs/gs_state_rig.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace gsstate_test;

GSDisplayState displayOfContext1() {
    GSDisplayState d;
    d.pmode = 1 | 1 << 5 | 0xFF << 8;                  // circuit 1, fixed alpha
    d.dispfb1 = uint64_t(10) << 9;                     // FBP 0, FBW 10 (640), PSMCT32
    d.display1 = 3ull << 23 | 2559ull << 32 | 447ull << 44;  // MAGH 4, 640 x 448
    d.frame1 = GSDisplayFrame{0, 10, 0, 0};
    return d;
}

struct Outcome {
    std::vector<uint8_t> memory;
    GSDisplayImage picture;
    std::vector<uint8_t> state;
};

Outcome runStream(std::unique_ptr<GSRasterBackend> backend) {
    StateRig rig(BackendKind::Cpu);
    GSRasterBackend* raw = backend.get();
    rig.core->setBackend(std::move(backend));
    rig.cpu = nullptr;  // the rig's own backend is gone
    sceneFirstHalf(rig);
    sceneSecondHalf(rig);
    Outcome out;
    raw->flush();
    raw->sync(GS_SYNC_FINISH);
    raw->copyMemory(out.memory);
    out.picture = raw->captureDisplay(displayOfContext1());
    out.state = rig.save();
    return out;
}

class Forwarding : public vktest::VulkanTest {};

TEST_F(Forwarding, SameMemoryAndPictureAsTheCpuBackend) {
    lqtest::EnvGuard env;
    const Outcome cpu = runStream(std::make_unique<GSCpuBackend>());
    auto vulkan = vktest::makeInactiveBackend();
    ASSERT_FALSE(vulkan->isActive());
    const Outcome vk = runStream(std::move(vulkan));
    ASSERT_EQ(cpu.memory.size(), kGSMemorySize);
    EXPECT_TRUE(cpu.memory == vk.memory);
    EXPECT_GT(cpu.picture.width, 0u);
    EXPECT_EQ(cpu.picture.width, vk.picture.width);
    EXPECT_EQ(cpu.picture.height, vk.picture.height);
    EXPECT_TRUE(cpu.picture.pixels == vk.picture.pixels);
    EXPECT_TRUE(cpu.state == vk.state);  // the GCPU share is the embedded backend's
}


}  // namespace
