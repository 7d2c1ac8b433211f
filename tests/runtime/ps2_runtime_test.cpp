/*
 * Takes PS2Runtime from construction through initialize to destruction and checks what each stage
 * sets up, mostly without a window. Many tests steer it through environment variables, which must
 * be in place before initialize or the settings function under test reads them. Expected messages
 * are caught by capturing stderr around a single call. The pad layer and the overlay registry live
 * outside the runtime object, so tests that change them put them back for the tests that follow.
 */
#include "runtime/ps2_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "audio/host_audio.h"
#include "gs/gif_arbiter.h"
#include "gs/gs_core.h"
#include "system/host_loop_settings.h"
#include "input/pad_bindings.h"
#include "io/guest_file_table.h"
#include "io/rom_profile.h"
#include "iop/iop_core.h"
#include "kernel/ee_scheduler.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "runtime/runtime_env.h"
#include "vu/vector_unit.h"

namespace {

// PS2Runtime is large; tests keep it on the heap.
std::unique_ptr<PS2Runtime> headlessRuntime(lqtest::EnvGuard& env) {
    // The guard belongs to the caller and is passed by reference, so the headless setting is not
    // tied to the lifetime of this helper.
    env.set(app_env::kHeadless.name, "1");
    auto rt = std::make_unique<PS2Runtime>();
    // EXPECT is used because the ASSERT macros work only in functions that return void. A failed
    // start is reported, but the runtime is still returned.
    EXPECT_TRUE(rt->initialize(nullptr));
    return rt;
}

}  // namespace

TEST(PS2Runtime, ConstructionStateAndDefaultTitle) {
    lqtest::EnvGuard env;
    // Taken before construction because the constructor itself must raise the count.
    const uint64_t before = tableGeneration.load();
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_GT(tableGeneration.load(), before);
    EXPECT_NE(rt->eeScheduler(), nullptr);
    EXPECT_NE(rt->iopCore(), nullptr);
    EXPECT_EQ(rt->bootContext().status, 0x10001u);
    for (const CallTargetCacheEntry& e : rt->callTargetCache) {
        // Generation 0 marks an empty entry. The check above shows that the current generation is
        // at least 1 by now, so an empty entry cannot pass for a current one.
        ASSERT_EQ(e.generation, 0u);
        ASSERT_EQ(e.pc, 0xFFFFFFFFu);
        ASSERT_EQ(e.function, nullptr);
    }
    EXPECT_EQ(rt->heap().heapStart, 0x100000u);
    EXPECT_EQ(rt->heap().heapEnd, 0x1FF8000u);
    EXPECT_EQ(rt->heap().top, 0x2000000u);
    EXPECT_EQ(rt->windowTitle(), "Brisendal");

    env.set(app_env::kHeadless.name, "1");
    // An empty title, like none at all, leaves the default in place.
    ASSERT_TRUE(rt->initialize(""));
    EXPECT_EQ(rt->windowTitle(), "Brisendal");
    EXPECT_TRUE(rt->hostSettings().headless);
    EXPECT_FALSE(rt->hostAudio().deviceReady());
}

TEST(PS2Runtime, GuestMemoryIsAllocatedOnceAndBindingIsIdempotent) {
    lqtest::EnvGuard env;
    auto rt = headlessRuntime(env);
    uint8_t* rdram = rt->memory().getRDRAM();
    ASSERT_NE(rdram, nullptr);
    ASSERT_NE(rt->memory().getGSMemory(), nullptr);
    const uint32_t resets = rt->iopCore()->resetCount();
    // Nothing moved: a second bind touches neither the IOP core nor the VUs.
    rt->vu1().regs().vf[5][0] = vuBitsOf(3.0f);
    // The reset count and the marker value 3.0 in a VU1 register are the witnesses: resetting the
    // IOP core would change the count, and resetting VU1 would wipe the marker.
    EXPECT_TRUE(rt->syncCoreSubsystems());
    EXPECT_EQ(rt->iopCore()->resetCount(), resets);
    EXPECT_EQ(rt->vu1().regs().vf[5][0], vuBitsOf(3.0f));
    EXPECT_EQ(rt->memory().getRDRAM(), rdram);
}

