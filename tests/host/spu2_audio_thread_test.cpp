// Spu2AudioThread: the queue trimming rule, and the thread on SDL's dummy driver:
// running flag, silence while paused, the pause hold, and its end.
#include "runtime/spu2_audio_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host/layer/host_layer.h"
#include "iop/iop_core.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "spu2/spu2.h"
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

// SDL's disk driver writes what the device received (48 kHz stereo f32) to a file; the
// thread's blocks must arrive there whole and in order, the same bytes pullFrames gave.
namespace {

// A core 0 stream of frames that never round to 0, and the window settings it needs.
void queueStream(Spu2& spu, uint32_t frames) {
    spu.writeRegister(0x1B0, 1);  // core 0 auto-DMA
    std::vector<uint8_t> iop(frames / 256 * 1024);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t at = i / 256 * 1024 + 2 * (i % 256);
        const auto l = static_cast<int16_t>(8 + (i * 7) % 30000), r = static_cast<int16_t>(-8 - (i * 13) % 30000);
        std::memcpy(&iop[at], &l, 2);
        std::memcpy(&iop[at + 512], &r, 2);
    }
    spu.dmaTransfer(0, iop.data(), static_cast<uint32_t>(iop.size()), 0, static_cast<uint32_t>(iop.size()), true);
}

}  // namespace

TEST(Spu2AudioDisk, TheDeviceGetsTheBytesThePullsReturned) {
    const std::string file =
        (std::filesystem::temp_directory_path() / ("spu2_disk_" + std::to_string(getpid()) + ".raw")).string();
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string previousDriver = driver ? driver : "";
    // The other tests of this program get their driver back.
    struct Restore {
        const std::string& value;
        ~Restore() {
            if (value.empty()) unsetenv("SDL_AUDIODRIVER");
            else setenv("SDL_AUDIODRIVER", value.c_str(), 1);
            unsetenv("SDL_DISKAUDIOFILE");
        }
    } restore{previousDriver};
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    HOSTTEST_LSAN_OFF();
    hl::InitAudioDevice();
    HOSTTEST_LSAN_ON();
    if (!hl::IsAudioDeviceReady()) GTEST_SKIP() << "SDL disk audio driver not available";
    constexpr uint32_t kFrames = 32 * 1024;
    PS2Runtime rt;
    queueStream(rt.iopCore()->machine().memory().spu2(), kFrames);
    // The IOP clock does not run here, so every pull renders on demand: a second model
    // pulling the same blocks gives the same frames.
    Spu2 reference;
    queueStream(reference, kFrames);
    std::vector<StereoFrame> expected(kFrames);
    for (uint32_t at = 0; at < kFrames; at += kSpu2BlockFrames) reference.pullFrames(expected.data() + at, kSpu2BlockFrames);

    std::atomic<bool> quit{false};
    std::thread audio([&] { runSpu2AudioThread(rt, &quit); });
    // However far the device got, what it got must match; waiting only lets it get further.
    // Seven blocks pulled leave at least five played (the stream holds two).
    Spu2& live = rt.iopCore()->machine().memory().spu2();
    waitFor([&] {
        std::lock_guard lock(live.mutex());
        return live.core(0).autoDmaCount <= kFrames - 7 * kSpu2BlockFrames;
    }, 30000);
    quit.store(true);
    audio.join();
    hl::CloseAudioDevice();

    std::ifstream in(file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    // The silence of the first block and of any underrun goes; every other frame is one of
    // the pulled frames, in order, and in whole blocks.
    std::vector<StereoFrame> got;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        const float l = samples[i] * 32768.0f, r = samples[i + 1] * 32768.0f;
        if (l == 0.0f && r == 0.0f) {
            // Silence only between whole blocks (the pulled frames are never 0 while the
            // stream lasts).
            if (got.size() < expected.size()) {
                ASSERT_EQ(got.size() % kSpu2BlockFrames, 0u) << "silence inside a block";
            }
            continue;
        }
        got.push_back({static_cast<int16_t>(l), static_cast<int16_t>(r)});
        ASSERT_EQ(static_cast<float>(got.back().left), l) << "not a 16-bit sample at " << i;
    }
    ASSERT_GE(got.size(), 4u * kSpu2BlockFrames);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(StereoFrame)), 0);
}
