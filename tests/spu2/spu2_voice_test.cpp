// The voice step: block decoding, interpolation, pitch and its modulation, end and loop
// flags, the noise generator, the envelope phases and the volume sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "adpcm_encoder.h"
#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2/spu2_detail.h"
#include "spu2/spu2_voice_step.h"
#include "reference_model.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

struct Spu2VoiceTest : ::testing::Test {
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();
    Spu2Core& core() { return spu->core(0); }
    Spu2Voice& voice(uint32_t n) { return spu->core(0).voices[n]; }
    // A 16-byte block at halfword address a.
    void putBlock(uint32_t a, uint8_t header, uint8_t flags, std::initializer_list<uint8_t> nibbles = {}) {
        uint8_t* b = spu->soundRam() + a * 2;
        std::memset(b, 0, 16);
        b[0] = header;
        b[1] = flags;
        int i = 0;
        for (uint8_t n : nibbles) {
            b[2 + i / 2] |= static_cast<uint8_t>((n & 0xF) << ((i & 1) * 4));
            ++i;
        }
    }
    void keyOn(uint32_t n, uint32_t start, uint16_t pitch) {
        spu->writeRegister(voiceAddrReg(0, n, 0), static_cast<uint16_t>(start >> 16));
        spu->writeRegister(voiceAddrReg(0, n, 2), static_cast<uint16_t>(start));
        spu->writeRegister(voiceReg(0, n, 4), pitch);
        spu->writeRegister(coreReg(0, n < 16 ? 0x1A0 : 0x1A2), static_cast<uint16_t>(1u << (n % 16)));
    }
};

struct DecodeCase {
    const char* name;
    uint8_t header;
    std::initializer_list<uint8_t> nibbles;
    int32_t history1, history2;
    std::vector<int16_t> expected;
};

TEST_F(Spu2VoiceTest, BlockDecodingFiltersShiftsAndClamps) {
    const DecodeCase cases[] = {
        // Filter index 5 is taken as 4 (122, -60), shift 12: nibbles are plain values.
        {"0x5C", 0x5C, {7, 7, 0}, 0, 0, {7, 20, 32}},
        // Shift 13 is taken as 9, filter 0; nibble 8 is -8 (an arithmetic shift).
        {"0x0D", 0x0D, {1, 8, 0xF}, 0, 0, {8, -64, -8}},
        // Filter 2 (115, -52), shift 0: clamps, and the predictor rounds toward minus.
        {"0x20", 0x20, {8, 8, 0}, 0, 0, {-32768, -32768, -32256}},
        // Filter 3 (98, -55) from history: (1000*98 - 2000*55 + 32) >> 6 = -187.
        {"0x3C", 0x3C, {0, 1}, 1000, 2000, {-187, -1145}},
        // Filter 1 (60, 0), shift 4: 0x7 << 12 >> 4 = 1792.
        {"0x14", 0x14, {7, 0}, 640, 0, {2392, 2243}},
    };
    for (const auto& c : cases) {
        putBlock(0x100, c.header, 0x06, c.nibbles);
        Spu2Voice& v = voice(0);
        v.nextAddress = 0x100;
        v.history1 = c.history1;
        v.history2 = c.history2;
        v.samples[25] = 1;
        v.samples[26] = 2;
        v.samples[27] = 3;
        Spu2TestAccess::decodeBlock(*spu, v);
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(v.samples[i], c.expected[i]) << c.name << " " << i;
        EXPECT_EQ(v.tail[0], 1) << c.name;
        EXPECT_EQ(v.tail[2], 3) << c.name;
        EXPECT_EQ(v.blockFlags, 0x06) << c.name;
        EXPECT_EQ(v.loopAddress, 0x100u) << c.name << ": the loop-start flag takes the block's address";
        EXPECT_EQ(v.nextAddress, 0x108u) << c.name;
    }
}

