// The save block "2UPS": its layout read back by a reader of its own that knows only the
// offsets of the table, the older versions it still reads, and the blocks it refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

// ---- the layout, from the table alone ----
constexpr size_t kRamAt = 12;
// The register shadow comes right after the 12 header bytes and the 2 MiB of sound RAM. Its 2048
// bytes are one 16-bit value for each even offset of the 11-bit register window.
constexpr size_t kShadowAt = kRamAt + 0x200000;
constexpr size_t kCoresAt = kShadowAt + 2048;
// 60 bytes of fields, then 28 decoded samples of two bytes each.
constexpr size_t kVoiceBytes = 116;
// The last four of these bytes, from 574, hold the number of stream frames that follow, so the end
// of a core can be found only after reading them.
constexpr size_t kCoreFixed = 578;  // the core record before its stream frames (version 2 and 3)

// Reads values little-endian, one byte at a time, and at() throws on an offset past the end. It
// keeps a reference, so the vector must outlive it. Positions are worked out from the bytes at
// each call: a changed frame count in the block moves everything behind it.
struct Layout {
    const std::vector<uint8_t>& b;
    uint32_t version;
    uint32_t u8(size_t at) const { return b.at(at); }
    uint32_t u16(size_t at) const { return b.at(at) | b.at(at + 1) << 8; }
    int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
    uint32_t u32(size_t at) const { return u16(at) | u16(at + 2) << 16; }
    uint64_t u64(size_t at) const { return u32(at) | uint64_t{u32(at + 4)} << 32; }
    // Floats also lie at odd offsets, such as the envelope at 33 in a voice, so the bits are
    // gathered into an integer and copied instead of being read through a float pointer.
    float f32(size_t at) const {
        const uint32_t v = u32(at);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    // Core records: a version 1 record lacks byte 70 and moves the rest down.
    size_t coreField(size_t offset) const { return version == 1 && offset > 70 ? offset - 1 : offset; }
    // 578 bytes in versions 2 and 3 and 577 in version 1, plus four for each stereo frame.
    size_t coreBytes(size_t streamFrames) const { return coreField(kCoreFixed) + 4 * streamFrames; }
    // Core 0 stands at a fixed place. Core 1 follows core 0's voices, record and stream, so with
    // three frames it lies 24 * 116 + 578 + 12 = 3374 bytes further on. The count comes through
    // recordAt(0), which does not call back here, so the mutual calls end.
    size_t coreAt(uint32_t c) const {
        size_t at = kCoresAt;
        if (c == 1) at += 24 * kVoiceBytes + coreBytes(u32(recordAt(0) + coreField(574)));
        return at;
    }
    size_t voiceAt(uint32_t c, uint32_t n) const { return coreAt(c) + n * kVoiceBytes; }
    size_t recordAt(uint32_t c) const { return (c == 0 ? kCoresAt : coreAt(c)) + 24 * kVoiceBytes; }
    // What follows core 1's stream, whose length is again read from the block.
    size_t tailAt() const { return recordAt(1) + coreBytes(u32(recordAt(1) + coreField(574))); }
};

// A model with something in every part of the block.
void populate(Spu2& spu) {
    // The odd step touches even and odd addresses in turn, so swapped bytes would show as well as
    // shifted ones.
    for (uint32_t i = 0; i < 0x200000; i += 4099) spu.soundRam()[i] = static_cast<uint8_t>(i * 7 + 3);
    // These two go through registers so that the shadow has content; the fields set below do not
    // reach it. The loop later gives this voice the pitch 0x805, so the shadow and the field
    // differ and cannot be mistaken for each other. Core 1's attributes come from the second write
    // alone.
    spu.writeRegister(voiceReg(0, 5, 4), 0x1234);
    spu.writeRegister(coreReg(1, 0x19A), 0x80C0);
    for (uint32_t c = 0; c < 2; ++c) {
        Spu2Core& k = spu.core(c);
        for (uint32_t n = 0; n < 24; ++n) {
            Spu2Voice& v = k.voices[n];
            // Many values depend on the voice or the core, so a record read from the wrong place
            // gives a mismatch. They also have to stay within what loadState accepts, because the
            // same model is used for the tests that load.
            v.volumeLeftReg = static_cast<uint16_t>(0x100 + n + c);
            // The highest is 0.25 + 23/64, about 0.61: below the limit of 1, and exact in binary,
            // so it can be compared with ==.
            v.volumeLeft = 0.25f + static_cast<float>(n) / 64.0f;
            v.volumeRightReg = static_cast<uint16_t>(0x8200 + n);
            v.volumeRight = -0.5f;
            v.pitch = static_cast<uint16_t>(0x800 + n);
            v.adsr1 = static_cast<uint16_t>(0xA000 + n);
            v.adsr2 = static_cast<uint16_t>(0x1F00 + c);
            v.startAddress = 0x10000 + n * 8;
            v.loopAddress = 0xF0000 + n;
            v.nextAddress = 0x80000 + n * 3;
            v.loopAddressSet = n & 1;
            v.active = (n % 3) == 0;
            // Runs through the phases 0 to 4; a block with phase 5 is refused.
            v.phase = static_cast<uint8_t>(n % 5);
            v.envelope = 0.75f;
            // Has to fit in 12 bits: 0x1000 would be refused.
            v.pitchFraction = 0xABC;
            v.sampleIndex = n;
            v.history1 = -30000 + static_cast<int32_t>(n);
            // The lowest history value a block may carry, since histories must fit in 16 signed
            // bits.
            v.history2 = -32768;
            v.blockFlags = 0x07;
            v.tail = {-1, 2, -3};
            for (uint32_t s = 0; s < 28; ++s) v.samples[s] = static_cast<int16_t>(s * 1000 - 14000 + n);
        }
        k.pitchModMask = 0x00FF00u + c;
        k.noiseMask = 0x123456;
        k.dryLeftMask = 0xF0F0F0;
        k.wetLeftMask = 0x0F0F0F;
        k.dryRightMask = 0xAAAAAA;
        k.wetRightMask = 0x555555;
        k.mixControl = 0x0FF3;
        k.status = 0x80;
        k.endFlags = 0xFFFF00;
        k.transferAddress = 0xFFFFE;
        k.autoDmaControl = static_cast<uint16_t>(1u << c);
        k.masterVolumeLeftReg = 0x3000;
        k.masterVolumeLeft = 0.375f;
        // Bit 15 marks a sweep, which a register write would not turn into a float. Setting both
        // fields here shows that the block stores each by itself.
        k.masterVolumeRightReg = 0x9001;
        k.masterVolumeRight = -0.125f;
        k.reverbReturnLeft = 0x1111;
        k.reverbReturnRight = -0x2222;
        k.externalInputLeft = 0x3333;
        k.externalInputRight = -0x4444;
        k.streamInputLeft = 0x5555;
        k.streamInputRight = -0x6666;
        k.noiseState = static_cast<uint16_t>(0xBEE0 + c);
        k.noiseCounter = 0x12345 + c;
        k.reverbStart = 0xE0000;
        k.reverbEndHigh = 0xF;
        k.reverbConfigured = 1;
        for (uint32_t i = 0; i < 22; ++i) k.reverbAddresses[i] = 0x1000 * i + c;
        // i is unsigned, so the product wraps, and the cast to 16 bits brings back the negative
        // number: -9000 for i = 9. The reverb histories below rely on the same.
        for (uint32_t i = 0; i < 10; ++i) k.reverbVolumes[i] = static_cast<int16_t>(-1000 * i);
        for (uint32_t i = 0; i < 64; ++i) {
            k.reverbInputLeft[i] = static_cast<int16_t>(i * 3);
            k.reverbInputRight[i] = static_cast<int16_t>(-i * 5);
        }
        for (uint32_t i = 0; i < 32; ++i) {
            k.reverbOutputLeft[i] = static_cast<int16_t>(i * 11);
            k.reverbOutputRight[i] = static_cast<int16_t>(-i * 13);
        }
        // Below the ring sizes of 64 for the input and 32 for the output, since loading reduces
        // larger indices.
        k.reverbInputIndex = 37;
        k.reverbOutputIndex = 19;
        k.reverbOddPhase = 1;
        k.reverbPosition = 0x777;
        // Under the limit: 144001 is refused.
        k.reverbTail = 99999;
        // A stream that wraps the ring: the block takes it oldest first.
        const uint32_t frames = c == 0 ? 3 : 0;
        // Core 0's three frames take slots 65534, 65535 and 0, which leaves the write index at 1.
        // Core 1 has none, so its read and write indices are equal and its record is followed
        // directly by the tail.
        k.autoDmaRead = 65534;
        for (uint32_t i = 0; i < frames; ++i)
            k.autoDmaRing[(65534 + i) & 0xFFFF] = {static_cast<int16_t>(100 + i), static_cast<int16_t>(-100 - i)};
        k.autoDmaWrite = (65534 + frames) & 0xFFFF;
        k.autoDmaCount = frames;
    }
    // Comes last and makes no output frame, so the fields planted above are saved as they were
    // set.
    spu.advance(500);  // a remainder short of a frame
}

std::vector<uint8_t> saved(Spu2& spu) {
    std::vector<uint8_t> b;
    spu.saveState(b);
    return b;
}

// Compares the block with the model field by field at fixed offsets. A round trip through
// saveState and loadState alone would miss a field moved in both.
TEST(Spu2State, TheBlockIsLaidOutAsTheTableSays) {
    Spu2 spu;
    populate(spu);
    const std::vector<uint8_t> b = saved(spu);
    const Layout l{b, 3};
    EXPECT_EQ(std::memcmp(b.data(), "2UPS", 4), 0);
    EXPECT_EQ(l.u32(4), 3u);
    EXPECT_EQ(l.u32(8), 0x200000u);
    EXPECT_EQ(std::memcmp(b.data() + kRamAt, spu.soundRam(), 0x200000), 0);
    // 0x59A is core 1's attributes register, 0x400 above core 0's 0x19A.
    EXPECT_EQ(l.u16(kShadowAt + 0x59A), 0x80C0u);
    EXPECT_EQ(l.u16(kShadowAt + 5 * 0x10 + 4), 0x1234u);
    for (uint32_t c = 0; c < 2; ++c) {
        const Spu2Core& k = spu.core(c);
        // The first voice, one in between and the last: a wrong record size adds up with the voice
        // number and shows at 23.
        for (uint32_t n : {0u, 7u, 23u}) {
            const Spu2Voice& v = k.voices[n];
            const size_t a = l.voiceAt(c, n);
            EXPECT_EQ(l.u16(a + 0), v.volumeLeftReg);
            EXPECT_EQ(l.f32(a + 2), v.volumeLeft);
            EXPECT_EQ(l.u16(a + 6), v.volumeRightReg);
            EXPECT_EQ(l.f32(a + 8), v.volumeRight);
            EXPECT_EQ(l.u16(a + 12), v.pitch);
            EXPECT_EQ(l.u16(a + 14), v.adsr1);
            EXPECT_EQ(l.u16(a + 16), v.adsr2);
            EXPECT_EQ(l.u32(a + 18), v.startAddress);
            EXPECT_EQ(l.u32(a + 22), v.loopAddress);
            EXPECT_EQ(l.u32(a + 26), v.nextAddress);
            EXPECT_EQ(l.u8(a + 30), v.loopAddressSet);
            EXPECT_EQ(l.u8(a + 31), v.active);
            EXPECT_EQ(l.u8(a + 32), v.phase);
            EXPECT_EQ(l.f32(a + 33), v.envelope);
            EXPECT_EQ(l.u32(a + 37), v.pitchFraction);
            EXPECT_EQ(l.u32(a + 41), v.sampleIndex);
            EXPECT_EQ(static_cast<int32_t>(l.u32(a + 45)), v.history1);
            EXPECT_EQ(static_cast<int32_t>(l.u32(a + 49)), v.history2);
            EXPECT_EQ(l.u8(a + 53), v.blockFlags);
            EXPECT_EQ(l.i16(a + 54 + 4), v.tail[2]);
            EXPECT_EQ(l.i16(a + 60), v.samples[0]);
            // The last sample starts at 114 and ends at 116, the size of a voice record.
            EXPECT_EQ(l.i16(a + 60 + 54), v.samples[27]);
        }
        const size_t r = l.recordAt(c);
        EXPECT_EQ(l.u32(r + 0), k.pitchModMask);
        EXPECT_EQ(l.u32(r + 4), k.noiseMask);
        EXPECT_EQ(l.u32(r + 8), k.dryLeftMask);
        EXPECT_EQ(l.u32(r + 12), k.wetLeftMask);
        EXPECT_EQ(l.u32(r + 16), k.dryRightMask);
        EXPECT_EQ(l.u32(r + 20), k.wetRightMask);
        EXPECT_EQ(l.u16(r + 24), k.mixControl);
        EXPECT_EQ(l.u16(r + 26), k.attributes);
        EXPECT_EQ(l.u16(r + 28), k.status);
        EXPECT_EQ(l.u32(r + 30), k.endFlags);
        EXPECT_EQ(l.u32(r + 34), k.transferAddress);
        EXPECT_EQ(l.u16(r + 38), k.autoDmaControl);
        EXPECT_EQ(l.u16(r + 40), k.masterVolumeLeftReg);
        EXPECT_EQ(l.f32(r + 42), k.masterVolumeLeft);
        EXPECT_EQ(l.u16(r + 46), k.masterVolumeRightReg);
        EXPECT_EQ(l.f32(r + 48), k.masterVolumeRight);
        EXPECT_EQ(l.i16(r + 52), k.reverbReturnLeft);
        EXPECT_EQ(l.i16(r + 54), k.reverbReturnRight);
        EXPECT_EQ(l.i16(r + 56), k.externalInputLeft);
        EXPECT_EQ(l.i16(r + 58), k.externalInputRight);
        EXPECT_EQ(l.i16(r + 60), k.streamInputLeft);
        EXPECT_EQ(l.i16(r + 62), k.streamInputRight);
        EXPECT_EQ(l.u32(r + 64), k.reverbStart);
        EXPECT_EQ(l.u16(r + 68), k.reverbEndHigh);
        EXPECT_EQ(l.u8(r + 70), k.reverbConfigured);
        // For arrays an element near the end is checked, or one just after the start, so that both
        // the base and the element size count. Here 22 taps of four bytes run from 71 to 159,
        // where the volumes begin.
        EXPECT_EQ(l.u32(r + 71), k.reverbAddresses[0]);
        EXPECT_EQ(l.u32(r + 71 + 84), k.reverbAddresses[21]);
        EXPECT_EQ(l.i16(r + 159 + 18), k.reverbVolumes[9]);
        EXPECT_EQ(l.i16(r + 179 + 126), k.reverbInputLeft[63]);
        EXPECT_EQ(l.i16(r + 307 + 2), k.reverbInputRight[1]);
        EXPECT_EQ(l.i16(r + 435 + 62), k.reverbOutputLeft[31]);
        EXPECT_EQ(l.i16(r + 499 + 2), k.reverbOutputRight[1]);
        EXPECT_EQ(l.u8(r + 563), k.reverbInputIndex);
        EXPECT_EQ(l.u8(r + 564), k.reverbOutputIndex);
        EXPECT_EQ(l.u8(r + 565), k.reverbOddPhase);
        EXPECT_EQ(l.u32(r + 566), k.reverbPosition);
        EXPECT_EQ(l.u32(r + 570), k.reverbTail);
        EXPECT_EQ(l.u32(r + 574), k.autoDmaCount);
    }
    // Core 0's three stream frames, oldest first across the ring's wrap.
    const size_t s = l.recordAt(0) + 578;
    // Saved from slots 65534, 65535 and 0, yet the block lists them as 100, 101 and 102.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.i16(s + 4 * i), 100 + static_cast<int>(i));
        EXPECT_EQ(l.i16(s + 4 * i + 2), -100 - static_cast<int>(i));
    }
    // The tail opens with the 500 left over by advance(). After the clock flag and the last output
    // frame come three 64-bit counters.
    const size_t t = l.tailAt();
    EXPECT_EQ(l.u64(t), 500u);
    EXPECT_EQ(l.u8(t + 8), 0u);  // the clock has not started
    EXPECT_EQ(l.u64(t + 13), spu.keyOnCount());
    EXPECT_EQ(l.u64(t + 21), spu.ramWriteBytes());
    EXPECT_EQ(l.u64(t + 29), spu.autoDmaBytes());
    // The noise fields stand here and not in the core records, six bytes for each core. Blocks of
    // the older versions end just before them.
    EXPECT_EQ(l.u16(t + 37), 0xBEE0u);
    EXPECT_EQ(l.u32(t + 39), 0x12345u);
    EXPECT_EQ(l.u16(t + 43), 0xBEE1u);
    EXPECT_EQ(l.u32(t + 45), 0x12346u);
    EXPECT_EQ(b.size(), t + 49);
}

