// PS2Runtime::run: the host side of a run. Resets the host-facing components, starts
// the audio thread (window, audio device and IOP core only) and the game thread, then
// loops once per host frame until the game thread ends, a stop is requested or the
// window is closed, and tears down in a fixed order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "app/env_reader.h"
#include "app/settings_file.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "host/auto_test.h"
#include "host/frame_presentation.h"
#include "host/frame_upload.h"
#include "host/host_actions.h"
#include "host/host_loop_hooks.h"
#include "system/host_loop_settings.h"
#include "host/host_pacing.h"
#include "host/host_env.h"
#include "host/layer/host_layer.h"
#include "system/option_readers.h"
#include "host/present/frame_interp_presenter.h"
#include "host/present/gl_interop.h"
#include "host/settings_menu.h"
#include "host/settings_panel_draw.h"
#include "host/settings_writer.h"
#include "host/shared_image_path.h"
#include "host/window_status.h"
#include "input/pad_bindings.h"
#include "input/pad_host_poll.h"
#include "input/pad_menu.h"
#include "input/pad_override.h"
#include "io/cdvd_movie_hooks.h"
#include "iop/iop_core.h"
#include "iop/sif/sif_command.h"
#include "kernel/ee_scheduler.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_state.h"
#include "runtime/game_thread.h"
#include "runtime/pause_hold.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/spu2_audio_thread.h"
#include "stubs/sce/libsd_stubs.h"

namespace hl = hostlayer;

namespace {

// The boot thread's stack starts just below the invocation-stack area, which is carved
// top-down from the end of RDRAM: starting it at the very top would let the first
// handler frame overwrite the live main stack.
constexpr uint32_t kBootStackPointer = 0x1FF7FF0;

// The window size text the settings writer saves: LUMBREL_WINDOW_SIZE when it parses,
// else the size for the aspect starting from 960x720, with small sizes replaced.
std::string windowSizeText(int aspectMode) {
    const char* env = envRaw(host_env::kWindowSize);
    int w = 0, h = 0;
    if (env && parseWindowSize(env, w, h)) return formatWindowSize(w, h);
    w = 960;
    h = 720;
    windowSizeFromEnvironment(aspectMode, w, h);
    if (w < 640 || h < 480) {
        w = 1280;
        h = 720;
    }
    return formatWindowSize(w, h);
}

}  // namespace

