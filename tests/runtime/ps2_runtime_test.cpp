#include "runtime/ps2_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "iop/iop_core.h"
#include "kernel/ee_scheduler.h"
#include "tests/support/test_support.h"

namespace {

// PS2Runtime is large; tests keep it on the heap.
std::unique_ptr<PS2Runtime> headlessRuntime(lqtest::EnvGuard& env) {
    env.set("LUMBREL_HEADLESS", "1");
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_TRUE(rt->initialize(nullptr));
    return rt;
}

}  // namespace

TEST(PS2Runtime, ConstructionStateAndDefaultTitle) {
    lqtest::EnvGuard env;
    const uint64_t before = tableGeneration.load();
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_GT(tableGeneration.load(), before);
    EXPECT_NE(rt->eeScheduler(), nullptr);
    EXPECT_NE(rt->iopCore(), nullptr);
    EXPECT_EQ(rt->bootContext().status, 0x10001u);
    for (const CallTargetCacheEntry& e : rt->callTargetCache) {
        ASSERT_EQ(e.generation, 0u);
        ASSERT_EQ(e.pc, 0xFFFFFFFFu);
        ASSERT_EQ(e.function, nullptr);
    }
    EXPECT_EQ(rt->heap().heapStart, 0x100000u);
    EXPECT_EQ(rt->heap().heapEnd, 0x1FF8000u);
    EXPECT_EQ(rt->heap().top, 0x2000000u);
    EXPECT_EQ(rt->windowTitle(), "Brisendal");

    env.set("LUMBREL_HEADLESS", "1");
    ASSERT_TRUE(rt->initialize(""));
    EXPECT_EQ(rt->windowTitle(), "Brisendal");
    EXPECT_TRUE(rt->window().headless);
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
    EXPECT_TRUE(rt->syncCoreSubsystems());
    EXPECT_EQ(rt->iopCore()->resetCount(), resets);
    EXPECT_EQ(rt->vu1().regs().vf[5][0], vuBitsOf(3.0f));
    EXPECT_EQ(rt->memory().getRDRAM(), rdram);
}

TEST(PS2Runtime, DeadzoneFromEnvironment) {
    struct Case {
        const char* text;
        float expected;
    } cases[] = {{"0.9", 0.5f}, {"abc", 0.12f}, {"-1", 0.0f}, {"nan", 0.12f}, {"0.25", 0.25f}, {"", 0.12f}, {"inf", 0.12f}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        env.set("LUMBREL_DEADZONE", c.text);
        auto rt = headlessRuntime(env);
        EXPECT_FLOAT_EQ(rt->stickDeadzone(), c.expected) << c.text;
    }
}

TEST(PS2Runtime, SetStickDeadzoneClampsAndRejectsNonFinite) {
    auto rt = std::make_unique<PS2Runtime>();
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
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{nullptr, 60}, {"", 60}, {"0", 0}, {"10", 15}, {"5000", 1000}, {"144", 144},
                 {"60fps", 60}, {"-30", 60}, {" 30", 60}, {"99999999999999999999", 1000}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        if (c.text) env.set("LUMBREL_MAX_FPS", c.text);
        EXPECT_EQ(maxFpsSetting(), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(PS2Runtime, VsyncEnabled) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{nullptr, true}, {"off", false}, {"OFF", false}, {"no", false}, {"false", false}, {"0", false},
                 {"on", true},    {"1", true},    {"yes", true},  {"o", true},      {"", true}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        if (c.text) env.set("LUMBREL_VSYNC", c.text);
        EXPECT_EQ(vsyncEnabled(), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(PS2Runtime, HeadlessAndSettingsSaveFlags) {
    lqtest::EnvGuard env;
    EXPECT_FALSE(isHeadless());
    EXPECT_FALSE(settingsSaveDisabled());
    env.set("LUMBREL_HEADLESS", "0");
    EXPECT_FALSE(isHeadless());
    env.set("LUMBREL_NO_SAVE_SETTINGS", "1");
    EXPECT_TRUE(settingsSaveDisabled());
    env.unset("LUMBREL_NO_SAVE_SETTINGS");
    env.set("LUMBREL_HEADLESS", "yes");
    EXPECT_TRUE(isHeadless());
    EXPECT_TRUE(settingsSaveDisabled());
}

TEST(PS2Runtime, DisplayAspectRatio) {
    auto rt = std::make_unique<PS2Runtime>();
    const size_t overlaysBefore = overlayRegistry().size();
    ASSERT_EQ(overlaysBefore, 0u) << "the sample guest registers no overlay";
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
    overlayRegistry().resize(overlaysBefore);
}

TEST(PS2Runtime, FastForwardAndPauseReachTheScheduler) {
    auto rt = std::make_unique<PS2Runtime>();
    rt->setFastForward(true, 5);
    EXPECT_EQ(rt->fastForwardSpeed(), 3);
    EXPECT_DOUBLE_EQ(rt->eeScheduler()->speedFactor(), 3.0);
    rt->setFastForward(true, 1);
    EXPECT_EQ(rt->fastForwardSpeed(), 2);
    EXPECT_DOUBLE_EQ(rt->eeScheduler()->speedFactor(), 2.0);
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
    EXPECT_EQ(rt->sliceYieldRequest, 1u);
    EXPECT_TRUE(rt->eeScheduler()->stopRequested());
}

TEST(PS2Runtime, ExplicitVulkanRequestFailsWithoutAGpuPath) {
    lqtest::EnvGuard env;
    env.set("LUMBREL_HEADLESS", "1");
    env.set("LUMBREL_GS_BACKEND", "vulkan");
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gs] Vulkan backend requested (--gs vulkan), but Vulkan initialization failed.\n"), std::string::npos);
    EXPECT_NE(err.find("Failed to bind runtime core subsystems\n"), std::string::npos);
}

TEST(PS2Runtime, AutomaticBackendFallsBackQuietlyUnlessVerbose) {
    lqtest::EnvGuard env;
    env.set("LUMBREL_HEADLESS", "1");
    {
        auto rt = std::make_unique<PS2Runtime>();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(rt->initialize("t"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    env.set("LUMBREL_VERBOSE_LOGS", "1");
    auto rt = std::make_unique<PS2Runtime>();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rt->initialize("t"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gs] Vulkan unavailable; falling back to CPU GS rasterizer\n"), std::string::npos);
    EXPECT_NE(err.find("[runtime] Running in headless mode (LUMBREL_HEADLESS=1)\n"), std::string::npos);
}

TEST(PS2Runtime, DebugHooksLifecycle) {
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
    EXPECT_TRUE(rt->writeIopMemory(0x1FFFF0, buf, 16));
    EXPECT_FALSE(rt->zeroIopMemory(0x1FFFF8, 16));  // runs past the 2 MiB IOP RAM
    uint8_t back[16] = {};
    EXPECT_TRUE(rt->readIopMemory(0x801FFFF0, back, 16));
    EXPECT_EQ(back[2], 3);
    EXPECT_TRUE(rt->isIopRangeValid(0xA0000000, 0x200000));
    EXPECT_FALSE(rt->isIopRangeValid(0xA0000000, 0x200001));
    EXPECT_FALSE(rt->isIopRangeValid(0x00200000, 1));
    EXPECT_EQ(rt->allocIopMemory(64, 16), 0u);  // no IOP heap yet
}
