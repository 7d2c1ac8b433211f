/*
 * Once per host iteration, takes the newest guest picture and draws it letterboxed into the
 * window, optionally blended with the picture before it. takeHostPicture comes first: it leaves
 * the source size, the new-frame flag and the shared frame, if one was taken, in
 * PresentationState, and presentHostPicture reads them from there. The second step then applies
 * presenter resets, updates the guest timing, refreshes the flow, picks the blend factor and
 * draws, in that order. PresentationState also carries timing, reset and statistics values from
 * one iteration to the next, so the same object must be passed each time.
 */
#include "host/frame_presentation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "host/frame_upload.h"
#include "system/host_loop_settings.h"
#include "system/option_readers.h"
#include "host/present/gl_interop.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

// The steady clock never runs backwards, so differences between two results are valid intervals
// even if the system time is changed. The value is no calendar time.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A 1920x1080 window gives about 1.778 unchanged, while a square window gives 1.0 and is raised to
// kAutoAspectMin. Raising both sizes to at least 1 avoids dividing by zero when the window reports
// no size.
float autoAspectForWindow(int screenWidth, int screenHeight) {
    const float w = static_cast<float>(std::max(screenWidth, 1));
    const float h = static_cast<float>(std::max(screenHeight, 1));
    return std::clamp(w / h, kAutoAspectMin, kAutoAspectMax);
}

hl::Rectangle letterboxDestination(int screenWidth, int screenHeight, uint32_t sourceWidth, uint32_t sourceHeight,
                                   float aspect) {
    const float sw = static_cast<float>(std::max(screenWidth, 1));
    const float sh = static_cast<float>(std::max(screenHeight, 1));
    const float srcW = static_cast<float>(std::max<uint32_t>(sourceWidth, 1));
    (void)sourceHeight;  // the display height follows from the aspect, not the source rows
    // The source width is kept and the height is derived from the aspect. For 640 pixels at 4:3 in
    // a 1920x1080 window, displayHeight is 480 and the scale is min(3, 2.25) = 2.25, so the
    // picture is 1440x1080 with bars of 240 at each side. The aspect must be above zero.
    const float displayHeight = srcW / aspect;
    const float scale = std::min(sw / srcW, sh / displayHeight);
    hl::Rectangle dst;
    dst.width = srcW * scale;
    dst.height = displayHeight * scale;
    dst.x = (sw - dst.width) * 0.5f;
    dst.y = (sh - dst.height) * 0.5f;
    return dst;
}

void noteGuestFrameTiming(PresentationState& state, bool newFrame, int64_t nowNs) {
    if (newFrame) {
        if (state.lastNewFrameValid) {
            const double dt = static_cast<double>(nowNs - state.lastNewFrameNs) * 0.000001;
            // An interval outside this range leaves the average alone, but the new frame still
            // becomes the start of the next interval. From an average of 33.33 ms, an interval of
            // 16.67 ms gives 25 + 4.17 = 29.17 ms, or about 34.3 fps.
            if (dt >= 2.0 && dt <= 250.0) {
                state.averageIntervalMs = 0.75 * state.averageIntervalMs + 0.25 * dt;
                state.guestFps = 1000.0 / std::max(state.averageIntervalMs, 1.0);
            }
        }
        state.lastNewFrameNs = nowNs;
        state.lastNewFrameValid = true;
        state.presentsSinceNewFrame = 0;
    } else if (state.lastNewFrameValid) {
        ++state.presentsSinceNewFrame;
    }
}

double hostRefreshRate(int fpsCap, bool vsync, int monitorHz) {
    // With vsync on, a cap of 60 or more is ignored in favour of the monitor: cap 60 on a 144 Hz
    // monitor gives 144, cap 30 gives 30. With vsync off, any cap from 1 up is used as it is.
    if (fpsCap >= 1 && (!vsync || fpsCap < 60)) return static_cast<double>(fpsCap);
    if (monitorHz >= 30) return static_cast<double>(monitorHz);
    return 60.0;
}

void applyPresenterResets(PresentationState& state, ps2_present::PresenterPtr& presenter, bool inGameplay,
                          bool paused, bool fastForward) {
    const bool sizeSame = state.resetWidth == state.sourceWidth && state.resetHeight == state.sourceHeight;
    // Returns early only if nothing changed and the game is running at normal speed. While paused
    // or fast-forwarding, the steps below therefore repeat on every call.
    if (state.resetInGameplay == inGameplay && sizeSame && !paused && !fastForward) return;
    ps2_present::invalidateFlow(presenter);
    if (!sizeSame) ps2_present::resetHistory(presenter);
    // Dropping the last timestamp keeps the time spent across a reset out of the average: the next
    // new frame only starts a fresh interval. The average and guestFps keep their earlier values.
    state.lastNewFrameValid = false;
    state.presentsSinceNewFrame = 0;
    state.resetInGameplay = inGameplay;
    state.resetWidth = state.sourceWidth;
    state.resetHeight = state.sourceHeight;
}