TEST(PS2Runtime, MembersLieInOwnershipOrderWithMemoryFirst) {
    // Declaration order is construction order: memory at the very start of the object,
    // then the components, the generated code's words and the host-side state.
    auto rt = std::make_unique<PS2Runtime>();
    // Takes a reference so that the address is that of the member itself. An accessor returning by
    // value would give the address of a temporary instead.
    auto at = [](const auto& member) { return reinterpret_cast<uintptr_t>(&member); };
    EXPECT_EQ(at(rt->memory()), reinterpret_cast<uintptr_t>(rt.get()));
    const uintptr_t order[] = {
        at(rt->memory()),       at(rt->gifArbiter()),      at(rt->gsCore()),        at(rt->hostAudio()),
        at(rt->romProfiles()),  at(rt->fileTable()),       at(rt->vu0()),           at(rt->vu1()),
        at(rt->bootContext()),  at(rt->sliceBudget),       at(rt->registryLock()),  at(rt->heap()),
        at(rt->missingCallPolicy), at(rt->onInit),         at(rt->registerMirror),  at(rt->loadedModules),
        at(rt->activeOverlay),  at(rt->callTargetCache),   at(rt->displayUpload),   at(rt->stateLoaded),
        at(rt->pauseHold),      at(rt->saveStateRequest),  at(rt->osdMessage),      at(rt->saveStateCounter),
    };
    // Compares neighbours, so the number in a failure message is the index of the entry that does
    // not lie after the one before it.
    for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << "member " << i;
}

TEST(PS2Runtime, DeadzoneFromEnvironment) {
    // Finite numbers are clamped to 0 to 0.5, so 0.9 becomes 0.5 and -1 becomes 0. Text that is no
    // number, or not a finite one, gives the default 0.12. That includes 1e999, which overflows to
    // infinity and is not clamped to 0.5.
    struct Case {
        const char* text;
        float expected;
    } cases[] = {{"0.9", 0.5f}, {"abc", 0.12f}, {"-1", 0.0f}, {"nan", 0.12f}, {"0.25", 0.25f}, {"", 0.12f}, {"inf", 0.12f},
                  // Read as strtof reads: leading blanks skipped, trailing text ignored.
                  {" 0.3", 0.3f}, {"\t0.2", 0.2f}, {"0.3abc", 0.3f}, {" inf", 0.12f}, {"1e999", 0.12f}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        env.set(runtime_env::kDeadzone.name, c.text);
        auto rt = headlessRuntime(env);
        EXPECT_FLOAT_EQ(rt->stickDeadzone(), c.expected) << c.text;
    }
}

TEST(PS2Runtime, SetStickDeadzoneClampsAndRejectsNonFinite) {
    auto rt = std::make_unique<PS2Runtime>();
    // A NaN compares false with both limits, so a plain clamp would let it through. Infinity is
    // refused as well, not cut to 0.5.
    rt->setStickDeadzone(NAN);
    EXPECT_FLOAT_EQ(rt->stickDeadzone(), 0.12f);
    rt->setStickDeadzone(INFINITY);
    EXPECT_FLOAT_EQ(rt->stickDeadzone(), 0.12f);
    rt->setStickDeadzone(0.7f);
    EXPECT_FLOAT_EQ(rt->stickDeadzone(), 0.5f);
    rt->setStickDeadzone(-0.1f);
    EXPECT_FLOAT_EQ(rt->stickDeadzone(), 0.0f);
}

