#pragma once
// The automated-test harness: environment variables make the host loop stop after a
// number of host frames or guest vertical blanks, write PNG test frames of the guest
// display with one diagnostic line each, post a save and a load at given vertical
// blanks, open the quick-settings menu on a page, take one shot of the final window,
// and play a scripted pad input. With LUMBREL_PROFILE on the same hooks print the
// "[prof]" timing reports. Everything here runs on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class PS2Runtime;
class HostLoopPauseHandle;
class SettingsOverlay;
namespace qorv::iop {
class IopCore;
}

// One scripted input range. 128 on an axis is the centre and also "this entry does
// not set the axis".
struct InputScriptEntry {
    bool byVsync = false;  // the range counts guest vertical blanks, not host frames
    uint64_t first = 0;    // both inclusive
    uint64_t last = 0;
    uint16_t buttons = 0;  // PS2 pad bits, set = pressed
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
};

struct AutotestOptions {
    bool headless = false;
    std::string screenshotDir;      // empty: no test frames
    uint64_t screenshotEvery = 60;  // host frames between test frames
    uint64_t screenshotEveryVsync = 0;
    uint64_t maxFrames = 0;
    uint64_t maxVsyncs = 0;
    uint64_t saveStateVsync = 0;
    uint64_t loadStateVsync = 0;
    std::string saveStateTestPath;  // empty: the slot 1 file
    int32_t openPanelTab = -1;      // 0..3, -1 off
    bool openRemapPage = false;
    std::string glShotPath;
    uint64_t glShotVsync = 0;
    bool glShotInterpOnly = false;
    std::vector<InputScriptEntry> inputScript;
};
using AutoTestOptions = AutotestOptions;

// Reads every option once; creates the screenshot folder (errors ignored).
AutotestOptions loadAutotestOptions();
inline AutoTestOptions loadAutoTestOptions() { return loadAutotestOptions(); }

// The script grammar: entries "first-last:TOKEN+TOKEN" separated by ","; a leading "v"
// or "V" counts vertical blanks; tokens are button names or LX=/LY=/RX=/RY= values.
std::vector<InputScriptEntry> parseInputScript(const std::string& text);
// Exact, case-sensitive PS2 button names; 0 for anything else.
uint16_t parsePadButtonName(const std::string& name);

// The pad state the script gives for this frame, already in the PS2's active-low form.
struct ScriptedPadState {
    uint16_t buttonsActiveLow = 0xFFFF;
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
};
ScriptedPadState evaluateInputScript(const std::vector<InputScriptEntry>& script, uint64_t frame, uint64_t vsync);
// Sets the pad override every call while the script is not empty, so real pad input
// never reaches the guest during a scripted run.
void playInputScript(const AutotestOptions& options, uint64_t frame, uint64_t vsync);

// The "[prof]" interval: since the previous report (or the start of the run).
struct ProfileReportState {
    std::chrono::steady_clock::time_point lastReport = std::chrono::steady_clock::now();
    uint64_t lastVsync = 0;
};

// Writes "frame_%06llu.png" of the current GS display into `folder` and its
// "[autotest]" line (and, with profiling, the "[prof]" lines). Without a picture the
// line ends in NO_FRAME; a PNG that could not be written says "saveFailed=" in place
// of "saved=". Nothing happens without a runtime or with an empty folder. True when a
// test frame line was written.
bool captureTestFrame(PS2Runtime* runtime, uint64_t label, const std::string& folder, ProfileReportState* pacing,
                      qorv::iop::IopCore* iop);


// "[prof-pacing]": host frame times and the guest vertical-blank rate, once per second
// or per 60 frames, only while enabled (profiling on).
class FramePacingReport {
public:
    FramePacingReport();
    void start(std::chrono::steady_clock::time_point now, uint64_t vsync);
    // The line when one is due (empty otherwise).
    std::string report(uint64_t vsync, int fpsCap, std::chrono::steady_clock::time_point now);
    bool enabled = false;

private:
    std::chrono::steady_clock::time_point lastCall_{};
    std::chrono::steady_clock::time_point windowStart_{};
    uint64_t windowStartVsync_ = 0;
    std::vector<double> samples_;
    bool haveVsync_ = false;
    uint64_t lastVsync_ = 0;
    uint64_t dup_ = 0;
    uint64_t skip_ = 0;
};

// The harness's progress in one run, kept by the host loop.
struct AutoTestState {
    const AutotestOptions* options = nullptr;  // set by startAutoTest
    PS2Runtime* runtime = nullptr;
    bool saveDone = false;
    bool loadDone = false;
    bool menuOpened = false;
    bool glShotDone = false;
    uint64_t nextVsyncFrame = 0;
    ProfileReportState profile;
    FramePacingReport pacing;
};

// Start of the test-frame schedule and the pacing report. `options` must outlive the
// run's use of `state`.
void startAutoTest(PS2Runtime& runtime, const AutoTestOptions& options, AutoTestState& state);

// The harness steps of one iteration, after the frame counter and the vsync count were
// read: input script, scheduled save and load, the pause hold (when a handle is given),
// test frames, then the limits (the vsync limit first). True when a limit was reached:
// the stop is already requested and the loop must end. A scheduled load waits while a
// posted save is still pending, so a save and a load due together both happen, in
// that order.
bool advanceAutoTest(PS2Runtime& runtime, const AutoTestOptions& options, AutoTestState& state, uint64_t frame,
                     uint64_t vsyncCount, HostLoopPauseHandle* hold = nullptr,
                     const std::atomic<bool>* gameFinished = nullptr);

// One pacing sample per iteration (the "[prof-pacing]" report); `fpsCap` is the cap the
// loop paces on this iteration (0 uncapped).
void feedPacingReport(AutoTestState& state, uint64_t vsyncCount, int fpsCap);

// Window mode: once, when the scheduled save and load are out of the way, the page to
// open the quick-settings menu on (0..3); -1 when not (now).
int takeAutoTestMenuPage(const PS2Runtime& runtime, AutoTestState& state);
// The same, opening the menu on that page when an overlay is given.
void autoTestOpenMenu(PS2Runtime& runtime, AutoTestState& state, SettingsOverlay* overlay = nullptr);

// Window mode, after the overlays and the debugger, before the swap: the one shot of
// the whole window. `vsyncCount` is this iteration's guest vsync count; the other three
// describe this iteration's present (a plain present is not interpolated, alpha 1). A
// failed write is tried again next time.
void autoTestGlScreenshot(PS2Runtime& runtime, AutoTestState& state, uint64_t vsyncCount, bool interpolated,
                          float interpAlpha, bool guidedFlow);
