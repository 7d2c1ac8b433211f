// The mixer's fast path against its plain twin: mixFrames runs each voice over a stretch
// of frames, mixFramesFrameByFrame always steps frame by frame. Random scenes (looping
// and ending samples, every envelope and sweep mode, routing, both reverbs, a stream,
// noise voices, pitch-modulation chains, key-ons and key-offs between calls of every
// length, so inside stretches) go through both, with output, without it, and into the
// ring; the frames and the whole saved state must be identical.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

// The links between the voices of a core.
enum class Links {
    kNone,
    kSome,      // noise on some of voices 0-15, modulation on some of them (voice 1 always)
    kChains,    // every voice modulated by the one below (voice 0's bit too, which does
                // nothing), noise on random voices of all 24
    kScattered  // random noise and modulation over all 24 voices, voice 23 included
};

const char* linksName(Links links) {
    static const char* const kNames[] = {"", "Coupled", "Chains", "Scattered"};
    return kNames[static_cast<int>(links)];
}

struct TwinCase {
    uint32_t seed;
    bool reverbOverVoices;  // a reverb work area that writes over the voices' samples
    Links links;
    bool ending = false;    // every sample ends without a repeat, and core 1's reverb is off
                            // but its writes are on: it runs exactly while a voice sounds
};

class Spu2MixerTwin : public ::testing::TestWithParam<TwinCase> {
protected:
    Spu2 fast, plain;
    std::mt19937 rng{GetParam().seed};

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    void both(const std::function<void(Spu2&)>& f) {
        f(fast);
        f(plain);
    }
    void write(uint32_t offset, uint16_t value) {
        both([&](Spu2& s) { s.writeRegister(offset, value); });
    }

