// The sample guest end to end: the built program runs the sample ELF headless with test
// frames, and the frames are compared with a model of the picture computed here from
// the primitives and register values the ELF's packets carry (and the VU scene's
// vertices and matrix); the kernel scene shows in the done mark (drawn only once
// WaitEventFlag saw the worker's and the alarm's bits) and in the threads' last pcs on
// the frame lines.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/sample_elf_layout.h"
#include "app/app_env.h"
#include "host/host_env.h"

namespace fs = std::filesystem;
using namespace sample_elf;

namespace {

constexpr int kW = static_cast<int>(kScreenWidth);
constexpr int kH = static_cast<int>(kScreenHeight);
// Pixels this close to a shape's edge are left out: which of them an edge takes is the
// rasteriser's rule, not what this test is about.
constexpr double kEdgeMargin = 1.0;
// Gouraud colours may differ from the model by the rounding of the interpolation.
constexpr int kGouraudTolerance = 4;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

enum class Check : uint8_t { Exact, Near, Skip };

// What the picture should be: a colour and how strictly each pixel is compared.
struct Model {
    std::vector<Rgb> colour = std::vector<Rgb>(size_t(kW) * kH);
    std::vector<Check> check = std::vector<Check>(size_t(kW) * kH, Check::Exact);

    void set(int x, int y, Rgb c, Check k) {
        if (x < 0 || y < 0 || x >= kW || y >= kH) return;
        colour[size_t(y) * kW + x] = c;
        check[size_t(y) * kW + x] = k;
    }
    void skip(int x, int y) {
        if (x >= 0 && y >= 0 && x < kW && y < kH) check[size_t(y) * kW + x] = Check::Skip;
    }
};

Rgb rgbOf(const SampleVertex& v) { return {v.r, v.g, v.b}; }

struct Scissor {
    int x0, x1, y0, y1;  // inclusive
    bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The scissor a context's setup writes, decoded from the register value.
Scissor scissorOf(uint64_t v) {
    return {int(v & 0x7FF), int((v >> 16) & 0x7FF), int((v >> 32) & 0x7FF), int((v >> 48) & 0x7FF)};
}

// Signed distance of (px, py) from the edge a->b, positive inside a triangle wound the
// same way as `orientation`.
double edgeDistance(const SampleVertex& a, const SampleVertex& b, double px, double py, double orientation) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double cross = ex * (py - a.y) - ey * (px - a.x);
    return orientation * cross / std::hypot(ex, ey);
}

void drawPrimitive(Model& m, const SamplePrimitive& p, const Scissor& sc) {
    const uint32_t type = p.prim & 7;
    const bool gouraud = (p.prim & kPrimGouraud) != 0;
    auto plot = [&](int x, int y, Rgb c, Check k) {
        if (sc.contains(x, y)) m.set(x, y, c, k);
    };
    if (type == kPrimSprite && (p.prim & kPrimTextured)) {
        // Decal: the texel's colour. The scene scales the texture by a whole factor; the
        // pixels at a texel's border are left out, as which texel they sample is the
        // sampler's half-pixel rule.
        const SampleVertex &a = p.v[0], &b = p.v[1];
        const int scaleX = (b.x - a.x) / (b.u - a.u), scaleY = (b.y - a.y) / (b.v - a.v);
        EXPECT_EQ(b.x - a.x, scaleX * (b.u - a.u)) << "the model scales textures by whole factors";
        for (int y = a.y; y < b.y; ++y)
            for (int x = a.x; x < b.x; ++x) {
                const int dx = x - a.x, dy = y - a.y;
                const bool inner = dx % scaleX != 0 && dx % scaleX != scaleX - 1 && dy % scaleY != 0 &&
                                   dy % scaleY != scaleY - 1;
                if (!inner) {
                    if (sc.contains(x, y)) m.skip(x, y);
                    continue;
                }
                const uint32_t t = textureTexel(uint32_t(a.u + dx / scaleX), uint32_t(a.v + dy / scaleY));
                plot(x, y, {int(t & 0xFF), int((t >> 8) & 0xFF), int((t >> 16) & 0xFF)}, Check::Exact);
            }
    } else if (type == kPrimSprite && (p.prim & kPrimBlended)) {
        // (Cs - Cd) * As / 128 + Cd per channel, the product shifted arithmetically.
        const SampleVertex &a = p.v[0], &b = p.v[1];
        EXPECT_EQ(kAlpha, (1u << 2) | (1u << 6)) << "the model blends with A = Cs, B = Cd, C = As, D = Cd only";
        auto blend = [&](int cs, int cd) { return ((cs - cd) * b.a >> 7) + cd; };
        for (int y = std::min(a.y, b.y); y < std::max(a.y, b.y); ++y)
            for (int x = std::min(a.x, b.x); x < std::max(a.x, b.x); ++x) {
                if (!sc.contains(x, y)) continue;
                const size_t i = size_t(y) * kW + x;
                const Rgb d = m.colour[i];
                m.colour[i] = {blend(b.r, d.r), blend(b.g, d.g), blend(b.b, d.b)};
            }
    } else if (type == kPrimSprite) {
        // Covers [x0, x1) x [y0, y1) in the last vertex's colour.
        const SampleVertex &a = p.v[0], &b = p.v[1];
        for (int y = std::min(a.y, b.y); y < std::max(a.y, b.y); ++y)
            for (int x = std::min(a.x, b.x); x < std::max(a.x, b.x); ++x) plot(x, y, rgbOf(b), Check::Exact);
    } else if (type == kPrimPoint) {
        for (uint32_t i = 0; i < p.vertexCount; ++i) plot(p.v[i].x, p.v[i].y, rgbOf(p.v[i]), Check::Exact);
    } else if (type == kPrimLine) {
        // The scene's line is horizontal: its row between the ends, the ends themselves left out.
        const SampleVertex &a = p.v[0], &b = p.v[1];
        EXPECT_EQ(a.y, b.y) << "the model draws horizontal lines only";
        const int x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
        for (int x = x0 - 2; x <= x1 + 2; ++x) {
            if (x >= x0 + 2 && x <= x1 - 2) plot(x, a.y, rgbOf(b), Check::Exact);
            else m.skip(x, a.y);
        }
    } else if (type == kPrimTriangle) {
        const SampleVertex &a = p.v[0], &b = p.v[1], &c = p.v[2];
        const double area = double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x);
        const double orient = area > 0 ? 1.0 : -1.0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const double d = std::min({edgeDistance(a, b, px, py, orient), edgeDistance(b, c, px, py, orient),
                                           edgeDistance(c, a, px, py, orient)});
                if (d < -kEdgeMargin) continue;  // outside: untouched
                if (d <= kEdgeMargin) {
                    m.skip(x, y);
                    continue;
                }
                if (!gouraud) {
                    plot(x, y, rgbOf(c), Check::Exact);  // flat: the last vertex's colour
                    continue;
                }
                const double wa = (double(b.x - px) * (c.y - py) - double(b.y - py) * (c.x - px)) / area;
                const double wb = (double(c.x - px) * (a.y - py) - double(c.y - py) * (a.x - px)) / area;
                const double wc = 1.0 - wa - wb;
                auto mix = [&](int ca, int cb, int cc) { return int(std::lround(wa * ca + wb * cb + wc * cc)); };
                plot(x, y, {mix(a.r, b.r, c.r), mix(a.g, b.g, c.g), mix(a.b, b.b, c.b)}, Check::Near);
            }
    }
}

