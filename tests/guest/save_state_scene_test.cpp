// The sample guest's save-state scene end to end. A first run holds START and SELECT for
// a few frames (the state thread latches that in guest memory and starts drawing its
// sprite), takes a state through the automated-test hook and goes on; a second run,
// without the press, loads that file early. From then on both runs must show the same
// pixels at the same guest vertical-blank counts, the sprite included, and the file must
// pass the independent reader.

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <map>
#include <regex>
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

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

Picture loadPicture(const fs::path& p) {
    Picture pic;
    int n = 0;
    if (uint8_t* data = stbi_load(p.string().c_str(), &pic.width, &pic.height, &n, 4)) {
        pic.rgba.assign(data, data + size_t(pic.width) * pic.height * 4);
        stbi_image_free(data);
    }
    return pic;
}

// Test frames by the vertical-blank count of their line.
std::map<uint64_t, std::string> framesByVsync(const std::string& log) {
    std::map<uint64_t, std::string> out;
    static const std::regex line(R"(\[autotest\] frame=\d+ vsync=(\d+) [^\n]* saved=(frame_\d+\.png))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out[std::stoull((*it)[1])] = (*it)[2];
    return out;
}

struct SampleRun {
    lqtest::ProcessResult result;
    fs::path frames;
};

SampleRun runSample(const lqtest::TempDir& tmp, const std::string& name, lqtest::ChildEnv extra) {
    SampleRun run;
    run.frames = tmp / name;
    lqtest::ChildEnv env = {
        {app_env::kHeadless.name, "1"},
        // Probes are in GS pixels: test frames at the GS size on any backend.
        {gs_env::kScale.name, "1"},
        {"LOCALAPPDATA", (tmp / "appdata").string()},
        {"XDG_DATA_HOME", (tmp / "appdata").string()},
        {host_env::kMaxVsyncs.name, "120"},
        {host_env::kScreenshotDir.name, run.frames.string()},
        // A test frame at every blank, so the two runs' frames lie side by side.
        {host_env::kScreenshotVsyncEvery.name, "1"},
        {host_env::kSaveStateTestPath.name, (tmp / "stage8.ps2state").string()},
        // One sample per pixel: a multisampled target keeps its edge coverage per sample,
        // and GS memory, so the state, holds only the resolved picture. The VU scene
        // redraws its square every frame without clearing, so after a load (targets
        // rebuilt from memory) its edges would blend over the resolved edges once more.
        {gs_env::kMsaa.name, "1"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    run.result = lqtest::runProcess(LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH}, env, tmp.path(), 120);
    return run;
}

constexpr int kSpriteX = 200, kSpriteY = 15;  // inside the state sprite

// backend: LUMBREL_GS_BACKEND, or none for the automatic choice.
void checkLoadedStateReproducesThePicture(const std::optional<std::string>& backend) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard guard;
    const fs::path state = tmp / "stage8.ps2state";

    const SampleRun first = runSample(tmp, "first",
                                // Held over most of the blanks before the save: the script
                                // acts at host frames, and on a loaded machine a host frame
                                // can come many blanks after the one before.
                                {{host_env::kInputScript.name, "v2-39:START+SELECT"},
                                 {host_env::kSaveStateVsync.name, "40"},
                                 {host_env::kGsBackend.name, backend}});
    ASSERT_EQ(0, first.result.exitCode) << first.result.err;
    ASSERT_NE(first.result.err.find("[savestate] saved " + state.string() + " vsync="), std::string::npos)
        << first.result.err;
    ASSERT_TRUE(fs::exists(state));

    const SampleRun second = runSample(tmp, "second",
                                       {{host_env::kLoadStateVsync.name, "8"}, {host_env::kGsBackend.name, backend}});
    ASSERT_EQ(0, second.result.exitCode) << second.result.err;
    ASSERT_NE(second.result.err.find("[savestate] loaded " + state.string() + " vsync="), std::string::npos)
        << second.result.err;

    const auto a = framesByVsync(first.result.err);
    const auto b = framesByVsync(second.result.err);
    // The host takes a test frame at a blank while the guest's thread draws at its own
    // pace, so the two runs' pictures change at blanks a little apart, and now and then a
    // frame is caught while the guest draws. On a slow build the host's frames also fall
    // several blanks apart (every fourth blank under ASan) and in another phase in each
    // run, and the guest's own pace drifts by a few blanks against them. Nearly every
    // loaded-run frame must equal one of the saving run's frames within eight blanks of
    // it (those the first run took; two on each side of it at that spacing), pixel for
    // pixel; a load that restored the wrong machine matches none.
    auto samePicture = [](const Picture& p, const Picture& q) {
        if (p.width != q.width || p.height != q.height) return false;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (std::memcmp(p.at(x, y), q.at(x, y), 3) != 0) return false;
        return true;
    };
    int compared = 0, matches = 0;
    std::string unmatched;
    for (const auto& [vsync, name] : b) {
        if (vsync < 48) continue;
        std::vector<uint64_t> near;
        for (uint64_t v = vsync - 8; v <= vsync + 8; ++v)
            if (a.count(v)) near.push_back(v);
        if (near.empty()) continue;
        const Picture pb = loadPicture(second.frames / name);
        ASSERT_EQ(pb.width, int(kScreenWidth)) << name;
        bool matched = false;
        for (const uint64_t v : near) matched = matched || samePicture(loadPicture(first.frames / a.at(v)), pb);
        if (matched) ++matches;
        else unmatched += " " + std::to_string(vsync);
        // The sprite is there, and only guest memory from the first run can have put it.
        EXPECT_EQ(pb.at(kSpriteX, kSpriteY)[0], kStateSpriteRed) << "vsync " << vsync;
        EXPECT_EQ(pb.at(kSpriteX, kSpriteY)[2], kStateSpriteBlue) << "vsync " << vsync;
        ++compared;
    }
    EXPECT_GE(compared, 3) << first.result.err << second.result.err;
    // One frame in ten may miss, and at least one however few were compared: with seven
    // frames a single caught mid-draw is no sign of a wrong load, which matches none.
    EXPECT_GE(matches + std::max(1, compared / 10), compared) << "the loaded run's frames at vsyncs" << unmatched
                                                              << " equal none of the saving run's frames within eight blanks";
    // Before its load the second run has no latch: no sprite.
    ASSERT_TRUE(b.count(16) == 0 || loadPicture(second.frames / b.at(16)).at(kSpriteX, kSpriteY)[0] != kStateSpriteRed);

    // The independent reader takes the file as it is.
    const fs::path out = tmp / "reader";
    fs::create_directories(out);
    const lqtest::ProcessResult reader = lqtest::runProcess(
        lqtest::onPath("python3"), {std::string(LQ_SOURCE_DIR) + "/tests/savestate/read_save_state.py", state.string(),
                                    out.string()},
        {}, {}, 120);
    ASSERT_EQ(0, reader.exitCode) << reader.err;
    const std::string summary = lqtest::readFile(out / "summary.txt");
    EXPECT_NE(summary.find("key PLIM.01E\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("entry 00100008\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("chunks 12\nchunk 0 THMB 1 115208\nchunk 1 GS00 1 "), std::string::npos) << summary;
    const std::vector<std::string> order = {"GS00", "MEM0", "GIF0", "VU00", "VU10", "EESC",
                                            "IOP0", "VFS0", "KERN", "RT00", "OVLY"};
    size_t at = 0;
    for (const std::string& tag : order) {
        const size_t found = summary.find(" " + tag + " 1 ", at);
        ASSERT_NE(found, std::string::npos) << tag << "\n" << summary;
        at = found;
    }
    // The thumbnail: 240 x 120, every alpha byte 255.
    const std::string thumb = lqtest::readFile(out / "0.bin");
    ASSERT_EQ(thumb.size(), 8u + 240 * 120 * 4);
    for (size_t i = 8 + 3; i < thumb.size(); i += 4) ASSERT_EQ(uint8_t(thumb[i]), 255) << i;
}

// The automatic choice: the Vulkan backend where a device exists (lavapipe here).
TEST(SampleSaveStateScene, LoadedStateReproducesThePicture) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
    checkLoadedStateReproducesThePicture(std::nullopt);
}

TEST(SampleSaveStateScene, LoadedStateReproducesThePictureOnTheSoftwareRasteriser) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
    checkLoadedStateReproducesThePicture(std::string("cpu"));
}

}  // namespace