    // Eight sample loops at 0x2000 + 0x200 i: random filters, shifts and nibbles; some end
    // with a repeat, some without (their voices stop), one block in eight marks a loop start.
    void samples() {
        std::vector<uint8_t> ram(0x40000);
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t blocks = 2 + pick(12);
            for (uint32_t b = 0; b < blocks; ++b) {
                uint8_t* block = ram.data() + (0x2000 + i * 0x200 + b * 8) * 2;
                block[0] = static_cast<uint8_t>(pick(6) << 4 | pick(14));
                const uint8_t end = GetParam().ending || !pick(3) ? 1 : 3;
                block[1] = static_cast<uint8_t>(b + 1 == blocks ? end : pick(8) == 0 ? 4 : 0);
                for (int k = 2; k < 16; ++k) block[k] = static_cast<uint8_t>(pick(256) & (pick(4) ? 0x33 : 0xFF));
            }
        }
        both([&](Spu2& s) { std::memcpy(s.soundRam(), ram.data(), ram.size()); });
    }

    void voice(uint32_t c, uint32_t n) {
        const uint16_t volumes[] = {0x3FFF, 0x2000, 0x4000, 0x7000, 0x8000 | 0x1F, 0xC000 | 0x2045, 0xA07F, 0xE010};
        write(voiceReg(c, n, 0), volumes[pick(8)]);
        write(voiceReg(c, n, 2), volumes[pick(8)]);
        const uint16_t pitches[] = {0x1000, 0x0800, 0x3FFF, 0x4000, 0x0123, 0x1ABC, 0x2FFF, 0x0001};
        write(voiceReg(c, n, 4), pitches[pick(8)]);
        write(voiceReg(c, n, 6), static_cast<uint16_t>(rng()));
        write(voiceReg(c, n, 8), static_cast<uint16_t>(rng()));
        write(voiceAddrReg(c, n, 2), static_cast<uint16_t>(0x2000 + pick(8) * 0x200));
        if (pick(4) == 0) write(voiceAddrReg(c, n, 6), static_cast<uint16_t>(0x2000 + pick(8) * 0x200 + pick(3) * 8));
    }

    void scene() {
        const TwinCase& p = GetParam();
        samples();
        for (uint32_t c = 0; c < 2; ++c) {
            for (uint32_t n = 0; n < 24; ++n) voice(c, n);
            write(coreReg(c, 0x198), static_cast<uint16_t>(rng() | 0x0F00));
            write(coreReg(c, 0x188), static_cast<uint16_t>(rng()));
            write(coreReg(c, 0x18C), static_cast<uint16_t>(rng()));
            write(coreReg(c, 0x190), static_cast<uint16_t>(rng()));
            write(coreReg(c, 0x194), static_cast<uint16_t>(rng()));
            write(coreReg(c, 0x18A), 0xFF);
            write(coreReg(c, 0x18E), static_cast<uint16_t>(rng() & 0xFF));
            // The work area: high in sound RAM, or right over the voices' samples.
            write(coreReg(c, 0x2E0), p.reverbOverVoices && c == 1 ? 0x0 : 0xE);
            write(coreReg(c, 0x2E2), p.reverbOverVoices && c == 1 ? 0x2000 : static_cast<uint16_t>(c * 0x8000));
            write(coreReg(c, 0x33C), p.reverbOverVoices && c == 1 ? 0x0 : 0xF);
            for (uint32_t i = 0; i < 22; ++i)
                write(coreReg(c, 0x2E6 + 4 * i), static_cast<uint16_t>(0x100 + pick(0x1000)));
            for (uint32_t k = 0; k < 10; ++k) write(commonReg(c, 0x14 + 2 * k), static_cast<uint16_t>(rng()));
            write(commonReg(c, 0x4), static_cast<uint16_t>(pick(2) ? 0x3000 : 0));
            write(commonReg(c, 0x6), 0x2800);
            write(commonReg(c, 0x0), pick(3) ? 0x3FFF : 0x8000 | 0x2000 | 0x14);
            write(coreReg(c, 0x19A), pick(4) ? 0x0080 : 0x0000);
            if (p.ending && c == 1) {
                write(coreReg(c, 0x2E0), 0xF);  // the start above the end: no work area
                write(coreReg(c, 0x33C), 0x0);
                write(coreReg(c, 0x19A), 0x0080);
            }
            switch (p.links) {
                case Links::kNone: break;
                case Links::kSome:
                    write(coreReg(c, 0x180), static_cast<uint16_t>(rng() | 2));
                    write(coreReg(c, 0x184), static_cast<uint16_t>(rng() & 0x0F0F));
                    write(coreReg(c, 0x19A), 0x3F80);
                    break;
                case Links::kChains:
                    write(coreReg(c, 0x180), 0xFFFF);
                    write(coreReg(c, 0x182), 0xFF);
                    write(coreReg(c, 0x184), static_cast<uint16_t>(rng() & rng()));
                    write(coreReg(c, 0x186), static_cast<uint16_t>(rng() & 0xFF));
                    write(coreReg(c, 0x19A), static_cast<uint16_t>(0x0080 | pick(64) << 8));
                    break;
                case Links::kScattered:
                    write(coreReg(c, 0x180), static_cast<uint16_t>(rng()));
                    write(coreReg(c, 0x182), static_cast<uint16_t>(rng() | 0x80));
                    write(coreReg(c, 0x184), static_cast<uint16_t>(rng() & rng()));
                    write(coreReg(c, 0x186), static_cast<uint16_t>(rng() & 0xFF));
                    write(coreReg(c, 0x19A), static_cast<uint16_t>(pick(2) << 7 | pick(64) << 8));
                    break;
            }
        }
        // A stream on core 0.
        write(coreReg(0, 0x1B0), 1);
        std::vector<uint8_t> stream(4096);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
        both([&](Spu2& s) { s.dmaTransfer(0, stream.data(), 4096, 0, 4096, true); });
        write(coreReg(0, 0x1A0), static_cast<uint16_t>(rng()));
        write(coreReg(0, 0x1A2), 0xFF);
        write(coreReg(1, 0x1A0), 0xFFFF);
        write(coreReg(1, 0x1A2), static_cast<uint16_t>(rng() & 0xFF));
        // Some voices already sustaining at full level, upward, downward or held.
        for (uint32_t n = 0; n < 24; n += 3) {
            const uint16_t adsr2[] = {0x1F00, 0x4A40, 0x0A40, 0xC880};
            write(voiceReg(0, n, 8), adsr2[pick(4)]);
            both([&](Spu2& s) {
                Spu2Voice& v = s.core(0).voices[n];
                v.phase = 3;
                v.envelope = 1.0f;
            });
        }
    }

    // Mixes count frames on both, into buffers or (out false) with no buffer; the frames
    // must match.
    void mixBoth(uint64_t count, bool toBuffer) {
        std::vector<StereoFrame> a(count), b(count);
        {
            std::lock_guard lock(fast.mutex());
            fast.mixFrames(toBuffer ? a.data() : nullptr, count);
        }
        {
            std::lock_guard lock(plain.mutex());
            Spu2TestAccess::mixFramesFrameByFrame(plain, toBuffer ? b.data() : nullptr, count);
        }
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(a[i].left, b[i].left) << "frame " << i << " of " << count;
            ASSERT_EQ(a[i].right, b[i].right) << "frame " << i << " of " << count;
        }
    }

    void expectSameState() {
        std::vector<uint8_t> a, b;
        fast.saveState(a);
        plain.saveState(b);
        ASSERT_EQ(a.size(), b.size());
        size_t first = 0;
        while (first < a.size() && a[first] == b[first]) ++first;
        EXPECT_EQ(first, a.size()) << "the saved states differ from byte " << first;
        EXPECT_EQ(fast.active(), plain.active());
        std::vector<StereoFrame> qa(64), qb(64);
        EXPECT_EQ(fast.queuedFrames(), plain.queuedFrames());
        fast.pullFrames(qa.data(), qa.size());
        plain.pullFrames(qb.data(), qb.size());
        EXPECT_EQ(0, std::memcmp(qa.data(), qb.data(), qa.size() * sizeof(StereoFrame)));
        const Spu2Stats sa = fast.stats(), sb = plain.stats();
        EXPECT_EQ(sa.peakLeft, sb.peakLeft);
        EXPECT_EQ(sa.reverbPeakRight, sb.reverbPeakRight);
        EXPECT_EQ(sa.reverbMask, sb.reverbMask);
    }
};

