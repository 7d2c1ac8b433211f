// Mixing and the output queue: the IOP clock, the idle rule, routing, the limiter, the
// ring, pulls with their underrun fade, drops with their crossfade, and the statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2/spu2_detail.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

struct Spu2Mixer : ::testing::Test {
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();

    // A block at 0x100 that decodes to 28672, then 32767 for the rest (filter 1 clamps);
    // its end flag repeats it for ever.
    void fullScaleSamples() {
        uint8_t* b = spu->soundRam() + 0x100 * 2;
        b[0] = 0x10;
        b[1] = 0x07;
        for (int i = 2; i < 16; ++i) b[i] = 0x77;
    }
    // Keys voice n of core c on at 0x100 at pitch 0x1000 with its envelope held at 1.
    void fullScaleVoice(uint32_t c, uint32_t n) {
        spu->writeRegister(voiceReg(c, n, 0), 0x3FFF);
        spu->writeRegister(voiceReg(c, n, 2), 0x3FFF);
        spu->writeRegister(voiceReg(c, n, 4), 0x1000);
        spu->writeRegister(voiceReg(c, n, 8), 0x1F00);  // sustain held
        spu->writeRegister(voiceAddrReg(c, n, 2), 0x100);
        spu->writeRegister(coreReg(c, n < 16 ? 0x1A0 : 0x1A2), static_cast<uint16_t>(1u << (n % 16)));
        Spu2Voice& v = spu->core(c).voices[n];
        v.phase = 3;
        v.envelope = 1.0f;
    }
    std::vector<StereoFrame> pull(uint64_t n) {
        std::vector<StereoFrame> out(n);
        EXPECT_EQ(spu->pullFrames(out.data(), n), n);
        return out;
    }
    // Queues stream frames on core 0 (left = i * 3, right = -i for i < count, then zeros to
    // the end of the last 256-frame block).
    void queueStream(uint32_t count) {
        spu->writeRegister(coreReg(0, 0x1B0), 1);
        std::vector<uint8_t> iop(((count + 255) / 256) * 1024);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t block = i / 256 * 1024, k = i % 256;
            const int16_t l = static_cast<int16_t>(i * 3), r = static_cast<int16_t>(-static_cast<int32_t>(i));
            std::memcpy(&iop[block + 2 * k], &l, 2);
            std::memcpy(&iop[block + 512 + 2 * k], &r, 2);
        }
        spu->dmaTransfer(0, iop.data(), static_cast<uint32_t>(iop.size()), 0, static_cast<uint32_t>(iop.size()), true);
    }
};

TEST_F(Spu2Mixer, OneFullScaleVoiceIsHalfScaleAndTwoCoresApproachFullScale) {
    fullScaleSamples();
    fullScaleVoice(0, 3);
    auto out = pull(64);
    EXPECT_EQ(out[40].left, 16381);
    EXPECT_EQ(out[40].right, 16381);
    fullScaleVoice(1, 3);
    out = pull(64);
    EXPECT_EQ(out[40].left, 31593);
    EXPECT_EQ(out[40].right, 31593);
}

TEST_F(Spu2Mixer, TheLimiterIsLinearBelowItsKneeAndSoftAbove) {
    // Sums in units of the 16-bit output times two (one core at full scale is half).
    // Against the curve in double precision, at points away from a rounding boundary.
    const double cases[] = {0.25, 0.84, 0.86, -0.97, 1.5, 4.0, -4.0};
    for (const double x : cases) {
        const double a = std::fabs(x);
        const double shaped = a > 0.85 ? 0.85 + 0.15 * std::tanh((a - 0.85) / 0.15) : a;
        const long want = std::lround((x < 0 ? -shaped : shaped) * 32767.0);
        EXPECT_EQ(spu2_detail::limitSample(static_cast<float>(x * 65536.0)), want) << x;
    }
}

