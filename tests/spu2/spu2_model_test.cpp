// The runtime's voice step and reverb against the independent model of
// reference_model.h, over random register settings and ADPCM sample data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "adpcm_encoder.h"
#include "reference_model.h"
#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

// Drives two sound units in lockstep from one seeded random engine: every setting goes through
// register writes on the runtime and straight into the fields of the model. Sample data and
// register values are drawn first, then a frame loop steps both sides and stops at the first
// output that differs. State that does not show in each frame's output, such as envelopes, loop
// addresses, sound RAM and the reverb position, is compared once after the loop. A change to one
// side needs its mirror on the other before the next step, or the two drift apart.
class Spu2ModelTest : public ::testing::TestWithParam<uint32_t> {
protected:
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();
    std::unique_ptr<RefSpu> ref = std::make_unique<RefSpu>();
    std::mt19937 rng{GetParam()};

    // Draws from 0 to n - 1, so n must be at least 1. All draws share one engine, so an added or
    // removed call changes everything a seed produces after it.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint16_t bits16() { return static_cast<uint16_t>(pick(0x10000)); }

    // Random reverb registers of core c, in both the runtime and the model.
    void randomReverb(uint32_t c) {
        RefCore& k = ref->core[c];
        const int kind = static_cast<int>(pick(8));
        // Mostly small areas, so that taps wrap; now and then an inverted or unset one.
        const uint32_t endHigh = pick(16);
        uint32_t first = (endHigh << 16) + pick(0x10000);
        // Starts the area at most 0x1000 halfwords below the bank named by endHigh: with endHigh 3
        // the start lies between 0x2F000 and 0x2FFFF.
        if (endHigh > 0 && pick(2)) first = ((endHigh - 1) << 16) + 0xF000 + pick(0x1000);
        // The start one bank past the end: endHigh 3 gives 0x40000. The mask keeps 20 bits, so
        // endHigh 15 wraps to a start of 0.
        if (kind == 0) first = ((endHigh + 1) << 16) & 0xFFFFF;
        // With kind 1 the start is left alone on both sides: unset on a first call, or the one an
        // earlier call wrote.
        if (kind != 1) {
            spu->writeRegister(coreReg(c, 0x2E0), static_cast<uint16_t>(first >> 16));
            spu->writeRegister(coreReg(c, 0x2E2), static_cast<uint16_t>(first));
            k.rvbSet = true;
            k.rvbStart = first;
        }
        spu->writeRegister(coreReg(c, 0x33C), static_cast<uint16_t>(endHigh));
        k.rvbEndHigh = endHigh;
        k.pos = 0;  // a new area starts at its beginning
        for (uint32_t i = 0; i < 22; ++i) {
            // One tap in three falls anywhere in the 20-bit halfword range, the others below
            // 0x2000.
            const uint32_t a = pick(3) == 0 ? pick(0x100000) : pick(0x2000);
            spu->writeRegister(coreReg(c, 0x2E4 + 4 * i), static_cast<uint16_t>(a >> 16));
            spu->writeRegister(coreReg(c, 0x2E6 + 4 * i), static_cast<uint16_t>(a));
            k.A[i] = a;
        }
        for (uint32_t i = 0; i < 10; ++i) {
            const uint16_t v = bits16();
            spu->writeRegister(commonReg(c, 0x14 + 2 * i), v);
            // The model holds the coefficients as signed values, so a register value of 0x8000
            // becomes -32768.
            k.V[i] = static_cast<int16_t>(v);
        }
        const uint16_t attributes = static_cast<uint16_t>(pick(4) ? 0x80 : 0);
        spu->writeRegister(coreReg(c, 0x19A), attributes);
        k.attr = attributes;
    }

    // Writes the same bytes into both sound RAMs, the runtime's through manual DMA.
    void load(uint32_t halfword, const std::vector<uint8_t>& bytes) {
        // The transfer works on a copy, so the bytes that go to the model below are the ones
        // passed in.
        std::vector<uint8_t> iop(bytes);
        spu->writeRegister(coreReg(0, 0x1A8), static_cast<uint16_t>(halfword >> 16));
        spu->writeRegister(coreReg(0, 0x1AA), static_cast<uint16_t>(halfword));
        spu->dmaTransfer(0, iop.data(), static_cast<uint32_t>(iop.size()), 0, static_cast<uint32_t>(iop.size()), true);
        // The address counts halfwords and the model's RAM is indexed in bytes: halfword 0x1000 is
        // byte 0x2000. The modulo wraps at 2 MB.
        for (size_t i = 0; i < bytes.size(); ++i) ref->ram[(halfword * 2 + i) % 0x200000] = bytes[i];
    }

