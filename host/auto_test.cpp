/*
 * Runs the emulator unattended from environment options: it plays a pad script, posts save and
 * load requests at set vsyncs, writes PNG frames with a status line on stderr, and stops the run
 * at a limit. loadAutotestOptions reads the settings, and startAutoTest ties them to an
 * AutoTestState before the other harness calls use that state. advanceAutoTest then takes the
 * current frame and vsync counts on each call and does the timed work. The state's done flags make
 * each request, the menu page and the GL shot happen once. FramePacingReport separately gathers
 * host frame times into windows and prints one line per window when profiling is on.
 */
#include "host/auto_test.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include "app/app_env.h"
#include "gs/gs_core.h"
#include "host/autotest_profile.h"
#include "host/host_env.h"
#include "host/save_state_requests.h"
#include "host/layer/host_layer.h"
#include "input/pad_override.h"
#include "iop/iop_core.h"
#include "kernel/ee_scheduler.h"
#include "runtime/pause_hold.h"
#include "runtime/ps2_runtime.h"
#include "spu2/spu2.h"

namespace {

using Clock = std::chrono::steady_clock;

// Unsigned decimal from the very start; no digits reads as 0.
uint64_t readUnsignedPrefix(const std::string& text) {
    // Stops at the first character that is not a digit, so "12ab" reads as 12 and "v10" as 0.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Saturates instead of wrapping: the test holds exactly when value * 10 + digit would pass
        // UINT64_MAX, and once at the maximum the value stays there for any further digits.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

// A harness count; the option's default when unset, not a number or not above 0.
uint64_t envCount(const EnvOption& option) { return static_cast<uint64_t>(envInteger(option)); }

// Lower-case digits without a 0x prefix; callers write the prefix themselves. Sixteen digits and
// the terminator fit in the buffer.
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// ------------------------------------------------------------------------ options

uint16_t parsePadButtonName(const std::string& name) {
    // The match is exact and case-sensitive. CROSS and X name the same bit, and the bits here are
    // active high; evaluateInputScript inverts them for the pad.
    static const struct {
        const char* name;
        uint16_t bit;
    } kButtons[] = {
        {"SELECT", 0x0001}, {"L3", 0x0002},     {"R3", 0x0004},     {"START", 0x0008},
        {"UP", 0x0010},     {"RIGHT", 0x0020},  {"DOWN", 0x0040},   {"LEFT", 0x0080},
        {"L2", 0x0100},     {"R2", 0x0200},     {"L1", 0x0400},     {"R1", 0x0800},
        {"TRIANGLE", 0x1000}, {"CIRCLE", 0x2000}, {"CROSS", 0x4000}, {"X", 0x4000},
        {"SQUARE", 0x8000},
    };
    for (const auto& b : kButtons)
        if (name == b.name) return b.bit;
    // Zero for an unknown name lets the parser OR the result in without a check, so a misspelt
    // button presses nothing.
    return 0;
}

// Entries are separated by commas, each first-last:token+token. "10-20:CROSS+LX=255" holds CROSS
// with the left stick's x at 255 for frames 10 to 20. Spaces are not trimmed.
std::vector<InputScriptEntry> parseInputScript(const std::string& text) {
    std::vector<InputScriptEntry> out;
    size_t start = 0;
    // The test is <= so that the text after the last comma, even when empty, is still visited;
    // start then becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;

        const size_t dash = entry.find('-');
        const size_t colon = entry.find(':');
        // A malformed entry is dropped and the rest of the script still counts. The first dash
        // must come before the colon, so a minus sign in an axis value cannot pass for the range's
        // dash.
        if (dash == std::string::npos || colon == std::string::npos || dash > colon) continue;

        InputScriptEntry e;
        std::string firstText = entry.substr(0, dash);
        // A leading v makes the range count vsyncs instead of host frames. It belongs on the first
        // number only: in "v5-v10" the end would read as 0 and the entry would never be active.
        if (!firstText.empty() && (firstText[0] == 'v' || firstText[0] == 'V')) {
            e.byVsync = true;
            firstText.erase(0, 1);
        }
        e.first = readUnsignedPrefix(firstText);
        e.last = readUnsignedPrefix(entry.substr(dash + 1, colon - dash - 1));

        // An entry with nothing after the colon is still kept; its single empty token adds no
        // button.
        const std::string tokens = entry.substr(colon + 1);
        size_t t = 0;
        while (t <= tokens.size()) {
            size_t tEnd = tokens.find('+', t);
            if (tEnd == std::string::npos) tEnd = tokens.size();
            const std::string token = tokens.substr(t, tEnd - t);
            t = tEnd + 1;
            uint8_t* axis = nullptr;
            // An axis token has a two-letter key and then '='. Any other token, including one with
            // an unknown key such as "L2=5", is looked up as a button name.
            if (token.size() >= 3 && token[2] == '=') {
                const std::string key = token.substr(0, 2);
                if (key == "LX") axis = &e.lx;
                else if (key == "LY") axis = &e.ly;
                else if (key == "RX") axis = &e.rx;
                else if (key == "RY") axis = &e.ry;
            }
            // The mask keeps the low eight bits, so values outside 0 to 255 wrap: -1 becomes 255
            // and 256 becomes 0.
            if (axis) *axis = static_cast<uint8_t>(readSignedPrefix(token.c_str() + 3) & 0xFF);
            else e.buttons = static_cast<uint16_t>(e.buttons | parsePadButtonName(token));
        }
        out.push_back(e);
    }
    return out;
}

AutotestOptions loadAutotestOptions() {
    AutotestOptions o;
    o.headless = envOn(app_env::kHeadless);
    o.screenshotDir = envText(host_env::kScreenshotDir);
    // Without a folder no frames are captured, neither the scheduled ones nor the one at a limit.
    if (!o.screenshotDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.screenshotDir, ec);  // a failure shows in each frame line
    }
    o.screenshotEvery = envCount(host_env::kScreenshotEvery);
    o.screenshotEveryVsync = envCount(host_env::kScreenshotVsyncEvery);
    o.maxFrames = envCount(host_env::kMaxFrames);
    o.maxVsyncs = envCount(host_env::kMaxVsyncs);
    o.saveStateVsync = envCount(host_env::kSaveStateVsync);
    o.loadStateVsync = envCount(host_env::kLoadStateVsync);
    o.saveStateTestPath = envText(host_env::kSaveStateTestPath);
    o.openPanelTab = static_cast<int32_t>(envInteger(host_env::kOpenPanelTab));
    o.openRemapPage = envOn(host_env::kOpenRemapPage);
    o.glShotPath = envText(host_env::kGlShotPath);
    o.glShotVsync = envCount(host_env::kGlShotVsync);
    o.glShotInterpOnly = envOn(host_env::kGlShotInterpOnly);
    // With the variable unset the script stays empty, and playInputScript then leaves the pad
    // override alone.
    if (const char* script = envRaw(host_env::kInputScript)) o.inputScript = parseInputScript(script);
    return o;
}

