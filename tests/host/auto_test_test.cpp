// The automated-test harness in process: options, the input-script grammar, the
// test-frame schedule and limits, the frame lines, the PNG files (read back with
// stb_image) and the pacing report.
#include "host/auto_test.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "host/save_state_requests.h"
#include "input/pad_override.h"
#include "runtime/ps2_runtime.h"
#include "savestate/save_state_file.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"

namespace {

namespace fs = std::filesystem;
using hosttest::PictureBackend;

// std::getline drops the line ends and still returns a last piece that has none, so "a\nb" and
// "a\nb\n" both give two lines and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Counts lines, not occurrences: a line that holds the needle twice adds one. The harness writes a
// line for a test frame, so counting "[autotest] frame=" counts frames.
size_t countMatching(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (const std::string& l : lines(text))
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Zero is the answer for a name that is not known, so it can be OR-ed into a button mask without
// effect. The match is by case and without trimming, which the last three rows hold, and "X" is a
// second name for the CROSS bit 0x4000.
TEST(PadButtonNames, ExactNamesOnly) {
    const struct {
        const char* name;
        uint16_t bit;
    } cases[] = {
        {"SELECT", 0x0001}, {"L3", 0x0002},   {"R3", 0x0004},     {"START", 0x0008},  {"UP", 0x0010},
        {"RIGHT", 0x0020},  {"DOWN", 0x0040}, {"LEFT", 0x0080},   {"L2", 0x0100},     {"R2", 0x0200},
        {"L1", 0x0400},     {"R1", 0x0800},   {"TRIANGLE", 0x1000}, {"CIRCLE", 0x2000}, {"CROSS", 0x4000},
        {"X", 0x4000},      {"SQUARE", 0x8000}, {"cross", 0},     {"START ", 0},      {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePadButtonName(c.name), c.bit) << c.name;
}

// An entry is first-last:items, with "V" in front when the range counts vertical blanks instead of
// host frames. Commas part the entries and "+" parts the items of one entry.
TEST(InputScript, GrammarCases) {
    const auto script = parseInputScript("V120-180:CROSS+LX=0,300-320:START");
    ASSERT_EQ(script.size(), 2u);
    EXPECT_TRUE(script[0].byVsync);
    EXPECT_EQ(script[0].first, 120u);
    EXPECT_EQ(script[0].last, 180u);
    EXPECT_EQ(script[0].buttons, 0x4000);
    EXPECT_EQ(script[0].lx, 0);
    // A stick axis the entry does not name reads 128, the centre, while LX=0 above is a real
    // deflection to one end.
    EXPECT_EQ(script[0].ly, 128);
    EXPECT_FALSE(script[1].byVsync);
    EXPECT_EQ(script[1].first, 300u);
    EXPECT_EQ(script[1].buttons, 0x0008);

    // No "-", no ":", or the first "-" after the first ":": skipped.
    EXPECT_TRUE(parseInputScript("10:START").empty());
    EXPECT_TRUE(parseInputScript("10-20").empty());
    EXPECT_TRUE(parseInputScript("5:1-2").empty());

    // Bad parts are dropped one by one, not the whole entry: BOGUS and the bare LX at the end
    // change nothing, so the earlier LX=-1 stands. The second entry shows that a small "v" works
    // too and that an empty item list still makes an entry.
    const auto odd = parseInputScript("abc-7x:X+BOGUS+LX=-1+RY=300+LX,v5-5:");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].first, 0u);  // not a number
    EXPECT_EQ(odd[0].last, 7u);   // read up to the first non-digit
    EXPECT_EQ(odd[0].buttons, 0x4000);
    EXPECT_EQ(odd[0].lx, 255);  // low 8 bits of -1
    // 300 is 256 + 44, so the value wraps instead of being held at 255.
    EXPECT_EQ(odd[0].ry, 44);   // low 8 bits of 300
    EXPECT_TRUE(odd[1].byVsync);
    EXPECT_EQ(odd[1].buttons, 0);
}

// At frame 5 both frame ranges are active, so their buttons are joined. A later entry replaces an
// axis only if it names it: LX goes from 10 to 200, but LY keeps the 20 of the first entry.
TEST(InputScript, OverlappingEntriesCombineAndLaterSticksWin) {
    const auto script = parseInputScript("1-10:CROSS+LX=10+LY=20,5-6:START+LX=200,V10-5:SQUARE");
    ScriptedPadState s = evaluateInputScript(script, 5, 7);
    // Pressed buttons are cleared bits: 0x4000 | 0x0008 is 0x4008, and its 16-bit complement is
    // 0xBFF7. The cast is needed because ~ works on int and would leave the upper bits set.
    EXPECT_EQ(s.buttonsActiveLow, static_cast<uint16_t>(~(0x4000 | 0x0008)));
    EXPECT_EQ(s.lx, 200);
    EXPECT_EQ(s.ly, 20);
    EXPECT_EQ(s.rx, 128);
    s = evaluateInputScript(script, 11, 7);  // nothing active; V10-5 never matches
    EXPECT_EQ(s.buttonsActiveLow, 0xFFFF);
    EXPECT_EQ(s.lx, 128);
}

// Frame 3 is outside the entry's range, yet the override stays active with all buttons released
// (0xFFFF). A script thus holds the pad between its entries too, and does not hand it back as soon
// as a range ends.
TEST(InputScript, OverrideIsSetEveryIterationWhileAScriptExists) {
    AutotestOptions o;
    o.inputScript = parseInputScript("2-2:CIRCLE");
    playInputScript(o, 2, 0);
    PadOverrideState p = PadGetOverride();
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.buttons, static_cast<uint16_t>(~0x2000));
    playInputScript(o, 3, 0);
    p = PadGetOverride();
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.buttons, 0xFFFF);
}

