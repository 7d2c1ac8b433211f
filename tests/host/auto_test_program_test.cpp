// The automated-test harness from outside: the built program with the sample guest,
// driven by the harness's environment variables, stops cleanly at its limits and writes
// the test-frame lines (and any PNG they name, read back with stb_image).
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <cstring>
#include <sstream>

#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "kernel/kernel_env.h"
#include "runtime/runtime_env.h"

namespace {

namespace fs = std::filesystem;
using Env = lqtest::ChildEnv;

struct FrameLine {
    uint64_t label = 0;
    uint64_t vsync = 0;
    std::string saved;  // the PNG named, empty for NO_FRAME
};

std::vector<FrameLine> frameLines(const std::string& err) {
    std::vector<FrameLine> out;
    static const std::regex re("^\\[autotest\\] frame=(\\d+) vsync=(\\d+) overlay='[^']*' (.*)$");
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, re)) continue;
        FrameLine f;
        f.label = std::stoull(m[1]);
        f.vsync = std::stoull(m[2]);
        const std::string rest = m[3];
        std::smatch s;
        if (std::regex_search(rest, s, std::regex(" saved=(frame_\\d{6}\\.png)"))) f.saved = s[1];
        else EXPECT_NE(rest.find(" NO_FRAME"), std::string::npos) << l;
        out.push_back(f);
    }
    return out;
}

class HarnessProgramTest : public ::testing::Test {
protected:
    Env baseEnv() {
        return Env{{"LOCALAPPDATA", (tmp / "appdata").string()},
                   {"XDG_DATA_HOME", (tmp / "xdg").string()},
                   {runtime_env::kNoSaveSettings.name, "1"},
                   {"SDL_AUDIODRIVER", "dummy"},
                   {host_env::kScreenshotDir.name, (tmp / "shots").string()}};
    }
    lqtest::ProcessResult run(Env env) {
        return lqtest::runProcess(LQ_PROGRAM_PATH, {}, env, LQ_BINARY_DIR, 60);
    }
    void expectPngsReadable(const std::vector<FrameLine>& frames) {
        for (const FrameLine& f : frames) {
            if (f.saved.empty()) continue;
            int w = 0, h = 0, c = 0;
            unsigned char* px = stbi_load((tmp / "shots" / f.saved).string().c_str(), &w, &h, &c, 4);
            EXPECT_NE(px, nullptr) << f.saved;
            EXPECT_GT(w, 0);
            stbi_image_free(px);
        }
    }
    lqtest::TempDir tmp;
};

TEST_F(HarnessProgramTest, HeadlessFrameLimitStopsCleanlyAtTheGuestRate) {
    Env env = baseEnv();
    env[app_env::kHeadless.name] = "1";
    env[host_env::kMaxFrames.name] = "30";
    env[host_env::kScreenshotEvery.name] = "10";
    const auto started = std::chrono::steady_clock::now();
    const lqtest::ProcessResult r = run(env);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[autotest] Reached LUMBREL_MAX_FRAMES=30, stopping cleanly.\n"), std::string::npos)
        << r.err;
    const std::vector<FrameLine> frames = frameLines(r.err);
    ASSERT_EQ(frames.size(), 4u) << r.err;
    const uint64_t labels[] = {1, 10, 20, 30};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].label, labels[i]);
    // Headless with the default cap equal to the guest's 60 Hz, the loop waits for each
    // guest vertical blank, so the guest count is at least about the frame count: a loop
    // that did not wait would be far below it. The guest itself keeps real time: on a
    // loaded machine the host's frames (each one written as a PNG here) can fall behind
    // it, but no more blanks can pass than the run's wall time holds at 60 Hz; an
    // unpaced guest would pass that bound by far.
    EXPECT_GE(frames[3].vsync, 15u) << r.err;
    EXPECT_LE(static_cast<double>(frames[3].vsync), 60.0 * seconds + 6.0) << seconds << " s\n" << r.err;
    expectPngsReadable(frames);
}