    // Sample streams of 2 to 9 blocks: a sine with noise, random flags on the way, a
    // last block that ends with or without repeat. Answers the block addresses.
    std::vector<uint32_t> sampleData() {
        std::vector<uint32_t> starts;
        uint32_t at = 0x1000;
        for (int stream = 0; stream < 12; ++stream) {
            const uint32_t blocks = 2 + pick(8);
            // A block holds 28 samples in 16 bytes, which is 8 halfwords; the address steps below
            // rely on that.
            std::vector<int16_t> pcm(blocks * 28);
            const double freq = 0.01 + pick(1000) / 2000.0, amp = 500 + pick(30000);
            // The noise adds -1000 to 1000, so the largest peak is 30499 + 1000 = 31499, still
            // inside 16 bits.
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = clampSample(static_cast<int64_t>(amp * std::sin(i * freq)) + static_cast<int>(pick(2001)) - 1000);
            std::vector<uint8_t> flags(blocks, 0);
            for (auto& f : flags) f = pick(6) == 0 ? 0x04 : 0;
            flags.back() = pick(3) == 0 ? 0x01 : 0x03;
            // May put an end with repeat in the middle of a stream. The OR keeps a 0x04 already
            // there, and turns a last block's 0x01 into 0x03.
            if (pick(4) == 0) flags[pick(blocks)] |= 0x03;
            auto bytes = encodeAdpcm(pcm, flags);
            // Now and then a header no encoder writes: filter 5-7, shift 13-15.
            if (pick(3) == 0) bytes[16 * pick(blocks)] = static_cast<uint8_t>(0x50 | (13 + pick(3)));
            load(at, bytes);
            // Each block is a possible start, so voices also begin in the middle of a stream, with
            // no history from the blocks before.
            for (uint32_t b = 0; b < blocks; ++b) starts.push_back(at + 8 * b);
            at += blocks * 8 + 8 * pick(4);
        }
        return starts;
    }
};