// Blocks decoded again and again, as a looping voice decodes them: a few addresses (one
// of them holding a filter-0 block at first) and histories that come back (so that the
// decoder meets blocks it decoded before), bytes that change between decodes (one byte
// of a block, or the filter in its header), and every decode against the reference
// decoder from the same bytes and history.
TEST_F(Spu2VoiceTest, BlocksDecodedAgainFollowTheirBytesAndHistory) {
    std::mt19937 rng(5);
    RefSpu ref;
    const uint32_t addresses[] = {0x100, 0x108, 0x2000, 0x2008, 0xFFFF8, 0x4000};
    for (uint32_t a : addresses)
        for (int i = 0; i < 16; ++i) spu->soundRam()[a * 2 + i] = static_cast<uint8_t>(rng());
    // One block of filter 0, whose samples do not follow the history, met with every history.
    spu->soundRam()[0x4000 * 2] &= 0x8F;
    std::vector<std::pair<int32_t, int32_t>> histories = {{0, 0}, {1000, 2000}, {-32768, 32767}, {5, -5}};
    for (int round = 0; round < 20000; ++round) {
        const uint32_t a = addresses[rng() % 6];
        uint8_t* block = spu->soundRam() + a * 2;
        switch (rng() % 8) {
            case 0: block[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: block[0] = static_cast<uint8_t>(rng()); break;
            default: break;
        }
        auto [h1, h2] = histories[rng() % histories.size()];
        if (rng() % 4 == 0) {
            h1 = static_cast<int16_t>(rng());
            h2 = static_cast<int16_t>(rng());
            if (rng() % 2) h2 = histories[rng() % histories.size()].second;
        }
        Spu2Voice& v = voice(rng() % 24);
        v.nextAddress = a;
        v.history1 = h1;
        v.history2 = h2;
        const std::array<int16_t, 28> before = v.samples;
        Spu2TestAccess::decodeBlock(*spu, v);
        RefVoice r;
        r.next = a;
        r.p1 = h1;
        r.p2 = h2;
        std::memcpy(ref.ram.data() + a * 2, block, 16);
        ref.decode(r);
        for (int i = 0; i < 28; ++i) ASSERT_EQ(v.samples[i], r.seq[3 + i]) << "round " << round << " sample " << i;
        ASSERT_EQ(v.history1, r.p1) << "round " << round;
        ASSERT_EQ(v.history2, r.p2) << "round " << round;
        ASSERT_EQ(v.nextAddress, r.next) << "round " << round;
        ASSERT_EQ(v.blockFlags, block[1]) << "round " << round;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(v.tail[k], before[25 + k]) << "round " << round;
        if (rng() % 16 == 0) histories.emplace_back(v.history1, v.history2);
    }
}

TEST_F(Spu2VoiceTest, GaussianTableIsNormalisedAndSymmetric) {
    const auto& t = spu2_detail::gaussianTable();
    // Row 0 from the kernel by hand: e(0) = 1, e(+-1) = exp(-1/0.845), e(2) = exp(-4/0.845).
    EXPECT_NEAR(t[0][1], 0.616810, 1e-6);
    EXPECT_NEAR(t[0][0], 0.188883, 1e-6);
    EXPECT_EQ(t[0][0], t[0][2]);
    EXPECT_NEAR(t[0][3], 0.005424, 1e-6);
    EXPECT_EQ(t[128][0], t[128][3]);
    EXPECT_EQ(t[128][1], t[128][2]);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(t[i][0] + t[i][1] + t[i][2] + t[i][3], 1.0f, 1e-6f) << i;
}

TEST_F(Spu2VoiceTest, InterpolationReachesIntoThePreviousBlock) {
    Spu2Voice& v = voice(0);
    v.active = 1;
    v.phase = 3;
    v.envelope = 1.0f;
    v.adsr2 = 0x1F00;  // sustain frozen
    v.sampleIndex = 1;
    v.pitchFraction = 0x800;  // row 128
    v.tail = {100, 200, 300};
    v.samples[0] = 400;
    v.samples[1] = 500;
    const auto& w = spu2_detail::gaussianTable()[128];
    const float want = 200.0f * w[0] + 300.0f * w[1] + 400.0f * w[2] + 500.0f * w[3];
    float s = 0;
    EXPECT_EQ(Spu2TestAccess::stepVoice(*spu, 0, 0, true, 0, &s), static_cast<int16_t>(std::round(want)));
    EXPECT_EQ(s, want);
}

TEST_F(Spu2VoiceTest, PitchAdvanceIsCappedBelowFourSamples) {
    const struct {
        uint16_t pitch;
        uint32_t index, fraction;
    } cases[] = {{0x1000, 1, 0}, {0x0800, 0, 0x800}, {0x3FFF, 3, 0xFFF}, {0x4000, 3, 0xFFF}, {0xFFFF, 3, 0xFFF}};
    for (const auto& c : cases) {
        putBlock(0x200, 0, 0);
        keyOn(2, 0x200, c.pitch);
        Spu2TestAccess::stepVoice(*spu, 0, 2, true, 0);
        EXPECT_EQ(voice(2).sampleIndex, c.index) << std::hex << c.pitch;
        EXPECT_EQ(voice(2).pitchFraction, c.fraction) << std::hex << c.pitch;
    }
}

TEST_F(Spu2VoiceTest, PitchModulationUsesTheVoiceBelowWithA64BitProduct) {
    const struct {
        uint16_t pitch;
        int16_t previous;
        uint32_t advance;
    } cases[] = {{0x1000, -32768, 0}, {0x1000, 0, 0x1000}, {0x1000, 16384, 0x1800}, {0xFFFF, 32767, 0x3FFF},
                 {0x2000, -16384, 0x1000}};
    core().pitchModMask = 0x2;
    for (const auto& c : cases) {
        putBlock(0x300, 0, 0);
        keyOn(1, 0x300, c.pitch);
        Spu2TestAccess::stepVoice(*spu, 0, 1, true, c.previous);
        EXPECT_EQ(voice(1).sampleIndex * 0x1000 + voice(1).pitchFraction, c.advance) << c.previous;
    }
    // Voice 0 is never modulated, whatever its mask bit says.
    core().pitchModMask = 0x1;
    keyOn(0, 0x300, 0x1000);
    Spu2TestAccess::stepVoice(*spu, 0, 0, true, -32768);
    EXPECT_EQ(voice(0).sampleIndex, 1u);
}

// The 32-bit form of the modulated step the stretch's loops take against the 64-bit
// one: every output of the voice below at the pitches at and around the limits, and
// random pitches.
TEST(Spu2PitchModulation, TheNarrowProductGivesTheWideSteps) {
    std::vector<uint16_t> pitches = {0, 1, 0x0FFF, 0x1000, 0x2000, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    std::mt19937 rng(17);
    for (int i = 0; i < 40; ++i) pitches.push_back(static_cast<uint16_t>(rng()));
    for (const uint16_t pitch : pitches)
        for (int32_t previous = -32768; previous <= 32767; ++previous) {
            const auto p = static_cast<int16_t>(previous);
            ASSERT_EQ(spu2_detail::modulatedPitch32(pitch, p), spu2_detail::modulatedPitch(pitch, p))
                << "pitch " << pitch << " previous " << previous;
        }
}

TEST_F(Spu2VoiceTest, StepsPastABlockKeepTheirRemainder) {
    // Three samples a frame over plain blocks: after ten frames 30 samples are used, so
    // the voice stands at sample 2 of its second block.
    putBlock(0x400, 0, 0);
    putBlock(0x408, 0, 0);
    putBlock(0x410, 0, 0);
    keyOn(4, 0x400, 0x3000);
    for (int i = 0; i < 10; ++i) Spu2TestAccess::stepVoice(*spu, 0, 4, true, 0);
    EXPECT_EQ(voice(4).sampleIndex, 2u);
    EXPECT_EQ(voice(4).nextAddress, 0x410u);
}

TEST_F(Spu2VoiceTest, EndFlagTimingDependsOnWhereTheBlockWasDecoded) {
    // Keyed on at an end block: 28 samples play, then the end flag and the stop.
    putBlock(0x500, 0x0C, 0x01, {1, 1, 1, 1});
    keyOn(5, 0x500, 0x1000);
    voice(5).adsr1 = 0x000F;  // fastest attack
    for (int i = 0; i < 27; ++i) Spu2TestAccess::stepVoice(*spu, 0, 5, true, 0);
    EXPECT_EQ(voice(5).active, 1);
    EXPECT_EQ(core().endFlags & (1u << 5), 0u);
    Spu2TestAccess::stepVoice(*spu, 0, 5, true, 0);
    EXPECT_EQ(voice(5).active, 0);
    EXPECT_EQ(voice(5).phase, 0);
    EXPECT_NE(core().endFlags & (1u << 5), 0u);

    // Reached by stepping, the end block stops the voice as soon as it is decoded.
    putBlock(0x600, 0, 0x00);
    putBlock(0x608, 0x0C, 0x01, {7});
    keyOn(6, 0x600, 0x1000);
    for (int i = 0; i < 27; ++i) Spu2TestAccess::stepVoice(*spu, 0, 6, true, 0);
    EXPECT_EQ(voice(6).active, 1);
    Spu2TestAccess::stepVoice(*spu, 0, 6, true, 0);
    EXPECT_EQ(voice(6).active, 0);
    EXPECT_NE(core().endFlags & (1u << 6), 0u);
}

TEST_F(Spu2VoiceTest, RepeatJumpsToTheLoopAddress) {
    putBlock(0x700, 0, 0x04);  // loop start
    putBlock(0x708, 0, 0x00);
    putBlock(0x710, 0, 0x03);  // end + repeat
    keyOn(7, 0x700, 0x1000);
    voice(7).loopAddress = 0;  // the loop-start flag sets it at decode
    for (int i = 0; i < 84; ++i) Spu2TestAccess::stepVoice(*spu, 0, 7, true, 0);
    EXPECT_EQ(voice(7).active, 1);
    EXPECT_EQ(voice(7).loopAddress, 0x700u);
    EXPECT_EQ(voice(7).nextAddress, 0x700u) << "the jump waits for the next step's decode";
    EXPECT_EQ(voice(7).sampleIndex, 28u);
    EXPECT_NE(core().endFlags & (1u << 7), 0u);
    Spu2TestAccess::stepVoice(*spu, 0, 7, true, 0);
    EXPECT_EQ(voice(7).nextAddress, 0x708u);
    core().endFlags = 0;
    // Stepped from a plain block into the repeat block: the jump happens at its decode.
    for (int i = 0; i < 28 * 2 - 1; ++i) Spu2TestAccess::stepVoice(*spu, 0, 7, true, 0);
    EXPECT_NE(core().endFlags & (1u << 7), 0u);
    EXPECT_EQ(voice(7).nextAddress, 0x700u);
    EXPECT_EQ(voice(7).sampleIndex, 0u);
}

TEST_F(Spu2VoiceTest, NoiseGeneratorClockAndSequence) {
    Spu2Core& k = core();
    k.noiseMask = 1;
    k.attributes = 0x3F00;  // clock 63: +7 per frame against a period of 4
    const uint16_t states[] = {0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                               0x0FFE, 0x1FFD};
    for (uint16_t want : states) {
        Spu2TestAccess::clockNoise(*spu, 0);
        EXPECT_EQ(k.noiseState, want);
        EXPECT_LT(k.noiseCounter, 4u);
    }
    EXPECT_EQ(k.noiseCounter, (12u * 7u) % 4u);
    // Clock 0: +4 per frame against 0x20000.
    k.attributes = 0;
    k.noiseState = 1;
    k.noiseCounter = 0;
    for (int i = 0; i < 32767; ++i) Spu2TestAccess::clockNoise(*spu, 0);
    EXPECT_EQ(k.noiseState, 1);
    Spu2TestAccess::clockNoise(*spu, 0);
    EXPECT_EQ(k.noiseState, 3);
    // No noise voice: no clock.
    k.noiseMask = 0;
    Spu2TestAccess::clockNoise(*spu, 0);
    EXPECT_EQ(k.noiseCounter, 0u);
}

TEST_F(Spu2VoiceTest, ANoiseVoiceStillWalksItsSamples) {
    putBlock(0x800, 0x0C, 0x01, {7, 7, 7});
    keyOn(3, 0x800, 0x1000);
    core().noiseMask = 1u << 3;
    core().noiseState = 0x8123;
    voice(3).envelope = 1.0f;
    voice(3).adsr1 = 0x7F00;  // slowest attack: the envelope stays near 1
    voice(3).phase = 3;
    voice(3).adsr2 = 0x1F00;
    float s = 0;
    EXPECT_EQ(Spu2TestAccess::stepVoice(*spu, 0, 3, true, 0, &s), static_cast<int16_t>(0x8123));
    for (int i = 0; i < 27; ++i) Spu2TestAccess::stepVoice(*spu, 0, 3, true, 0);
    EXPECT_EQ(voice(3).active, 0) << "the end flag still stops it";
}

TEST_F(Spu2VoiceTest, AVoiceThatModulatesTheNextIsRenderedWithoutOutput) {
    putBlock(0x900, 0x0C, 0, {5});
    keyOn(8, 0x900, 0x1000);
    keyOn(9, 0x900, 0x1000);
    voice(8).envelope = 1.0f;
    voice(8).phase = 3;
    voice(8).adsr2 = 0x1F00;
    voice(8).pitchFraction = 0;
    voice(8).sampleIndex = 28;
    core().pitchModMask = 0;
    EXPECT_EQ(Spu2TestAccess::stepVoice(*spu, 0, 8, false, 0), 0) << "no consumer";
    keyOn(8, 0x900, 0x1000);
    voice(8).envelope = 1.0f;
    voice(8).phase = 3;
    voice(8).adsr2 = 0x1F00;
    core().pitchModMask = 1u << 9;
    // Sample 0 (5) reaches the kernel's centre weight 0.6168 at index 2.
    for (int i = 0; i < 2; ++i) Spu2TestAccess::stepVoice(*spu, 0, 8, false, 0);
    EXPECT_EQ(Spu2TestAccess::stepVoice(*spu, 0, 8, false, 0), 3) << "voice 9 listens";
}

struct EnvelopeCase {
    const char* name;
    uint8_t phase;
    uint16_t adsr1, adsr2;
    float envelope;
    int steps;
    float expected;
    uint8_t phaseAfter;
    uint8_t activeAfter;
};

TEST_F(Spu2VoiceTest, EnvelopePhases) {
    const float r0 = 14336.0f / 32767.0f;  // (7 << 11) / 32767
    const EnvelopeCase cases[] = {
        {"linear attack", 1, 0x0000, 0, 0.0f, 2, r0 + r0, 1, 1},
        {"attack reaches 1 then decay", 1, 0x0000, 0, 0.0f, 3, 1.0f, 2, 1},
        {"exponential attack quarters above 0.75", 1, 0x8000, 0, 0.0f, 3, (r0 + r0) + r0 * 0.25f, 1, 1},
        {"slow attack shift 31", 1, 0x7C00, 0, 0.5f, 1, 0.5f + 7.0f / 1048576.0f / 32767.0f, 1, 1},
        {"decay to the sustain level", 2, 0x000F, 0, 1.0f, 1, 1.0f, 3, 1},
        {"decay step", 2, 0x00F7, 0, 1.0f, 1, 1.0f - std::max(1.0f / (16.0f * 32767.0f), 8.0f / 16.0f / 32767.0f),
         2, 1},
        // A small level, so that even the slowest rate would show.
        {"sustain shift 31 freezes", 3, 0, 0x1F00, 1.0e-6f, 100, 1.0e-6f, 3, 1},
        {"sustain shift 31 freezes a decrease", 3, 0, 0xDF00, 1.0e-6f, 100, 1.0e-6f, 3, 1},
        {"sustain linear increase", 3, 0, 0x0B00, 0.5f, 1, 0.5f + 7.0f / 32767.0f, 3, 1},
        {"sustain linear decrease floors at 0", 3, 0, 0x4000, 0.1f, 1, 0.0f, 3, 1},
        {"sustain exponential decrease", 3, 0, 0xCB00, 0.5f, 1,
         0.5f - std::max(1.0f / 32767.0f, 8.0f / 32767.0f * 0.5f), 3, 1},
        {"release below the floor stops", 4, 0, 0x000B, 8.0f / 32767.0f + 1.0e-5f, 1, 0.0f, 0, 0},
        {"release just above the floor", 4, 0, 0x000B, 8.0f / 32767.0f + 4.0e-5f, 1,
         (8.0f / 32767.0f + 4.0e-5f) - 8.0f / 32767.0f, 4, 1},
        {"exponential release minimum step", 4, 0, 0x002B, 0.5f, 1, 0.5f - 8.0f / 32767.0f * 0.5f, 4, 1},
        {"phase 0 silences", 0, 0, 0, 0.7f, 1, 0.0f, 0, 0},
    };
    for (const auto& c : cases) {
        Spu2Voice v;
        v.active = 1;
        v.phase = c.phase;
        v.adsr1 = c.adsr1;
        v.adsr2 = c.adsr2;
        v.envelope = c.envelope;
        for (int i = 0; i < c.steps; ++i) Spu2TestAccess::stepEnvelope(*spu, v);
        EXPECT_EQ(v.envelope, c.expected) << c.name;
        EXPECT_EQ(v.phase, c.phaseAfter) << c.name;
        EXPECT_EQ(v.active, c.activeAfter) << c.name;
    }
}

TEST_F(Spu2VoiceTest, EnvelopeRatesAndMinimumSteps) {
    using spu2_detail::envelopeMinStep;
    using spu2_detail::envelopeRate;
    EXPECT_EQ(envelopeRate(0, 0, false), 14336.0f / 32767.0f);
    EXPECT_EQ(envelopeRate(11, 3, false), 4.0f / 32767.0f);
    EXPECT_EQ(envelopeRate(11, 3, true), 5.0f / 32767.0f);
    EXPECT_EQ(envelopeRate(13, 0, true), 2.0f / 32767.0f);
    EXPECT_EQ(envelopeRate(31, 0, true), 8.0f / 1048576.0f / 32767.0f);
    EXPECT_EQ(envelopeMinStep(0), 3.0518509e-05f);
    EXPECT_EQ(envelopeMinStep(11), 3.0518509e-05f);
    EXPECT_EQ(envelopeMinStep(12), 1.0f / (2.0f * 32767.0f));
    EXPECT_EQ(envelopeMinStep(31), envelopeMinStep(40));
}

TEST_F(Spu2VoiceTest, VolumeSweeps) {
    const float r = 7.0f / 32767.0f;  // shift 11, step 0, increasing
    const struct {
        const char* name;
        uint16_t reg;
        float from, expected;
    } cases[] = {
        {"no sweep", 0x3FFF, 0.3f, 0.3f},
        {"linear up", 0x802C, 0.3f, 0.3f + r},
        {"linear up clamps", 0x8000, 0.9f, 1.0f},
        {"exponential up quartered above 0.75", 0xC02C, 0.8f, 0.8f + r * 0.25f},
        {"exponential up below 0.75", 0xC02C, 0.5f, 0.5f + r},
        {"linear down", 0xA02C, 0.3f, 0.3f - 8.0f / 32767.0f},
        {"linear down floors", 0xA000, 0.1f, 0.0f},
        {"exponential down", 0xE02C, 0.5f, 0.5f - 8.0f / 32767.0f * 0.5f},
        {"exponential down small", 0xE02C, 0.01f, 0.01f - 8.0f / 32767.0f * 0.02f},
        {"negative phase", 0x902C, 0.3f, -(0.3f + r)},
        {"magnitude of a negative volume", 0x802C, -0.3f, 0.3f + r},
    };
    for (const auto& c : cases) {
        float v = c.from;
        Spu2TestAccess::sweepVolume(c.reg, v);
        EXPECT_EQ(v, c.expected) << c.name;
    }
}

TEST_F(Spu2VoiceTest, AnEncodedSineComesBackThroughTheVoice) {
    std::vector<int16_t> pcm(28 * 8);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(12000 * std::sin(i * 0.07));
    std::vector<uint8_t> flags(8, 0);
    flags[7] = 0x01;
    const auto adpcm = encodeAdpcm(pcm, flags);
    std::memcpy(spu->soundRam() + 0x2000 * 2, adpcm.data(), adpcm.size());
    keyOn(10, 0x2000, 0x1000);
    Spu2Voice& v = voice(10);
    int frames = 0;
    double worst = 0;
    while (v.active && frames < 1000) {
        v.envelope = 1.0f;
        v.phase = 3;
        v.adsr2 = 0x1F00;
        float s = 0;
        Spu2TestAccess::stepVoice(*spu, 0, 10, true, 0, &s);
        // The kernel is centred between source samples i-2 and i-1 at fraction 0.
        if (frames >= 4) worst = std::max(worst, std::fabs(s - (pcm[frames - 2] * 0.6168 + (pcm[frames - 1] + pcm[frames - 3]) * 0.1889)));
        ++frames;
    }
    EXPECT_EQ(frames, 28 * 7) << "the end block stops the voice as it is decoded";
    EXPECT_LT(worst, 400.0);
}

}  // namespace

namespace {

// The vector nibble expansion against the plain one: every byte value at every place in
// the block, at every shift, from a block of exactly 16 bytes so that a read past its end
// shows in the sanitizer build.
TEST(Spu2NibbleExpansion, TheVectorFormGivesThePlainIntegers) {
    std::vector<uint8_t> block(16);
    for (int shift = 0; shift <= 12; ++shift)
        for (uint32_t v = 0; v < 256; ++v) {
            block[0] = static_cast<uint8_t>(shift | (v & 0x70));
            block[1] = static_cast<uint8_t>(v);
            for (uint32_t j = 0; j < 14; ++j) block[2 + j] = static_cast<uint8_t>(v + 37 * j);
            int32_t want[32] = {}, got[32] = {};
            spu2_detail::expandNibblesPlain(block.data(), shift, want);
            spu2_detail::expandNibbles(block.data(), shift, got);
            for (int i = 0; i < 28; ++i) ASSERT_EQ(got[i], want[i]) << "shift " << shift << " value " << v << " at " << i;
        }
}

}  // namespace
