// Start-up with "--gs vulkan": the active backend goes to the GS core as its rasteriser
// and the "[gs] Vulkan backend enabled: " line is written under the diagnostic switches.

#include <gtest/gtest.h>

#include "gs/gs_core.h"
#include "runtime/ps2_runtime.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"

namespace {

using vktest::VulkanTest;

TEST_F(VulkanTest, ExplicitRequestInstallsTheActiveBackend) {
    lqtest::EnvGuard env;
    env.set(app_env::kHeadless.name, "1");
    env.set(host_env::kGsBackend.name, "vulkan");
    env.set(app_env::kVerboseLogs.name, "1");
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t at = err.find("[gs] Vulkan backend enabled: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(" (2x2, MSAA 4x, AF 16x)\n", at), std::string::npos) << err;
    ActiveVulkanBackend& avb = activeVulkanBackend();
    {
        std::lock_guard<std::mutex> lock(avb.mutex);
        ASSERT_EQ(avb.runtime, rt.get());
        ASSERT_NE(avb.backend, nullptr);
        EXPECT_TRUE(avb.backend->isActive());
        EXPECT_EQ(avb.renderScale, 2);
        EXPECT_EQ(avb.msaaSamples, 4);
    }
    // The core draws through it: a pixel written through the core lands in GS memory.
    GSVulkanBackend* backend = avb.backend;
    backend->writePixel(0, 0, 1, 3, 4, 0x11223344u);
    EXPECT_EQ(backend->readPixel(0, 0, 1, 3, 4), 0x11223344u);
    rt.reset();
    std::lock_guard<std::mutex> lock(avb.mutex);
    EXPECT_EQ(avb.backend, nullptr);
}

}  // namespace

namespace {

TEST_F(VulkanTest, AutomaticChoiceInstallsTheActiveBackend) {
    lqtest::EnvGuard env;
    env.set(app_env::kHeadless.name, "1");
    env.unset(host_env::kGsBackend.name);
    env.set(app_env::kProfile.name, "1");
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gs] Vulkan backend enabled: "), std::string::npos) << err;
    ActiveVulkanBackend& avb = activeVulkanBackend();
    {
        std::lock_guard<std::mutex> lock(avb.mutex);
        ASSERT_EQ(avb.runtime, rt.get());
        ASSERT_NE(avb.backend, nullptr);
        EXPECT_TRUE(avb.backend->isActive());
    }
    rt.reset();
}

}  // namespace

namespace {

// Another backend put into the core (a test's, or the software one) ends the record's
// claim on the Vulkan backend it replaces, which is destroyed with it.
TEST_F(VulkanTest, ReplacingTheCoreBackendReleasesTheActiveRecord) {
    lqtest::EnvGuard env;
    env.set(app_env::kHeadless.name, "1");
    env.set(host_env::kGsBackend.name, "vulkan");
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize("t"));
    ActiveVulkanBackend& avb = activeVulkanBackend();
    {
        std::lock_guard<std::mutex> lock(avb.mutex);
        ASSERT_EQ(avb.runtime, rt.get());
        ASSERT_NE(avb.backend, nullptr);
    }
    rt->gsCore().setBackend(nullptr);
    {
        std::lock_guard<std::mutex> lock(avb.mutex);
        EXPECT_EQ(avb.runtime, nullptr);
        EXPECT_EQ(avb.backend, nullptr);
        EXPECT_EQ(avb.renderScale, 1);
        EXPECT_EQ(avb.msaaSamples, 1);
    }
    rt.reset();
}

}  // namespace