// ------------------------------------------------------------------------ input script

ScriptedPadState evaluateInputScript(const std::vector<InputScriptEntry>& script, uint64_t frame, uint64_t vsync) {
    // Gathers pressed buttons as set bits over the active entries; the inversion comes once, at
    // the end.
    uint16_t mask = 0;
    ScriptedPadState s;
    for (const InputScriptEntry& e : script) {
        const uint64_t t = e.byVsync ? vsync : frame;
        // Both ends of the range are inclusive, so "5-5:START" is active for exactly one count.
        if (t < e.first || t > e.last) continue;
        mask = static_cast<uint16_t>(mask | e.buttons);
        // 128 is the stick's centre and here means that the entry does not set this axis. Among
        // overlapping entries the last one with another value wins, and an entry giving 128 cannot
        // recentre what an earlier one set.
        if (e.lx != 128) s.lx = e.lx;
        if (e.ly != 128) s.ly = e.ly;
        if (e.rx != 128) s.rx = e.rx;
        if (e.ry != 128) s.ry = e.ry;
    }
    // The pad reports a pressed button as a 0 bit: CROSS alone (0x4000) gives 0xBFFF, and no
    // active entry gives 0xFFFF.
    s.buttonsActiveLow = static_cast<uint16_t>(~mask);
    return s;
}

void playInputScript(const AutotestOptions& options, uint64_t frame, uint64_t vsync) {
    // Once a script exists the override is set on every call, also between its ranges, where it
    // holds the buttons released.
    if (options.inputScript.empty()) return;
    const ScriptedPadState s = evaluateInputScript(options.inputScript, frame, vsync);
    PadSetOverride(s.buttonsActiveLow, s.lx, s.ly, s.rx, s.ry);
}

