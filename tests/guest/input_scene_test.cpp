// The sample guest's input scene end to end: a headless run whose input script presses
// UP, CROSS and SQUARE from host frame 12 to 23; the guest reads port 0 through the
// pad-library stubs and draws a red mark per pressed button, so the test frames of
// those frames show exactly those three marks and later frames none.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <algorithm>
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

// The red channel at the centre of each of the sixteen marks; empty when the frame
// cannot be read.
std::vector<int> markReds(const fs::path& png) {
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(png.string().c_str(), &w, &h, &n, 3);
    if (!data) return {};
    std::vector<int> reds;
    if (w == int(kScreenWidth) && h == int(kScreenHeight)) {
        const int y = kInputMarkY0 + kInputMarkSize / 2;
        for (int i = 0; i < 16; ++i) {
            const int x = kInputMarkX0 + kInputMarkStep * i + kInputMarkSize / 2;
            reds.push_back(data[(size_t(y) * w + x) * 3]);
        }
    }
    stbi_image_free(data);
    return reds;
}

// The saved test frames by the host frame their frame line names.
std::map<uint64_t, std::string> savedFrames(const std::string& err) {
    std::map<uint64_t, std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        const size_t f = line.find("[autotest] frame=");
        const size_t saved = line.find("saved=");
        if (f == std::string::npos || saved == std::string::npos) continue;
        const std::string file = line.substr(saved + 6, line.find(' ', saved) - saved - 6);
        out[std::strtoull(line.c_str() + f + 17, nullptr, 10)] = file;
    }
    return out;
}

TEST(SampleInputScene, ScriptedButtonsShowAsMarks) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
    lqtest::TempDir tmp;
    lqtest::EnvGuard guard;
    const lqtest::ProcessResult r =
        lqtest::runProcess(LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH},
                           {{app_env::kHeadless.name, "1"},
                            {host_env::kGsBackend.name, "cpu"},  // the model is the software rasteriser's
                            {"LOCALAPPDATA", (tmp / "appdata").string()},
                            {"XDG_DATA_HOME", (tmp / "appdata").string()},
                            {host_env::kMaxFrames.name, "36"},
                            {host_env::kScreenshotDir.name, tmp.path().string()},
                            {host_env::kScreenshotEvery.name, "2"},
                            {host_env::kInputScript.name, "12-23:UP+CROSS+SQUARE"}},
                           tmp.path(), 60);
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::map<uint64_t, std::string> frames = savedFrames(r.err);
    // Bits 4 (UP), 14 (CROSS) and 15 (SQUARE).
    const std::vector<bool> pressed = {false, false, false, false, true,  false, false, false,
                                       false, false, false, false, false, false, true,  true};
    int during = 0, after = 0;
    for (const auto& [f, name] : frames) {
        // The script is keyed by host frame, and each headless host frame waits for a
        // guest vertical blank, so how far a press shows behind its frame does not grow
        // with a slow build. The script starts after the input thread has opened its
        // port; frames near its edges are left out.
        const bool inside = f >= 16 && f <= 23;
        const bool later = f >= 28;
        if (!inside && !later) continue;
        const std::vector<int> reds = markReds(tmp / name);
        ASSERT_EQ(reds.size(), 16u) << name;
        for (size_t i = 0; i < 16; ++i) {
            const bool on = inside && pressed[i];
            EXPECT_EQ(reds[i], on ? kInputMarkRed : kInputBackgroundRed) << name << " frame " << f << " mark " << i;
        }
        (inside ? during : after) += 1;
    }
    EXPECT_GE(during, 1) << r.err;
    EXPECT_GE(after, 1) << r.err;
    // The input thread waits in its frame loop, after the pad read's port was opened.
    EXPECT_NE(std::string::npos, r.err.find("[T3 p=80 st=2")) << r.err;
}

}  // namespace