// Loads an edited block and saves it again: equal bytes mean that no field was lost or altered on
// the way.
TEST(Spu2State, ABlockLoadsBackToTheSameBlock) {
    Spu2 spu;
    populate(spu);
    std::vector<uint8_t> b = saved(spu);
    // Scalars the model cannot be steered to directly are written from the table.
    const size_t t = Layout{b, 3}.tailAt();
    b[t + 8] = 1;  // clock started
    b[t + 9] = 0x34, b[t + 10] = 0x12;   // last left 0x1234
    b[t + 11] = 0x00, b[t + 12] = 0xC0;  // last right -0x4000
    // The count was 0, since populate() sets voices active without a key-on, so its low byte alone
    // makes it 42.
    b[t + 13] = 42;                      // key-ons
    // Has to come after the edits, because it shifts every offset by two.
    b.insert(b.begin(), {0xEE, 0xEE});   // the block need not start at 0
    Spu2 other;
    uint64_t pos = 2;
    ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(pos, b.size());
    b.erase(b.begin(), b.begin() + 2);
    EXPECT_EQ(saved(other), b);
    EXPECT_EQ(other.keyOnCount(), 42u);
    EXPECT_TRUE(other.active());
    // The stream began at slot 65534 in the source. Loading lays it out again from slot 0, so the
    // indices differ from the source while the saved bytes stay equal.
    EXPECT_EQ(other.core(0).autoDmaRead, 0u);
    EXPECT_EQ(other.core(0).autoDmaWrite, 3u);
    // The output ring starts empty and the next pull fades from the saved last frame.
    EXPECT_EQ(other.queuedFrames(), 0u);
    StereoFrame f[2];
    other.pullFrames(f, 2);
    // With nothing queued, each frame is the one before times 253/256, rounded down: 4660 becomes
    // 4605 and then 4551. The second frame starts from the rounded first one, so its expected
    // value needs both shifts.
    EXPECT_EQ(f[0].left, (0x1234 * 253) >> 8);
    EXPECT_EQ(f[0].right, (-0x4000 * 253) >> 8);
    EXPECT_EQ(f[1].left, (((0x1234 * 253) >> 8) * 253) >> 8);
}