// The flags follow different rules. Headless is on as soon as its variable holds a text, even
// "no", while the other two flags here go by the text itself: "yes" leaves the remap page closed
// and "1x" turns the interpolated-only shot on.
TEST(AutotestOptionsTest, EnvironmentRules) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    const fs::path shots = tmp / "a" / "b";
    env.set(app_env::kHeadless.name, "no");
    env.set(host_env::kScreenshotDir.name, shots.string());
    // Leading blanks and a plus sign are skipped and reading stops at the first character that is
    // no digit, which gives 12.
    env.set(host_env::kScreenshotEvery.name, "  +12abc");
    // A negative number becomes 0. Taken as unsigned it would turn into a huge interval instead.
    env.set(host_env::kScreenshotVsyncEvery.name, "-5");
    env.set(host_env::kMaxFrames.name, "0");
    // Twenty-three digits do not fit in 64 bits. The check below asks only for a very large
    // result, so that an overflow cannot turn into a small limit that ends the run early.
    env.set(host_env::kMaxVsyncs.name, "99999999999999999999999");
    env.set(host_env::kOpenPanelTab.name, " 3");
    env.set(host_env::kOpenRemapPage.name, "yes");
    env.set(host_env::kGlShotInterpOnly.name, "1x");
    env.set(host_env::kInputScript.name, "1-2:UP");
    const AutotestOptions o = loadAutotestOptions();
    EXPECT_TRUE(o.headless);
    EXPECT_TRUE(fs::is_directory(shots));  // created at once with its parents
    EXPECT_EQ(o.screenshotEvery, 12u);
    EXPECT_EQ(o.screenshotEveryVsync, 0u);
    EXPECT_EQ(o.maxFrames, 0u);
    EXPECT_GT(o.maxVsyncs, 1000000000000ull);
    EXPECT_EQ(o.openPanelTab, 3);
    EXPECT_FALSE(o.openRemapPage);
    EXPECT_TRUE(o.glShotInterpOnly);
    EXPECT_EQ(o.inputScript.size(), 1u);

    // Tabs 0 to 3 are accepted and -1 means that no tab is asked for. A text without a leading
    // number must give -1 too, since reading it as 0 would open the first tab.
    const struct {
        const char* text;
        int tab;
    } tabs[] = {{"0", 0}, {"4", -1}, {"-1", -1}, {"x", -1}, {"", -1}, {"2abc", 2}};
    for (const auto& t : tabs) {
        env.set(host_env::kOpenPanelTab.name, t.text);
        EXPECT_EQ(loadAutotestOptions().openPanelTab, t.tab) << t.text;
    }
    env.unset(host_env::kScreenshotDir.name);
    env.unset(host_env::kScreenshotEvery.name);
    env.unset(app_env::kHeadless.name);
    // The defaults of the three variables just removed: frames are still scheduled at every 60th,
    // but the folder for them is empty.
    const AutotestOptions d = loadAutotestOptions();
    EXPECT_FALSE(d.headless);
    EXPECT_TRUE(d.screenshotDir.empty());
    EXPECT_EQ(d.screenshotEvery, 60u);
}

