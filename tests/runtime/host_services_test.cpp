// The runtime's start-up and shutdown through the host services: what it asks of an
// installed host, and that without one a run that is not headless still runs headless.
#include "system/host_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/app_env.h"
#include "audio/host_audio.h"
#include "host/host_env.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_env.h"
#include "system/host_loop_settings.h"
#include "tests/audio/fake_audio_device.h"
#include "tests/support/test_support.h"
#include "tests/support/vag_tools.h"

namespace {

// A scripted host: the fields set before a start choose how it answers, and the counters record
// what the runtime asked of it. By default it has one monitor and a window that opens, so a test
// changes only the field it is about.
struct FakeHost final : HostServices {
    audiotest::FakeAudioDevice device;
    int monitors = 1;
    bool windowOpens = true;
    int opens = 0, windowCloses = 0, audioCloses = 0;
    int widthAtOpen = 0, heightAtOpen = 0;

    HostAudioDevice* audioDevice() override { return &device; }
    int monitorCount() override { return monitors; }
    // The window size is copied here because this is the moment the runtime must already have read
    // its settings. One flag then drives three results: with windowOpens false, windowReady and
    // the audio device's ready state become false and headless becomes true, so a failed open
    // leaves a consistent headless state.
    bool openWindow(PS2Runtime& rt) override {
        ++opens;
        widthAtOpen = rt.hostSettings().windowWidth;
        heightAtOpen = rt.hostSettings().windowHeight;
        rt.hostSettings().windowReady = windowOpens;
        rt.hostSettings().headless = !windowOpens;
        rt.hostAudio().setDeviceReady(windowOpens);
        return windowOpens;
    }
    void closeWindow(PS2Runtime&) override { ++windowCloses; }
    void closeAudioDevice(PS2Runtime&) override { ++audioCloses; }
};

// Installed for one test only: the other runtime tests run without a host.
struct Installed {
    // Declare this after the host it points to. Locals are destroyed in reverse order, so the
    // pointer is cleared while the host still exists.
    explicit Installed(HostServices* host) { installHostServices(host); }
    ~Installed() { installHostServices(nullptr); }
};

// Unsetting the headless variable is what makes the start try for a window. The settings path lies
// in the temporary folder, so a settings file on the machine running the test has no say in the
// result.
void windowedEnvironment(lqtest::EnvGuard& env, lqtest::TempDir& tmp) {
    env.unset(app_env::kHeadless.name);
    env.set(app_env::kSettingsPath.name, (tmp / "settings.ini").string());
    env.set(runtime_env::kNoSaveSettings.name, "1");
    env.set(host_env::kGsBackend.name, "cpu");
    env.set(host_env::kWindowSize.name, "800x600");
}

TEST(HostServices, AWindowedStartOpensTheWindowSizedFromTheSettingsAndShutdownClosesIt) {
    lqtest::EnvGuard env;
    lqtest::TempDir tmp;
    windowedEnvironment(env, tmp);
    FakeHost host;
    Installed installed(&host);
    {
        // The runtime lives in an inner scope so that its destructor, which does the closing, has
        // run before the close counters are read below.
        auto rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->initialize("t"));
        EXPECT_EQ(host.opens, 1);
        EXPECT_EQ(host.widthAtOpen, 800);
        EXPECT_EQ(host.heightAtOpen, 600);
        EXPECT_FALSE(rt->hostSettings().headless);
        EXPECT_TRUE(rt->hostSettings().windowReady);
        EXPECT_EQ(host.windowCloses, 0);
    }
    EXPECT_EQ(host.windowCloses, 1);
    EXPECT_EQ(host.audioCloses, 1);
}

TEST(HostServices, NoMonitorOrNoWindowRunsHeadless) {
    struct Case {
        int monitors;
        bool windowOpens;
        int opens;
    } cases[] = {{0, true, 0}, {1, false, 1}};
    for (const Case& c : cases) {
        lqtest::EnvGuard env;
        lqtest::TempDir tmp;
        windowedEnvironment(env, tmp);
        FakeHost host;
        host.monitors = c.monitors;
        host.windowOpens = c.windowOpens;
        Installed installed(&host);
        {
            auto rt = std::make_unique<PS2Runtime>();
            ASSERT_TRUE(rt->initialize("t"));
            EXPECT_EQ(host.opens, c.opens) << c.monitors;
            EXPECT_TRUE(rt->hostSettings().headless) << c.monitors;
            EXPECT_FALSE(rt->hostSettings().windowReady) << c.monitors;
            EXPECT_FALSE(rt->hostAudio().deviceReady()) << c.monitors;
        }
        // Closing pairs with a successful open, so shutdown must leave both counters at 0 here,
        // even in the case where openWindow was called and failed.
        EXPECT_EQ(host.windowCloses, 0) << c.monitors;
        EXPECT_EQ(host.audioCloses, 0) << c.monitors;
    }
}

TEST(HostServices, WithoutAHostAWindowedStartRunsHeadless) {
    lqtest::EnvGuard env;
    lqtest::TempDir tmp;
    windowedEnvironment(env, tmp);
    // Guards the premise: a host left installed by an earlier test would make the checks below
    // meaningless.
    ASSERT_EQ(installedHostServices(), nullptr);
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize("t"));
    EXPECT_TRUE(rt->hostSettings().headless);
    EXPECT_FALSE(rt->hostSettings().windowReady);
    EXPECT_FALSE(rt->hostAudio().deviceReady());
}

TEST(HostServices, TheHostsAudioDeviceIsWhereTheRuntimesSoundsPlay) {
    FakeHost host;
    Installed installed(&host);
    PS2Runtime rt;
    // 28 samples fill exactly one block of the ADPCM format, the smallest whole sound.
    const std::vector<uint8_t> vag = lqtest::encodeVag(std::vector<int16_t>(28, 1), 8000);
    rt.hostAudio().registerGuestVag(vag.data(), vag.size(), 0x200000);
    // This runtime is never initialised, so no openWindow call marks the device ready and the test
    // has to do it before playing.
    rt.hostAudio().setDeviceReady(true);
    rt.hostAudio().playGuestSound(0x200000, 1.0f, 1.0f, -1);
    EXPECT_EQ(host.device.wavs.size(), 1u);
    // Lets go of the sounds while the fake device is still there to receive the calls.
    rt.hostAudio().reset();
    rt.hostAudio().setDeviceReady(false);
}

}  // namespace