// ------------------------------------------------------------------------ test frames

namespace {

void appendThreadsWithPicture(std::ostringstream& line, PS2Runtime& runtime, const EeSchedulerSnapshot& snap) {
    uint8_t* rdram = runtime.memory().getRDRAM();
    // Takes the smaller of the two sizes, so the read below stays inside both the nominal RAM and
    // what the memory object reports.
    const uint64_t rdramLimit = std::min<uint64_t>(PS2Memory::kRdramSize, runtime.memory().rdramSize());
    for (const EeThreadSnapshot& t : snap.threads) {
        uint32_t word = 0;
        // The sum is made in 64 bits because a stack pointer near the top of the 32-bit range
        // would wrap to a low address and pass the bounds test. A thread whose stack lies outside
        // RAM shows the word as 0.
        const uint64_t at = static_cast<uint64_t>(t.sp) + 32;
        if (rdram && at + 4 <= rdramLimit) std::memcpy(&word, rdram + at, 4);
        line << " [T" << t.id << " p=" << t.currentPriority << " st=" << static_cast<int>(t.status) << " pc=0x"
             << hex(t.pc) << " ra=0x" << hex(t.ra) << " sp20=0x" << hex(word) << "]";
    }
}

}  // namespace

bool captureTestFrame(PS2Runtime* runtime, uint64_t label, const std::string& folder, ProfileReportState* pacing,
                      qorv::iop::IopCore* iop) {
    // This is the only false result. True means that a frame line was written, even if there was
    // no picture or the PNG could not be saved, so the caller does not try again in the same call.
    if (!runtime || folder.empty()) return false;
    const bool profiling = envOn(app_env::kProfile);
    const Clock::time_point started = Clock::now();

    GSCore& gs = runtime->gsCore();
    // The refresh has to come before the copy, which takes its pixels from the display readback.
    gs.refreshDisplayReadback();
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0, dispFbp = 0, sourceFbp = 0;
    bool preferred = false;
    const bool copied = gs.copyDisplayReadback(pixels, width, height, &dispFbp, &sourceFbp, &preferred);

    EeScheduler* scheduler = runtime->eeScheduler();
    const uint64_t vsync = scheduler ? scheduler->vsyncCount() : 0;
    const EeSchedulerSnapshot snap = scheduler ? scheduler->copySnapshot() : EeSchedulerSnapshot{};
    const std::string overlay = runtime->currentOverlayName();

    std::ostringstream line;
    // A picture counts only when the buffer holds four bytes for each pixel. The product is made
    // in size_t so that large dimensions cannot overflow 32 bits.
    if (copied && !pixels.empty() && width != 0 && height != 0 &&
        pixels.size() >= static_cast<size_t>(width) * height * 4) {
        const size_t count = static_cast<size_t>(width) * height;
        uint64_t nonBlack = 0;
        for (size_t i = 0; i < count; ++i) {
            uint8_t* px = &pixels[i * 4];
            // Channel values up to 4 still count as black, so near-black noise does not make an
            // empty screen look drawn.
            if (px[0] > 4 || px[1] > 4 || px[2] > 4) ++nonBlack;
            // Forces the picture opaque; otherwise the copied alpha byte would go into the PNG and
            // could make parts of it transparent.
            px[3] = 255;
        }
        char name[64];
        // Six digits with leading zeros keep names in order: label 42 gives frame_000042.png. A
        // longer label simply makes the name longer.
        std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(label));
        const std::string path = (std::filesystem::path(folder) / name).string();
        const bool saved = writePngFile(path.c_str(), pixels.data(), static_cast<int>(width), static_cast<int>(height));
        // The time is taken before the status line is built, so it covers the readback, the pixel
        // pass and the PNG write.
        if (profiling) addShotMicros(started);
        // Truncates, so a few lit pixels on a large screen still show as 0%.
        const int percent = static_cast<int>(static_cast<double>(nonBlack) * 100.0 / static_cast<double>(count));

        line << "[autotest] frame=" << label << " vsync=" << vsync << " overlay='" << overlay << "'"
             << " size=" << width << "x" << height << " dispFbp=" << dispFbp << " nonBlack=" << percent << "%"
             << (saved ? " saved=" : " saveFailed=") << name;
        appendThreadsWithPicture(line, *runtime, snap);
        line << "\n";
        std::cerr << line.str();
        if (profiling && pacing) {
            std::cerr << formatProfileReport(*pacing, vsync, Clock::now());
            if (iop) {
                // The report takes 800 frames of output off the ring, and discards them.
                std::vector<int16_t> scratch(800 * 2);
                iop->spu2PullFrames(scratch.data(), 800);
                std::cerr << formatSpu2StatusLine(iop->spu2Stats());
            }
        }
        std::cerr.flush();
        return true;
    }

    // With no usable picture the line shows the display registers and each thread's wait kind
    // instead, which helps to tell a display that was never set up from threads that are stuck.
    const GSPrivRegs& regs = runtime->memory().gsRegisters();
    line << "[autotest] frame=" << label << " vsync=" << vsync << " overlay='" << overlay << "'"
         << " pmode=0x" << hex(regs[GSPrivRegs::PMODE]) << " dispfb1=0x" << hex(regs[GSPrivRegs::DISPFB1])
         << " display1=0x" << hex(regs[GSPrivRegs::DISPLAY1]) << " threads=" << snap.threads.size();
    for (const EeThreadSnapshot& t : snap.threads) {
        line << " [T" << t.id << " p=" << t.currentPriority << " st=" << static_cast<int>(t.status)
             << " wr=" << static_cast<int>(t.waitKind) << " pc=0x" << hex(t.pc) << " ra=0x" << hex(t.ra) << "]";
    }
    line << " NO_FRAME\n";
    std::cerr << line.str();
    std::cerr.flush();
    if (profiling) addShotMicros(started);
    return true;
}