// A runtime whose GS shows a test picture, and a harness run over chosen counters.
class HarnessTest : public ::testing::Test {
protected:
    // The picture is held jointly by the fixture and the backend inside the runtime, so a test can
    // change what the GS shows after the runtime is built. The harness is not started here,
    // because tests first adjust the options.
    void SetUp() override {
        shared = std::make_shared<PictureBackend::Shared>();
        runtime = hosttest::runtimeWithPicture(shared);
        options.screenshotDir = tmp.path().string();
    }
    // Call it after the options are filled in and before run(): it prepares the state that the
    // iterations then advance.
    void start() { startAutoTest(*runtime, options, state); }
    // Runs iterations (frame, vsync) and returns what the harness wrote to stderr.
    std::string run(const std::vector<std::pair<uint64_t, uint64_t>>& steps, bool* stopped = nullptr) {
        // Capturing starts with the first step, so what start() wrote is not part of the result.
        testing::internal::CaptureStderr();
        bool stop = false;
        for (const auto& [f, v] : steps) {
            stop = advanceAutoTest(*runtime, options, state, f, v);
            // Steps after the one that asks to stop are not run, so the flag handed back belongs
            // to the last step made. With no steps at all it is false.
            if (stop) break;
        }
        if (stopped) *stopped = stop;
        return testing::internal::GetCapturedStderr();
    }
    // Only columns below w / 2 get the colour and the rest is zero, so a lit colour at an even
    // width makes exactly half of the picture non-black. The lowest byte of the colour is red.
    void setPicture(uint32_t w, uint32_t h, uint32_t colour) {
        shared->set(hosttest::makePicture(w, h, [&](uint32_t x, uint32_t y) { return (x < w / 2) ? colour : 0u; }),
                    w, h);
    }

    // Declared first and so destroyed last: the folder outlives the runtime and the harness state
    // that may still refer to files in it.
    lqtest::TempDir tmp;
    std::shared_ptr<PictureBackend::Shared> shared;
    // Held by pointer so that a test can replace it in mid-run with a fresh one.
    std::unique_ptr<PS2Runtime> runtime;
    AutotestOptions options;
    AutoTestState state;
};

// 120 iterations give frames 1, 60 and 120: the first one is taken besides the multiples of the
// interval.
TEST_F(HarnessTest, FramesAtOneAndEverySixtyWithTheirLinesAndReadablePngs) {
    setPicture(64, 32, 0x000000FFu);  // left half red, right half black (alpha 0 in the source)
    start();
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    for (uint64_t f = 1; f <= 120; ++f) steps.push_back({f, f / 2});
    const std::string err = run(steps);
    for (const char* name : {"frame_000001.png", "frame_000060.png", "frame_000120.png"})
        EXPECT_TRUE(fs::exists(tmp / name)) << name;
    EXPECT_EQ(countMatching(err, "[autotest] frame="), 3u) << err;
    // Iteration 60 is run with a vertical blank count of 30, but the line says vsync=0. The number
    // in the line is therefore not the one handed to advanceAutoTest, and a test must not expect
    // it to be.
    EXPECT_TRUE(std::regex_search(err, std::regex("\\[autotest\\] frame=60 vsync=0 overlay='' size=64x32 "
                                                  "dispFbp=0 nonBlack=50% saved=frame_000060.png\n")))
        << err;

    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load((tmp / "frame_000060.png").string().c_str(), &w, &h, &comp, 4);
    ASSERT_NE(px, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    // Row 5 of a picture 64 wide with four bytes a pixel, as asked of stbi_load. Column 3 lies in
    // the red half and column 60 in the black one, both well away from the border at 32.
    const unsigned char* left = px + (5 * 64 + 3) * 4;
    const unsigned char* right = px + (5 * 64 + 60) * 4;
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[1], 0);
    EXPECT_EQ(left[3], 255);  // alpha forced opaque
    EXPECT_EQ(right[0], 0);
    EXPECT_EQ(right[3], 255);
    stbi_image_free(px);
}