// A version 3 block rewritten as an older version: version 1 lacks byte 70 of each core
// record, and neither older version has the noise fields.
std::vector<uint8_t> asVersion(const std::vector<uint8_t>& v3, uint32_t version) {
    std::vector<uint8_t> b = v3;
    const Layout l{v3, 3};
    // Cuts off the last 12 bytes, the noise state and counter of both cores.
    b.resize(l.tailAt() + 37);
    if (version == 1) {
        // Both places are measured in the untouched version 3 block. Core 1's byte goes first,
        // because erasing core 0's would move it down by one.
        const size_t r1 = l.recordAt(1), r0 = l.recordAt(0);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(r1 + 70));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(r0 + 70));
    }
    // The version is little-endian and small, so its low byte is enough.
    b[4] = static_cast<uint8_t>(version);
    return b;
}

TEST(Spu2State, OlderVersionsLoad) {
    Spu2 spu;
    populate(spu);
    const std::vector<uint8_t> v3 = saved(spu);
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        const std::vector<uint8_t> b = asVersion(v3, version);
        Spu2 other;
        uint64_t pos = 0;
        ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
        EXPECT_EQ(pos, b.size());
        for (uint32_t c = 0; c < 2; ++c) {
            // Without saved noise fields the state falls back to 1, its reset value, and the
            // counter to 0.
            EXPECT_EQ(other.core(c).noiseState, 1u);
            EXPECT_EQ(other.core(c).noiseCounter, 0u);
            // The addresses start right behind byte 70, so in version 1 they would be off by one
            // if the missing byte were not allowed for.
            EXPECT_EQ(other.core(c).reverbAddresses, spu.core(c).reverbAddresses);
            EXPECT_EQ(other.core(c).reverbTail, spu.core(c).reverbTail);
            // Version 2 reads this from the block. Version 1 derives it, here from a reverb start
            // that is not 0.
            EXPECT_EQ(other.core(c).reverbConfigured, 1);
        }
        EXPECT_EQ(other.core(0).autoDmaCount, 3u);
        EXPECT_EQ(other.core(0).autoDmaRing[2].left, 102);
    }
}