// ------------------------------------------------------------------------ pacing report

FramePacingReport::FramePacingReport() { samples_.reserve(128); }

void FramePacingReport::start(Clock::time_point now, uint64_t vsync) {
    lastCall_ = now;
    windowStart_ = now;
    windowStartVsync_ = vsync;
    samples_.clear();
    // Makes the next report skip the repeat and gap test, since there is no earlier vsync of this
    // run to compare with.
    haveVsync_ = false;
    dup_ = skip_ = 0;
}

std::string FramePacingReport::report(uint64_t vsync, int fpsCap, Clock::time_point now) {
    if (!enabled) return {};
    // The sample is the time since the previous call, so the method must be called once per host
    // frame for the figures to mean frame times.
    const double dt = std::chrono::duration<double, std::milli>(now - lastCall_).count();
    lastCall_ = now;
    samples_.push_back(dt);
    // A repeated vsync is a duplicate and a jump counts the vsyncs in between: 10 then 13 adds 2
    // to skip. A count that goes backwards adds to neither.
    if (haveVsync_) {
        if (vsync == lastVsync_) ++dup_;
        else if (vsync > lastVsync_ + 1) skip_ += vsync - lastVsync_ - 1;
    }
    haveVsync_ = true;
    lastVsync_ = vsync;

    const double windowSeconds = std::chrono::duration<double>(now - windowStart_).count();
    // A window closes at 60 samples or after one second, whichever is first; until then the result
    // is empty and the caller prints nothing.
    if (samples_.size() < 60 && windowSeconds < 1.0) return {};

    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    double sum = 0.0;
    for (double s : sorted) sum += s;
    auto pick = [&](double q) {
        // Rounds the rank down: with 60 samples, 0.95 gives 59 * 0.95 = 56.05, index 56 of the
        // sorted times, and 0.99 gives index 58. At least one sample is present here, so n - 1
        // cannot wrap.
        const size_t i = static_cast<size_t>(static_cast<double>(n - 1) * q);
        return sorted[std::min(i, n - 1)];
    };
    // A window of 60 frames can in principle take no measurable time.
    const double seconds = windowSeconds > 0.0 ? windowSeconds : 1e-9;
    const double hostFps = static_cast<double>(n) / seconds;
    // A vsync count below the window's start gives 0 here, because the unsigned difference would
    // wrap to a huge rate.
    const double guestHz =
        static_cast<double>(vsync > windowStartVsync_ ? vsync - windowStartVsync_ : 0) / seconds;

    std::ostringstream line;
    line << std::fixed << std::setprecision(2) << "[prof-pacing] hostFps=" << hostFps << " frameMs(avg="
         << sum / static_cast<double>(n) << ",min=" << sorted.front() << ",max=" << sorted.back()
         << ",p95=" << pick(0.95) << ",p99=" << pick(0.99) << ")" << " guestVsyncHz=" << guestHz;
    line.unsetf(std::ios::floatfield);
    line << std::setprecision(6) << " dup=" << dup_ << " skip=" << skip_ << " cap=" << fpsCap << "\n";

    // Only the window's own figures are reset. lastCall_ and lastVsync_ carry over, so the step
    // across the boundary is still timed and checked for repeats and gaps.
    samples_.clear();
    dup_ = skip_ = 0;
    windowStart_ = now;
    windowStartVsync_ = vsync;
    return line.str();
}

