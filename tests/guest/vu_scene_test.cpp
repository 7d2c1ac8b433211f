// The sample guest's VU scene end to end: a headless run with LUMBREL_PROFILE=1 whose
// test frames show the two triangles the VU1 program made from the VIF1 chain, at the
// corners the matrix gives, and whose "[prof]" lines count the VIF1 calls and VU1 cycles.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/sample_elf_layout.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"

namespace fs = std::filesystem;
using namespace sample_elf;

namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kBackground = {0x20, 0x28, 0x50};

struct Point {
    double x, y;
};

// Vertex i on the screen: its position plus ROW, times the matrix, less the origin.
Point screenVertex(uint32_t i) {
    const VuVertex& v = kVuVertices[i];
    const double in[4] = {double(v.x + kVuRow[0]), double(v.y + kVuRow[1]), double(kVuRow[2]), double(kVuRow[3])};
    double out[2] = {};
    for (int lane = 0; lane < 2; ++lane)
        for (int col = 0; col < 4; ++col) out[lane] += double(kVuMatrix[col][lane]) * in[col];
    return {out[0] - kOffset, out[1] - kOffset};
}
Rgb colourOf(uint32_t i) { return {kVuVertices[i].r, kVuVertices[i].g, kVuVertices[i].b}; }
// `distance` pixels from p towards q.
Point toward(Point p, Point q, double distance) {
    const double dx = q.x - p.x, dy = q.y - p.y, len = std::hypot(dx, dy);
    return {p.x + dx / len * distance, p.y + dy / len * distance};
}

struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    Rgb at(Point p) const {
        const size_t i = (size_t(p.y) * size_t(w) + size_t(p.x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

bool load(const fs::path& png, Frame& f) {
    int n = 0;
    stbi_uc* data = stbi_load(png.string().c_str(), &f.w, &f.h, &n, 3);
    if (!data) return false;
    f.rgb.assign(data, data + size_t(f.w) * size_t(f.h) * 3);
    stbi_image_free(data);
    return f.w == int(kScreenWidth) && f.h == int(kScreenHeight);
}

std::string show(Rgb c) {
    std::ostringstream s;
    s << c[0] << "," << c[1] << "," << c[2];
    return s.str();
}

class SampleVuScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(LQ_PROGRAM_PATH)) return;
        tmp_ = new lqtest::TempDir;
        lqtest::EnvGuard guard;
        result_ = new lqtest::ProcessResult(lqtest::runProcess(
            LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH},
            {{app_env::kHeadless.name, "1"},
             // Probes are in GS pixels: test frames at the GS size on any backend.
             {gs_env::kScale.name, "1"},
             // The software rasteriser: these tests also run under ThreadSanitizer, which
             // sees Mesa's uninstrumented Vulkan driver and LLVM as racing with themselves.
             {host_env::kGsBackend.name, "cpu"},
             {"LOCALAPPDATA", (*tmp_ / "appdata").string()},
             {"XDG_DATA_HOME", (*tmp_ / "appdata").string()},
             {host_env::kMaxVsyncs.name, "24"},
             {app_env::kProfile.name, "1"},
             {host_env::kScreenshotDir.name, tmp_->path().string()},
             {host_env::kScreenshotVsyncEvery.name, "4"}},
            tmp_->path(), 60));
    }
    static void TearDownTestSuite() {
        delete result_;
        delete tmp_;
        result_ = nullptr;
        tmp_ = nullptr;
    }
    void SetUp() override {
        if (!result_) GTEST_SKIP() << "program not built";
        ASSERT_EQ(0, result_->exitCode) << result_->err;
    }

    static lqtest::TempDir* tmp_;
    static lqtest::ProcessResult* result_;
};
lqtest::TempDir* SampleVuScene::tmp_ = nullptr;
lqtest::ProcessResult* SampleVuScene::result_ = nullptr;

TEST_F(SampleVuScene, TrianglesLieWhereTheMatrixPutsThem) {
    // Corners A B C D are vertices 0 1 2 5; triangle 1 is A B C, triangle 2 A C D, each
    // in its last vertex's colour.
    const Point a = screenVertex(0), b = screenVertex(1), c = screenVertex(2), d = screenVertex(5);
    const Point centre = {(a.x + c.x) / 2, (a.y + c.y) / 2};
    struct Probe {
        const char* what;
        Point at;
        Rgb want;
    };
    const Probe probes[] = {
        {"triangle 1's centroid", {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3}, colourOf(2)},
        {"triangle 2's centroid", {(a.x + c.x + d.x) / 3, (a.y + c.y + d.y) / 3}, colourOf(5)},
        {"inside corner B", toward(b, centre, 4), colourOf(2)},
        {"inside corner D", toward(d, centre, 4), colourOf(5)},
        {"outside corner A", toward(a, centre, -3), kBackground},
        {"outside corner B", toward(b, centre, -3), kBackground},
        {"outside corner C", toward(c, centre, -3), kBackground},
        {"outside corner D", toward(d, centre, -3), kBackground},
    };
    // From vsync 16 on thread 1 no longer redraws the background under the triangles,
    // so no test frame can catch a picture half drawn. Which frames the harness saves
    // is its timing: the frame lines say.
    int frames = 0;
    for (const auto& [vsync, name] : lqtest::savedFramesByVsync(result_->err)) {
        if (vsync < 16) continue;
        Frame f;
        ASSERT_TRUE(load(tmp_->path() / name, f)) << name << "\n" << result_->err;
        ++frames;
        for (const Probe& p : probes)
            EXPECT_EQ(show(p.want), show(f.at(p.at))) << name << ": " << p.what << " at " << p.at.x << "," << p.at.y;
    }
    EXPECT_GT(frames, 0) << result_->err;
}

TEST_F(SampleVuScene, ProfileLinesCountVif1CallsAndVu1Cycles) {
    std::istringstream in(result_->err);
    std::string line;
    int reports = 0;
    long calls = 0, cycles = 0;
    while (std::getline(in, line)) {
        if (line.rfind("[prof] ", 0) != 0) continue;
        ++reports;
        // " vif1=<ms>ms(<calls>)" and " vu1=<ms>ms(cyc=<cycles>,". Where a report falls
        // among the guest's frames is the host's timing, so only the totals are checked:
        // one chain and one program run a frame.
        const size_t vif1 = line.find(" vif1=");
        const size_t vu1 = line.find(" vu1=");
        ASSERT_NE(std::string::npos, vif1) << line;
        ASSERT_NE(std::string::npos, vu1) << line;
        const size_t callsAt = line.find("ms(", vif1);
        const size_t cyclesAt = line.find("(cyc=", vu1);
        ASSERT_NE(std::string::npos, callsAt) << line;
        ASSERT_NE(std::string::npos, cyclesAt) << line;
        calls += std::atol(line.c_str() + callsAt + 3);
        cycles += std::atol(line.c_str() + cyclesAt + 5);
    }
    EXPECT_GT(reports, 0) << result_->err;
    EXPECT_GT(calls, 0) << result_->err;
    EXPECT_GT(cycles, 0) << result_->err;
}

}  // namespace