// Version 1 derives the reverb's configured flag from what the game had written.
struct DerivedCase {
    uint32_t start;
    uint16_t attributes;
    int16_t returnLeft, returnRight;
    // What loading must arrive at from the four values above.
    uint8_t configured;
};
class Spu2StateVersion1 : public ::testing::TestWithParam<DerivedCase> {};

// Sets the four inputs on core 0 only, saves, cuts the block down to version 1 and loads it. Core
// 1 stays at its reset values and must come out as not configured, which shows that the flag is
// derived for each core by itself.
TEST_P(Spu2StateVersion1, DerivesReverbConfigured) {
    const DerivedCase p = GetParam();
    Spu2 spu;
    Spu2Core& k = spu.core(0);
    k.reverbStart = p.start;
    k.attributes = p.attributes;
    k.reverbReturnLeft = p.returnLeft;
    k.reverbReturnRight = p.returnRight;
    k.reverbConfigured = 1 - p.configured;  // the derived value, not the written one
    const std::vector<uint8_t> b = asVersion(saved(spu), 1);
    Spu2 other;
    uint64_t pos = 0;
    ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(other.core(0).reverbConfigured, p.configured);
    EXPECT_EQ(other.core(1).reverbConfigured, 0);
}

// A nonzero start, attributes bit 7 or either return volume is enough alone. 0x7F sets every
// attribute bit below bit 7 and does not count; -1 shows that a negative return does.
INSTANTIATE_TEST_SUITE_P(Cases, Spu2StateVersion1,
                         ::testing::Values(DerivedCase{0, 0, 0, 0, 0}, DerivedCase{0, 0x7F, 0, 0, 0},
                                           DerivedCase{8, 0, 0, 0, 1}, DerivedCase{0, 0x80, 0, 0, 1},
                                           DerivedCase{0, 0, 1, 0, 1}, DerivedCase{0, 0, 0, -1, 1}));