namespace {

// Pixels in a rectangle that look like the thumbnail's red triangle.
int redPixels(const Picture& p, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1 && y < p.height; ++y)
        for (int x = x0; x < x1 && x < p.width; ++x) {
            const uint8_t* c = p.at(x, y);
            if (c[0] > 180 && c[1] < 110 && c[2] < 90) ++n;
        }
    return n;
}

// In a window on an X server of our own: F1 saves the selected slot (1), Shift+F1 loads
// it, and the settings menu's state page then shows the slot with its thumbnail.
TEST(SampleSaveStateScene, HotKeysSaveAndLoadAndTheSlotPageShowsTheThumbnail) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    const std::string xdotool = lqtest::onPath("xdotool");
    if (xdotool.find('/') == std::string::npos) GTEST_SKIP() << "xdotool is not installed";
    lqtest::PrivateXvfb server;
    if (!server.start("1280x1024x24")) GTEST_SKIP() << "cannot start a private Xvfb";
    lqtest::TempDir tmp;
    lqtest::EnvGuard guard;
    const fs::path states = tmp / "states";
    const fs::path slot = states / "PLIM_01E" / "slot1.ps2state";
    lqtest::ChildEnv env = {
        {"DISPLAY", server.displayName()},
        {"SDL_AUDIODRIVER", "dummy"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"LOCALAPPDATA", (tmp / "appdata").string()},
        {"XDG_DATA_HOME", (tmp / "appdata").string()},
        {host_env::kSaveStateDir.name, states.string()},
        {host_env::kWindowSize.name, "960x720"},
        {app_env::kHeadless.name, std::nullopt},
    };

    // The keys go to the focused window; Shift is held across a frame of its own so the
    // host loop sees it down when F1 arrives.
    const fs::path script = tmp / "keys.sh";
    lqtest::writeFile(script, "\"$1\" \"$2\" 2>\"$3\" &\n"
                              "pid=$!\n"
                              "w=$(\"$4\" search --sync --pid $pid | head -n 1)\n"
                              "\"$4\" windowfocus --sync \"$w\"\n"
                              "sleep 2\n"
                              "\"$4\" key F1\n"
                              // Load only once the save is written: a stalled host frame
                              // could otherwise take both keys at once.
                              "i=0\n"
                              "while ! grep -q '\\[savestate\\] saved' \"$3\" && [ $i -lt 300 ]; do\n"
                              "  sleep 0.1; i=$((i+1))\n"
                              "done\n"
                              "\"$4\" keydown shift\nsleep 0.3\n\"$4\" key F1\nsleep 0.3\n\"$4\" keyup shift\n"
                              "wait $pid\n");
    env[host_env::kMaxVsyncs.name] = "600";
    const fs::path log = tmp / "keys.log";
    const lqtest::ProcessResult keys = lqtest::runProcess(
        "/bin/sh", {script.string(), LQ_PROGRAM_PATH, LQ_SAMPLE_ELF_PATH, log.string(), xdotool}, env, tmp.path(), 120);
    const std::string keysLog = lqtest::readFile(log);
    ASSERT_EQ(0, keys.exitCode) << keys.err << keysLog;
    if (keysLog.find("running headless") != std::string::npos) GTEST_SKIP() << "no window on this display";
    const size_t saved = keysLog.find("[savestate] saved " + slot.string() + " vsync=");
    const size_t loaded = keysLog.find("[savestate] loaded " + slot.string() + " vsync=");
    ASSERT_NE(saved, std::string::npos) << keysLog;
    ASSERT_NE(loaded, std::string::npos) << keysLog;
    EXPECT_LT(saved, loaded);

    // The state page, opened by the harness, with and without the slot file. What the page
    // shows comes from the slot file, not from the guest, so the shot is taken at the first
    // host frame from vsync 2 on, and the run ends after host frames: on a loaded machine
    // the host loop and the guest's thread run at rates of their own.
    env.erase(host_env::kMaxVsyncs.name);
    env[host_env::kMaxFrames.name] = "120";
    env[host_env::kOpenPanelTab.name] = "3";
    env[host_env::kGlShotVsync.name] = "2";
    auto pageShot = [&](const std::string& name) {
        env[host_env::kGlShotPath.name] = (tmp / name).string();
        const lqtest::ProcessResult r = lqtest::runProcess(LQ_PROGRAM_PATH, {LQ_SAMPLE_ELF_PATH}, env, tmp.path(), 120);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return loadPicture(tmp / name);
    };
    const Picture with = pageShot("with.png");
    fs::remove(slot);
    const Picture without = pageShot("without.png");
    ASSERT_EQ(with.width, 960);
    ASSERT_EQ(without.width, 960);
    // The details box of the selected slot (right half of the panel at this size).
    EXPECT_GE(redPixels(with, 430, 240, 780, 405), 500);
    EXPECT_LE(redPixels(without, 430, 240, 780, 405), 10);
}

}  // namespace