// Scene 6's triangles as the VU1 program should make them: each sent position plus ROW
// (STMOD 1), times the matrix, less the drawing area's origin.
std::vector<SamplePrimitive> vuScenePrimitives() {
    std::vector<SamplePrimitive> prims;
    for (uint32_t t = 0; t + 3 <= kVuVertexCount; t += 3) {
        SamplePrimitive p{kPrimTriangle, 3, {}};
        for (uint32_t k = 0; k < 3; ++k) {
            const VuVertex& v = kVuVertices[t + k];
            const double in[4] = {double(v.x + kVuRow[0]), double(v.y + kVuRow[1]), double(kVuRow[2]),
                                  double(kVuRow[3])};
            double out[2] = {};
            for (int lane = 0; lane < 2; ++lane)
                for (int col = 0; col < 4; ++col) out[lane] += double(kVuMatrix[col][lane]) * in[col];
            EXPECT_TRUE(out[0] == std::floor(out[0]) && out[1] == std::floor(out[1])) << "corners are whole pixels";
            p.v[k] = {int32_t(out[0]) - int32_t(kOffset), int32_t(out[1]) - int32_t(kOffset), v.r, v.g, v.b};
        }
        prims.push_back(p);
    }
    return prims;
}

Model modelPicture(bool withDoneMark) {
    Model m;
    const Scissor sc1 = scissorOf(kScissor1);
    for (const SamplePrimitive& p : kScenePrimitives) drawPrimitive(m, p, sc1);
    for (const SamplePrimitive& p : vuScenePrimitives()) drawPrimitive(m, p, sc1);
    if (withDoneMark)
        for (const SamplePrimitive& p : kDonePrimitives) drawPrimitive(m, p, scissorOf(kScissor2));
    return m;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

bool decodePng(const fs::path& path, Picture& out, std::string& why) {
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(path.string().c_str(), &w, &h, &n, 3);
    if (!data) {
        why = stbi_failure_reason();
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgb.assign(data, data + size_t(w) * h * 3);
    stbi_image_free(data);
    return true;
}

// A folder that outlives the test, for a person to look at what went wrong.
fs::path failureFolder() {
    const char* root = std::getenv("LQ_TEST_TMP");
    const fs::path dir = fs::path(root && *root ? root : fs::temp_directory_path().string()) / "sample_guest_pictures";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// Compares; on a mismatch keeps the picture and a map of the wrong pixels (red) as PNGs.
std::string comparePicture(const Picture& pic, const Model& m, const std::string& name) {
    if (pic.width != kW || pic.height != kH) return "picture is " + std::to_string(pic.width) + "x" +
                                                   std::to_string(pic.height);
    std::ostringstream report;
    int wrong = 0;
    std::vector<uint8_t> diff(size_t(kW) * kH * 3, 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const size_t i = size_t(y) * kW + x;
            const Rgb got = pic.at(x, y), want = m.colour[i];
            const int tol = m.check[i] == Check::Near ? kGouraudTolerance : 0;
            const bool ok = m.check[i] == Check::Skip ||
                            (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
                             std::abs(got.b - want.b) <= tol);
            uint8_t* d = &diff[i * 3];
            if (ok) {
                d[0] = d[1] = d[2] = uint8_t((got.r + got.g + got.b) / 12);
                continue;
            }
            d[0] = 255;
            if (++wrong <= 8)
                report << " (" << x << "," << y << ") got " << got.r << "," << got.g << "," << got.b << " want "
                       << want.r << "," << want.g << "," << want.b << ";";
        }
    if (wrong == 0) return {};
    const fs::path dir = failureFolder();
    stbi_write_png((dir / (name + ".png")).string().c_str(), kW, kH, 3, pic.rgb.data(), kW * 3);
    stbi_write_png((dir / (name + "_wrong.png")).string().c_str(), kW, kH, 3, diff.data(), kW * 3);
    return std::to_string(wrong) + " pixels differ (kept in " + dir.string() + "):" + report.str();
}

// The frame lines of the harness, by the vsync in their file name.
std::map<uint64_t, std::string> frameLines(const std::string& err) {
    std::map<uint64_t, std::string> lines;
    std::istringstream in(err);
    std::string line;
    const std::string key = "saved=frame_";
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const std::string digits = line.substr(at + key.size(), 6);
        if (digits.size() == 6 && std::all_of(digits.begin(), digits.end(), ::isdigit))
            lines[std::stoull(digits)] = line;
    }
    return lines;
}

std::string hexPc(uint32_t pc) {
    std::ostringstream s;
    s << "pc=0x" << std::hex << pc;
    return s.str();
}

class SampleScenesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
        ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
        lqtest::EnvGuard guard;
        // Paced guest time, so the frames come at their vertical blanks: the run is 24
        // frames long, and a test frame every other one shows the scenes as they go.
        result_ = lqtest::runProcess(LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH},
                                     {{app_env::kHeadless.name, "1"},
                                      // The model is exact: the software rasteriser's.
                                      {host_env::kGsBackend.name, "cpu"},
                                      {"LOCALAPPDATA", (tmp_ / "appdata").string()},
                                      {"XDG_DATA_HOME", (tmp_ / "appdata").string()},
                                      {host_env::kMaxVsyncs.name, "24"},
                                      {host_env::kScreenshotDir.name, tmp_.path().string()},
                                      {host_env::kScreenshotVsyncEvery.name, "2"}},
                                     tmp_.path(), 60);
        lines_ = frameLines(result_.err);
    }

    lqtest::TempDir tmp_;
    lqtest::ProcessResult result_;
    std::map<uint64_t, std::string> lines_;
};

