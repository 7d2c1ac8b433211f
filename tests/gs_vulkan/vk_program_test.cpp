// The sample guest's picture scene run headless on the GPU draw path: its test frames
// match the software rasteriser's run within the draw path's tolerance, at scale 1 and,
// halved, at scale 2.

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"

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
                                  {{app_env::kHeadless.name, "1"},
                                   {"LOCALAPPDATA", (dir / "appdata").string()},
                                   {"XDG_DATA_HOME", (dir / "appdata").string()},
                                   {host_env::kMaxVsyncs.name, "24"},
                                   {gs_env::kScale.name, scale},
                                   {gs_env::kMsaa.name, "1"},
                                   {gs_env::kAniso.name, "1"},
                                   {gs_env::kMipmaps.name, "0"},
                                   {host_env::kScreenshotDir.name, dir.string()},
                                   {host_env::kScreenshotVsyncEvery.name, "2"}},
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

// The last frame both runs took (frames are named by their vertical blank) shows the
// finished picture.
std::string lastCommonFrame(const Frames& cpu, const Frames& gpu) {
    for (auto it = cpu.rgba.rbegin(); it != cpu.rgba.rend(); ++it)
        if (gpu.rgba.count(it->first) != 0) return it->first;
    return {};
}

// Each 2 x 2 block of an RGBA picture averaged, rounding to nearest.
std::vector<uint8_t> boxHalf(const std::vector<uint8_t>& rgba, int width, int height) {
    const int w = width / 2, h = height / 2;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int px, int py) { return int(rgba[(size_t(py) * width + px) * 4 + c]); };
                const int sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                out[(size_t(y) * w + x) * 4 + c] = uint8_t((sum + 2) / 4);
            }
    return out;
}

struct PictureDiff {
    size_t differing = 0, beyondOne = 0;
};
PictureDiff comparePictures(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    PictureDiff d;
    for (size_t i = 0; i + 3 < want.size() && i + 3 < got.size(); i += 4) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got[i + c]) - int(want[i + c])));
        d.differing += worst != 0;
        d.beyondOne += worst > 1;
    }
    return d;
}

// The GPU run at scale (1 or 2) against the CPU run at scale 1: frames scale times the
// size, equal to the CPU's within the tolerance once each scale x scale block is
// averaged.
void expectTheCpuRunsPicture(const fs::path& dir, int scale) {
    const Frames cpu = runSample(dir / "cpu", "cpu", "1");
    const Frames gpu = runSample(dir / "gpu", "vulkan", std::to_string(scale));
    ASSERT_EQ(cpu.result.exitCode, 0) << cpu.result.err;
    ASSERT_EQ(gpu.result.exitCode, 0) << gpu.result.err;
    ASSERT_FALSE(cpu.rgba.empty());
    ASSERT_EQ(gpu.width, cpu.width * scale);
    ASSERT_EQ(gpu.height, cpu.height * scale);
    const std::string name = lastCommonFrame(cpu, gpu);
    ASSERT_FALSE(name.empty()) << "no frame in common";
    const std::vector<uint8_t>& shot = gpu.rgba.at(name);
    const std::vector<uint8_t> got = scale == 2 ? boxHalf(shot, gpu.width, gpu.height) : shot;
    // The scene moves from blank to blank, and a frame taken at a blank can show the
    // picture of the blank beside it (the guest draws at its own pace): the GPU frame is
    // held against the CPU run's frames at its own blank and the ones beside it, and the
    // closest counts.
    const int blank = std::stoi(name.substr(std::strlen("frame_"), 6));
    PictureDiff d;
    bool compared = false;
    for (const int b : {blank, blank - 1, blank + 1, blank - 2, blank + 2}) {
        char near[32];
        std::snprintf(near, sizeof near, "frame_%06d.png", b);
        const auto it = cpu.rgba.find(near);
        if (b < 0 || it == cpu.rgba.end()) continue;
        ASSERT_EQ(got.size(), it->second.size());
        const PictureDiff e = comparePictures(got, it->second);
        if (!compared || e.beyondOne < d.beyondOne) d = e;
        compared = true;
    }
    // Primitive edges may differ by a pixel (at scale 2 a half-covered edge pixel
    // averages to a value between its sides); everything else within one step.
    EXPECT_LT(d.beyondOne, size_t(cpu.width) * 6) << name << ": " << d.differing << " pixels differ, "
                                                  << d.beyondOne << " by more than one";
}

TEST_F(SampleOnTheGpu, PictureSceneMatchesTheCpuRun) { expectTheCpuRunsPicture(tmp.path(), 1); }

// At scale 2 the test frames come from the targets at the internal resolution.
TEST_F(SampleOnTheGpu, AtScaleTwoTheFramesAreTwiceTheSizeAndMatchWhenHalved) {
    expectTheCpuRunsPicture(tmp.path(), 2);
}

}  // namespace