// Refused blocks change neither the model nor the position.
struct Refusal {
    const char* name;
    // Edits a good block in place. It is a plain function pointer, so the lambdas in the list must
    // not capture.
    void (*damage)(std::vector<uint8_t>&);
};
class Spu2StateRefusal : public ::testing::TestWithParam<Refusal> {};

// Overwrites four bytes, low byte first, and does not grow the block, so at + 4 must lie within
// it.
void setU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
void setF32(std::vector<uint8_t>& b, size_t at, float f) { setU32(b, at, std::bit_cast<uint32_t>(f)); }

// The target gets content of its own, and its whole saved block is compared before and after.
// Damage near the end, such as a missing last byte, therefore also shows that loading checks
// everything before it changes anything.
TEST_P(Spu2StateRefusal, LeavesEverythingAsItWas) {
    Spu2 source;
    populate(source);
    std::vector<uint8_t> b = saved(source);
    GetParam().damage(b);
    Spu2 target;
    target.soundRam()[77] = 9;
    target.core(1).voices[3].pitch = 0x1111;
    const std::vector<uint8_t> before = saved(target);
    uint64_t pos = 0;
    EXPECT_FALSE(target.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(saved(target), before);
}

// Several cases sit one step past a limit: sample index 29 where 28 is accepted, history 32768 and
// -32769 (0xFFFF7FFF), pitch fraction 0x1000, and the float next above 1.0. Each starts from the
// block populate() gives, which does load, so the refusal comes from the one edit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Spu2StateRefusal,
    ::testing::Values(
        Refusal{"Magic", [](std::vector<uint8_t>& b) { b[0] = '3'; }},
        Refusal{"Version0", [](std::vector<uint8_t>& b) { b[4] = 0; }},
        Refusal{"Version4", [](std::vector<uint8_t>& b) { b[4] = 4; }},
        Refusal{"RamSize", [](std::vector<uint8_t>& b) { setU32(b, 8, 0x100000); }},
        Refusal{"Phase5", [](std::vector<uint8_t>& b) { b[Layout{b, 3}.voiceAt(1, 23) + 32] = 5; }},
        Refusal{"SampleIndex29", [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.voiceAt(0, 4) + 41, 29); }},
        Refusal{"StreamFrames65537",
                [](std::vector<uint8_t>& b) {
                    // Taken before the count changes. The zeros inserted behind it match the new
                    // count, so the block is complete and what gets it refused is the number, one
                    // more than the ring holds, not a lack of bytes.
                    const size_t at = Layout{b, 3}.recordAt(1) + 574;
                    setU32(b, at, 65537);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 4), 65537 * 4, uint8_t{0});
                }},
        Refusal{"VolumeLeftNaN", [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.voiceAt(0, 1) + 2, kNaN); }},
        Refusal{"VolumeRightInfinite",
                [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.voiceAt(1, 9) + 8, kInfinity); }},
        Refusal{"VolumeAboveOne", [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.voiceAt(0, 2) + 2, 1e30f); }},
        Refusal{"EnvelopeNaN", [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.voiceAt(0, 6) + 33, kNaN); }},
        Refusal{"EnvelopeAboveOne",
                [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.voiceAt(1, 0) + 33, 1.0000001f); }},
        Refusal{"MasterLeftNaN", [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.recordAt(0) + 42, kNaN); }},
        Refusal{"MasterRightInfinite",
                [](std::vector<uint8_t>& b) { setF32(b, Layout{b, 3}.recordAt(1) + 48, -kInfinity); }},
        Refusal{"History1Above16Bits",
                [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.voiceAt(0, 3) + 45, 32768); }},
        Refusal{"History2Below16Bits",
                [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.voiceAt(1, 4) + 49, 0xFFFF7FFF); }},
        Refusal{"HistoryHuge", [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.voiceAt(0, 5) + 45, 0x7FFFFFFF); }},
        Refusal{"PitchFractionAbove12Bits",
                [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.voiceAt(1, 7) + 37, 0x1000); }},
        Refusal{"ReverbTailPastThreeSeconds",
                [](std::vector<uint8_t>& b) { setU32(b, Layout{b, 3}.recordAt(1) + 570, 144001); }},
        Refusal{"Truncated", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        Refusal{"TwelveBytes", [](std::vector<uint8_t>& b) { b.resize(11); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A voice that stops on an end block it began with (after its key-on, or after a loop
// jump) was past the block's last sample by up to three at high pitch; the state taken
// after the stop still loads.
struct StopCase {
    const char* name;
    // In 1/4096 of a sample for each step: 0x1000 moves by one sample, 0x1800 by one and a half.
    uint16_t pitch;
    bool loopJump;  // reach the end block by a loop jump instead of the key-on
};
class Spu2StateAfterStop : public ::testing::TestWithParam<StopCase> {};

// Plays one voice into an end block without a loop, lets it stop, and checks that the state it
// leaves behind can be saved, loaded and saved again with the same bytes.
TEST_P(Spu2StateAfterStop, TheSavedBlockLoads) {
    const StopCase& c = GetParam();
    Spu2 spu;
    constexpr uint32_t kStart = 0x100, kEnd = 0x200, n = 9;
    // Blocks of shift 12 whose nibbles are all 1: a sample of 1 everywhere.
    for (uint32_t a : {kStart, kEnd}) {
        // Voice addresses count halfwords, sound RAM is indexed in bytes.
        uint8_t* b = spu.soundRam() + a * 2;
        b[0] = 0x0C;
        // Bit 0 ends the block and bit 1 makes the voice go on at its loop address. With 0x03 in
        // the first block it jumps to kEnd, whose 0x01 stops it.
        b[1] = a == kEnd || !c.loopJump ? 0x01 : 0x03;  // end; the first one repeats when it jumps
        std::memset(b + 2, 0x11, 14);
    }
    spu.writeRegister(voiceAddrReg(0, n, 0), 0);
    spu.writeRegister(voiceAddrReg(0, n, 2), static_cast<uint16_t>(c.loopJump ? kStart : kEnd));
    spu.writeRegister(voiceAddrReg(0, n, 4), 0);
    // The loop address is written before the key-on, which therefore keeps it. Otherwise it would
    // become the start address and the voice would repeat the first block without end.
    spu.writeRegister(voiceAddrReg(0, n, 6), static_cast<uint16_t>(kEnd));
    spu.writeRegister(voiceReg(0, n, 4), c.pitch);
    spu.writeRegister(voiceReg(0, n, 6), 0x00FF);  // the fastest attack
    spu.writeRegister(coreReg(0, 0x1A0), static_cast<uint16_t>(1u << n));
    // The bound keeps a voice that fails to stop from hanging the test. Even the slowest case, two
    // blocks of 28 samples at one per step, would need far fewer steps.
    for (int i = 0; i < 200 && spu.core(0).voices[n].active; ++i) Spu2TestAccess::stepVoice(spu, 0, n, true, 0);
    ASSERT_FALSE(spu.core(0).voices[n].active);
    // Key-on cleared this flag, so finding it set means that the voice reached its end block.
    EXPECT_NE(spu.core(0).endFlags & (1u << n), 0u);
    const std::vector<uint8_t> b = saved(spu);
    Spu2 other;
    uint64_t pos = 0;
    // A sample index above 28 is refused, so a voice that kept its overshoot when it stopped would
    // make its own saved state unloadable.
    ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(pos, b.size());
    EXPECT_EQ(saved(other), b);
}

INSTANTIATE_TEST_SUITE_P(Cases, Spu2StateAfterStop,
                         ::testing::Values(StopCase{"KeyOnPitch1000", 0x1000, false},
                                           StopCase{"KeyOnPitch1800", 0x1800, false},
                                           StopCase{"KeyOnPitch2AAB", 0x2AAB, false},
                                           StopCase{"KeyOnPitch3FFF", 0x3FFF, false},
                                           StopCase{"KeyOnPitchFFFF", 0xFFFF, false},
                                           StopCase{"LoopJumpPitch1800", 0x1800, true},
                                           StopCase{"LoopJumpPitch3FFF", 0x3FFF, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 65536 frames are the most a block may carry. The test raises core 1's count from 0 and inserts
// the frames directly behind it.
TEST(Spu2State, AFullStreamRingLoads) {
    Spu2 spu;
    std::vector<uint8_t> b = saved(spu);
    const size_t at = Layout{b, 3}.recordAt(1) + 574;
    setU32(b, at, 65536);
    std::vector<uint8_t> frames(65536 * 4);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 4), frames.begin(), frames.end());
    Spu2 other;
    uint64_t pos = 0;
    ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(other.core(1).autoDmaCount, 65536u);
    // A full ring wraps the write index round to the read index, as in an empty one, so only the
    // count tells them apart.
    EXPECT_EQ(other.core(1).autoDmaWrite, 0u);
    // The last two bytes of the pattern are 0xFE and 0xFF, low byte first.
    EXPECT_EQ(other.core(1).autoDmaRing[65535].right, static_cast<int16_t>(0xFFFE));
    EXPECT_TRUE(other.active());
    EXPECT_EQ(saved(other), b);
}

// Out-of-range values here are reduced and not refused, unlike the phases, floats and counts in
// the refusal cases.
TEST(Spu2State, LoadMasksAddressesAndFlags) {
    Spu2 spu;
    std::vector<uint8_t> b = saved(spu);
    const Layout l{b, 3};
    const size_t v = l.voiceAt(0, 2), r = l.recordAt(1);
    // Loading keeps the low 20 bits and, unlike a register write, does not clear the last three of
    // them: the result is 0xFFFFF.
    setU32(b, v + 18, 0xFFFFFFFF);
    // 7 and 0x80 must both load as 1: for these two flags any set bit counts.
    b[v + 30] = 7;
    b[v + 31] = 0x80;
    setU32(b, r + 34, 0x123456);
    setU32(b, r + 64, 0xF00001);
    setU32(b, r + 71 + 4, 0xFFF00010);
    // The ring indices keep six and five bits, giving 63 and 31. The odd phase keeps bit 0 only,
    // so 0xFE loads as 0.
    b[r + 563] = 0xFF;
    b[r + 564] = 0xFF;
    b[r + 565] = 0xFE;
    Spu2 other;
    uint64_t pos = 0;
    ASSERT_TRUE(other.loadState(b.data(), b.size(), pos));
    EXPECT_EQ(other.core(0).voices[2].startAddress, 0xFFFFFu);
    EXPECT_EQ(other.core(0).voices[2].loopAddressSet, 1);
    EXPECT_EQ(other.core(0).voices[2].active, 1);
    EXPECT_EQ(other.core(1).transferAddress, 0x23456u);
    EXPECT_EQ(other.core(1).reverbStart, 0x00001u);
    EXPECT_EQ(other.core(1).reverbAddresses[1], 0x00010u);
    EXPECT_EQ(other.core(1).reverbInputIndex, 63);
    EXPECT_EQ(other.core(1).reverbOutputIndex, 31);
    EXPECT_EQ(other.core(1).reverbOddPhase, 0);
}

}  // namespace