void PS2Runtime::run() {
    // 1-2: process set-up, host flags.
    processSetupOnce();
    clearStopRequest();
    stateLoaded.store(0, std::memory_order_release);
    pauseHold.hostHoldRequest.store(0, std::memory_order_release);
    pauseHold.hostHoldAcknowledged.store(0, std::memory_order_release);
    pauseHold.audioHoldRequest.store(0, std::memory_order_release);
    pauseHold.audioHoldAcknowledged.store(0, std::memory_order_release);
    setPaused(false);
    // Every setting of the run lives in this one record; the loop, the menu items and hot
    // keys, the harness and the settings writer read and change it there.
    HostLoopSettings& settings = *hostSettings_;
    settings.fastForwardSpeed = readFastForwardSpeedOption();
    setFastForward(false, settings.fastForwardSpeed);

    // 3: host-facing components. (The movie players reset themselves when their
    // subsystem lands.)
    displayUpload.reset();
    ps2_stubs::sifCommandTableResetLocked();
    if (iopCore_) iopCore_->reset();
    ps2_stubs::libsdReset();
    resetSyscallTables(memory_.getRDRAM());

    // 4: the boot context.
    bootContext_.gpr[4] = GuestQuad{0, 0};
    bootContext_.gpr[5] = GuestQuad{0, 0};
    bootContext_.gpr[29] = GuestQuad{kBootStackPointer, 0};
    registerMirror.pc = bootContext_.pc;
    registerMirror.ra = static_cast<uint32_t>(bootContext_.gpr[31].lo);
    registerMirror.sp = static_cast<uint32_t>(bootContext_.gpr[29].lo);
    registerMirror.gp = static_cast<uint32_t>(bootContext_.gpr[28].lo);

    // 5-6: options.
    AutoTestOptions autoTest = loadAutoTestOptions();
    AutoTestState autoTestState;
    const bool headless = autoTest.headless || !hl::IsWindowReady();
    autoTest.headless = headless;
    settings.headless = headless;
    settings.fpsCap = maxFpsSetting();
    settings.filter = readDisplayFilterOption();
    settings.vsync = vsyncEnabled();
    settings.frameInterpMode = readFrameInterpOption();
    setBackendFrameInterp(!headless && settings.frameInterpMode != 0);
    settings.sharpness = readSharpnessOption();
    settings.dither = readDitherOption();
    settings.gamma = readGammaOption();
    settings.postFx = readPostFxOption();
    settings.pauseUnfocused = readPauseUnfocusedOption();
    EeScheduler* scheduler = scheduler_.get();
    const int64_t vsyncRate = scheduler ? scheduler->vsyncRate() : 60;
    settings.guestVsyncRate = static_cast<int>(vsyncRate);
    const bool fastHeadless = envOn(host_env::kFastHeadless);
    const bool turbo = envOn(host_env::kTurbo);

    // 7: presenter, display texture, swap interval, title.
    ps2_present::PresenterPtr presenter = ps2_present::createFrameInterpPresenter();
    hl::Texture displayTexture{};
    bool postFxAvailable = false;
    bool pacedOnVsync = false;
    ps2_present::GlInteropState glInterop;
    RuntimeSharedImageBackend sharedBackend(*this);
    bool sharedPath = false;
    if (!headless) {
        hl::Image blank = hl::GenImageColor(640, 448, hl::Color{0, 0, 0, 0});
        displayTexture = hl::LoadTextureFromImage(blank);
        hl::UnloadImage(blank);
        applyDisplayTextureFilter(displayTexture, settings.filter);
        sharedPath = loadSharedImagePath(*this, glInterop);
        postFxAvailable = ps2_present::ensurePresentShader(presenter);
        pacedOnVsync = configureSwapInterval(settings.fpsCap, vsyncRate, settings.vsync);
        formatWindowStatusSuffix(*this, windowTitle_, settings.fpsCap, static_cast<int>(settings.filter),
                                 postFxAvailable, settings.vsync, aspectMode_);
    }

    // 8: the safe-point task.
    if (scheduler) scheduler->setSafePointTask([this] { processSaveStateRequest(); });

    // 9: the threads, audio first; the game starts with no movie state left over, and the
    // disc's stream feeds the movie layer.
    mpegResetAll();
    cdvdSetMovieHooks(&mpegCdvdHooks());
    std::atomic<bool> audioQuit{false};
    std::atomic<bool> gameFinished{false};
    std::thread audioThread;
    std::thread gameThread;
    if (!headless && hl::IsAudioDeviceReady() && iopCore_)
        audioThread = std::thread([this, &audioQuit] { runSpu2AudioThread(*this, &audioQuit); });
    gameThread = std::thread([this, &gameFinished] { runGameThread(*this, &gameFinished); });

    // 10-14: harness, time-out, settings state, audio level, message sequence, hold handle.
    startAutoTest(*this, autoTest, autoTestState);
    const int64_t waitTimeoutMs = vsyncWaitTimeoutMs(vsyncRate);
    uint64_t seenSaveStateCounter = saveStateCounter.load(std::memory_order_acquire);
    settings.fullscreen = envOn(runtime_env::kFullscreen);
    settings.volume = readVolumeOption();
    settings.muted = readMuteOption();
    settings.muteUnfocused = readMuteUnfocusedOption();
    settings.lastAppliedVolume = -1.0f;
    applyMasterVolume(*this, true);
    settings.rememberedWindowSize = windowSizeText(aspectMode_);

    PresentationState presentation;
    if (sharedPath) {
        presentation.interop = &glInterop;
        presentation.sharedBackend = &sharedBackend;
    }
    HeadlessPacer pacer;
    bool focusPaused = false;
    // Hot keys, the settings menu, messages and screenshots: with a window only.
    HostActions actions;
    SettingsMenu menu(actions.overlay);
    if (!headless) {
        actions.bind(*this, &pacedOnVsync, &focusPaused, postFxAvailable, headless, &displayTexture, &presenter);
        if (sharedPath) actions.host.glInterop = &glInterop;
    }
    uint64_t frameCounter = 0;

    {
        HostLoopPauseHandle pauseHandle(*this);
        while (!stopRequested()) {
            if (gameFinished.load(std::memory_order_acquire)) break;
            pauseHandle.honourHold(&gameFinished);
            if (!headless && pacedOnVsync && scheduler && !paused() &&
                pauseHold.hostHoldRequest.load(std::memory_order_acquire) == 0) {
                const uint64_t seen = displayUpload.valid ? displayUpload.lastVsync : scheduler->vsyncCount();
                scheduler->waitForVsyncChange(seen, waitTimeoutMs);
            }
            pauseHandle.honourHold(&gameFinished);
            ++frameCounter;
            const uint64_t vsyncCount = scheduler ? scheduler->vsyncCount() : 0;

            // The harness honours the hold itself between its save/load and test-frame steps.
            if (advanceAutoTest(*this, autoTest, autoTestState, frameCounter, vsyncCount, &pauseHandle, &gameFinished))
                break;

            if (headless) {
                // A load that failed part-way keeps the guest paused until another load
                // succeeds, and without a window nobody can ask for one; the paused guest
                // also makes no more blanks for the harness's limit. The run ends here,
                // and the program's exit code reports it.
                if (restoreIncomplete()) {
                    std::fprintf(stderr, "[savestate] headless run stopped, load failed: %s\n",
                                 restoreFailureText().c_str());
                    std::fflush(stderr);
                    requestStop();
                    break;
                }
                paceHeadless(*this, pacer, fastHeadless || turbo, settings.fpsCap, vsyncRate, vsyncCount,
                             waitTimeoutMs);
                feedPacingReport(autoTestState, vsyncCount, settings.fpsCap);
                continue;
            }

            // 8.1: a loaded state breaks the picture sequence.
            if (stateLoaded.exchange(0, std::memory_order_acq_rel) != 0) {
                glInterop.needsSetup = true;
                glInterop.lastVsync = -1;
                ps2_present::resetHistory(presenter);
                displayUpload.reset();
                presentation.lastNewFrameValid = false;
                presentation.presentsSinceNewFrame = 0;
            }
            // 8.2: the newest picture. The in-gameplay flag is read once per iteration, so
            // taking and presenting the picture agree on it.
            const bool gameplay = inGameplay();
            takeHostPicture(*this, presentation, gameplay, displayTexture, presenter);
            // 8.3: a message posted by another thread. While a failed load holds the run
            // paused, its reason stays on screen.
            actions.takePostedMessage();
            if (restoreIncomplete() && !osdMessageVisible(actions.osd, osdSteadyNowNs()))
                ::showOsdMessage(actions.osd, "Run paused, load failed: " + restoreFailureText(), false);
            // 8.4
            const uint64_t counter = saveStateCounter.load(std::memory_order_acquire);
            if (counter != seenSaveStateCounter) {
                seenSaveStateCounter = counter;
                actions.overlay.slotSummariesStale = true;
            }
            // 8.5
            autoTestOpenMenu(*this, autoTestState, &actions.overlay);
            // 8.6: the focus pause.
            const bool focused = hl::IsWindowFocused();
            if (settings.pauseUnfocused && !focused) {
                if (!focusPaused) {
                    focusPaused = true;
                    setPaused(true);
                    ps2_present::invalidateFlow(presenter);
                }
            } else if (focusPaused) {
                focusPaused = false;
                setPaused(false);
                ps2_present::invalidateFlow(presenter);
            }
            // 8.7-8.8: host input and hot keys.
            hostPollPads();
            const PadMenuInput padMenu = PadMenuNavigation();
            const bool padToggle = PadTakeMenuToggle();
            // Hot keys first: the Escape that ends a remapper capture must not also
            // close the menu page under it.
            actions.readKeys(focused, padMenu.menu || padToggle);
            menu.update(padMenu);
            const HotKeyState& keys = actions.keys;
            // 8.9: fast-forward.
            const bool wanted = (keys.fastForwardToggle || keys.graveHeld) && !paused();
            if (wanted != fastForward()) {
                setFastForward(wanted, settings.fastForwardSpeed);
                if (wanted) ps2_present::invalidateFlow(presenter);
            } else if (wanted && fastForwardSpeed() != (settings.fastForwardSpeed > 2 ? 3 : 2)) {
                setFastForward(true, settings.fastForwardSpeed);
                ps2_present::invalidateFlow(presenter);
            }
            // 8.10: the audio level.
            applyMasterVolume(*this, focused);
            // 8.11
            hostMouseCameraUpdate();
            // 8.12-8.13: draw the picture.
            hl::BeginDrawing();
            hl::ClearBackground(hl::Color{0, 0, 0, 255});
            const PresentOutcome shown = presentHostPicture(*this, presentation, gameplay, displayTexture, presenter);
            // 8.14: the picture alone, before any overlay.
            if (keys.screenshotRequested) actions.takeScreenshot();
            // 8.15-8.16: the panel or the status badge, the message, then the debugger on top.
            {
                const UiZoom zoom = computeUiZoom(hl::GetScreenWidth(), hl::GetScreenHeight());
                const bool zoomed = beginUiZoom(zoom);
                if (actions.overlay.menuOpen)
                    menu.draw(runningPanelFooterInfo(*this, shown.sharedImage, shown.guidedFlow));
                else drawStatusBadge(zoom.width, paused(), fastForward(), fastForwardSpeed());
                actions.drawMessage();
                endUiZoom(zoomed);
            }
            if (debugHooksActive && onFrame) onFrame(this, debugUserData);
            // 8.17-8.18
            autoTestGlScreenshot(*this, autoTestState, vsyncCount, shown.interpolated, shown.alpha, shown.guidedFlow);
            hl::EndDrawing();
            feedPacingReport(autoTestState, vsyncCount, settings.fpsCap);
            if (hl::WindowShouldClose()) {
                requestStop();
                break;
            }
        }
    }  // 1: leaving the hold registration

    // 2-3: run state back to normal, stop everything.
    setPaused(false);
    setFastForward(false, 2);
    if (scheduler) scheduler->setSpeedFactor(1.0);
    requestStop();
    // 4: a run that ended with the menu open must not leave guest input blocked for
    // whatever runs next in this process.
    PadStopAllRumble();
    PadStopHidBackend();
    PadSetGuestInputBlocked(false);
    // 5: the audio thread first, then the game thread.
    audioQuit.store(true, std::memory_order_release);
    if (audioThread.joinable()) audioThread.join();
    if (gameThread.joinable()) gameThread.join();
    // 6
    if (scheduler) scheduler->setSafePointTask({});
    // 7
    {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == this && avb.backend) avb.backend->persistPipelineCache();
    }
    // 8
    if (debugHooksActive && onShutdown) {
        onShutdown(this, debugUserData);
        debugHooksActive = false;
    }
    // 9: GL objects while the context still exists, then the window.
    if (!headless) {
        releaseSharedImagePath(glInterop);
        {
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            if (avb.runtime == this && avb.backend) avb.backend->shutdownGlInterop();
        }
        unloadSlotThumbnails(menu.state.slots);
        ps2_present::releaseGlResources(presenter);
        if (displayTexture.id) hl::UnloadTexture(displayTexture);
        displayTexture = hl::Texture{};
        closeWindow();
    }
    // 10
    if (hl::IsAudioDeviceReady()) closeAudioDevice();
    // 11
    displayUpload.reset();
    displayUpload.pixels.shrink_to_fit();
    // 12
    presenter.reset();
}
