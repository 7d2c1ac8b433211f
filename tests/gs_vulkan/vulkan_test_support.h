#pragma once
// The Vulkan tests run under the Khronos validation layer, which logs to a file of this
// process; every test that touches a device checks the file stays empty of errors.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_impl.h"

namespace vktest {

// Points the loader at the validation layer (once per process) and empties its log.
void enableValidation();
// What the layer logged since the last enableValidation (empty when nothing).
std::string validationLog();

// A fixture whose tests fail when the validation layer reported anything.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override { enableValidation(); }
    void TearDown() override {
        const std::string log = validationLog();
        EXPECT_TRUE(log.empty()) << "validation layer reported:\n" << log;
    }
};

// A backend at scale 1 without multisampling on GS memory of its own, with a frame slot
// open for recording; the slot is submitted and waited for at the end. Skips without a
// device.
class OpenFrameTest : public VulkanTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<GSVulkanBackend> backend;
    std::vector<uint8_t> memory;
    GSVulkanBackend::Impl* impl = nullptr;
};

// A backend on the machine's Vulkan driver (lavapipe on the test machines).
std::unique_ptr<GSVulkanBackend> makeBackend(const GSVulkanSeams& seams = {}, int scale = 2, int msaa = 4);
// A backend whose loader cannot be found: inactive, as without Vulkan.
std::unique_ptr<GSVulkanBackend> makeInactiveBackend();

// Runs fn on another thread; false when it did not return within the limit (a hang).
bool finishesWithin(int seconds, const std::function<void()>& fn);

// Copies mip level `level` of a colour image (in `layout`, left there afterwards) into
// a vector of RGBA words through the backend's read-back buffer.
std::vector<uint32_t> readImageLevel(GSVulkanBackend::Impl& impl, GpuImage& image, uint32_t level);

}  // namespace vktest