// ------------------------------------------------------------------------ the harness

void startAutoTest(PS2Runtime& runtime, const AutoTestOptions& options, AutoTestState& state) {
    const Clock::time_point now = Clock::now();
    EeScheduler* scheduler = runtime.eeScheduler();
    const uint64_t vsync = scheduler ? scheduler->vsyncCount() : 0;
    // The state keeps plain pointers, so the options and the runtime must outlive its use.
    state.options = &options;
    state.runtime = &runtime;
    state.saveDone = state.loadDone = state.menuOpened = state.glShotDone = false;
    // The first vsync-scheduled frame is due after one full interval, not at vsync 0.
    state.nextVsyncFrame = options.screenshotEveryVsync;
    state.profile.lastReport = now;
    state.profile.lastVsync = vsync;
    state.pacing.enabled = profilingEnabled();
    state.pacing.start(now, vsync);
}

bool advanceAutoTest(PS2Runtime& runtime, const AutoTestOptions& options, AutoTestState& state, uint64_t frame,
                     uint64_t vsync, HostLoopPauseHandle* hold, const std::atomic<bool>* gameFinished) {
    // Comes first so that the pad state for this count is set before any of the timed work below.
    playInputScript(options, frame, vsync);

    const std::string& statePath = options.saveStateTestPath;
    // Tests >= because the host can miss a vsync value. The flag means that the request was
    // posted, not that the save has finished.
    if (options.saveStateVsync != 0 && !state.saveDone && vsync >= options.saveStateVsync) {
        state.saveDone = true;
        // Request 1 saves and request 2 below loads. Without a test path both use slot 1, so a
        // later load reads back what the save wrote.
        runtime.postSaveStateRequest(1, statePath.empty() ? runtime.saveStateSlotPath(1) : statePath);
    }
    // The request record holds one request: a load posted over a save that the game
    // thread has not taken yet would drop the save, so the load waits for it.
    if (options.loadStateVsync != 0 && !state.loadDone && vsync >= options.loadStateVsync &&
        !saveStateRequestPending(runtime)) {
        state.loadDone = true;
        runtime.postSaveStateRequest(2, statePath.empty() ? runtime.saveStateSlotPath(1) : statePath);
    }

    if (hold) hold->honourHold(gameFinished);

    bool frameTaken = false;
    const std::string& folder = options.screenshotDir;
    if (!folder.empty()) {
        // The vsync schedule takes precedence: when it is set, the frame-based schedule below is
        // not consulted.
        if (options.screenshotEveryVsync != 0) {
            if (vsync >= state.nextVsyncFrame) {
                frameTaken = captureTestFrame(&runtime, vsync, folder, &state.profile, runtime.iopCore());
                // A count that jumped past several due points gives one frame, and the
                // schedule moves on past it instead of catching up.
                while (state.nextVsyncFrame <= vsync) {
                    const uint64_t next = state.nextVsyncFrame + options.screenshotEveryVsync;
                    // The sum wrapped, so no further point can be reached. Parking at the maximum
                    // and leaving the loop stops the schedule from starting again at low counts.
                    if (next < state.nextVsyncFrame) {
                        state.nextVsyncFrame = UINT64_MAX;
                        break;
                    }
                    state.nextVsyncFrame = next;
                }
            }
        } else if (frame == 1 || (options.screenshotEvery != 0 && frame % options.screenshotEvery == 0)) {
            // Frame 1 is taken in any case in this mode; an interval of 0 gives only that one, and
            // 100 gives frames 1, 100, 200 and so on.
            frameTaken = captureTestFrame(&runtime, frame, folder, &state.profile, runtime.iopCore());
        }
    }

    // The final frame carries the label of the limit that was reached: the vsync count
    // for the vsync limit, the frame count for the frame limit.
    auto limit = [&](uint64_t max, uint64_t value, const char* name) {
        // A limit of 0 is switched off.
        if (max == 0 || value < max) return false;
        // A frame already taken in this call serves as the last one, so the same moment is not
        // captured twice.
        if (!folder.empty() && !frameTaken) captureTestFrame(&runtime, value, folder, &state.profile, runtime.iopCore());
        std::cerr << "[autotest] Reached " << name << "=" << max << ", stopping cleanly.\n";
        std::cerr.flush();
        runtime.requestStop();
        return true;
    };
    // A save or load the harness asked for is served by the game thread, which can be
    // slower than the host counts blanks: the limits wait for its outcome, or a run could
    // end before a due load was even tried. Without a scheduler nothing serves requests.
    if (runtime.eeScheduler()) {
        // True while a load has come due but is still waiting behind a pending save; loadDone
        // alone would not show that.
        const bool loadDue = options.loadStateVsync != 0 && !state.loadDone && vsync >= options.loadStateVsync;
        if (loadDue || ((state.saveDone || state.loadDone) && saveStateRequestPending(runtime))) return false;
    }
    // A headless run that a load left half-restored ends with that failure's own line (the
    // host loop's), not as a run that reached its limit. Read after the request's pending
    // mark: a failed load is marked before its request stops counting as pending.
    if (options.headless && runtime.restoreIncomplete()) return false;
    // The vsync limit is tested first, so when both are reached in the same call it alone gives
    // the label and the message.
    if (limit(options.maxVsyncs, vsync, host_env::kMaxVsyncs.name)) return true;
    if (limit(options.maxFrames, frame, host_env::kMaxFrames.name)) return true;
    return false;
}