void takeHostPicture(PS2Runtime& runtime, PresentationState& state, bool inGameplay, hl::Texture& displayTexture,
                     ps2_present::PresenterPtr& presenter) {
    const HostLoopSettings& options = runtime.hostSettings();
    // Cleared first, so that an iteration without a shared picture cannot present the slots of an
    // earlier one.
    state.shared = SharedFrame{};
    if (state.interop && state.sharedBackend) {
        EeScheduler* scheduler = runtime.eeScheduler();
        const uint64_t vsync = scheduler ? scheduler->vsyncCount() : 0;
        state.shared =
            takeSharedFrame(*state.interop, *state.sharedBackend, static_cast<int64_t>(vsync), options.filter, &presenter);
    }
    // The two paths keep different histories: the presenter's capture belongs to the
    // display texture, the slots to the shared image.
    if (state.shared.taken != state.lastShared) {
        ps2_present::invalidateFlow(presenter);
        ps2_present::resetHistory(presenter);
        state.lastShared = state.shared.taken;
    }
    if (state.shared.taken) {
        state.sourceWidth = state.shared.width;
        state.sourceHeight = state.shared.height;
        state.newFrame = state.shared.newFrame;
        // This blank's picture is taken: UploadFrame does not read it back again.
        runtime.displayUpload.lastVsync = static_cast<uint64_t>(state.interop->lastVsync);
        runtime.displayUpload.valid = true;
        return;
    }
    // These are the same mode, gameplay, pause and fast-forward conditions that presentHostPicture
    // later requires for blending.
    const bool capture = options.frameInterpMode != 0 && inGameplay && !runtime.paused() && !runtime.fastForward();
    uint32_t w = state.sourceWidth;
    uint32_t h = state.sourceHeight;
    bool changed = false;
    UploadFrame(displayTexture, &runtime, w, h, options.filter, &presenter, capture, state.uploadHash, changed);
    state.sourceWidth = w;
    state.sourceHeight = h;
    state.newFrame = changed;
}

namespace {

const char* modeName(int mode) { return mode == 1 ? "60" : (mode == 2 ? "auto" : "off"); }

// Returns 0 when there is no window or monitor to ask, which hostRefreshRate turns into 60 unless
// a cap applies.
int currentMonitorHz() {
    if (!hl::IsWindowReady() || hl::GetMonitorCount() < 1) return 0;
    return hl::GetMonitorRefreshRate(hl::GetCurrentMonitor());
}

}  // namespace

