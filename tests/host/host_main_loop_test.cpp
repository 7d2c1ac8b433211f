// PS2Runtime::run: headless runs end when the game thread ends or a stop is requested;
// the boot stack sits below the invocation-stack area; and with a window (Xvfb, Mesa)
// the magenta placeholder shows until the GS display lands, then the guest's picture,
// letterboxed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "gs/gs_core.h"
#include "host/settings_menu.h"
#include "input/pad_override.h"
#include "kernel/ee_scheduler.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"
#include "savestate/save_state_file.h"
#include "tests/host/host_test_support.h"
#include "tests/support/bound_guest_slot.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "runtime/runtime_env.h"

namespace hl = hostlayer;

namespace {

constexpr uint32_t kTestEntry = 0x200008;

std::atomic<uint32_t> gEntrySp{0};

void throwsFromGuest(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    gEntrySp = static_cast<uint32_t>(ctx.gpr[29].lo);
    throw std::runtime_error("Unhandled opcode: 0x7000003f");
}

// Keeps guest time flowing (so vertical blanks happen) until the run stops.
void busyGuest(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    ctx.pc = kTestEntry;
    EeScheduler* s = rt.eeScheduler();
    while (!rt.stopRequested()) {
        if (s->chargeCycles(20000)) return;
    }
}

void exitsAtOnce(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    ctx.pc = kTestEntry;
    rt.requestStop();
}

void headlessEnvironment(lqtest::EnvGuard& env) {
    env.set(app_env::kHeadless.name, "1");
    env.set(runtime_env::kNoSaveSettings.name, "1");
}

}  // namespace

TEST(HostMainLoopHeadless, EndsWhenTheGameThreadEnds) {
    lqtest::EnvGuard env;
    headlessEnvironment(env);
    env.set(host_env::kTurbo.name, "1");
    lqtest::BoundGuestSlot bound(kTestEntry, throwsFromGuest);
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize("test"));
    rt->bootContext().pc = kTestEntry;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    rt->run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(err.find("Error during program execution: Unhandled opcode: 0x7000003f"), std::string::npos) << err;
    EXPECT_TRUE(rt->gameThreadFailed.load());
    EXPECT_TRUE(rt->stopRequested());
    // The boot stack starts just below the invocation stacks carved from 0x2000000.
    EXPECT_EQ(gEntrySp.load(), 0x1FF7FF0u);
    EXPECT_EQ(rt->pauseHold.hostLoopRunning.load(), 0);
}

TEST(HostMainLoopHeadless, EndsWhenAStopIsRequested) {
    const char* caps[] = {"75", "60", "0"};  // clock pacing, vertical-blank pacing, uncapped
    for (const char* cap : caps) {
        lqtest::EnvGuard env;
        headlessEnvironment(env);
        env.set(runtime_env::kMaxFps.name, cap);
        lqtest::BoundGuestSlot bound(kTestEntry, busyGuest);
        auto rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->initialize("test"));
        rt->bootContext().pc = kTestEntry;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            rt->requestStop();
        });
        const auto start = std::chrono::steady_clock::now();
        rt->run();
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << cap;
        EXPECT_FALSE(rt->gameThreadFailed.load()) << cap;
        EXPECT_FALSE(rt->paused());
        EXPECT_FALSE(rt->fastForward());
    }
}

TEST(HostMainLoopHeadless, AGuestExitAtOnceEndsTheRun) {
    lqtest::EnvGuard env;
    headlessEnvironment(env);
    // The guest exits as soon as it runs, possibly before the loop's first iteration.
    lqtest::BoundGuestSlot bound(kTestEntry, exitsAtOnce);
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize("test"));
    rt->bootContext().pc = kTestEntry;
    // A stop left over from before the run is cleared when the run starts.
    rt->requestStop();
    rt->run();
    EXPECT_TRUE(rt->stopRequested());
    EXPECT_FALSE(rt->gameThreadFailed.load());
}