TEST_F(HarnessProgramTest, HeadlessVsyncLimitWithVsyncFrames) {
    Env env = baseEnv();
    env[app_env::kHeadless.name] = "1";
    env[host_env::kMaxVsyncs.name] = "12";
    env[host_env::kScreenshotVsyncEvery.name] = "5";
    env[host_env::kMaxFrames.name] = "600";  // a safety net; the vsync limit comes first
    const lqtest::ProcessResult r = run(env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[autotest] Reached LUMBREL_MAX_VSYNCS=12, stopping cleanly.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(std::string(host_env::kMaxFrames.name) + "=600"), std::string::npos);
    const std::vector<FrameLine> frames = frameLines(r.err);
    // How far the guest count moves between two iterations depends on the machine's
    // load: a jump past a due point and the limit gives one frame for both, so two
    // frames are the least a run can write.
    ASSERT_GE(frames.size(), 2u) << r.err;
    // Labelled by the vertical blank, one per due point at most, the last at the limit.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].label, frames[i - 1].label);
    EXPECT_GE(frames.front().label, 5u);
    EXPECT_GE(frames.back().label, 12u);
    expectPngsReadable(frames);
}

TEST_F(HarnessProgramTest, HeadlessPacingReportShowsTheCapItPacesOn) {
    // The cap comes from LUMBREL_MAX_FPS in a headless run too, uncapped included.
    for (const char* cap : {"75", "0"}) {
        Env env = baseEnv();
        env.erase(host_env::kScreenshotDir.name);
        env[app_env::kHeadless.name] = "1";
        env[kernel_env::kFastHeadless.name] = "1";
        env[app_env::kProfile.name] = "1";
        env[runtime_env::kMaxFps.name] = cap;
        env[host_env::kMaxFrames.name] = "130";  // at least two reports of 60 frames
        const lqtest::ProcessResult r = run(env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::istringstream in(r.err);
        int reports = 0;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("[prof-pacing] ", 0) != 0) continue;
            ++reports;
            EXPECT_TRUE(l.size() >= 5 && l.compare(l.size() - (4 + std::strlen(cap)), std::string::npos,
                                                   std::string("cap=") + cap) == 0)
                << l;
        }
        EXPECT_GE(reports, 2) << r.err;
    }
}

TEST_F(HarnessProgramTest, WindowGlShotIsAReadablePngOfTheWindow) {
    if (!hosttest::haveDisplay()) GTEST_SKIP() << "no DISPLAY";
    Env env = baseEnv();
    env[host_env::kMaxFrames.name] = "20";
    env[host_env::kWindowSize.name] = "800x600";
    env[host_env::kGlShotPath.name] = (tmp / "gl.png").string();
    env[host_env::kGlShotVsync.name] = "3";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    const lqtest::ProcessResult r = run(env);
    if (r.err.find("running headless") != std::string::npos) GTEST_SKIP() << "no window on this display";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("\\[autotest\\] glShot=(\\S+) size=(\\d+)x(\\d+) vsync=(\\d+) "
                                             "interpAlpha=(\\d\\.\\d{3}) guide=([01])\n")))
        << r.err;
    EXPECT_EQ(m[1].str(), (tmp / "gl.png").string());
    EXPECT_GE(std::stoull(m[4]), 3u);
    // Without frame interpolation every present shows the newest picture whole.
    EXPECT_EQ(m[5].str(), "1.000");
    EXPECT_EQ(m[6].str(), "0");
    int w = 0, h = 0, c = 0;
    unsigned char* px = stbi_load((tmp / "gl.png").string().c_str(), &w, &h, &c, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(std::to_string(w), m[2].str());
    EXPECT_EQ(std::to_string(h), m[3].str());
    stbi_image_free(px);
    // Only one shot per run.
    EXPECT_EQ(r.err.find("glShot=", m.position(0) + m.length(0)), std::string::npos);
}

}  // namespace