// The limiter's shortcuts against the curve worked out in full: every float of the
// range taken as full scale and of the range between the knee and it (both signs, and
// the floats just outside them), the rounding boundaries of every output below the knee
// with their neighbours, and spread sums through the knee and far above it.
TEST(Spu2Limiter, TheShortcutsGiveTheCurvesResults) {
    const auto same = [](float sum) {
        const int16_t fast = spu2_detail::limitSample(sum), curve = spu2_detail::limitSampleCurve(sum);
        if (fast != curve) ADD_FAILURE() << "sum " << sum << ": " << fast << " against " << curve;
        return fast == curve;
    };
    const auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    const uint32_t from = bits(spu2_detail::kLimiterFullScaleFrom * 65536.0f);
    const uint32_t to = bits(spu2_detail::kLimiterFullScaleTo * 65536.0f);
    for (uint32_t b = from - 4; b <= to + 4; ++b) {
        float sum;
        std::memcpy(&sum, &b, sizeof sum);
        if (!same(sum) || !same(-sum)) return;
    }
    EXPECT_NE(spu2_detail::limitSampleCurve(std::nextafter(spu2_detail::kLimiterFullScaleFrom * 65536.0f, 0.0f)),
              32767);
    // Every float from the knee to full scale, where the curve is taken from its knots.
    for (uint32_t b = bits(0.85f * 65536.0f) - 4; b <= from; ++b) {
        float sum;
        std::memcpy(&sum, &b, sizeof sum);
        if (!same(sum) || !same(-sum)) return;
    }
    for (int32_t o = -27852; o <= 27852; ++o) {
        // The sum whose output lies half a step above o.
        const float edge = static_cast<float>((o + 0.5) / 32767.0 * 65536.0);
        float f = edge;
        for (int k = 0; k < 3; ++k) f = std::nextafter(f, -1e9f);
        for (int k = 0; k < 7; ++k, f = std::nextafter(f, 1e9f))
            if (!same(f)) return;
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(-1.0e7f, 1.0e7f), knee(-120000.0f, 120000.0f);
    for (int i = 0; i < 200000; ++i)
        if (!same(spread(rng)) || !same(knee(rng))) return;
    for (const float f : {0.0f, -0.0f, 1e-30f, 55705.6f, -55705.6f, 3.0e38f, -3.0e38f, INFINITY, -INFINITY})
        if (!same(f)) return;
}

TEST_F(Spu2Mixer, RoutingFollowsMixControlAndTheMasks) {
    fullScaleSamples();
    fullScaleVoice(0, 5);
    struct Case {
        const char* name;
        uint16_t mixControl;
        uint32_t dryLeft, dryRight;
        bool left, right;
    } cases[] = {
        {"both", 0x0C00, 0xFFFFFF, 0xFFFFFF, true, true},
        {"left switch only", 0x0800, 0xFFFFFF, 0xFFFFFF, true, false},
        {"right switch only", 0x0400, 0xFFFFFF, 0xFFFFFF, false, true},
        {"wet only, no reverb", 0x0300, 0xFFFFFF, 0xFFFFFF, false, false},
        {"mask without voice 5", 0x0C00, ~(1u << 5) & 0xFFFFFF, 1u << 5, false, true},
    };
    for (const auto& c : cases) {
        spu->writeRegister(coreReg(0, 0x198), c.mixControl);
        spu->writeRegister(coreReg(0, 0x188), static_cast<uint16_t>(c.dryLeft));
        spu->writeRegister(coreReg(0, 0x18A), static_cast<uint16_t>(c.dryLeft >> 16));
        spu->writeRegister(coreReg(0, 0x190), static_cast<uint16_t>(c.dryRight));
        spu->writeRegister(coreReg(0, 0x192), static_cast<uint16_t>(c.dryRight >> 16));
        const auto out = pull(40);
        EXPECT_EQ(out[39].left != 0, c.left) << c.name;
        EXPECT_EQ(out[39].right != 0, c.right) << c.name;
    }
}

TEST_F(Spu2Mixer, AFrameTakesTheVoiceVolumesBeforeTheirSweepMovesThem) {
    fullScaleSamples();
    fullScaleVoice(0, 0);
    Spu2Voice& v = spu->core(0).voices[0];
    v.volumeLeft = 0.0f;
    spu->writeRegister(voiceReg(0, 0, 0), 0x8000);  // linear increase, 0.4375 a frame
    const auto out = pull(3);
    EXPECT_EQ(out[0].left, 0) << "the first frame is mixed at volume 0";
    EXPECT_NE(out[1].left, 0);
    EXPECT_EQ(v.volumeLeft, 1.0f);
}

TEST_F(Spu2Mixer, CoreZerosOutputEntersCoreOnesWetPath) {
    fullScaleSamples();
    fullScaleVoice(0, 0);
    spu->writeRegister(coreReg(1, 0x2E2), 0x0000);  // core 1's reverb configured
    const Spu2Core& k = spu->core(1);
    // Switched off, or at volume 0: core 1's reverb gets no input and does not run.
    spu->writeRegister(coreReg(1, 0x198), 0x0FFC);
    pull(40);
    EXPECT_EQ(k.reverbInputIndex, 0);
    spu->writeRegister(coreReg(1, 0x198), 0x0FFF);
    spu->writeRegister(commonReg(1, 0x8), 0);
    spu->writeRegister(commonReg(1, 0xA), 0);
    pull(40);
    EXPECT_EQ(k.reverbInputIndex, 0);
    spu->writeRegister(commonReg(1, 0x8), 0x7FFF);
    spu->writeRegister(commonReg(1, 0xA), 0x7FFF);
    pull(40);
    EXPECT_EQ(k.reverbInputIndex, 40);
    // 32767 through voice and master volumes (32766/32768 each) and 0x7FFF/32768.
    const int16_t in = k.reverbInputLeft[k.reverbInputIndex];
    EXPECT_NEAR(in, 32767.0 * (32766.0 / 32768) * (32766.0 / 32768) * (32767.0 / 32768), 2.0);
    EXPECT_EQ(k.reverbInputRight[k.reverbInputIndex], in);
}

TEST_F(Spu2Mixer, TheMixerHandsEachVoiceItsLowerNeighboursOutput) {
    // Voice 1 modulated by voice 0 at full scale runs at about twice its pitch; the mix
    // must match the same voices stepped one by one.
    std::unique_ptr<Spu2> stepped = std::make_unique<Spu2>();
    for (int model = 0; model < 2; ++model) {
        fullScaleSamples();
        fullScaleVoice(0, 0);
        fullScaleVoice(0, 1);
        spu->writeRegister(voiceReg(0, 1, 4), 0x0800);
        spu->writeRegister(coreReg(0, 0x180), 0x0002);
        std::swap(spu, stepped);
    }
    pull(40);
    for (int f = 0; f < 40; ++f) {
        const int16_t out0 = Spu2TestAccess::stepVoice(*stepped, 0, 0, true, 0);
        Spu2TestAccess::stepVoice(*stepped, 0, 1, true, out0);
    }
    const Spu2Voice& mixed = spu->core(0).voices[1];
    const Spu2Voice& single = stepped->core(0).voices[1];
    EXPECT_EQ(mixed.sampleIndex, single.sampleIndex);
    EXPECT_EQ(mixed.pitchFraction, single.pitchFraction);
    EXPECT_EQ(mixed.nextAddress, single.nextAddress);
    // Unmodulated, 40 frames at 0x0800 would stand at sample 20 of the first pass.
    EXPECT_FALSE(single.sampleIndex == 20 && single.pitchFraction == 0) << "the modulation took effect";
}

TEST_F(Spu2Mixer, TheStreamFeedsTheDrySumsScaledByItsVolume) {
    queueStream(256);
    spu->writeRegister(commonReg(0, 0xC), 0x4000);  // stream left at half
    const auto out = pull(300);
    // Frame 100: left 300 * 0x4000/32768, right -100 * 0x7FFF/32768, master 32766/32768,
    // limiter 32767/65536.
    auto expect = [](float s, int16_t vol) {
        const float core = s * static_cast<float>(vol) / 32768.0f * (32766.0f / 32768.0f);
        return static_cast<int16_t>(std::lround(core * (1.0f / 65536.0f) * 32767.0f));
    };
    EXPECT_EQ(out[100].left, expect(300.0f, 0x4000));
    EXPECT_EQ(out[100].right, expect(-100.0f, 0x7FFF));
    EXPECT_EQ(out[299].left, 0) << "the stream ran out";
    EXPECT_EQ(spu->core(0).autoDmaCount, 0u);
    EXPECT_FALSE(spu->active());
}

TEST_F(Spu2Mixer, TheClockMakesOneFrameEvery768CyclesIntoTheRingOnceAPullWasSeen) {
    fullScaleSamples();
    fullScaleVoice(0, 0);
    spu->advance(768 * 5);
    EXPECT_EQ(spu->queuedFrames(), 0u) << "no consumer yet: rendered, not queued";
    EXPECT_EQ(spu->core(0).voices[0].sampleIndex, 5u) << "but the voice moved";
    pull(1);
    spu->advance(1536);
    EXPECT_EQ(spu->queuedFrames(), 2u);
    spu->advance(767);
    EXPECT_EQ(spu->queuedFrames(), 2u);
    spu->advance(1);
    EXPECT_EQ(spu->queuedFrames(), 3u);
    spu->advance(0);
    EXPECT_EQ(spu->queuedFrames(), 3u);
    spu->advance(1000);  // one frame, 232 cycles kept
    EXPECT_EQ(spu->queuedFrames(), 4u);
    spu->advance(536);
    EXPECT_EQ(spu->queuedFrames(), 5u);
}

TEST_F(Spu2Mixer, PullsBeforeTheClockRenderAfterItTheyFade) {
    fullScaleSamples();
    fullScaleVoice(0, 0);
    const auto direct = pull(1024);
    EXPECT_EQ(direct[100].left, 16381) << "rendered on demand";
    EXPECT_EQ(spu->queuedFrames(), 0u);
    spu->advance(768 * 10);
    const auto out = pull(20);
    EXPECT_EQ(out[9].left, 16381);
    int32_t last = 16381;
    for (int i = 10; i < 20; ++i) {
        last = (last * 253) >> 8;
        EXPECT_EQ(out[i].left, last) << i;
        EXPECT_EQ(out[i].right, last) << i;
    }
    EXPECT_EQ(spu->pullFrames(static_cast<StereoFrame*>(nullptr), 5), 0u);
    std::vector<StereoFrame> none(1);
    EXPECT_EQ(spu->pullFrames(none.data(), 0), 0u);
}

TEST_F(Spu2Mixer, NothingActiveDropsFramesUnrenderedAndMasterSweepsStillRun) {
    pull(1);
    spu->advance(768);  // the clock starts; nothing sounds
    EXPECT_EQ(spu->queuedFrames(), 0u);
    EXPECT_FALSE(spu->active());
    // Key-on brings it back at the next advance.
    fullScaleSamples();
    fullScaleVoice(1, 0);
    EXPECT_TRUE(spu->active());
    spu->advance(768 * 4);
    EXPECT_EQ(spu->queuedFrames(), 4u);
    // An idle mix still moves a master sweep.
    std::unique_ptr<Spu2> idle = std::make_unique<Spu2>();
    idle->writeRegister(commonReg(0, 0), 0x802C);  // linear increase from 32766/32768: reaches 1
    std::vector<StereoFrame> out(8);
    idle->pullFrames(out.data(), 8);
    EXPECT_EQ(idle->core(0).masterVolumeLeft, 1.0f);
}

TEST_F(Spu2Mixer, TheRingHolds32768FramesAndDropsItsOldest) {
    queueStream(40000);
    pull(1);  // consumer seen; consumes stream frame 0 on demand
    spu->advance(768ull * 33000);
    EXPECT_EQ(spu->queuedFrames(), 32768u);
    // The first 232 of the 33000 frames (stream frames 1..232) were pushed out.
    const auto out = pull(1);
    std::unique_ptr<Spu2> other = std::make_unique<Spu2>();
    std::swap(spu, other);
    queueStream(40000);
    const auto direct = pull(234);
    EXPECT_EQ(out[0].left, direct[233].left);
    EXPECT_EQ(out[0].right, direct[233].right);
}

TEST_F(Spu2Mixer, DropsCrossfadeIntoTheFramesThatStay) {
    queueStream(10000);
    std::unique_ptr<Spu2> reference = std::make_unique<Spu2>();
    std::swap(spu, reference);
    queueStream(10000);
    std::swap(spu, reference);
    // Both models render the same 10000 frames: one keeps them all, one drops 7952.
    for (Spu2* s : {spu.get(), reference.get()}) {
        StereoFrame f;
        s->pullFrames(&f, 1);
        s->advance(768ull * 10000);
        ASSERT_EQ(s->queuedFrames(), 10000u);
    }
    std::vector<StereoFrame> all(10000);
    reference->pullFrames(all.data(), 10000);
    EXPECT_EQ(spu->dropFrames(7952, 48), 7952u);
    EXPECT_EQ(spu->queuedFrames(), 2048u);
    const auto kept = pull(2048);
    for (uint32_t i = 0; i < 48; ++i) {
        const float t = static_cast<float>(i + 1) / 49.0f;
        const StereoFrame old = all[i], next = all[7952 + i];
        const float l = static_cast<float>(old.left) * (1.0f - t) + static_cast<float>(next.left) * t;
        const float r = static_cast<float>(old.right) * (1.0f - t) + static_cast<float>(next.right) * t;
        EXPECT_EQ(kept[i].left, static_cast<int16_t>(std::round(l))) << i;
        EXPECT_EQ(kept[i].right, static_cast<int16_t>(std::round(r))) << i;
    }
    for (uint32_t i = 48; i < 2048; ++i) ASSERT_EQ(kept[i].left, all[7952 + i].left) << i;
}

TEST_F(Spu2Mixer, DroppingMoreThanIsQueuedEmptiesTheQueue) {
    queueStream(300);
    pull(1);
    spu->advance(768 * 100);
    ASSERT_EQ(spu->queuedFrames(), 100u);
    EXPECT_EQ(spu->dropFrames(1000, 48), 100u);
    EXPECT_EQ(spu->queuedFrames(), 0u);
    EXPECT_EQ(spu->dropFrames(1000, 48), 0u);
    spu->advance(768 * 3);
    const auto next = pull(3);
    EXPECT_EQ(next[0].left, static_cast<int16_t>(std::lround(101 * 3 * (32767.0f / 32768.0f) * (32766.0f / 32768.0f) /
                                                            65536.0f * 32767.0f)))
        << "the frame after the dropped ones, unfaded";
}

TEST_F(Spu2Mixer, StatsCountAndRestartThePeaks) {
    fullScaleSamples();
    fullScaleVoice(0, 1);
    fullScaleVoice(1, 2);
    spu->writeRegister(coreReg(1, 0x19A), 0x80);
    pull(64);
    Spu2Stats s = spu->stats();
    EXPECT_EQ(s.activeVoices, 2u);
    EXPECT_EQ(s.keyOns, 2u);
    EXPECT_EQ(s.peakLeft, 31593u);
    EXPECT_EQ(s.reverbMask & 0x8, 0x8) << "core 1's writes are on";
    s = spu->stats();
    EXPECT_EQ(s.peakLeft, 0u);
    EXPECT_EQ(s.keyOns, 2u) << "counters are never reset";
}

TEST_F(Spu2Mixer, TheReverbTailKeepsACoreActive) {
    // A configured area with a return volume: input keeps the tail at 144000 frames;
    // after the voice stops the core goes on until the tail runs out.
    spu->writeRegister(coreReg(0, 0x2E0), 0x000E);
    spu->writeRegister(coreReg(0, 0x2E2), 0x0000);
    spu->writeRegister(commonReg(0, 0x4), 0x4000);
    spu->writeRegister(commonReg(0, 0x4 + 2), 0x4000);
    spu->writeRegister(coreReg(0, 0x194), 0xFFFF);  // wet right
    fullScaleSamples();
    uint8_t* b = spu->soundRam() + 0x100 * 2;
    b[1] = 0x01;  // end without repeat
    fullScaleVoice(0, 0);
    pull(1);
    EXPECT_EQ(spu->core(0).reverbTail, 144000u) << "a frame with reverb input sets three seconds";
    spu->advance(768 * 100);
    EXPECT_EQ(spu->core(0).voices[0].active, 0);
    EXPECT_TRUE(spu->active());
    const uint32_t tail = spu->core(0).reverbTail;
    EXPECT_GT(tail, 143000u);
    spu->advance(768ull * (tail - 1));
    EXPECT_TRUE(spu->active());
    spu->advance(768);
    EXPECT_FALSE(spu->active());
    EXPECT_EQ(spu->stats().reverbMask & 1, 1);
}

TEST(Spu2MixerThreads, TheAudioThreadPullsWhileTheGameThreadMixes) {
    auto spu = std::make_unique<Spu2>();
    uint8_t* b = spu->soundRam() + 0x100 * 2;
    b[0] = 0x10;
    b[1] = 0x07;
    for (int i = 2; i < 16; ++i) b[i] = 0x77;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<int16_t> block(2 * 1024);
        while (!done.load()) {
            spu->pullFrames(block.data(), 1024);
            if (spu->queuedFrames() > 4096) spu->dropFrames(spu->queuedFrames() - 2048, 48);
        }
    });
    for (int i = 0; i < 200; ++i) {
        spu->writeRegister(0x1C2 + (i % 24) * 12, 0x100);
        spu->writeRegister(0x4 + (i % 24) * 16, 0x1000);
        spu->writeRegister(0x1A0, static_cast<uint16_t>(1u << (i % 16)));
        spu->advance(768 * 64);
        (void)spu->stats();
    }
    done = true;
    audio.join();
    EXPECT_GT(spu->keyOnCount(), 0u);
}

}  // namespace

TEST_F(Spu2Mixer, TheStatusLineCarriesTheStatsAndTheirPeaksRestart) {
    fullScaleSamples();
    fullScaleVoice(0, 3);
    spu->writeRegister(coreReg(1, 0x19A), 0x0080);  // core 1's reverb writes on
    queueStream(256);  // the stream adds to the voice's peak
    pull(64);
    const std::string line = formatSpu2StatusLine(spu->stats());
    EXPECT_EQ(line, "[spu2] active=1 kon=1 dma=0B adma=1024B peak=(16475,16379) revMask=0x8 revPeak=(0,0)\n");
    EXPECT_EQ(formatSpu2StatusLine(spu->stats()),
              "[spu2] active=1 kon=1 dma=0B adma=1024B peak=(0,0) revMask=0x8 revPeak=(0,0)\n");
}