PresentOutcome presentHostPicture(PS2Runtime& runtime, PresentationState& state, bool inGameplay,
                                  hl::Texture& displayTexture, ps2_present::PresenterPtr& presenter) {
    const HostLoopSettings& options = runtime.hostSettings();
    const int screenW = std::max(hl::GetScreenWidth(), 1);
    const int screenH = std::max(hl::GetScreenHeight(), 1);
    const uint32_t srcW = std::max<uint32_t>(state.sourceWidth, 1);
    const uint32_t srcH = std::max<uint32_t>(state.sourceHeight, 1);

    if (runtime.aspectMode() == 4) {
        const float ratio = autoAspectForWindow(screenW, screenH);
        // The tolerance keeps small window changes from pushing a new aspect and requesting
        // interop setup: going from 1920x1080 to 1920x1075 moves the ratio by only about 0.008.
        // This runs before displayAspectRatio() is read for the letterbox below.
        if (std::fabs(ratio - runtime.automaticAspect()) > 0.01f) {
            runtime.setAutomaticAspect(ratio);
            pushAspectToGsBackend(runtime);
            if (state.interop) state.interop->needsSetup = true;
        }
    }
    const hl::Rectangle dst = letterboxDestination(screenW, screenH, srcW, srcH, runtime.displayAspectRatio());
    const hl::Rectangle src{0.0f, 0.0f, static_cast<float>(srcW), static_cast<float>(srcH)};

    const bool paused = runtime.paused();
    const bool fastForward = runtime.fastForward();
    // Resets must precede both the timing and the history queries. If they ran after
    // noteGuestFrameTiming, they would discard the timestamp of a frame that had just arrived.
    applyPresenterResets(state, presenter, inGameplay, paused, fastForward);

    const int64_t now = steadyNowNs();
    noteGuestFrameTiming(state, state.newFrame, now);

    const SharedFrame& shared = state.shared;
    uint32_t current = displayTexture.id;
    uint32_t previous = ps2_present::capturedFrameTexture(presenter);
    bool hasPrevious = ps2_present::hasCapturedFrame(presenter, static_cast<int>(srcW), static_cast<int>(srcH));
    uint32_t guideCurrent = 0, guidePrevious = 0;
    if (shared.taken) {
        current = sharedSlotTexture(*state.interop, shared.slot);
        // With a single slot, previous stays 0 and hasPrevious false, which turns blending off for
        // this present.
        previous = shared.twoSlot ? sharedSlotTexture(*state.interop, shared.previousSlot) : 0;
        hasPrevious = shared.twoSlot && previous != 0;
        guideCurrent = sharedSlotGuideTexture(*state.interop, shared.slot);
        guidePrevious = shared.twoSlot ? sharedSlotGuideTexture(*state.interop, shared.previousSlot) : 0;
    }

    const bool active = options.frameInterpMode != 0 && inGameplay && !paused && !fastForward && hasPrevious &&
                        ps2_present::isFlowUsable(presenter);
    bool flowUpdated = false;
    // Flow is computed only when a new picture arrives; repeated presents of that picture reuse it
    // with a different alpha.
    if (active && state.newFrame) {
        hl::rlDrawRenderBatchActive();
        flowUpdated = ps2_present::updateFlow(presenter, previous, current, static_cast<int>(srcW),
                                              static_cast<int>(srcH), guidePrevious, guideCurrent);
    }

    const double hostHz = hostRefreshRate(options.fpsCap, options.vsync, currentMonitorHz());
    bool interpolate = false;
    float alpha = 1.0f;
    bool interpolatedPresent = false;
    if (active && ps2_present::hasValidFlow(presenter)) {
        interpolate = true;
        // On the present that brings a new frame this is 0, because noteGuestFrameTiming has just
        // stored the same `now`. It grows on the repeats that follow.
        const double msSince =
            state.lastNewFrameValid ? static_cast<double>(now - state.lastNewFrameNs) * 0.000001 : 0.0;
        alpha = ps2_present::computeInterpAlpha(options.frameInterpMode, inGameplay, hasPrevious, state.guestFps,
                                                msSince, hostHz, state.presentsSinceNewFrame);
        // An alpha at either end shows practically one picture, so it is reported and counted as
        // exact although params.interpolate remains true.
        interpolatedPresent = alpha > 0.001f && alpha < 0.999f;
    }

    ps2_present::PresentParams params;
    const int filter = static_cast<int>(options.filter);
    params.filterMode = (filter == 0 || filter == 1 || filter == 2) ? filter : 0;
    params.sharpness = options.sharpness;
    params.dither = options.dither;
    params.gamma = options.gamma;
    params.postFx = options.postFx;
    params.alpha = alpha;
    params.interpolate = interpolate;

    // The picture replaces the background instead of blending with it.
    hl::rlSetBlendFactors(hl::RL_ONE, hl::RL_ZERO, hl::RL_FUNC_ADD);
    hl::BeginBlendMode(hl::BLEND_CUSTOM);
    ps2_present::drawPresentedFrame(presenter, current, static_cast<int>(srcW), static_cast<int>(srcH),
                                    shared.taken ? previous : 0, src, dst, params);
    hl::EndBlendMode();
    if (shared.taken) {
        // GL's reads of the slots are queued: the fences are placed behind them.
        hl::rlDrawRenderBatchActive();
        // The last argument is true if this present updated the flow or truly blended, the two
        // uses that involve the previous picture.
        handOverSharedFrame(*state.interop, *state.sharedBackend, shared, flowUpdated || interpolatedPresent);
    }

    PresentOutcome outcome;
    outcome.interpolated = interpolatedPresent;
    outcome.alpha = alpha;
    outcome.guidedFlow = ps2_present::hasGuidedFlow(presenter);
    outcome.sharedImage = shared.taken;

    // Read once, on the first present, and kept for the life of the process.
    static const bool statsOn = interpStatsEnabled();
    if (statsOn && options.frameInterpMode != 0) {
        if (!state.statsStarted) {
            state.statsStarted = true;
            state.statsStartNs = now;
        }
        if (active && state.newFrame) ++state.statsFlowUpdates;
        if (interpolatedPresent) {
            ++state.statsInterpolated;
            state.statsAlphaSum += alpha;
        } else {
            ++state.statsExact;
        }
        // Checked only when a present happens, so a statistics period lasts at least one second
        // and may run longer. With no interpolated present the average is given as 1.0, which also
        // avoids a division by zero.
        if (now - state.statsStartNs >= 1000000000) {
            const double avgAlpha =
                state.statsInterpolated ? state.statsAlphaSum / static_cast<double>(state.statsInterpolated) : 1.0;
            std::fprintf(stderr,
                         "[prof-interp] mode=%s flow=%d guide=%d sharedGl=%d guestFps=%.1f hostHz=%.1f flowUpd=%llu "
                         "interp=%llu exact=%llu avgAlpha=%.3f\n",
                         modeName(options.frameInterpMode), ps2_present::hasValidFlow(presenter) ? 1 : 0,
                         ps2_present::hasGuidedFlow(presenter) ? 1 : 0, shared.taken ? 1 : 0, state.guestFps, hostHz,
                         static_cast<unsigned long long>(state.statsFlowUpdates),
                         static_cast<unsigned long long>(state.statsInterpolated),
                         static_cast<unsigned long long>(state.statsExact), avgAlpha);
            state.statsStartNs = now;
            state.statsFlowUpdates = state.statsInterpolated = state.statsExact = 0;
            state.statsAlphaSum = 0.0;
        }
    }
    return outcome;
}