void feedPacingReport(AutoTestState& state, uint64_t vsync, int fpsCap) {
    if (!state.pacing.enabled) return;
    const std::string line = state.pacing.report(vsync, fpsCap, Clock::now());
    // The report ends in its own newline, so the text is written as it stands.
    if (!line.empty()) {
        std::cerr << line;
        std::cerr.flush();
    }
}

int takeAutoTestMenuPage(const PS2Runtime& runtime, AutoTestState& state) {
    const AutotestOptions* o = state.options;
    // Returns -1 for no page: before startAutoTest has set the options, with a negative tab, or
    // after the page was handed out once.
    if (!o || o->openPanelTab < 0 || state.menuOpened) return -1;
    // The menu waits for the run's requested save and load. For the save, the runtime's save
    // counter must also have moved from 0, while the load counts once it has been posted.
    const bool saveClear = o->saveStateVsync == 0 ||
                           (state.saveDone && runtime.saveStateCounter.load(std::memory_order_acquire) != 0);
    const bool loadClear = o->loadStateVsync == 0 || state.loadDone;
    if (!saveClear || !loadClear) return -1;
    state.menuOpened = true;
    // Limits the tab to 0 to 3, so a setting of 7 opens page 3.
    return std::clamp(o->openPanelTab, 0, 3);
}

void autoTestGlScreenshot(PS2Runtime& runtime, AutoTestState& state, uint64_t vsync, bool interpolated,
                          float alpha, bool guidedFlow) {
    const AutotestOptions* o = state.options;
    // The shot is taken on the first suitable call at or after the chosen vsync.
    if (!o || o->glShotPath.empty() || state.glShotDone || vsync < o->glShotVsync) return;
    // Accepts only frames blended well between two pictures; near 0 or 1 the blend looks almost
    // like one of its sources and would show little of the interpolation.
    if (o->glShotInterpOnly && !(interpolated && alpha > 0.15f && alpha < 0.85f)) return;
    // Draws still queued in the batch are not in the framebuffer yet, so they must be flushed
    // before the screen is read.
    hostlayer::rlDrawRenderBatchActive();
    hostlayer::Image image = hostlayer::LoadImageFromScreen();
    // The done flag is set only after a successful export, so a failed grab or write is tried
    // again on a later call.
    if (image.data && image.width >= 1 && image.height >= 1 && hostlayer::ExportImage(image, o->glShotPath.c_str())) {
        state.glShotDone = true;
        std::ostringstream line;
        line << "[autotest] glShot=" << o->glShotPath << " size=" << image.width << "x" << image.height
             << " vsync=" << vsync << " interpAlpha=" << std::fixed << std::setprecision(3) << alpha
             << " guide=" << (guidedFlow ? 1 : 0) << "\n";
        std::cerr << line.str();
        std::cerr.flush();
    }
    // Runs on the failure path too; otherwise each retry would leak the image it grabbed.
    hostlayer::UnloadImage(image);
}