TEST_P(Spu2ModelTest, VoiceStepsMatchTheModel) {
    const auto starts = sampleData();
    for (uint32_t c = 0; c < 2; ++c) {
        RefCore& k = ref->core[c];
        // Half the time no voice is modulated, otherwise a random set of the 24.
        const uint32_t pmon = pick(0x1000000) & (pick(2) ? 0xFFFFFF : 0);
        const uint32_t noise = pick(4) == 0 ? (1u << pick(24)) : 0;
        const uint16_t attributes = static_cast<uint16_t>(pick(0x40) << 8);
        spu->writeRegister(coreReg(c, 0x180), static_cast<uint16_t>(pmon));
        spu->writeRegister(coreReg(c, 0x182), static_cast<uint16_t>(pmon >> 16));
        spu->writeRegister(coreReg(c, 0x184), static_cast<uint16_t>(noise));
        spu->writeRegister(coreReg(c, 0x186), static_cast<uint16_t>(noise >> 16));
        spu->writeRegister(coreReg(c, 0x19A), attributes);
        k.pmon = pmon;
        k.noise = noise;
        k.attr = attributes;
        for (uint32_t n = 0; n < 24; ++n) {
            RefVoice& v = k.v[n];
            // Half the draws clear bit 15, which selects a fixed volume; the rest may select a
            // sweep.
            v.volL = pick(2) ? bits16() : bits16() & 0x7FFF;
            v.volR = pick(2) ? bits16() : bits16() & 0x7FFF;
            v.pitch = pick(4) == 0 ? bits16() : static_cast<uint16_t>(0x400 + pick(0x2000));
            // Envelopes that move within a few thousand frames.
            v.adsr1 = static_cast<uint16_t>((pick(2) << 15) | (pick(12) << 10) | (pick(4) << 8) | (pick(10) << 4) | pick(16));
            v.adsr2 = static_cast<uint16_t>((pick(4) << 14) | ((pick(5) == 0 ? 31 : pick(16)) << 8) | (pick(4) << 6) |
                                            (pick(2) << 5) | pick(14));
            v.start = starts[pick(static_cast<uint32_t>(starts.size()))];
            spu->writeRegister(voiceReg(c, n, 0), v.volL);
            spu->writeRegister(voiceReg(c, n, 2), v.volR);
            // A fixed volume takes effect at once, so the model's level is set here: 0x3FFF
            // doubles to 0x7FFE, about 0.99994, and 0x4000 doubles to 0x8000, which is -1.0. A
            // sweep keeps the level it has and moves from there.
            if (!(v.volL & 0x8000)) v.vl = static_cast<int16_t>(static_cast<uint16_t>(v.volL << 1)) / 32768.0f;
            if (!(v.volR & 0x8000)) v.vr = static_cast<int16_t>(static_cast<uint16_t>(v.volR << 1)) / 32768.0f;
            spu->writeRegister(voiceReg(c, n, 4), v.pitch);
            spu->writeRegister(voiceReg(c, n, 6), v.adsr1);
            spu->writeRegister(voiceReg(c, n, 8), v.adsr2);
            spu->writeRegister(voiceAddrReg(c, n, 0), static_cast<uint16_t>(v.start >> 16));
            spu->writeRegister(voiceAddrReg(c, n, 2), static_cast<uint16_t>(v.start));
        }
        // Key-on comes after all registers of the core are set, on both sides. The two masks cover
        // voices 0-15 and 16-23.
        spu->writeRegister(coreReg(c, 0x1A0), 0xFFFF);
        spu->writeRegister(coreReg(c, 0x1A2), 0x00FF);
        for (uint32_t n = 0; n < 24; ++n) ref->keyOn(static_cast<int>(c), static_cast<int>(n));
    }

    for (int frame = 0; frame < 6000; ++frame) {
        const bool need = pick(8) != 0;
        for (uint32_t c = 0; c < 2; ++c) {
            if (pick(500) == 0) {
                const uint16_t off = bits16();
                spu->writeRegister(coreReg(c, 0x1A4), off);
                // The model's side of the key-off: a sounding voice that has a phase goes to phase
                // 4. It must happen before this frame's step, as the register write does.
                for (int n = 0; n < 16; ++n)
                    if ((off >> n & 1) && ref->core[c].v[n].active && ref->core[c].v[n].phase) ref->core[c].v[n].phase = 4;
            }
            // The noise advances once per core and frame, before any voice of that core steps, so
            // all its noise voices see the same value.
            Spu2TestAccess::clockNoise(*spu, c);
            ref->noiseTick(static_cast<int>(c));
            int16_t previous = 0;
            bool previousStepped = false;
            for (uint32_t n = 0; n < 24; ++n) {
                // Read before the step, so a voice that stops during its step still feeds the next
                // voice in this frame, and feeds 0 from the next frame on.
                const bool on = spu->core(c).voices[n].active;
                ASSERT_EQ(on, ref->core[c].v[n].active) << "frame " << frame << " core " << c << " voice " << n;
                if (!on) {
                    previousStepped = false;
                    continue;
                }
                float s = 0, rs = 0;
                // Only the voice directly below, stepped in this same frame, modulates. Voice 0
                // and a voice above a silent one get 0.
                const int16_t prev = previousStepped ? previous : 0;
                const int16_t out = Spu2TestAccess::stepVoice(*spu, c, n, need, prev, &s);
                const int16_t rout = ref->step(static_cast<int>(c), static_cast<int>(n), need, prev, &rs);
                ASSERT_EQ(out, rout) << "frame " << frame << " core " << c << " voice " << n;
                // The floats are compared without tolerance, so the runtime must do its arithmetic
                // with the same rounding as the model.
                ASSERT_EQ(s, rs) << "frame " << frame << " core " << c << " voice " << n;
                previous = out;
                previousStepped = true;
            }
        }
    }
    uint32_t sounding = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        const Spu2Core& k = spu->core(c);
        const RefCore& r = ref->core[c];
        EXPECT_EQ(k.endFlags, r.endx) << c;
        EXPECT_EQ(k.noiseState, r.nstate) << c;
        EXPECT_EQ(k.noiseCounter, r.ncount) << c;
        for (uint32_t n = 0; n < 24; ++n) {
            const Spu2Voice& v = k.voices[n];
            const RefVoice& w = r.v[n];
            sounding += v.active;
            EXPECT_EQ(v.envelope, w.env) << c << " " << n;
            EXPECT_EQ(v.phase, w.phase) << c << " " << n;
            EXPECT_EQ(v.volumeLeft, w.vl) << c << " " << n;
            EXPECT_EQ(v.volumeRight, w.vr) << c << " " << n;
            EXPECT_EQ(v.nextAddress, w.next) << c << " " << n;
            EXPECT_EQ(v.loopAddress, w.loop) << c << " " << n;
            EXPECT_EQ(v.sampleIndex, w.index) << c << " " << n;
            EXPECT_EQ(v.pitchFraction, w.frac) << c << " " << n;
            EXPECT_EQ(v.history1, w.p1) << c << " " << n;
        }
    }
    // Only recorded in the test report, to show how many voices outlived the run; no check depends
    // on it.
    RecordProperty("sounding", static_cast<int>(sounding));
}

