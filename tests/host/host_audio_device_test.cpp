// The host audio on the host layer's real device: a guest sound requested through the
// sound library plays on SDL's disk driver at the pitch the request asks for (sox
// measures what the device wrote), and the WAV images the sounds travel in are read
// by sox as the samples and rate they carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/host_audio.h"
#include "host/host_audio_device.h"
#include "host/layer/host_layer.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/vag_tools.h"

namespace hl = hostlayer;

namespace {

bool haveSox() { return lqtest::soxPath().find('/') != std::string::npos; }

TEST(HostAudioWav, SoxReadsTheImageAsItsSamplesAndRate) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    lqtest::TempDir dir;
    std::vector<int16_t> samples(1001);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 97 - 30000);
    const std::vector<uint8_t> wav = buildWavImage(samples.data(), static_cast<uint32_t>(samples.size()), 11025);
    const auto path = dir / "sound.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                static_cast<std::streamsize>(wav.size()));
    const auto rate = lqtest::runProcess(lqtest::soxPath(), {"--i", "-r", path.string()});
    EXPECT_EQ(rate.out, "11025\n") << rate.err;
    const auto raw = dir / "back.raw";
    const auto conv = lqtest::runProcess(lqtest::soxPath(), {path.string(), "-t", "raw", "-e", "signed", "-b", "16",
                                                             "-c", "1", raw.string()});
    ASSERT_EQ(conv.exitCode, 0) << conv.err;
    EXPECT_EQ(lqtest::readRawS16(raw), samples);
}

class HostAudioOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveSox()) GTEST_SKIP() << "sox is not installed";
        out_ = dir_ / "device.raw";
        setenv("SDL_DISKAUDIOFILE", out_.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        // SDL's start-up may keep a buffer for the process lifetime; not ours to free.
        HOSTTEST_LSAN_OFF();
        hl::InitAudioDevice();
        HOSTTEST_LSAN_ON();
        if (!hl::IsAudioDeviceReady()) GTEST_SKIP() << "SDL disk audio driver not available";
    }
    void TearDown() override {
        hl::CloseAudioDevice();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    lqtest::TempDir dir_;
    std::filesystem::path out_;
};

TEST_F(HostAudioOnDisk, GuestSoundPlaysAtTheRequestedPitch) {
    const auto tone = dir_ / "tone.raw";
    const auto made = lqtest::runProcess(lqtest::soxPath(), {"-n", "-r", "22050", "-b", "16", "-e", "signed", "-c",
                                                             "1", "-t", "raw", tone.string(), "synth", "0.3", "sine",
                                                             "1000", "vol", "0.5"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::vector<uint8_t> vag = lqtest::encodeVag(lqtest::readRawS16(tone), 22050);
    {
        HostAudio audio;
        audio.setDevice(&hostLayerAudioDevice());
        audio.setDeviceReady(true);
        audio.registerGuestVag(vag.data(), vag.size(), 0x00150000);
        // Voice 0, pitch word 8192 (half speed), the sample's address in word 3.
        std::vector<uint8_t> send(32, 0);
        send[9] = 0x20;
        send[12] = 0x00, send[13] = 0x00, send[14] = 0x15;
        audio.onLibsdRpc(0x80000701u, 0x8010, send.data(), static_cast<uint32_t>(send.size()), nullptr, 0);
        ASSERT_EQ(audio.movieSnapshot().soundsPlaying, 1u);
        // The device plays on its own thread; give it ten seconds at most.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (audio.movieSnapshot().soundsPlaying != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(audio.movieSnapshot().soundsPlaying, 0u);
    }
    hl::CloseAudioDevice();

    // The device wrote 32-bit float stereo at 48 kHz; keep the sounding part of the left
    // channel.
    std::ifstream in(out_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> frames(bytes.size() / 4);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    std::vector<int16_t> left;
    for (size_t i = 0; i + 1 < frames.size(); i += 2) left.push_back(static_cast<int16_t>(std::lround(frames[i] * 32767)));
    const auto first = std::find_if(left.begin(), left.end(), [](int16_t v) { return std::abs(v) > 200; });
    const auto last = std::find_if(left.rbegin(), left.rend(), [](int16_t v) { return std::abs(v) > 200; }).base();
    ASSERT_LT(first, last) << "the device played nothing";
    const std::vector<int16_t> sounding(first, last);
    // 0.3 s at half speed: about 0.6 s of output.
    EXPECT_NEAR(static_cast<double>(sounding.size()) / 48000, 0.6, 0.02);
    const auto played = dir_ / "played.raw";
    lqtest::writeRawS16(played, sounding);
    EXPECT_NEAR(lqtest::soxRoughFrequency(played, 48000), 500, 10);
}

}  // namespace
