// Spu2AudioThread: the queue trimming rule, and the thread on SDL's dummy driver:
// running flag, silence while paused, the pause hold, and its end.
#include "runtime/spu2_audio_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/layer/host_layer.h"
#include "runtime/pause_hold.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"

namespace hl = hostlayer;

namespace {

template <typename F>
bool waitFor(F f, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

}  // namespace

TEST(Spu2AudioTrim, QueueBounds) {
    const struct { uint32_t queued; bool ff; uint32_t drop; } cases[] = {
        {3000, true, 3000 - 1536}, {3000, false, 0},   {2048, true, 0},       {2049, true, 513},
        {8192, false, 0},          {8193, false, 6145}, {20000, false, 17952}, {0, true, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(spu2FramesToDrop(c.queued, c.ff), c.drop) << c.queued << " " << c.ff;
}

TEST(Spu2AudioThread, EndsAtOnceWithoutADevice) {
    ASSERT_FALSE(hl::IsAudioDeviceReady());
    PS2Runtime rt;
    std::atomic<bool> quit{false};
    runSpu2AudioThread(rt, &quit);  // returns: no stream without a device
    EXPECT_EQ(rt.pauseHold.audioRunning.load(), 0);
    EXPECT_EQ(rt.pauseHold.audioHoldAcknowledged.load(), 0);
}

class Spu2AudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // SDL's start-up may keep a buffer for the process lifetime; not ours to free.
        HOSTTEST_LSAN_OFF();
        hl::InitAudioDevice();
        HOSTTEST_LSAN_ON();
        if (!hl::IsAudioDeviceReady()) GTEST_SKIP() << "SDL dummy audio driver not available";
    }
    void TearDown() override { hl::CloseAudioDevice(); }
};

TEST_F(Spu2AudioDevice, RefillsHonoursHoldAndPauseAndEnds) {
    PS2Runtime rt;
    std::atomic<bool> quit{false};
    std::thread audio([&] { runSpu2AudioThread(rt, &quit); });
    ASSERT_TRUE(waitFor([&] { return rt.pauseHold.audioRunning.load() != 0; }, 2000));

    // A save or restore holds it: acknowledged within the deadline, released after.
    {
        const auto start = std::chrono::steady_clock::now();
        HostPauseScope scope(rt);
        EXPECT_EQ(rt.pauseHold.audioHoldAcknowledged.load(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(waitFor([&] { return rt.pauseHold.audioHoldAcknowledged.load() == 0; }, 1000));

    // Paused: silence at the stream's pace; the thread keeps running.
    rt.setPaused(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(rt.pauseHold.audioRunning.load(), 1);
    rt.setPaused(false);
    rt.setFastForward(true, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    rt.setFastForward(false, 2);

    quit.store(true);
    audio.join();
    EXPECT_EQ(rt.pauseHold.audioRunning.load(), 0);
    EXPECT_EQ(rt.pauseHold.audioHoldAcknowledged.load(), 0);
}

TEST_F(Spu2AudioDevice, StopOfTheRuntimeEndsIt) {
    PS2Runtime rt;
    std::thread audio([&] { runSpu2AudioThread(rt, nullptr); });
    ASSERT_TRUE(waitFor([&] { return rt.pauseHold.audioRunning.load() != 0; }, 2000));
    rt.requestStop();
    audio.join();
    EXPECT_EQ(rt.pauseHold.audioRunning.load(), 0);
}