// A load that fails part-way leaves the machine half-restored and the run paused; the
// paused guest makes no more blanks, so only the loop itself can end a headless run,
// at once, with its line. The limit is far away; the stopper only keeps a broken loop
// from hanging the test.
TEST(HostMainLoopHeadless, ALoadThatFailsPartWayEndsTheRun) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    headlessEnvironment(env);
    env.set(host_env::kTurbo.name, "1");
    const std::string state = (tmp / "broken.ps2state").string();
    env.set(host_env::kSaveStateTestPath.name, state);
    env.set(host_env::kLoadStateVsync.name, "2");
    env.set(host_env::kMaxVsyncs.name, "100000000");
    lqtest::BoundGuestSlot bound(kTestEntry, busyGuest);
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize("test"));
    rt->bootContext().pc = kTestEntry;
    std::string error;
    ASSERT_TRUE(rt->saveState(state, error)) << error;
    SaveStateFile file;
    ASSERT_TRUE(readSaveStateFile(state, file, &error)) << error;
    // The GS chunk comes after guest memory took the new state.
    findSaveStateChunk(file, saveStateChunkTag("GS00"))->data[0] ^= 0x5A;
    ASSERT_TRUE(writeSaveStateFile(state, file, &error)) << error;

    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        for (int i = 0; i < 600 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rt->requestStop();
    });
    testing::internal::CaptureStderr();
    rt->run();
    ended = true;
    stopper.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[savestate] load failed (" + state + "): failed to restore GS state\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[savestate] headless run stopped, load failed: failed to restore GS state\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(rt->restoreIncomplete());
}

// ---------------------------------------------------------------- with a window

namespace {

struct WindowRun {
    PS2Runtime* rt = nullptr;
    std::shared_ptr<hosttest::PictureBackend::Shared> shared;
    int frames = 0;
    int placeholderShots = 0;
    bool sawPicture = false;
    int screenW = 0, screenH = 0;
    // Rows of the screen at the vertical middle, RGB.
    std::vector<uint8_t> placeholderRow, pictureRow;
};

std::vector<uint8_t> middleRow(const hl::Image& shot) {
    const int y = shot.height / 2;
    const uint8_t* row = static_cast<const uint8_t*>(shot.data) + static_cast<size_t>(y) * shot.width * 4;
    return std::vector<uint8_t>(row, row + static_cast<size_t>(shot.width) * 4);
}

void onInitHook(PS2Runtime*, void*) {}

// Runs on the main thread inside the frame, after the picture was drawn.
void onFrameHook(PS2Runtime*, void* user) {
    auto* run = static_cast<WindowRun*>(user);
    ++run->frames;
    if (run->frames == 4) {
        hl::Image shot = hl::LoadImageFromScreen();
        run->screenW = shot.width;
        run->screenH = shot.height;
        run->placeholderRow = middleRow(shot);
        hl::UnloadImage(shot);
        // The GS display lands: a 320x224 picture, green with a red first column.
        run->shared->set(hosttest::makePicture(320, 224, [](uint32_t x, uint32_t) {
            return x == 0 ? 0xFF0000FFu : 0xFF00C800u;
        }), 320, 224);
    } else if (run->frames > 4 && !run->sawPicture) {
        hl::Image shot = hl::LoadImageFromScreen();
        std::vector<uint8_t> row = middleRow(shot);
        const uint8_t* mid = &row[static_cast<size_t>(shot.width / 2) * 4];
        if (mid[1] > 150 && mid[0] < 50) {
            run->sawPicture = true;
            run->pictureRow = row;
        }
        hl::UnloadImage(shot);
        if (run->sawPicture || run->frames > 600) run->rt->requestStop();
    }
}

}  // namespace