TEST_F(SampleScenesTest, RunEndsCleanlyWithTestFrames) {
    EXPECT_EQ(0, result_.exitCode) << result_.err;
    const std::string last = "[autotest] Reached LUMBREL_MAX_VSYNCS=24, stopping cleanly.\n";
    ASSERT_GE(result_.err.size(), last.size());
    EXPECT_EQ(last, result_.err.substr(result_.err.size() - last.size())) << result_.err;
    ASSERT_GE(lines_.size(), 2u) << result_.err;
    for (const auto& [vsync, line] : lines_) {
        EXPECT_NE(std::string::npos, line.find("size=320x224")) << line;
        EXPECT_TRUE(fs::exists(tmp_ / line.substr(line.find("saved=") + 6, 16))) << line;
    }
}

TEST_F(SampleScenesTest, PictureMatchesTheModelBeforeAndAfterTheKernelScene) {
    ASSERT_GE(lines_.size(), 2u) << result_.err;
    auto compareFrame = [&](uint64_t vsync, bool withMark) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06llu", static_cast<unsigned long long>(vsync));
        Picture pic;
        std::string why;
        if (!decodePng(tmp_ / (std::string(name) + ".png"), pic, why)) return std::string(name) + ": " + why;
        const std::string mismatch = comparePicture(pic, modelPicture(withMark), name);
        return mismatch.empty() ? mismatch : std::string(name) + ": " + mismatch;
    };
    // Frames before thread 1 has waited its own eight frames come before the flag could
    // release it: no done mark yet. The guest redraws right after each vertical blank,
    // so a frame taken in the middle of that may show half a picture: one whole one is
    // asked for.
    std::string early;
    bool earlyMatched = false;
    for (const auto& [vsync, line] : lines_) {
        if (vsync >= kFrameCount) break;
        const std::string mismatch = compareFrame(vsync, false);
        earlyMatched = earlyMatched || mismatch.empty();
        early += mismatch + "\n";
    }
    EXPECT_TRUE(earlyMatched) << "no frame before the flag matches:\n" << early << result_.err;
    // Well after the kernel scene nothing draws any more: every frame has the mark.
    int late = 0;
    for (const auto& [vsync, line] : lines_) {
        if (vsync < 16) continue;
        ++late;
        EXPECT_EQ("", compareFrame(vsync, true));
    }
    EXPECT_GT(late, 0) << result_.err;
}

TEST_F(SampleScenesTest, KernelSceneFinishesBothThreads) {
    ASSERT_FALSE(lines_.empty()) << result_.err;
    // By the last frame the worker has gone past SetEventFlag and ExitThread into its
    // closing loop, and thread 1 past WaitEventFlag and main into the loop after Exit:
    // a flag wait that needs the alarm's bit too.
    const std::string& line = lines_.rbegin()->second;
    EXPECT_NE(std::string::npos, line.find("[T1 p=0 st=5 " + hexPc(kEntry + 0x20))) << line;
    EXPECT_NE(std::string::npos, line.find("[T2 p=64 st=5 " + hexPc(kWorkerThread + 0x30))) << line;
    // Early on thread 1 is still in its frames.
    const std::string& early = lines_.begin()->second;
    EXPECT_EQ(std::string::npos, early.find("[T1 p=0 st=5 " + hexPc(kEntry + 0x20))) << early;
}

}  // namespace
