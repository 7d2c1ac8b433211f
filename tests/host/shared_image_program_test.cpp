// The shared Vulkan-OpenGL picture from outside: the built program on the sample guest
// in a window on an X server of our own, with Mesa's GL and lavapipe (whose device and
// driver UUIDs agree, so GL imports the backend's memory for real). The interpolation
// line tells which path presented; the GL shot of the shared path must equal the pixel
// path's.

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"
#include "runtime/runtime_env.h"

namespace {

namespace fs = std::filesystem;
using Env = lqtest::ChildEnv;

struct ProgramRun {
    lqtest::ProcessResult result;
    std::vector<int> sharedGl;  // sharedGl= of every "[prof-interp]" line
    std::vector<uint8_t> shot;  // RGBA
    int width = 0, height = 0;
};

class SharedImageProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
        if (!server_.start("1280x1024x24")) GTEST_SKIP() << "cannot start a private Xvfb";
    }
    ProgramRun run(const std::string& name, Env extra) {
        Env env = {
            {"DISPLAY", server_.displayName()},
            {"SDL_AUDIODRIVER", "dummy"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"LOCALAPPDATA", (tmp_ / "appdata").string()},
            {"XDG_DATA_HOME", (tmp_ / "appdata").string()},
            {runtime_env::kNoSaveSettings.name, "1"},
            {app_env::kHeadless.name, std::nullopt},
            {gs_env::kNoGlInterop.name, std::nullopt},
            {"MESA_EXTENSION_OVERRIDE", std::nullopt},
            {host_env::kWindowSize.name, "960x720"},
            {gs_env::kScale.name, "1"},
            {host_env::kFrameInterp.name, "60"},
            {host_env::kInterpStats.name, "1"},
            {host_env::kMaxVsyncs.name, "200"},
            {host_env::kGlShotVsync.name, "120"},
            {host_env::kGlShotPath.name, (tmp_ / (name + ".png")).string()},
        };
        for (auto& [k, v] : extra) env[k] = v;
        ProgramRun r;
        r.result = lqtest::runProcess(LQ_PROGRAM_PATH, {"--gs", "vulkan", LQ_SAMPLE_ELF_PATH}, env, tmp_.path(), 240);
        static const std::regex line("\\[prof-interp\\] mode=60 .* sharedGl=([01]) ");
        std::istringstream in(r.result.err);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) r.sharedGl.push_back(std::stoi(m[1]));
        }
        int n = 0;
        if (uint8_t* data = stbi_load((tmp_ / (name + ".png")).string().c_str(), &r.width, &r.height, &n, 4)) {
            r.shot.assign(data, data + size_t(r.width) * r.height * 4);
            stbi_image_free(data);
        }
        return r;
    }
    // True when the run had a window and the Vulkan backend; otherwise the test skips.
    bool usable(const ProgramRun& r) {
        if (r.result.err.find("running headless") != std::string::npos) return false;
        return r.result.err.find("[gs] Vulkan backend enabled") != std::string::npos;
    }

    lqtest::PrivateXvfb server_;
    lqtest::TempDir tmp_;
};

TEST_F(SharedImageProgramTest, TheSharedPathPresentsTheSamePictureAsThePixelPath) {
    const ProgramRun shared = run("shared", {});
    ASSERT_EQ(shared.result.exitCode, 0) << shared.result.err;
    if (!usable(shared)) GTEST_SKIP() << "no window or no Vulkan device here";
    ASSERT_FALSE(shared.sharedGl.empty()) << shared.result.err;
    for (int s : shared.sharedGl) EXPECT_EQ(s, 1) << shared.result.err;

    const ProgramRun pixels = run("pixels", {{gs_env::kNoGlInterop.name, "1"}});
    ASSERT_EQ(pixels.result.exitCode, 0) << pixels.result.err;
    ASSERT_FALSE(pixels.sharedGl.empty()) << pixels.result.err;
    for (int s : pixels.sharedGl) EXPECT_EQ(s, 0) << pixels.result.err;

    ASSERT_EQ(shared.width, 960);
    ASSERT_EQ(shared.height, 720);
    ASSERT_EQ(pixels.width, shared.width);
    ASSERT_EQ(pixels.height, shared.height);
    size_t differing = 0;
    for (size_t i = 0; i < shared.shot.size(); i += 4)
        differing += std::memcmp(&shared.shot[i], &pixels.shot[i], 3) != 0;
    EXPECT_EQ(differing, 0u) << "the shared path's window differs from the pixel path's";
}

TEST_F(SharedImageProgramTest, GlWithoutFdImportPresentsThroughTheUploadForTheRun) {
    const ProgramRun r = run("override", {{"MESA_EXTENSION_OVERRIDE", "-GL_EXT_memory_object_fd"}});
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    if (!usable(r)) GTEST_SKIP() << "no window or no Vulkan device here";
    ASSERT_FALSE(r.sharedGl.empty()) << r.result.err;
    for (int s : r.sharedGl) EXPECT_EQ(s, 0) << r.result.err;
    // The picture still arrives: the window is not the magenta placeholder or black.
    ASSERT_EQ(r.width, 960);
    size_t lit = 0;
    for (size_t i = 0; i < r.shot.size(); i += 4) lit += (r.shot[i] | r.shot[i + 1] | r.shot[i + 2]) != 0;
    EXPECT_GT(lit, 1000u);
}

}  // namespace