// With an interval of 100, a count of 95 is too early. 230 passes both 100 and 200 but gives a
// single frame, and the next due point is 300, so 250 and 299 give nothing. The files carry the
// blank count, and the schedule by host frames is off: frame 1 is not written.
TEST_F(HarnessTest, VsyncScheduleCatchesUpWithOneFrame) {
    setPicture(16, 16, 0xFFFFFFFFu);
    options.screenshotEveryVsync = 100;
    start();
    const std::string err = run({{1, 95}, {2, 230}, {3, 250}, {4, 299}, {5, 300}});
    EXPECT_EQ(countMatching(err, "[autotest] frame="), 2u) << err;
    EXPECT_TRUE(fs::exists(tmp / "frame_000230.png"));
    EXPECT_TRUE(fs::exists(tmp / "frame_000300.png"));
    EXPECT_FALSE(fs::exists(tmp / "frame_000001.png"));
    EXPECT_EQ(state.nextVsyncFrame, 400u);
}

// One step reaches both limits at once. Only the line of the vertical blank limit may appear,
// since that one is tested first and ends the run.
TEST_F(HarnessTest, LimitsVsyncFirstAndNoSecondFrame) {
    setPicture(8, 8, 0u);  // all black
    options.maxVsyncs = 10;
    options.maxFrames = 60;
    start();
    bool stopped = false;
    const std::string err = run({{60, 10}}, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(runtime->stopRequested());
    EXPECT_NE(err.find("[autotest] Reached LUMBREL_MAX_VSYNCS=10, stopping cleanly.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(host_env::kMaxFrames.name), std::string::npos);
    // Frame 60 was due anyway: the limit does not add a second one.
    EXPECT_EQ(countMatching(err, "[autotest] frame="), 1u) << err;
    EXPECT_NE(err.find("nonBlack=0%"), std::string::npos);
}

// Frame 3 is neither the first nor a multiple of 60, so its picture comes from the limit alone.
// Its name uses the host frame 3 and not the blank count 7, because no schedule by vertical blanks
// is set.
TEST_F(HarnessTest, FrameLimitTakesAFinalFrameLabelledWithTheFrame) {
    setPicture(8, 8, 0xFF00FF00u);
    options.maxFrames = 3;
    start();
    bool stopped = false;
    const std::string err = run({{2, 4}, {3, 7}}, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(fs::exists(tmp / "frame_000003.png"));
    EXPECT_FALSE(fs::exists(tmp / "frame_000007.png"));
    EXPECT_NE(err.find("[autotest] frame=3 vsync="), std::string::npos) << err;
    EXPECT_NE(err.find("[autotest] Reached LUMBREL_MAX_FRAMES=3, stopping cleanly."), std::string::npos);
}

// The backend has been given no picture. The registers are set to known values so that the line,
// which prints them in hexadecimal to help explain the missing frame, can be compared whole.
TEST_F(HarnessTest, NoPictureGivesTheNoFrameForm) {
    runtime->memory().gsRegisters()[GSPrivRegs::PMODE] = 0x66;
    runtime->memory().gsRegisters()[GSPrivRegs::DISPFB1] = 0x1400;
    runtime->memory().gsRegisters()[GSPrivRegs::DISPLAY1] = 0xDF9FF0000Aull;
    start();
    const std::string err = run({{1, 0}});
    EXPECT_NE(err.find("[autotest] frame=1 vsync=0 overlay='' pmode=0x66 dispfb1=0x1400 display1=0xdf9ff0000a threads=0 "
                       "NO_FRAME\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A path below a regular file cannot be created, so the write is sure to fail. The frame must
// still get its line, with the failure in place of the saved name.
TEST_F(HarnessTest, FailedWriteSaysSaveFailed) {
    setPicture(8, 8, 0xFFFFFFFFu);
    lqtest::writeFile(tmp / "blocker", "x");
    options.screenshotDir = (tmp / "blocker").string();  // a file, not a folder
    start();
    const std::string err = run({{1, 0}});
    EXPECT_NE(err.find(" saveFailed=frame_000001.png"), std::string::npos) << err;
    EXPECT_EQ(err.find(" saved="), std::string::npos);
}

// Both requests fall due at the same blank but share one request slot, where 1 is a save, 2 a load
// and 0 means free. Posting the load at once would overwrite the save, so it has to wait for a
// later iteration that finds the slot free.
TEST_F(HarnessTest, ScheduledSaveThenLoadWithoutLosingTheSave) {
    options.screenshotDir.clear();
    options.saveStateVsync = 5;
    options.loadStateVsync = 5;
    options.saveStateTestPath = (tmp / "t.ps2state").string();
    start();
    run({{1, 4}});
    EXPECT_EQ(runtime->saveStateRequest.operation, 0);
    run({{2, 5}});
    EXPECT_EQ(runtime->saveStateRequest.operation, 1);
    EXPECT_EQ(runtime->saveStateRequest.path, options.saveStateTestPath);
    EXPECT_FALSE(state.loadDone);  // waits: the save is still pending
    runtime->saveStateRequest.operation = 0;  // the game thread took it
    run({{3, 6}});
    EXPECT_EQ(runtime->saveStateRequest.operation, 2);
    EXPECT_TRUE(state.loadDone);
    runtime->saveStateRequest.operation = 0;
    run({{4, 7}});
    EXPECT_EQ(runtime->saveStateRequest.operation, 0);  // each fires once
}

// The game thread serves the harness's requests at its own pace: the limit waits for a
// load that is due, posted, or taken and not yet reported.
TEST_F(HarnessTest, LimitsWaitForTheHarnessRequestsOutcome) {
    options.screenshotDir.clear();
    options.loadStateVsync = 5;
    options.maxVsyncs = 10;
    options.saveStateTestPath = (tmp / "t.ps2state").string();
    start();
    // The occupied slot keeps the harness from posting its own load, although blank 12 is past
    // both the load point 5 and the limit 10.
    runtime->saveStateRequest.operation = 1;  // someone else's save, still pending
    bool stopped = true;
    run({{1, 12}}, &stopped);
    EXPECT_FALSE(stopped) << "the due load is not even posted";
    runtime->saveStateRequest.operation = 0;
    run({{2, 12}}, &stopped);
    EXPECT_FALSE(stopped) << "the load is posted";
    EXPECT_EQ(runtime->saveStateRequest.operation, 2);
    runtime->saveStateRequest.operation = 0;
    // Taken but not finished: the slot is free again while the serving flag is up. A limit that
    // looked at the slot alone would stop the run in the middle of the load.
    runtime->saveStateRequest.serving = true;
    run({{3, 12}}, &stopped);
    EXPECT_FALSE(stopped) << "the load is being served";
    runtime->saveStateRequest.serving = false;
    const std::string err = run({{4, 12}}, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_NE(err.find("[autotest] Reached LUMBREL_MAX_VSYNCS=10, stopping cleanly.\n"), std::string::npos) << err;
}

// A headless run a load left half-restored is not one that reached its limit: the host
// loop ends it with the failure's own line. With a window the limit still ends the run.
TEST_F(HarnessTest, LimitsLeaveAHalfRestoredHeadlessRunToItsFailureLine) {
    options.screenshotDir.clear();
    options.maxVsyncs = 10;
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "window");
        options.headless = headless;
        start();
        // A state whose GS chunk is refused after guest memory took the new state.
        const std::string path = (tmp / "broken.ps2state").string();
        std::string error;
        ASSERT_TRUE(runtime->saveState(path, error)) << error;
        SaveStateFile file;
        ASSERT_TRUE(readSaveStateFile(path, file, &error)) << error;
        // XOR with a nonzero value is sure to change the byte, whatever it was. The file is then
        // written again with the normal writer, so it can still be read as a save state.
        findSaveStateChunk(file, saveStateChunkTag("GS00"))->data[0] ^= 0x5A;
        ASSERT_TRUE(writeSaveStateFile(path, file, &error)) << error;
        // The refusal alone is not enough for this test. The restore must also leave the runtime
        // marked as incomplete, which is the condition the limits look at in a headless run.
        ASSERT_FALSE(runtime->restoreSaveState(path, error));
        ASSERT_TRUE(runtime->restoreIncomplete()) << error;
        bool stopped = false;
        const std::string err = run({{1, 12}}, &stopped);
        EXPECT_EQ(stopped, !headless);
        EXPECT_EQ(err.find("[autotest] Reached") != std::string::npos, !headless) << err;
        // The incomplete mark belongs to the runtime, so the second pass needs a new one. It also
        // has to save a whole state again at its start.
        runtime = hosttest::runtimeWithPicture(shared);
    }
}

// With no test path in the options the save goes to slot 1 under the configured root. The check
// goes up two levels, so it requires one folder between the root and the file without fixing its
// name.
TEST_F(HarnessTest, ScheduledSaveDefaultsToSlotOne) {
    lqtest::EnvGuard env;
    env.set(host_env::kSaveStateDir.name, (tmp / "states").string());
    options.screenshotDir.clear();
    options.saveStateVsync = 1;
    start();
    run({{1, 1}});
    EXPECT_EQ(fs::path(runtime->saveStateRequest.path).filename(), "slot1.ps2state");
    EXPECT_EQ(fs::path(runtime->saveStateRequest.path).parent_path().parent_path(), tmp / "states");
}

// The answer is the tab number once and -1 at other times. The menu waits for the save, which
// otherwise could be made with the menu already open.
TEST_F(HarnessTest, MenuOpensOnceAfterTheScheduledSaveCompleted) {
    options.openPanelTab = 2;
    options.saveStateVsync = 3;
    start();
    EXPECT_EQ(takeAutoTestMenuPage(*runtime, state), -1);  // save not yet posted
    run({{1, 3}});
    EXPECT_EQ(takeAutoTestMenuPage(*runtime, state), -1);  // posted, not completed
    // The request slot still holds the save here. It is this counter, not a free slot, that tells
    // the harness that a save was completed.
    runtime->saveStateCounter.store(1);
    EXPECT_EQ(takeAutoTestMenuPage(*runtime, state), 2);
    EXPECT_EQ(takeAutoTestMenuPage(*runtime, state), -1);
}

// The times differ from run to run, so the pattern accepts any number for them, exponent form
// included. The counts are fixed, because no blank passed and no sound was played.
TEST_F(HarnessTest, ProfileLinesFollowAPictureFrame) {
    lqtest::EnvGuard env;
    env.set(app_env::kProfile.name, "1");
    setPicture(8, 8, 0xFFFFFFFFu);
    start();
    const std::string err = run({{1, 0}});
    EXPECT_TRUE(std::regex_search(err, std::regex("\n\\[prof\\] netWall=[0-9.e+-]+ms\\(dVs=0,ms/vs=0,fps=0,shot="
                                                  "[0-9.e+-]+ms\\) ee=[0-9.e+-]+ms dma=")))
        << err;
    EXPECT_NE(err.find(" iop="), std::string::npos);
    EXPECT_NE(err.find("[prof-gs] triFail(ate="), std::string::npos);
    EXPECT_EQ(err.find("[prof-vk]"), std::string::npos);  // nothing counted by a Vulkan backend
    EXPECT_NE(err.find("\n[spu2] active=0 kon=0 dma=0B adma=0B peak=(0,0) revMask=0x0 revPeak=(0,0)\n"),
              std::string::npos)
        << err;
}

TEST(FramePacing, ReportsEverySixtyFramesWithDupAndSkip) {
    FramePacingReport r;
    r.enabled = true;
    // The times are made up from a fixed start instead of read from the clock, so the averages and
    // rates can be compared to the last digit.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
    r.start(t0, 0);
    std::string out;
    uint64_t vsync = 0;
    for (int i = 1; i <= 60; ++i) {
        // 10 ms frames except one of 40 ms (the 30th); the vsync repeats once (10th)
        // and jumps by 3 once (20th).
        vsync += (i == 10) ? 0 : (i == 20 ? 3 : 1);
        // From the 30th frame on, each time is 30 ms later, which lengthens only the step from 29
        // to 30: 290 ms to 330 ms. The sum is 630 ms, so 60 / 0.63 gives 95.24 frames and 61 /
        // 0.63 gives 96.83 blanks a second. The jump by 3 counts as two skipped.
        out += r.report(vsync, 60, t0 + std::chrono::milliseconds(10 * i + (i >= 30 ? 30 : 0)));
    }
    ASSERT_FALSE(out.empty());
    // 60 frames over 0.63 s; 61 vsyncs counted.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\[prof-pacing\\] hostFps=95\\.24 frameMs\\(avg=10\\.50,"
                                                  "min=10\\.00,max=40\\.00,p95=10\\.00,p99=10\\.00\\) "
                                                  "guestVsyncHz=96\\.83 dup=1 skip=2 cap=60\n$")))
        << out;
    EXPECT_TRUE(r.report(vsync, 60, t0 + std::chrono::milliseconds(640)).empty());  // a new window starts
}

// The report is off unless enabled. The loop makes 100 calls because fewer than 60 would be silent
// with profiling on as well.
TEST(FramePacing, SilentWhenProfilingIsOff) {
    FramePacingReport r;
    r.start(std::chrono::steady_clock::now(), 0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(r.report(i, 60, std::chrono::steady_clock::now()).empty());
}

// Each refused call has one bad argument, so each check is tested alone. The last call also shows
// that the writer keeps the alpha it is given, 4 here: the opaque alpha of test frames is set
// before the pixels get this far.
TEST(WritePng, RefusesMissingInputs) {
    lqtest::TempDir tmp;
    const uint8_t px[4] = {1, 2, 3, 4};
    const std::string path = (tmp / "x.png").string();
    EXPECT_FALSE(writePngFile(nullptr, px, 1, 1));
    EXPECT_FALSE(writePngFile("", px, 1, 1));
    EXPECT_FALSE(writePngFile(path.c_str(), nullptr, 1, 1));
    EXPECT_FALSE(writePngFile(path.c_str(), px, 0, 1));
    EXPECT_TRUE(writePngFile(path.c_str(), px, 1, 1));
    int w = 0, h = 0, c = 0;
    unsigned char* back = stbi_load(path.c_str(), &w, &h, &c, 4);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[3], 4);
    stbi_image_free(back);
}

}  // namespace

namespace {

// The GL shot in a real window: its line reports the present it was taken after.
class GlShotWindow : public hosttest::WindowTest {
protected:
    // The shot is taken after the clear and before EndDrawing, while the window's frame is still
    // being drawn. The result is empty when the harness decides against a shot, which the tests
    // use as their sign of a skipped present.
    std::string shoot(bool interpolated, float alpha, bool guided) {
        testing::internal::CaptureStderr();
        hostlayer::BeginDrawing();
        hostlayer::ClearBackground(hostlayer::BLACK);
        autoTestGlScreenshot(runtime, state, 5, interpolated, alpha, guided);
        hostlayer::EndDrawing();
        return testing::internal::GetCapturedStderr();
    }
    lqtest::TempDir tmp;
    PS2Runtime runtime;
    AutotestOptions options;
    AutoTestState state;
};

}  // namespace

TEST_F(GlShotWindow, PlainPresentReportsAlphaOne) {
    options.glShotPath = (tmp / "gl.png").string();
    startAutoTest(runtime, options, state);
    const std::string err = shoot(false, 1.0f, false);
    EXPECT_NE(err.find(" vsync=5 interpAlpha=1.000 guide=0\n"), std::string::npos) << err;
    EXPECT_TRUE(state.glShotDone);
}

// A skipped present must not use up the single shot, so glShotDone stays false until the third
// call. The values show that 0.9 is too near the new picture and 0.5 is not; the border between
// them is not fixed here.
TEST_F(GlShotWindow, InterpolatedOnlyWaitsForAnInBetweenPresent) {
    options.glShotPath = (tmp / "gl.png").string();
    options.glShotInterpOnly = true;
    startAutoTest(runtime, options, state);
    EXPECT_EQ(shoot(false, 1.0f, false), "");  // a plain present
    EXPECT_EQ(shoot(true, 0.9f, true), "");    // interpolated, but too close to the new picture
    EXPECT_FALSE(state.glShotDone);
    const std::string err = shoot(true, 0.5f, true);
    EXPECT_NE(err.find(" interpAlpha=0.500 guide=1\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(tmp / "gl.png"));
}
