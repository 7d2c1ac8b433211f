// The GL side of the shared Vulkan output on the real drivers (Mesa GL and lavapipe
// under Xvfb): the loader's switch and extension checks, the import of the backend's
// opaque-fd slots, byte for byte what the pixel path reads, and the release.

#include "host/present/gl_interop.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gs/vulkan/gs_vulkan_backend.h"
#include "tests/host/host_test_support.h"
#include "gs/gs_env.h"

using namespace ps2_present;

namespace {

// Non-null filler for the entry points that need only be found. It must not be called through
// another signature, so the loads below have to fail before they use one of those functions.
void dummyEntry() {}

// Answers every name but those in `missing`; reports the extensions it is given.
struct FakeGl {
    std::vector<const char*> extensions;
    const char* missing = "";
};
// The GL callbacks take no user pointer, so they reach the current fake through this global. It
// points at a local of the test and must be set before the loader runs.
FakeGl* fake = nullptr;
void APIENTRY fakeGetIntegerv(GLenum, GLint* v) { *v = GLint(fake->extensions.size()); }
const GLubyte* APIENTRY fakeGetStringi(GLenum, GLuint i) {
    return reinterpret_cast<const GLubyte*>(fake->extensions[i]);
}
GlProc fakeLookup(const char* name, void*) {
    if (std::strcmp(name, fake->missing) == 0) return nullptr;
    if (std::strcmp(name, "glGetIntegerv") == 0) return reinterpret_cast<GlProc>(&fakeGetIntegerv);
    if (std::strcmp(name, "glGetStringi") == 0) return reinterpret_cast<GlProc>(&fakeGetStringi);
    return &dummyEntry;
}

TEST(GlInteropLoader, TheSwitchAndAMissingExtensionKeepTheSharedPathOff) {
    const uint8_t uuid[16] = {};
    FakeGl gl{{"GL_EXT_memory_object"}, ""};
    fake = &gl;
    GlInteropState off;
    EXPECT_FALSE(loadGlInteropFunctionsWith(off, fakeLookup, nullptr, uuid, uuid, true));
    // A load refused by the switch still counts as an attempt.
    EXPECT_TRUE(off.tried);
    GlInteropState noFd;
    // With the switch argument false, the load gets as far as the extension list, which names the
    // memory object extension but not its fd companion.
    EXPECT_FALSE(loadGlInteropFunctionsWith(noFd, fakeLookup, nullptr, uuid, uuid, false));
    EXPECT_FALSE(isGlInteropLoaded(noFd));

    setenv(gs_env::kNoGlInterop.name, "1", 1);
    EXPECT_TRUE(glInteropDisabledByEnvironment());
    // The value decides, not the mere presence of the variable: "0" leaves the path enabled.
    setenv(gs_env::kNoGlInterop.name, "0", 1);
    EXPECT_FALSE(glInteropDisabledByEnvironment());
    unsetenv(gs_env::kNoGlInterop.name);
    EXPECT_FALSE(glInteropDisabledByEnvironment());
}

class GlInteropTest : public hosttest::WindowTest {};

// The scissor corners are inclusive, so (0, 0, 639, 447) covers 640x448 pixels. fbw counts units
// of 64 pixels, so 10 is a 640 pixel row, and zmsk = 1 keeps depth from being written.
GSDrawContext fill(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    GSDrawContext c;
    c.fbw = 10;
    c.scax0 = x0;
    c.scay0 = y0;
    c.scax1 = x1;
    c.scay1 = y1;
    c.zmsk = 1;
    return c;
}

TEST_F(GlInteropTest, AnImportedSlotHoldsExactlyThePictureOfThePixelPath) {
    GSVulkanBackend vk(1, 1);
    if (!vk.isActive() || !vk.isGlInteropActive()) GTEST_SKIP() << "no Vulkan device with memory export";
    std::vector<uint8_t> vram(4 << 20);
    vk.attachMemory(vram.data(), uint32_t(vram.size()));
    // Three overlapping clears, applied in order: the full picture with alpha 0x80, a rectangle
    // inside it with alpha 0, and the single pixel (37, 301), which would expose a shifted row or
    // column.
    vk.clearRect(fill(0, 0, 639, 447), 0x80204060);
    vk.clearRect(fill(10, 20, 300, 200), 0x0000C0FF);
    vk.clearRect(fill(37, 301, 37, 301), 0xFFFFFFFF);
    vk.flush();
    GSDisplayState s;
    s.pmode = 1;
    s.dispfb1 = uint64_t(10) << 9;
    // A horizontal magnification field of 3 means 4 clocks per pixel, so a width field of 2559
    // gives 2560 / 4 = 640 pixels, and a height field of 447 gives 448 lines.
    s.display1 = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;

    uint8_t device[16], driver[16];
    // Opaque fd memory can only be imported by a GL driver with matching device and driver UUIDs,
    // hence the skip when loading fails.
    ASSERT_TRUE(vk.deviceUuids(device, driver));
    GlInteropState gl;
    if (!loadGlInteropFunctions(gl, device, driver)) GTEST_SKIP() << "GL cannot import this device's memory";

    SharedOutputInfo info;
    ASSERT_TRUE(vk.prepareSharedOutput(s, info));
    ASSERT_TRUE(setupGlInterop(gl, info, true));
    EXPECT_TRUE(isGlInteropReady(gl));
    vk.releaseInteropSlot(info.slot);

    auto getTexImage = reinterpret_cast<PFNGLGETTEXIMAGEPROC>(glfwGetProcAddress("glGetTexImage"));
    auto bindTexture = reinterpret_cast<PFNGLBINDTEXTUREPROC>(glfwGetProcAddress("glBindTexture"));
    std::vector<uint8_t> shared(size_t(info.width) * info.height * 4);
    bindTexture(GL_TEXTURE_2D, gl.slots[info.slot].texture);
    getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, shared.data());
    bindTexture(GL_TEXTURE_2D, 0);
    glInteropResetFence(gl, info.slot);

    const GSDisplayImage pixels = vk.captureDisplay(s);
    // The sizes must agree before the loop below, which indexes the read-back by the size of the
    // shared image.
    ASSERT_EQ(pixels.width, info.width);
    ASSERT_EQ(pixels.height, info.height);
    // The capture makes the picture opaque; the shared image carries the target's alpha.
    size_t differing = 0;
    for (size_t i = 0; i < shared.size(); i += 4)
        differing += std::memcmp(&shared[i], &pixels.pixels[i], 3) != 0;
    EXPECT_EQ(differing, 0u) << "the imported image differs from the read-back";
    // Last byte of the picture: (447 * 640 + 639) * 4 + 3 = 1146879, the alpha of the full-picture
    // clear.
    EXPECT_EQ(shared[(size_t(447) * 640 + 639) * 4 + 3], 0x80);
    // First pixel of the second clear, whose alpha is 0.
    EXPECT_EQ(shared[(size_t(20) * 640 + 10) * 4 + 3], 0x00);

    // GL lets go of its imports first, while the backend still has the slots they came from.
    releaseGlInterop(gl);
    EXPECT_FALSE(isGlInteropReady(gl));
    vk.resetInteropSlots();
    vk.shutdownGlInterop();
}

}  // namespace
