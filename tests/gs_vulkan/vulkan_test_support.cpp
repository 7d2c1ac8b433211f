/*
 * Support code for the Vulkan tests: it routes validation messages into a log file of this
 * process, builds active or deliberately inactive backends, guards against hangs and reads image
 * levels back to the CPU. The log works as shared state between tests: enabling validation empties
 * it, the test body and the backend's destruction may fill it, and the base fixture's teardown
 * reads it. Validation therefore has to be enabled before a backend is made.
 */
#include "tests/gs_vulkan/vulkan_test_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace vktest {

void OpenFrameTest::SetUp() {
    VulkanTest::SetUp();
    backend = makeBackend({}, 1, 1);
    // The skip returns from here with impl still null, which is how TearDown knows that no slot
    // was opened.
    if (!backend->isActive()) GTEST_SKIP() << "no Vulkan device";
    memory.assign(kGSMemorySize, 0);
    backend->attachMemory(memory.data(), kGSMemorySize);
    impl = backend->impl();
    ASSERT_TRUE(beginFrameSlot(*impl));
}

void OpenFrameTest::TearDown() {
    // The order matters: the slot is submitted and waited for while the backend exists, and the
    // backend is destroyed before the base class reads the log, so errors reported during
    // destruction also fail the test.
    if (impl) submitFrameSlot(*impl, true);
    backend.reset();
    VulkanTest::TearDown();
}

namespace {

// Writer and reader both call this and must get the same path, so LQ_TEST_TMP has to stay
// unchanged while the process runs. The process id keeps test programs running in parallel out of
// each other's logs.
std::filesystem::path logPath() {
    const char* tmp = std::getenv("LQ_TEST_TMP");
    std::filesystem::path dir = (tmp && *tmp) ? tmp : std::filesystem::temp_directory_path();
    dir /= "vk-validation-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    return dir / "validation.log";
}

}  // namespace

void enableValidation() {
    static const std::filesystem::path log = [] {
        const std::filesystem::path path = logPath();
        const std::filesystem::path settings = path.parent_path() / "vk_layer_settings.txt";
        std::ofstream out(settings);
        out << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.report_flags = error\n"
            << "khronos_validation.log_filename = " << path.string() << "\n";
        // Closing flushes the settings to disk before the environment points the layer at them.
        out.close();
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        setenv("VK_LAYER_SETTINGS_PATH", settings.string().c_str(), 1);
        return path;
    }();
    // The layer appends; start each test from an empty file.
    std::ofstream(log, std::ios::trunc).close();
}

std::string validationLog() {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<GSVulkanBackend> makeBackend(const GSVulkanSeams& seams, int scale, int msaa) {
    return std::make_unique<GSVulkanBackend>(scale, msaa, seams);
}

std::unique_ptr<GSVulkanBackend> makeInactiveBackend() {
    GSVulkanSeams seams;
    seams.loaderName = "liblq-no-such-vulkan-loader.so.1";
    return std::make_unique<GSVulkanBackend>(2, 4, seams);
}

bool finishesWithin(int seconds, const std::function<void()>& fn) {
    auto task = std::make_shared<std::packaged_task<void()>>(fn);
    std::future<void> done = task->get_future();
    std::thread worker([task] { (*task)(); });
    const bool finished = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    if (finished) {
        worker.join();
        // Rethrows in the calling thread whatever fn threw, since the packaged task stored it.
        done.get();
    } else {
        // The stuck thread still holds the device, so nothing after this could finish
        // either: report and end the process.
        std::fprintf(stderr, "watchdog: the operation did not return within %d s\n", seconds);
        // _Exit does not flush stdio buffers, so test output still pending would be lost without
        // this.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return finished;
}

std::vector<uint32_t> readImageLevel(GSVulkanBackend::Impl& impl, GpuImage& image, uint32_t level) {
    // Each level halves the size, rounding down but never below 1: a 20 x 4 image at level 3 is 2
    // x 1.
    const uint32_t w = std::max(1u, image.width >> level), h = std::max(1u, image.height >> level);
    if (!beginFrameSlot(impl)) return {};
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    const auto layout = static_cast<VkImageLayout>(image.layout);
    auto toSource = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    toSource.srcAccessMask = accessMaskForLayout(layout);
    toSource.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    toSource.oldLayout = layout;
    toSource.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    toSource.srcQueueFamilyIndex = toSource.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toSource.image = image.image;
    toSource.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
    impl.vk.vkCmdPipelineBarrier(cmd, stageMaskForLayout(layout), VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                 nullptr, 1, &toSource);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    copy.imageExtent = {w, h, 1};
    impl.vk.vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   impl.readbackBuffer.buffer, 1, &copy);
    // The level returns to its former layout because image.layout is never updated here and must
    // still be true for later users.
    auto back = toSource;
    back.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    back.dstAccessMask = accessMaskForLayout(layout);
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = layout;
    impl.vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, stageMaskForLayout(layout), 0, 0, nullptr, 0,
                                 nullptr, 1, &back);
    // Waits for the copy to finish; the mapped memory read below holds the pixels only after that.
    submitFrameSlot(impl, true);
    std::vector<uint32_t> out(size_t(w) * h);
    std::memcpy(out.data(), impl.readbackBuffer.mapped, out.size() * 4);
    return out;
}

}  // namespace vktest