TEST(HostMainLoopWindow, PlaceholderUntilTheDisplayLandsThenTheLetterboxedPicture) {
    if (!hosttest::haveDisplay()) GTEST_SKIP() << "no DISPLAY";
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set(app_env::kSettingsPath.name, (dir / "settings.ini").string());
    env.set(runtime_env::kNoSaveSettings.name, "1");
    env.set(host_env::kWindowSize.name, "960x540");
    env.set(runtime_env::kVsync.name, "0");
    env.set(runtime_env::kMaxFps.name, "120");
    env.set(host_env::kDisplayFilter.name, "nearest");
    env.set("XDG_DATA_HOME", (dir / "data").string());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    lqtest::BoundGuestSlot bound(kTestEntry, busyGuest);

    HOSTTEST_LSAN_OFF();  // Mesa and SDL keep allocations past their unload
    {
        WindowRun run;
        run.shared = std::make_shared<hosttest::PictureBackend::Shared>();
        auto rt = std::make_unique<PS2Runtime>();
        run.rt = rt.get();
        rt->setDebugUiHooks(onInitHook, onFrameHook, nullptr, &run);
        ASSERT_TRUE(rt->initialize("host loop test"));
        if (!hl::IsWindowReady()) {
            HOSTTEST_LSAN_ON();
            GTEST_SKIP() << "no GL 3.3 window on this display";
        }
        rt->gsCore().setBackend(std::make_unique<hosttest::PictureBackend>(run.shared));
        rt->bootContext().pc = kTestEntry;
        rt->run();
        EXPECT_FALSE(hl::IsWindowReady());  // closed by the run's teardown
        EXPECT_FALSE(hl::IsAudioDeviceReady());
        EXPECT_EQ(rt->pauseHold.audioRunning.load(), 0);

        ASSERT_EQ(run.screenW, 960);
        ASSERT_EQ(run.screenH, 540);
        // A 4:3 picture in a 960x540 window: 720x540 at x = 120, black bars beside it.
        auto at = [](const std::vector<uint8_t>& row, int x) { return &row[static_cast<size_t>(x) * 4]; };
        ASSERT_FALSE(run.placeholderRow.empty());
        EXPECT_EQ(at(run.placeholderRow, 60)[0], 0);
        EXPECT_EQ(at(run.placeholderRow, 480)[0], 255);  // magenta
        EXPECT_EQ(at(run.placeholderRow, 480)[1], 0);
        EXPECT_EQ(at(run.placeholderRow, 480)[2], 255);
        EXPECT_EQ(at(run.placeholderRow, 900)[2], 0);
        ASSERT_TRUE(run.sawPicture) << "the guest picture never reached the window";
        EXPECT_EQ(at(run.pictureRow, 119)[1], 0);    // bar
        EXPECT_EQ(at(run.pictureRow, 120)[0], 255);  // the red first column, nearest-filtered
        EXPECT_EQ(at(run.pictureRow, 121)[0], 255);
        EXPECT_EQ(at(run.pictureRow, 122)[1], 200);
        EXPECT_EQ(at(run.pictureRow, 839)[1], 200);
        EXPECT_EQ(at(run.pictureRow, 840)[1], 0);  // bar
    }
    HOSTTEST_LSAN_ON();
}

namespace {

std::atomic<bool> gBlockedDuringRun{false};
void noteBlocked(PS2Runtime*, void*) {
    if (PadGuestInputBlocked()) gBlockedDuringRun = true;
}

}  // namespace

TEST(HostMainLoopWindow, ARunEndingWithTheMenuOpenUnblocksGuestInput) {
    if (!hosttest::haveDisplay()) GTEST_SKIP() << "no DISPLAY";
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set(app_env::kSettingsPath.name, (dir / "settings.ini").string());
    env.set(runtime_env::kNoSaveSettings.name, "1");
    env.set(host_env::kWindowSize.name, "640x480");
    env.set(runtime_env::kMaxFps.name, "0");
    env.set(runtime_env::kVsync.name, "0");
    env.set(host_env::kOpenPanelTab.name, "0");  // the harness opens the menu ...
    env.set(host_env::kMaxFrames.name, "5");            // ... and the run ends with it open
    env.set("XDG_DATA_HOME", (dir / "data").string());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    lqtest::BoundGuestSlot bound(kTestEntry, busyGuest);
    HOSTTEST_LSAN_OFF();
    {
        gBlockedDuringRun = false;
        auto rt = std::make_unique<PS2Runtime>();
        rt->setDebugUiHooks(onInitHook, noteBlocked, nullptr, nullptr);
        ASSERT_TRUE(rt->initialize("menu test"));
        if (!hl::IsWindowReady()) {
            HOSTTEST_LSAN_ON();
            GTEST_SKIP() << "no GL 3.3 window on this display";
        }
        rt->bootContext().pc = kTestEntry;
        testing::internal::CaptureStderr();
        rt->run();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(gBlockedDuringRun.load());
        EXPECT_FALSE(PadGuestInputBlocked());
    }
    HOSTTEST_LSAN_ON();
}

using SlotThumbnailWindow = hosttest::WindowTest;

TEST_F(SlotThumbnailWindow, AllAreUnloaded) {
    SaveSlotSummaries slots{};
    hl::Image image = hl::GenImageColor(8, 4, hl::Color{1, 2, 3, 255});
    slots[0].thumbnail = hl::LoadTextureFromImage(image);
    slots[3].thumbnail = hl::LoadTextureFromImage(image);
    hl::UnloadImage(image);
    ASSERT_NE(slots[0].thumbnail.id, 0u);
    unloadSlotThumbnails(slots);
    for (const SaveSlotEntry& slot : slots) {
        EXPECT_EQ(slot.thumbnail.id, 0u);
        EXPECT_EQ(slot.thumbnail.width, 0);
    }
}
