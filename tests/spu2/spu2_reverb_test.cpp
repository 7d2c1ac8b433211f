// The reverb: the half-band filters, the work area and its taps, and the write enable.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2/spu2_detail.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

struct Spu2Reverb : ::testing::Test {
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();
    Spu2Core& core() { return spu->core(1); }
    // Work area of core 1 from first to ((endHigh << 16) | 0xFFFF).
    void area(uint32_t first, uint16_t endHigh) {
        spu->writeRegister(coreReg(1, 0x2E0), static_cast<uint16_t>(first >> 16));
        spu->writeRegister(coreReg(1, 0x2E2), static_cast<uint16_t>(first));
        spu->writeRegister(coreReg(1, 0x33C), endHigh);
    }
    void tap(uint32_t i, uint32_t value) {
        spu->writeRegister(coreReg(1, 0x2E4 + 4 * i), static_cast<uint16_t>(value >> 16));
        spu->writeRegister(coreReg(1, 0x2E6 + 4 * i), static_cast<uint16_t>(value));
    }
    void coefficient(uint32_t i, int16_t value) {
        spu->writeRegister(commonReg(1, 0x14 + 2 * i), static_cast<uint16_t>(value));
    }
    int16_t ram(uint32_t a) { return static_cast<int16_t>(spu->soundRam()[2 * a] | spu->soundRam()[2 * a + 1] << 8); }
    void setRam(uint32_t a, int16_t v) {
        spu->soundRam()[2 * a] = static_cast<uint8_t>(v);
        spu->soundRam()[2 * a + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
};

TEST_F(Spu2Reverb, ConstantInputSettlesTo999AfterTheDecimatorFills) {
    std::array<int16_t, 64> h{};
    int16_t d = 0;
    for (uint32_t i = 1; i <= 39; ++i) {
        h[i & 63] = 1000;
        d = spu2_detail::reverbDecimate(h, i);
        if (i == 19) {
            EXPECT_EQ(d, 249) << "half the kernel: 8191 / 32768";
        }
    }
    EXPECT_EQ(d, 999) << "32766 / 32768 gain";
    h.fill(-32768);
    EXPECT_EQ(spu2_detail::reverbDecimate(h, 5), -32766);
    // The interpolator's taps sum to 16382 against a shift of 14.
    std::array<int16_t, 32> out{};
    out.fill(1000);
    EXPECT_EQ(spu2_detail::reverbInterpolate(out, 7), 999);
    out.fill(0);
    out[7] = 32767;
    out[6] = 32767;
    EXPECT_EQ(spu2_detail::reverbInterpolate(out, 7), static_cast<int16_t>((-1 * 32767 + 2 * 32767) >> 14));
    // The centre taps (k = 9, 10) at full scale saturate.
    out.fill(0);
    out[(7 - 9) & 31] = 32767;
    out[(7 - 10) & 31] = 32767;
    EXPECT_EQ(spu2_detail::reverbInterpolate(out, 7), 32767);
}

TEST_F(Spu2Reverb, OutputAlternatesBetweenTheNetworkAndTheInterpolator) {
    // A 24 kHz output of 1000 on every network step appears 10 steps later; the odd
    // frames interpolate.
    area(0x10000, 1);
    EXPECT_EQ(core().reverbOddPhase, 0);
    Spu2TestAccess::processReverb(*spu, 1, 0, 0);
    EXPECT_EQ(core().reverbOddPhase, 1);
    EXPECT_EQ(core().reverbOutputIndex, 1);
    Spu2TestAccess::processReverb(*spu, 1, 0, 0);
    EXPECT_EQ(core().reverbOddPhase, 0);
    EXPECT_EQ(core().reverbOutputIndex, 1) << "odd frames do not move the output history";
    EXPECT_EQ(core().reverbInputIndex, 2);
    EXPECT_EQ(core().reverbPosition, 1u);
}

TEST_F(Spu2Reverb, NoOutputForAnUnconfiguredOrInvertedAreaWhileHistoriesMove) {
    for (int variant = 0; variant < 2; ++variant) {
        spu->reset();
        if (variant == 1) area(0x30000, 2);  // start above the last address 0x2FFFF
        for (uint32_t i = 0; i < 22; ++i) tap(i, 0x100 + i);
        for (uint32_t i = 0; i < 10; ++i) coefficient(i, 0x4000);
        for (uint32_t a = 0; a < 0x40000; a += 97) setRam(a, 12345);
        spu->writeRegister(coreReg(1, 0x19A), 0x80);
        std::vector<uint8_t> before(spu->soundRam(), spu->soundRam() + Spu2::kSoundRamBytes);
        for (int f = 0; f < 200; ++f) {
            const StereoFrame out = Spu2TestAccess::processReverb(*spu, 1, 20000, -20000);
            EXPECT_EQ(out.left, 0) << variant << " " << f;
            EXPECT_EQ(out.right, 0) << variant << " " << f;
        }
        EXPECT_EQ(core().reverbInputIndex, 200 & 63);
        EXPECT_EQ(core().reverbInputLeft[5], 20000);
        EXPECT_EQ(core().reverbOutputIndex, 100 & 31);
        EXPECT_EQ(core().reverbPosition, 0u);
        EXPECT_EQ(std::memcmp(before.data(), spu->soundRam(), before.size()), 0) << variant;
    }
}

TEST_F(Spu2Reverb, WritesIntoTheWorkAreaOnlyWithAttributesBit7) {
    area(0x20000, 2);  // 0x20000..0x2FFFF
    // Writes lie beyond the reads of the same path, so what is written comes back
    // (W - R) network steps later.
    const uint32_t taps[22] = {0x40,  0x30,  0x400, 0x410, 0x100, 0x110, 0x120, 0x130, 0x300, 0x310, 0x420,
                               0x430, 0x140, 0x150, 0x160, 0x170, 0x320, 0x330, 0x500, 0x510, 0x520, 0x530};
    for (uint32_t i = 0; i < 22; ++i) tap(i, taps[i]);
    for (uint32_t i = 0; i < 10; ++i) coefficient(i, static_cast<int16_t>(0x3000 + 0x100 * i));
    // A silent work area stays silent without writes, whatever the input.
    std::vector<uint8_t> before(spu->soundRam(), spu->soundRam() + Spu2::kSoundRamBytes);
    for (int f = 0; f < 400; ++f) {
        const StereoFrame out = Spu2TestAccess::processReverb(*spu, 1, 30000, 30000);
        ASSERT_EQ(out.left, 0) << f;
        ASSERT_EQ(out.right, 0) << f;
    }
    EXPECT_EQ(std::memcmp(before.data(), spu->soundRam(), before.size()), 0);
    // With bit 7 the same input reaches the area and comes back.
    spu->writeRegister(coreReg(1, 0x19A), 0x80);
    bool heard = false;
    for (int f = 0; f < 3000; ++f) heard |= Spu2TestAccess::processReverb(*spu, 1, 30000, 30000).left != 0;
    EXPECT_TRUE(heard);
    EXPECT_NE(std::memcmp(before.data(), spu->soundRam(), before.size()), 0);
    for (uint32_t a = 0; a < 0x20000; ++a) ASSERT_EQ(ram(a), 0) << std::hex << a << ": below the area";
    for (uint32_t a = 0x30000; a < 0x100000; ++a) ASSERT_EQ(ram(a), 0) << std::hex << a << ": above the area";
}

TEST_F(Spu2Reverb, TapsWrapIntoTheAreaFromEitherSide) {
    // With V0 = 0 the same-side write copies RAM[A2 - 1] to RAM[A2]: a plain move of one
    // halfword that shows where both taps land.
    area(0x10000, 1);  // first 0x10000, size 0x10000
    spu->writeRegister(coreReg(1, 0x19A), 0x80);
    for (uint32_t i = 0; i < 22; ++i) tap(i, 0x8000 + 16 * i);  // every other tap out of the way
    struct Case {
        uint32_t a2;
        uint32_t from, to;
    } cases[] = {
        {0, 0x1FFFF, 0x10000},            // A2 - 1 = -1 wraps to the last halfword
        {0x10005, 0x10004, 0x10005},      // a tap of size + 5 wraps to first + 5
        {0xFFFFF, 0x1FFFE, 0x1FFFF},      // (2^20 - 1) mod 2^16
    };
    for (const auto& c : cases) {
        core().reverbPosition = 0;
        core().reverbOddPhase = 0;
        tap(2, c.a2);
        setRam(c.from, 0x1357);
        setRam(c.to, 0);
        Spu2TestAccess::processReverb(*spu, 1, 0, 0);
        EXPECT_EQ(ram(c.to), 0x1357) << std::hex << c.a2;
        setRam(c.from, 0);
        setRam(c.to, 0);
    }
    // The position moves every tap: one network step later A2 = 0 writes first + 1.
    tap(2, 0);
    core().reverbPosition = 0x0FFFF;  // the last position, then the wrap to 0
    core().reverbOddPhase = 0;
    setRam(0x1FFFE, 0x2468);
    Spu2TestAccess::processReverb(*spu, 1, 0, 0);
    EXPECT_EQ(ram(0x1FFFF), 0x2468);
    EXPECT_EQ(core().reverbPosition, 0u);
    // A position beyond a shrunken area is first reduced modulo its size.
    core().reverbPosition = 0x10003;
    core().reverbOddPhase = 0;
    setRam(0x10002, 0x1111);
    Spu2TestAccess::processReverb(*spu, 1, 0, 0);
    EXPECT_EQ(ram(0x10003), 0x1111);
    EXPECT_EQ(core().reverbPosition, 4u);
}

// The taps of a running reverb come from the registers it finds at each step, however
// they got there: a loaded state over a reverb that ran with other taps, or a write
// through the core's view. Each model is checked against a twin that took the same
// registers another way, frame for frame and in the work area.
TEST(Spu2ReverbTaps, ALoadedStateOrAWriteViewGivesTheStepItsTaps) {
    std::mt19937 rng(5);
    const auto setUp = [&rng](Spu2& spu, uint32_t seed) {
        std::mt19937 pick(seed);
        spu.writeRegister(coreReg(1, 0x2E0), 0x0001);
        spu.writeRegister(coreReg(1, 0x2E2), static_cast<uint16_t>(pick() & 0xFFF8));
        spu.writeRegister(coreReg(1, 0x33C), 1);
        spu.writeRegister(coreReg(1, 0x19A), 0x80);
        for (uint32_t i = 0; i < 22; ++i) {
            spu.writeRegister(coreReg(1, 0x2E4 + 4 * i), 0);
            spu.writeRegister(coreReg(1, 0x2E6 + 4 * i), static_cast<uint16_t>(pick() % 0x3000));
        }
        for (uint32_t i = 0; i < 10; ++i)
            spu.writeRegister(commonReg(1, 0x14 + 2 * i), static_cast<uint16_t>(0x2000 + pick() % 0x4000));
        for (uint32_t a = 0x10000; a < 0x20000; ++a) spu.soundRam()[2 * a] = static_cast<uint8_t>(rng());
    };
    const auto run = [&rng](Spu2& a, Spu2& b, int frames) {
        for (int f = 0; f < frames; ++f) {
            const int16_t l = static_cast<int16_t>(rng()), r = static_cast<int16_t>(rng());
            const StereoFrame x = Spu2TestAccess::processReverb(a, 1, l, r);
            const StereoFrame y = Spu2TestAccess::processReverb(b, 1, l, r);
            ASSERT_TRUE(x.left == y.left && x.right == y.right) << "frame " << f;
        }
        ASSERT_EQ(std::memcmp(a.soundRam(), b.soundRam(), Spu2::kSoundRamBytes), 0);
    };
    Spu2 saving, loading;
    setUp(saving, 1);
    setUp(loading, 2);
    std::vector<uint8_t> block;
    for (int f = 0; f < 600; ++f) {
        Spu2TestAccess::processReverb(saving, 1, static_cast<int16_t>(rng()), 0);
        Spu2TestAccess::processReverb(loading, 1, 0, static_cast<int16_t>(rng()));
    }
    saving.saveState(block);
    uint64_t position = 0;
    ASSERT_TRUE(loading.loadState(block.data(), block.size(), position));
    run(saving, loading, 2000);

    // Tap 7 and the area's end moved in one model by its registers, in the other through
    // its view, with no step between the view and the writes it makes.
    run(saving, loading, 10);
    Spu2Core& view = loading.core(1);
    saving.writeRegister(coreReg(1, 0x2E6 + 4 * 7), 0x0123);
    saving.writeRegister(coreReg(1, 0x33C), 2);
    view.reverbAddresses[7] = 0x0123;
    view.reverbEndHigh = 2;
    view.reverbPosition = 0;
    run(saving, loading, 2000);
}

}  // namespace

namespace {

// The two-channel filters against the one-channel ones at every ring position, over
// random histories, full-scale ones of both signs and alternating extremes; the
// decimator's newest pair goes into the one-channel filter's rings before it runs.
TEST(Spu2ReverbFilters, BothChannelsAtOnceGiveTheSameIntegers) {
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::array<int16_t, 64> inL, inR;
        std::array<int16_t, 32> outL, outR;
        const auto fill = [&](auto& h) {
            for (size_t i = 0; i < h.size(); ++i) {
                switch (round % 4) {
                    case 0: h[i] = static_cast<int16_t>(rng()); break;
                    case 1: h[i] = round % 8 == 1 ? 32767 : -32768; break;
                    case 2: h[i] = (i + rng() % 2) % 2 ? 32767 : -32768; break;
                    default: h[i] = static_cast<int16_t>(rng() % 3 ? static_cast<int16_t>(rng()) >> 4 : -32768); break;
                }
            }
        };
        fill(inL);
        fill(inR);
        fill(outL);
        fill(outR);
        for (uint32_t i = 0; i < 64; ++i) {
            // The newest pair: random, at full scale of either sign, or the entry it replaces.
            const auto newest = [&](int16_t old) -> int16_t {
                switch (rng() % 4) {
                    case 0: return 32767;
                    case 1: return -32768;
                    case 2: return old;
                    default: return static_cast<int16_t>(rng());
                }
            };
            const StereoFrame in{newest(inL[i]), newest(inR[i])};
            const StereoFrame d = spu2_detail::reverbDecimatePair(inL, inR, i, in);
            const StereoFrame old{inL[i], inR[i]};
            inL[i] = in.left;
            inR[i] = in.right;
            ASSERT_EQ(d.left, spu2_detail::reverbDecimate(inL, i)) << "round " << round << " index " << i;
            ASSERT_EQ(d.right, spu2_detail::reverbDecimate(inR, i)) << "round " << round << " index " << i;
            // The next index meets the histories as filled.
            inL[i] = old.left;
            inR[i] = old.right;
            const StereoFrame u = spu2_detail::reverbInterpolatePair(outL, outR, i & 31);
            ASSERT_EQ(u.left, spu2_detail::reverbInterpolate(outL, i & 31)) << "round " << round << " index " << i;
            ASSERT_EQ(u.right, spu2_detail::reverbInterpolate(outR, i & 31)) << "round " << round << " index " << i;
        }
    }
}

}  // namespace
