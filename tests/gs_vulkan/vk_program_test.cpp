// The sample guest's picture scene run headless on the GPU draw path: its test frames
// match the software rasteriser's run within the draw path's tolerance.

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Frames {
    lqtest::ProcessResult result;
    std::map<std::string, std::vector<uint8_t>> rgba;  // by file name
    int width = 0, height = 0;
};

Frames runSample(const fs::path& dir, const std::string& backend, const std::string& scale) {
    Frames f;
    fs::create_directories(dir);
    f.result = lqtest::runProcess(LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH, "--gs", backend},
                                  {{"LUMBREL_HEADLESS", "1"},
                                   {"LOCALAPPDATA", (dir / "appdata").string()},
                                   {"XDG_DATA_HOME", (dir / "appdata").string()},
                                   {"LUMBREL_MAX_VSYNCS", "24"},
                                   {"LUMBREL_GS_SCALE", scale},
                                   {"LUMBREL_GS_MSAA", "1"},
                                   {"LUMBREL_VK_ANISO", "1"},
                                   {"LUMBREL_VK_MIPMAPS", "0"},
                                   {"LUMBREL_SCREENSHOT_DIR", dir.string()},
                                   {"LUMBREL_SCREENSHOT_VSYNC_EVERY", "2"}},
                                  dir, 120);
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".png") continue;
        int w = 0, h = 0, n = 0;
        stbi_uc* data = stbi_load(entry.path().string().c_str(), &w, &h, &n, 4);
        if (!data) continue;
        f.width = w;
        f.height = h;
        f.rgba[entry.path().filename().string()].assign(data, data + size_t(w) * h * 4);
        stbi_image_free(data);
    }
    return f;
}

class SampleOnTheGpu : public ::testing::Test {
protected:
    lqtest::TempDir tmp;
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    }
};

TEST_F(SampleOnTheGpu, PictureSceneMatchesTheCpuRun) {
    const Frames cpu = runSample(tmp / "cpu", "cpu", "1");
    const Frames gpu = runSample(tmp / "gpu", "vulkan", "1");
    ASSERT_EQ(cpu.result.exitCode, 0) << cpu.result.err;
    ASSERT_EQ(gpu.result.exitCode, 0) << gpu.result.err;
    ASSERT_FALSE(cpu.rgba.empty());
    EXPECT_EQ(gpu.width, cpu.width);
    EXPECT_EQ(gpu.height, cpu.height);
    // The last frame both runs took (frames are named by their vertical blank) shows
    // the finished picture.
    auto common = cpu.rgba.rbegin();
    while (common != cpu.rgba.rend() && gpu.rgba.count(common->first) == 0) ++common;
    ASSERT_NE(common, cpu.rgba.rend()) << "no frame in common";
    const std::string& name = common->first;
    const std::vector<uint8_t>& want = common->second;
    const std::vector<uint8_t>& got = gpu.rgba.at(name);
    ASSERT_EQ(got.size(), want.size());
    size_t beyondOne = 0, differing = 0;
    for (size_t i = 0; i < want.size(); i += 4) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got[i + c]) - int(want[i + c])));
        differing += worst != 0;
        beyondOne += worst > 1;
    }
    // Primitive edges may differ by a pixel; everything else within one step.
    EXPECT_LT(beyondOne, size_t(cpu.width) * 6) << name << ": " << differing << " pixels differ";
}

}  // namespace