TEST_P(Spu2MixerTwin, BothPathsGiveTheSameFramesAndState) {
    scene();
    // Calls of every length, some without output; key-offs, key-ons and pitch changes
    // between them.
    for (int call = 0; call < 40; ++call) {
        mixBoth(1 + pick(call % 5 == 0 ? 4000 : 300), call % 7 != 3);
        if (HasFatalFailure()) return;
        const uint32_t c = pick(2), n = pick(24);
        switch (pick(5)) {
            case 0: write(coreReg(c, 0x1A4), static_cast<uint16_t>(rng())); break;
            case 1: write(coreReg(c, n < 16 ? 0x1A0 : 0x1A2), static_cast<uint16_t>(1u << (n % 16))); break;
            case 2: write(voiceReg(c, n, 4), static_cast<uint16_t>(rng() & 0x3FFF)); break;
            case 3:
                // The links change between calls: a voice joins or leaves a chain or the noise.
                if (GetParam().links != Links::kNone)
                    write(coreReg(c, (pick(2) ? 0x180 : 0x184) + (n < 16 ? 0 : 2)),
                          static_cast<uint16_t>(rng() | 1u << (n % 16)));
                break;
            default: break;
        }
    }
    expectSameState();
    // Into the ring once a pull was seen, past the ring's size.
    both([](Spu2& s) {
        StereoFrame f;
        s.pullFrames(&f, 1);
    });
    mixBoth(40000, false);
    expectSameState();
}

INSTANTIATE_TEST_SUITE_P(Scenes, Spu2MixerTwin,
                         ::testing::Values(TwinCase{1, false, Links::kNone}, TwinCase{2, false, Links::kNone},
                                           TwinCase{3, false, Links::kNone}, TwinCase{4, true, Links::kNone},
                                           TwinCase{5, true, Links::kNone}, TwinCase{6, false, Links::kSome},
                                           TwinCase{7, false, Links::kNone}, TwinCase{8, true, Links::kNone},
                                           TwinCase{9, false, Links::kNone, true},
                                           TwinCase{10, false, Links::kNone, true},
                                           TwinCase{11, false, Links::kChains}, TwinCase{12, false, Links::kChains},
                                           TwinCase{13, false, Links::kScattered},
                                           TwinCase{14, false, Links::kScattered},
                                           TwinCase{15, true, Links::kChains}, TwinCase{16, true, Links::kScattered},
                                           TwinCase{17, false, Links::kChains, true},
                                           TwinCase{18, false, Links::kScattered, true},
                                           TwinCase{19, false, Links::kSome, true}),
                         [](const ::testing::TestParamInfo<TwinCase>& info) {
                             return "Seed" + std::to_string(info.param.seed) +
                                    (info.param.reverbOverVoices ? "ReverbOverVoices" : "") +
                                    linksName(info.param.links) + (info.param.ending ? "Ending" : "");
                         });

}  // namespace

namespace {

// A noise voice whose sample ends inside a stretch, with nothing else sounding: the call
// goes idle there, and the noise generators must stop at the same frame on both paths
// (each stretch clocks them ahead for all its frames).
TEST(Spu2MixerTwinIdle, NoiseStopsWithTheLastSoundingFrame) {
    Spu2 fast, plain;
    for (Spu2* s : {&fast, &plain}) {
        uint8_t* block = s->soundRam() + 0x2000 * 2;
        for (int b = 0; b < 2; ++b) {
            block[b * 16] = 0x02;
            block[b * 16 + 1] = b == 1 ? 0x01 : 0x00;  // end without a repeat
            for (int k = 2; k < 16; ++k) block[b * 16 + k] = static_cast<uint8_t>(0x31 * k);
        }
        for (uint32_t c = 0; c < 2; ++c) {
            s->writeRegister(coreReg(c, 0x19A), 0x3F00);  // the fastest noise clock
            s->writeRegister(coreReg(c, 0x184), 0x0001);
            s->writeRegister(voiceReg(c, 0, 0), 0x3FFF);
            s->writeRegister(voiceReg(c, 0, 2), 0x3FFF);
            s->writeRegister(voiceReg(c, 0, 4), 0x1000);
            s->writeRegister(voiceReg(c, 0, 6), 0x000F);
            s->writeRegister(voiceReg(c, 0, 8), 0x1FC0);
            s->writeRegister(voiceAddrReg(c, 0, 2), 0x2000);
            s->writeRegister(coreReg(c, 0x1A0), 0x0001);
        }
    }
    std::vector<StereoFrame> a(300), b(300);
    {
        std::lock_guard lock(fast.mutex());
        fast.mixFrames(a.data(), a.size());
    }
    {
        std::lock_guard lock(plain.mutex());
        Spu2TestAccess::mixFramesFrameByFrame(plain, b.data(), b.size());
    }
    ASSERT_FALSE(plain.active());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoFrame)));
    for (uint32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(fast.core(c).noiseState, plain.core(c).noiseState) << "core " << c;
        EXPECT_EQ(fast.core(c).noiseCounter, plain.core(c).noiseCounter) << "core " << c;
    }
}

}  // namespace