TEST_P(Spu2ModelTest, ReverbMatchesTheModel) {
    for (uint32_t c = 0; c < 2; ++c) randomReverb(c);
    std::vector<uint8_t> noise(0x200000);
    for (auto& b : noise) b = static_cast<uint8_t>(pick(256));
    // Fills the whole 2 MB with random bytes, so a tap read from a wrong address is likely to
    // change the output.
    load(0, noise);

    int16_t wl = 0, wr = 0;
    for (int frame = 0; frame < 4000; ++frame) {
        // Bursts of input, silence and full scale.
        if (frame % 200 == 0) {
            const uint32_t mode = pick(3);
            wl = mode == 0 ? 0 : mode == 1 ? static_cast<int16_t>(bits16()) : 32767;
            wr = mode == 0 ? 0 : static_cast<int16_t>(bits16());
        }
        for (uint32_t c = 0; c < 2; ++c) {
            // The jitter runs from -32 to 31, so a silent burst still has a faint left input while
            // the right stays 0. At 32767 it can pass the 16-bit range: 32767 + 31 = 32798 becomes
            // -32738. Both sides get the same converted value.
            const int16_t l = static_cast<int16_t>(wl + static_cast<int>(pick(64)) - 32);
            const StereoFrame out = Spu2TestAccess::processReverb(*spu, c, l, wr);
            const auto want = ref->reverb(static_cast<int>(c), l, wr, ref->core[c].attr & 0x80);
            ASSERT_EQ(out.left, want[0]) << "frame " << frame << " core " << c;
            ASSERT_EQ(out.right, want[1]) << "frame " << frame << " core " << c;
        }
    }
    // Compares all of sound RAM, which also finds a stray write that no tap has read back yet.
    EXPECT_EQ(std::memcmp(spu->soundRam(), ref->ram.data(), ref->ram.size()), 0);
    for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ(spu->core(c).reverbPosition, ref->core[c].pos) << c;
}

// The work area and the taps rewritten while the reverb runs, now a whole core's
// registers, now one halfword of one tap, or the area's end alone: every frame after the
// change takes its taps from the new registers.
TEST_P(Spu2ModelTest, ReverbFollowsRegistersRewrittenWhileItRuns) {
    for (uint32_t c = 0; c < 2; ++c) randomReverb(c);
    std::vector<uint8_t> noise(0x200000);
    for (auto& b : noise) b = static_cast<uint8_t>(pick(256));
    load(0, noise);
    uint32_t changes = 0;
    for (int frame = 0; frame < 6000; ++frame) {
        if (pick(40) == 0) {
            const uint32_t c = pick(2), what = pick(3);
            RefCore& k = ref->core[c];
            ++changes;
            if (what == 0) {
                randomReverb(c);
            } else if (what == 1) {
                const uint32_t i = pick(22), low = bits16();
                spu->writeRegister(coreReg(c, 0x2E6 + 4 * i), static_cast<uint16_t>(low));
                // Only the low halfword changes: a tap at 0x12345 given 0xABCD becomes 0x1ABCD.
                // The position in the work area runs on, unlike in the other two cases.
                k.A[i] = (k.A[i] & ~0xFFFFu) | low;
            } else {
                const uint32_t endHigh = pick(16);
                spu->writeRegister(coreReg(c, 0x33C), static_cast<uint16_t>(endHigh));
                k.rvbEndHigh = endHigh;
                // Writing the end restarts the position even when the value drawn equals the old
                // one, and the runtime is held to the same.
                k.pos = 0;
            }
        }
        for (uint32_t c = 0; c < 2; ++c) {
            const int16_t l = static_cast<int16_t>(bits16()), r = static_cast<int16_t>(bits16());
            const StereoFrame out = Spu2TestAccess::processReverb(*spu, c, l, r);
            const auto want = ref->reverb(static_cast<int>(c), l, r, ref->core[c].attr & 0x80);
            ASSERT_EQ(out.left, want[0]) << "frame " << frame << " core " << c;
            ASSERT_EQ(out.right, want[1]) << "frame " << frame << " core " << c;
        }
    }
    // One frame in 40 makes a change, about 150 in 6000 frames, so 50 leaves wide room for chance.
    EXPECT_GT(changes, 50u);
    EXPECT_EQ(std::memcmp(spu->soundRam(), ref->ram.data(), ref->ram.size()), 0);
    for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ(spu->core(c).reverbPosition, ref->core[c].pos) << c;
}

// The range excludes its upper bound: seeds 1 to 8, each run through all three tests.
INSTANTIATE_TEST_SUITE_P(Seeds, Spu2ModelTest, ::testing::Range<uint32_t>(1, 9));

}  // namespace