TEST(PS2Runtime, MaxFpsSetting) {
    // 0 is kept as a value of its own, while 10 is raised to 15 and 5000 cut to 1000. A sign or
    // leading blank gives the default 60, unlike the deadzone, which skips blanks. Too many digits
    // end at the upper limit instead of wrapping.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{nullptr, 60}, {"", 60}, {"0", 0}, {"10", 15}, {"5000", 1000}, {"144", 144},
                 {"60fps", 60}, {"-30", 60}, {" 30", 60}, {"99999999999999999999", 1000}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        // A null text leaves the variable unset, which is a different case from setting it to an
        // empty string.
        if (c.text) env.set(runtime_env::kMaxFps.name, c.text);
        EXPECT_EQ(maxFpsSetting(), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(PS2Runtime, VsyncEnabled) {
    // Only off, no, false and 0 turn it off, and OFF shows that case does not matter. Other text,
    // even the fragment "o", leaves vsync on.
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{nullptr, true}, {"off", false}, {"OFF", false}, {"no", false}, {"false", false}, {"0", false},
                 {"on", true},    {"1", true},    {"yes", true},  {"o", true},      {"", true}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        if (c.text) env.set(runtime_env::kVsync.name, c.text);
        EXPECT_EQ(vsyncEnabled(), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(PS2Runtime, HeadlessAndSettingsSaveFlags) {
    lqtest::EnvGuard env;
    EXPECT_FALSE(isHeadless());
    EXPECT_FALSE(settingsSaveDisabled());
    // Being present is not enough: "0" still means not headless.
    env.set(app_env::kHeadless.name, "0");
    EXPECT_FALSE(isHeadless());
    env.set(runtime_env::kNoSaveSettings.name, "1");
    EXPECT_TRUE(settingsSaveDisabled());
    env.unset(runtime_env::kNoSaveSettings.name);
    env.set(app_env::kHeadless.name, "yes");
    EXPECT_TRUE(isHeadless());
    // The variable for saving has just been unset, so this true comes from headless mode alone.
    EXPECT_TRUE(settingsSaveDisabled());
}

TEST(PS2Runtime, DisplayAspectRatio) {
    auto rt = std::make_unique<PS2Runtime>();
    const size_t overlaysBefore = overlayRegistry().size();
    ASSERT_EQ(overlaysBefore, 0u) << "the sample guest registers no overlay";
    // Modes 0 to 3 are the fixed ratios 4:3, 16:10, 16:9 and 43:18. Mode 4 takes the automatic
    // value and limits it to between 4:3 and 32:9, so 9.0 gives 3.5555556. A NaN or an unknown
    // mode such as 7 falls back to 4:3.
    struct Case {
        int mode;
        float automatic;
        float expected;
    } cases[] = {{0, 0, 1.3333334f}, {1, 0, 1.6f}, {2, 0, 1.7777778f}, {3, 0, 2.3888888f}, {4, 2.0f, 2.0f},
                 {4, 9.0f, 3.5555556f}, {4, 1.0f, 1.3333334f}, {4, NAN, 1.3333334f}, {7, 0, 1.3333334f}};
    for (const Case& c : cases) {
        rt->setAspectMode(c.mode);
        rt->setAutomaticAspect(c.automatic);
        EXPECT_FLOAT_EQ(rt->displayAspectRatio(), c.expected) << "mode " << c.mode;
    }

    // With overlays registered, the wide modes apply only during gameplay.
    OverlayDescriptor d;
    d.name = "test-aspect.prg";
    d.loadAddress = 0x400000;
    registerOverlay(d);
    rt->setAspectMode(2);
    rt->setInGameplay(false);
    EXPECT_FLOAT_EQ(rt->displayAspectRatio(), 1.3333334f);
    rt->setInGameplay(true);
    EXPECT_FLOAT_EQ(rt->displayAspectRatio(), 1.7777778f);
    // The registry outlives this runtime. Leaving the entry in would break the check for zero
    // overlays when the test is repeated in the same process.
    overlayRegistry().resize(overlaysBefore);
}

TEST(PS2Runtime, FastForwardAndPauseReachTheScheduler) {
    auto rt = std::make_unique<PS2Runtime>();
    // The requested speed is limited before it reaches the scheduler: 5 comes down to 3, and
    // further below 1 is raised to 2.
    rt->setFastForward(true, 5);
    EXPECT_EQ(rt->fastForwardSpeed(), 3);
    EXPECT_DOUBLE_EQ(rt->eeScheduler()->speedFactor(), 3.0);
    rt->setFastForward(true, 1);
    EXPECT_EQ(rt->fastForwardSpeed(), 2);
    EXPECT_DOUBLE_EQ(rt->eeScheduler()->speedFactor(), 2.0);
    // Switching off returns the scheduler to normal speed, whatever speed is passed along.
    rt->setFastForward(false, 3);
    EXPECT_DOUBLE_EQ(rt->eeScheduler()->speedFactor(), 1.0);
    rt->setPaused(true);
    EXPECT_TRUE(rt->eeScheduler()->paused());
    rt->setPaused(false);
    EXPECT_FALSE(rt->eeScheduler()->paused());
}

TEST(PS2Runtime, RequestStopSetsTheFlagAndTheYieldWord) {
    auto rt = std::make_unique<PS2Runtime>();
    rt->requestStop();
    EXPECT_TRUE(rt->stopRequested());
    // The stop must show in three places: the runtime's own flag, this word and the scheduler's
    // flag.
    EXPECT_EQ(rt->sliceYieldRequest, 1u);
    EXPECT_TRUE(rt->eeScheduler()->stopRequested());
}

TEST(PS2Runtime, ExplicitVulkanRequestFailsWithoutAVulkanDriver) {
    lqtest::EnvGuard env;
    env.set(app_env::kHeadless.name, "1");
    env.set(host_env::kGsBackend.name, "vulkan");
    // The loader finds no driver in an empty folder.
    lqtest::TempDir noDrivers;
    setenv("VK_DRIVER_FILES", noDrivers.path().c_str(), 1);
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    // An explicit request has no fallback to the CPU rasterizer, so initialize fails. Compare the
    // automatic choice in the next test, which succeeds under the same conditions.
    EXPECT_FALSE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VK_DRIVER_FILES");
    EXPECT_NE(err.find("[gs] Vulkan backend requested (--gs vulkan), but Vulkan initialization failed.\n"), std::string::npos);
    EXPECT_NE(err.find("Failed to bind runtime core subsystems\n"), std::string::npos);
}

TEST(PS2Runtime, AutomaticBackendFallsBackQuietlyUnlessVerbose) {
    lqtest::EnvGuard env;
    env.set(app_env::kHeadless.name, "1");
    env.unset(host_env::kGsBackend.name);
    // Without a Vulkan driver (the loader finds none in an empty folder).
    lqtest::TempDir noDrivers;
    env.set("VK_DRIVER_FILES", noDrivers.path().c_str());
    {
        // The inner block destroys this runtime before the second one is built with verbose
        // logging on.
        auto rt = std::make_unique<PS2Runtime>();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(rt->initialize("t"));
        // Compares the whole text, so even an unrelated line during a normal start would fail
        // here.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    env.set(app_env::kVerboseLogs.name, "1");
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gs] Vulkan unavailable; falling back to CPU GS rasterizer\n"), std::string::npos);
    EXPECT_NE(err.find("[runtime] Running in headless mode (LUMBREL_HEADLESS=1)\n"), std::string::npos);
}

TEST(PS2Runtime, DebugHooksLifecycle) {
    // Static, because the hook is passed as a plain function pointer. A lambda converts to one
    // only if it captures nothing, and statics can be used without a capture.
    static int shutdowns;
    static void* lastUser;
    shutdowns = 0;
    auto onShutdown = [](PS2Runtime*, void* user) {
        ++shutdowns;
        lastUser = user;
    };
    int first = 0, second = 0;
    {
        auto rt = std::make_unique<PS2Runtime>();
        rt->setDebugUiHooks(nullptr, nullptr, onShutdown, &first);
        rt->debugHooksActive = true;  // as initialize does once a window is ready
        // Replacing active hooks shuts the old ones down with their own user data.
        rt->setDebugUiHooks(nullptr, nullptr, onShutdown, &second);
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(lastUser, &first);
        // Replacing the hooks also leaves the new ones inactive, so the flag has to be set again
        // below before the destructor has anything to shut down.
        EXPECT_FALSE(rt->debugHooksActive);
        rt->debugHooksActive = true;
    }
    // The destructor runs the active shutdown hook once.
    EXPECT_EQ(shutdowns, 2);
    EXPECT_EQ(lastUser, &second);
}

TEST(PS2Runtime, IopForwardsRespectTheIopRamBounds) {
    auto rt = std::make_unique<PS2Runtime>();
    uint8_t buf[16] = {1, 2, 3};
    // The 16 bytes end exactly at 0x200000, the last range that still fits.
    EXPECT_TRUE(rt->writeIopMemory(0x1FFFF0, buf, 16));
    EXPECT_FALSE(rt->zeroIopMemory(0x1FFFF8, 16));  // runs past the 2 MiB IOP RAM
    uint8_t back[16] = {};
    // 0x801FFFF0 is the same IOP memory seen through another segment, so the bytes written at
    // 0x1FFFF0 come back.
    EXPECT_TRUE(rt->readIopMemory(0x801FFFF0, back, 16));
    EXPECT_EQ(back[2], 3);
    // The full 2 MiB from the start of the RAM is valid. One byte more is not, nor is a single
    // byte starting at the end.
    EXPECT_TRUE(rt->isIopRangeValid(0xA0000000, 0x200000));
    EXPECT_FALSE(rt->isIopRangeValid(0xA0000000, 0x200001));
    EXPECT_FALSE(rt->isIopRangeValid(0x00200000, 1));
    EXPECT_EQ(rt->allocIopMemory(64, 16), 0x120000u);  // the IOP heap arena begins there
}

namespace {

// The pad layer back to its defaults, so each row sees only what initialize set.
void resetPadLayer() {
    PadResetAllBindings();
    PadSetRumbleEnabled(true);
    PadSetMouseCamera(false, 1.0f, false);
    PadSetControlPreset(0);
}

// No display for the rows below: a run that is not headless falls back to headless
// after initialize's input steps, without opening a window.
struct NoDisplay {
    std::optional<std::string> saved;
    NoDisplay() {
        // The string copy is made before unsetenv, after which the pointer from getenv may no
        // longer be valid. The optional tells an unset variable from an empty one.
        if (const char* d = std::getenv("DISPLAY")) saved = d;
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~NoDisplay() {
        if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    }
};

}  // namespace

TEST(PS2Runtime, InitializeHandsTheInputSettingsToThePadLayer) {
    // Steps 6-8 apply in every run; the settings file's [controls] reach the bindings
    // unless the run is headless without a named settings file.
    struct Case {
        bool headless, namedPath;
        // The two settings files bind cross to different keys, so the key that arrives shows which
        // file was read.
        const char* expectedCross;  // nullptr: no binding loaded
        bool rumble, camera, invert;
        float sensitivity;
        int preset;
    } cases[] = {
        {true, false, nullptr, false, true, true, 2.5f, 1},
        {true, true, "Enter", true, false, false, 0.5f, 0},
        {false, false, "Space", false, false, true, 5.0f, 1},
        {false, true, "Enter", true, true, false, 1.0f, 0},
    };
    NoDisplay noDisplay;
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        lqtest::TempDir tmp;
        // Points the default settings folder at the temporary directory. The windowed row without
        // a named file finds its "Space" there, and the user's real settings are not read.
        env.set("LOCALAPPDATA", tmp.path().string());
        lqtest::writeFile(tmp / "lumbrel-recomp" / "settings.ini", "[controls]\ncross=Space\n");
        lqtest::writeFile(tmp / "named.ini", "[controls]\ncross=Enter\n");
        if (c.headless) env.set(app_env::kHeadless.name, "1");
        if (c.namedPath) env.set(app_env::kSettingsPath.name, (tmp / "named.ini").string());
        env.set(runtime_env::kRumble.name, c.rumble ? "on" : "off");
        env.set(runtime_env::kMouseCamera.name, c.camera ? "yes" : "no");
        env.set(runtime_env::kMouseInvertY.name, c.invert ? "true" : "false");
        // The row that expects 5 is given 9 to exercise the upper limit. The other rows pass their
        // own value as text, 2.5 as "2.500000".
        env.set(runtime_env::kMouseSensitivity.name, c.sensitivity == 5.0f ? "9" : std::to_string(c.sensitivity));
        env.set(host_env::kControlPreset.name, c.preset == 1 ? "Modern" : "classic");
        // Bindings outlive the runtime, so without this a key loaded by the previous row could
        // satisfy the next one.
        resetPadLayer();
        const std::string row = std::string(c.headless ? "headless" : "windowed") + (c.namedPath ? " named" : "");
        {
            auto rt = std::make_unique<PS2Runtime>();
            // Keeps the start-up messages out of the test output. Their content is not checked
            // here.
            testing::internal::CaptureStderr();
            ASSERT_TRUE(rt->initialize(nullptr)) << row;
            testing::internal::GetCapturedStderr();
        }
        const auto bindings = serializePadBindings();
        if (c.expectedCross) {
            // ASSERT, because at() on the next line would throw if the key were missing.
            ASSERT_EQ(bindings.count("cross"), 1u) << row;
            EXPECT_EQ(bindings.at("cross"), c.expectedCross) << row;
        } else {
            EXPECT_TRUE(bindings.empty()) << row;
        }
        EXPECT_EQ(PadGetRumbleEnabled(), c.rumble) << row;
        EXPECT_EQ(PadGetMouseCamera(), c.camera) << row;
        EXPECT_EQ(PadGetMouseInvertY(), c.invert) << row;
        EXPECT_FLOAT_EQ(PadGetMouseSensitivity(), c.sensitivity) << row;  // 9 is clamped to 5
        EXPECT_EQ(PadGetControlPreset(), c.preset) << row;
    }
    resetPadLayer();
}

TEST(PS2Runtime, InitializeTakesTheControlsMainAlreadyRead) {
    // main reads the settings file once and hands its [controls] over: the file is not
    // read again, so what it says now does not count.
    NoDisplay noDisplay;
    lqtest::EnvGuard env;
    lqtest::TempDir tmp;
    env.set(app_env::kSettingsPath.name, (tmp / "settings.ini").string());
    lqtest::writeFile(tmp / "settings.ini", "[controls]\ncross=Space\n");
    resetPadLayer();
    {
        auto rt = std::make_unique<PS2Runtime>();
        // Has to come before initialize, which applies the controls. The file binds cross and this
        // list binds circle, so the two sources cannot be confused.
        rt->useStartupControls({{"circle", "Enter"}});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rt->initialize(nullptr));
        testing::internal::GetCapturedStderr();
    }
    const auto bindings = serializePadBindings();
    // A cross entry would mean that the file was read again after all.
    EXPECT_EQ(bindings.count("cross"), 0u);
    ASSERT_EQ(bindings.count("circle"), 1u);
    EXPECT_EQ(bindings.at("circle"), "Enter");
    resetPadLayer();
}
