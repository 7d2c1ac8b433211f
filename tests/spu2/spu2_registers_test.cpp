// The register window: reset values, every decoded register and its side effects, the
// shadow, and the trace lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "spu2/spu2.h"
#include "spu2_test_util.h"
#include "spu2/spu2_env.h"

using namespace spu2_test;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts from its own model and no
// register write carries over. core() hands out a reference into that model, which the tests use
// both to check what a register write changed and to plant state directly.
struct Spu2Registers : ::testing::Test {
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();
    Spu2Core& core(uint32_t c) { return spu->core(c); }
};

TEST_F(Spu2Registers, ResetHoldsTheDocumentedValues) {
    // Dirty every group first, then reset.
    core(1).autoDmaRing[5] = {11, -11};
    // A dirty value has to differ from the reset value, or the check after it proves nothing: this
    // 0 clears the low half of core 0's dry left mask, which reset fills with ones. The next three
    // writes change core 1's master volume, key on its voices 0 to 15 and set core 0's reverb
    // start.
    spu->writeRegister(coreReg(0, 0x188), 0);
    spu->writeRegister(commonReg(1, 0), 0x1000);
    spu->writeRegister(coreReg(1, 0x1A0), 0xFFFF);
    spu->writeRegister(coreReg(0, 0x2E2), 0x100);
    spu->soundRam()[77] = 9;
    spu->reset();
    for (uint32_t c = 0; c < 2; ++c) {
        const Spu2Core& k = core(c);
        EXPECT_EQ(k.dryLeftMask, 0xFFFFFFu);
        EXPECT_EQ(k.dryRightMask, 0xFFFFFFu);
        EXPECT_EQ(k.wetLeftMask | k.wetRightMask | k.pitchModMask | k.noiseMask, 0u);
        EXPECT_EQ(k.mixControl, 0x0FFF);
        EXPECT_EQ(k.masterVolumeLeftReg, 0x3FFF);
        EXPECT_EQ(k.masterVolumeRightReg, 0x3FFF);
        // 0x3FFF doubled is 32766, just short of full scale. Register and float are separate
        // fields, so reset has to set both.
        EXPECT_EQ(k.masterVolumeLeft, 32766.0f / 32768.0f);
        EXPECT_EQ(k.masterVolumeRight, 32766.0f / 32768.0f);
        EXPECT_EQ(k.externalInputLeft, 0x7FFF);
        EXPECT_EQ(k.externalInputRight, 0x7FFF);
        EXPECT_EQ(k.streamInputLeft, 0x7FFF);
        EXPECT_EQ(k.streamInputRight, 0x7FFF);
        EXPECT_EQ(k.endFlags, 0xFFFFFFu);
        EXPECT_EQ(k.noiseState, 1);
        EXPECT_EQ(k.reverbEndHigh, 0xF);
        EXPECT_EQ(k.reverbConfigured, 0);
        EXPECT_EQ(k.reverbStart, 0u);
        for (const Spu2Voice& v : k.voices) {
            // A block decodes to 28 samples, indices 0 to 27, so 28 means that none is left to
            // play.
            EXPECT_EQ(v.sampleIndex, 28u);
            EXPECT_EQ(v.active, 0);
            EXPECT_EQ(v.phase, 0);
        }
    }
    EXPECT_EQ(core(1).autoDmaRing[5].left, 11) << "the stream ring's contents stay";
    EXPECT_EQ(spu->soundRam()[77], 0);
    EXPECT_EQ(spu->shadow(coreReg(0, 0x188)), 0);
    EXPECT_EQ(spu->keyOnCount(), 0u);
    EXPECT_FALSE(spu->active());
}

// expected counts only where changes is true; in the other rows the float must keep the value
// planted before the write.
struct VolumeCase {
    uint16_t value;
    bool changes;
    float expected;
};

// With bit 15 clear the value is doubled in 16 bits and divided by 32768, so bit 14 acts as the
// sign: 0x4000 becomes 0x8000, which is -32768 and gives -1.0, and 0x7FFF becomes 0xFFFE, which is
// -2. With bit 15 set only the register field is stored.
TEST_F(Spu2Registers, VolumeRuleForVoiceAndMasterVolumes) {
    const VolumeCase cases[] = {
        {0x3FFF, true, 32766.0f / 32768.0f},
        {0x4000, true, -1.0f},
        {0x0001, true, 2.0f / 32768.0f},
        {0x7FFF, true, -2.0f / 32768.0f},
        {0xC000, false, 0.0f},  // a sweep: the float stays
        {0x8123, false, 0.0f},
    };
    for (const auto& c : cases) {
        for (uint32_t target = 0; target < 3; ++target) {
            // A left volume, a right volume on the other core and a master volume: they must
            // follow one rule although their registers lie in different areas.
            float* vol = target == 0 ? &core(0).voices[5].volumeLeft
                         : target == 1 ? &core(1).voices[23].volumeRight
                                       : &core(1).masterVolumeLeft;
            const uint32_t reg = target == 0 ? voiceReg(0, 5, 0) : target == 1 ? voiceReg(1, 23, 2) : commonReg(1, 0);
            *vol = 0.25f;
            spu->writeRegister(reg, c.value);
            // No row gives 0.25, so a float that wrongly moved or wrongly stayed shows up here.
            // The register itself reads back raw either way.
            EXPECT_EQ(*vol, c.changes ? c.expected : 0.25f) << std::hex << c.value << " target " << target;
            EXPECT_EQ(spu->readRegister(reg), c.value);
        }
    }
    // The last row was a sweep, so the register fields hold 0x8123 while the floats still have the
    // planted 0.25.
    EXPECT_EQ(core(0).voices[5].volumeLeftReg, 0x8123);
    EXPECT_EQ(core(1).masterVolumeLeftReg, 0x8123);
}

// The low register replaces bits 0 to 15 and the one two bytes further on replaces bits 16 to 23,
// each leaving the other half alone. With 24 voices the top byte of the high half has nothing to
// select, so 0x12A5 over 0xBEEF gives 0xA5BEEF.
TEST_F(Spu2Registers, MasksTakeTwoHalvesOf24Bits) {
    const uint32_t lows[] = {0x180, 0x184, 0x188, 0x18C, 0x190, 0x194};
    for (uint32_t i = 0; i < 6; ++i) {
        // The fields pair with the offsets in lows by index, so both lists must keep the same
        // order: dry and wet left come before dry and wet right.
        uint32_t* fields[] = {&core(1).pitchModMask, &core(1).noiseMask, &core(1).dryLeftMask,
                              &core(1).wetLeftMask, &core(1).dryRightMask, &core(1).wetRightMask};
        spu->writeRegister(coreReg(1, lows[i]), 0xBEEF);
        spu->writeRegister(coreReg(1, lows[i] + 2), 0x12A5);
        EXPECT_EQ(*fields[i], 0xA5BEEFu) << i;
        spu->writeRegister(coreReg(1, lows[i]), 0x0001);
        EXPECT_EQ(*fields[i], 0xA50001u) << i;
        EXPECT_EQ(spu->readRegister(coreReg(1, lows[i])), 0x0001);
        EXPECT_EQ(spu->readRegister(coreReg(1, lows[i] + 2)), 0x00A5) << "bits 16-23 only";
    }
    EXPECT_EQ(core(0).pitchModMask, 0u) << "core 0 untouched";
}

// 0x1A2 carries voices 16 to 23 in its low eight bits. 0x1234 has bits 2, 4, 5, 9 and 12 set: the
// first three start voices 18, 20 and 21, while the other two would be voices 25 and 28 and are
// not counted. The readback still gives the whole value.
TEST_F(Spu2Registers, KeyOnHighHalfAndItsShadow) {
    spu->writeRegister(coreReg(0, 0x1A2), 0x1234);
    uint32_t on = 0;
    for (uint32_t n = 0; n < 24; ++n) on |= uint32_t{core(0).voices[n].active} << n;
    EXPECT_EQ(on, (1u << 18) | (1u << 20) | (1u << 21));
    for (const Spu2Voice& v : core(1).voices) EXPECT_EQ(v.active, 0);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x1A2)), 0x1234);
    EXPECT_EQ(spu->keyOnCount(), 3u);
    // Key-on clears the end flags of the voices it starts and leaves the others set, as reset made
    // them.
    EXPECT_EQ(core(0).endFlags, 0xFFFFFFu & ~on);
    EXPECT_TRUE(spu->active());
    const Spu2Voice& v = core(0).voices[20];
    EXPECT_EQ(v.phase, 1);
    EXPECT_EQ(v.sampleIndex, 28u);

    // Key-off releases only sounding voices.
    spu->writeRegister(coreReg(0, 0x1A6), 0x0014);  // voices 18 and 20
    EXPECT_EQ(core(0).voices[18].phase, 4);
    EXPECT_EQ(core(0).voices[20].phase, 4);
    // Voice 21 was not named in the key-off, so it stays in the phase its key-on gave it.
    EXPECT_EQ(core(0).voices[21].phase, 1);
    spu->writeRegister(coreReg(0, 0x1A4), 0x0001);  // voice 0 never sounded
    EXPECT_EQ(core(0).voices[0].phase, 0);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x1A4)), 0x0001);
}

TEST_F(Spu2Registers, KeyOnResetsTheVoiceAndTheLoopAddressRule) {
    Spu2Voice& v = core(1).voices[3];
    spu->writeRegister(voiceAddrReg(1, 3, 0), 0x0001);
    // Voice addresses count 16-bit units of sound RAM, and the low half drops its last three bits:
    // 0x2345 becomes 0x2340, which with 1 as the high half makes 0x12340.
    spu->writeRegister(voiceAddrReg(1, 3, 2), 0x2345);
    EXPECT_EQ(v.startAddress, 0x12340u);
    // Leftovers of an earlier note. Key-on has to clear them, or the new sound would begin with
    // the old envelope level, decoder history and pitch fraction.
    v.envelope = 0.5f;
    v.history1 = 7;
    v.samples[4] = 9;
    v.pitchFraction = 100;
    // Written before the key-on, the loop address survives it once.
    spu->writeRegister(voiceAddrReg(1, 3, 6), 0x0800);
    EXPECT_EQ(v.loopAddressSet, 1);
    // This key-on finds the flag set, so it keeps the loop address and clears the flag. The next
    // one finds it clear and copies the start address.
    spu->writeRegister(coreReg(1, 0x1A0), 1u << 3);
    EXPECT_EQ(v.nextAddress, 0x12340u);
    EXPECT_EQ(v.loopAddress, 0x00800u);
    EXPECT_EQ(v.loopAddressSet, 0);
    EXPECT_EQ(v.envelope, 0.0f);
    EXPECT_EQ(v.history1, 0);
    EXPECT_EQ(v.samples[4], 0);
    EXPECT_EQ(v.pitchFraction, 0u);
    spu->writeRegister(coreReg(1, 0x1A0), 1u << 3);
    EXPECT_EQ(v.loopAddress, 0x12340u) << "a second key-on copies the start again";
}

TEST_F(Spu2Registers, VoiceAddressHalvesMaskAndReadBack) {
    struct Case {
        uint32_t reg;
        uint16_t value;
        // The address that the register holds one half of, as a member pointer, so that one loop
        // serves all three addresses.
        uint32_t Spu2Voice::*field;
        uint32_t expected;
        uint16_t readBack;
    };
    // The rows run in order on one voice and build on each other: after 0x1237 has left 0x01230,
    // the high half 0xFFF3 keeps only its low four bits and gives 0x31230. Reads are made from the
    // stored address, not from the raw value, so 0x1237 reads back as 0x1230.
    const Case cases[] = {
        {2, 0x1237, &Spu2Voice::startAddress, 0x01230, 0x1230},
        {0, 0xFFF3, &Spu2Voice::startAddress, 0x31230, 0x0003},
        {6, 0xFFFF, &Spu2Voice::loopAddress, 0x0FFF8, 0xFFF8},
        {4, 0x000A, &Spu2Voice::loopAddress, 0xAFFF8, 0x000A},
        {10, 0x0009, &Spu2Voice::nextAddress, 0x00008, 0x0008},
        {8, 0x0010, &Spu2Voice::nextAddress, 0x00008, 0x0000},
    };
    for (const auto& c : cases) {
        spu->writeRegister(voiceAddrReg(0, 23, c.reg), c.value);
        EXPECT_EQ(core(0).voices[23].*c.field, c.expected) << c.reg;
        EXPECT_EQ(spu->readRegister(voiceAddrReg(0, 23, c.reg)), c.readBack) << c.reg;
    }
    EXPECT_EQ(core(0).voices[22].startAddress, 0u);
    EXPECT_EQ(spu->readRegister(voiceAddrReg(0, 23, 3)), 0) << "odd registers read 0";
}

TEST_F(Spu2Registers, DataPortWritesAndWrapsTheTransferAddress) {
    // The transfer address counts halfwords, so 0xFFFFF is the last one of the 2 MiB. Its high
    // register keeps four bits; its low one, unlike that of a voice address, keeps all sixteen.
    spu->writeRegister(coreReg(1, 0x1A8), 0xFFFF);
    spu->writeRegister(coreReg(1, 0x1AA), 0xFFFF);
    EXPECT_EQ(core(1).transferAddress, 0xFFFFFu);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x1A8)), 0x000F);
    // A write stores its halfword low byte first and then steps the address by one, so the first
    // fills the last two bytes of sound RAM and the second wraps to address 0.
    spu->writeRegister(coreReg(1, 0x1AC), 0xA1B2);
    spu->writeRegister(coreReg(1, 0x1AC), 0xC3D4);
    EXPECT_EQ(spu->soundRam()[Spu2::kSoundRamBytes - 2], 0xB2);
    EXPECT_EQ(spu->soundRam()[Spu2::kSoundRamBytes - 1], 0xA1);
    EXPECT_EQ(spu->soundRam()[0], 0xD4);
    EXPECT_EQ(spu->soundRam()[1], 0xC3);
    EXPECT_EQ(core(1).transferAddress, 1u);
    EXPECT_EQ(spu->ramWriteBytes(), 4u);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x1AC)), 0xC3D4) << "a read answers the shadow";
}

TEST_F(Spu2Registers, AutoDmaControlClearsOnlyItsOwnCoresRing) {
    // Read 3 and write 9 agree with a count of 6, so the planted stream is a consistent one.
    for (uint32_t c = 0; c < 2; ++c) {
        core(c).autoDmaRead = 3;
        core(c).autoDmaWrite = 9;
        core(c).autoDmaCount = 6;
    }
    spu->writeRegister(coreReg(0, 0x1B0), 0x0002);  // core 0's own bit is bit 0: cleared
    spu->writeRegister(coreReg(1, 0x1B0), 0x0002);  // core 1's is bit 1: kept
    EXPECT_EQ(core(0).autoDmaCount + core(0).autoDmaRead + core(0).autoDmaWrite, 0u);
    EXPECT_EQ(core(1).autoDmaCount, 6u);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x1B0)), 2);
}

TEST_F(Spu2Registers, ReverbAreaRegistersRestartThePosition) {
    Spu2Core& k = core(1);
    const struct {
        uint32_t r;
        uint16_t value;
    } restarts[] = {{0x2E0, 0xFFF2}, {0x2E2, 0x4567}, {0x33C, 0x0003}};
    for (const auto& c : restarts) {
        // Planted again before each write; otherwise the second and third registers would pass on
        // the zero left by the first.
        k.reverbPosition = 55;
        spu->writeRegister(coreReg(1, c.r), c.value);
        EXPECT_EQ(k.reverbPosition, 0u) << std::hex << c.r;
    }
    // The start keeps four bits of 0xFFF2 but, unlike a voice address, every bit of 0x4567.
    EXPECT_EQ(k.reverbStart, 0x24567u);
    EXPECT_EQ(k.reverbConfigured, 1);
    EXPECT_EQ(k.reverbEndHigh, 3);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x2E0)), 0x0002);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x2E2)), 0x4567);
    k.reverbPosition = 55;
    // Tap 21 is the last one: its halves sit at 0x338 and 0x33A, right below the area's end
    // register at 0x33C. The high half keeps four bits, so 0x001C counts as 0xC.
    spu->writeRegister(coreReg(1, 0x2E4 + 4 * 21), 0x001C);
    spu->writeRegister(coreReg(1, 0x2E6 + 4 * 21), 0xABCD);
    spu->writeRegister(coreReg(1, 0x2E6), 0x0102);
    EXPECT_EQ(k.reverbAddresses[21], 0xCABCDu);
    EXPECT_EQ(k.reverbAddresses[0], 0x00102u);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x2E4 + 4 * 21)), 0x000C);
    EXPECT_EQ(k.reverbPosition, 55u) << "tap registers leave the position";
    EXPECT_EQ(core(0).reverbConfigured, 0);
}

// The status shows bits 0 to 5 of the attributes. Its bit 7 follows bits 4 and 5, not the
// attributes' own bit 7: 0x0010 reads as 0x0090, while 0x00C0 reads as 0.
TEST_F(Spu2Registers, StatusEndFlagsAndAttributes) {
    spu->writeRegister(coreReg(0, 0x19A), 0x00B0);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x344)), 0x00B0);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x19A)), 0x00B0);
    spu->writeRegister(coreReg(0, 0x19A), 0x8F0F);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x344)), 0x000F) << "status bit 7 cleared";
    spu->writeRegister(coreReg(0, 0x19A), 0x0010);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x344)), 0x0090);
    spu->writeRegister(coreReg(0, 0x19A), 0x00C0);
    EXPECT_EQ(spu->readRegister(coreReg(0, 0x344)), 0x0000) << "attribute bits 6-7 do not show";
    // The 24 flags are read from the field through two registers, 16 bits and then 8, so the 0
    // written to 0x340 does not show.
    core(1).endFlags = 0xABCDEF;
    spu->writeRegister(coreReg(1, 0x340), 0);  // shadow only
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x340)), 0xCDEF);
    EXPECT_EQ(spu->readRegister(coreReg(1, 0x342)), 0x00AB);
    EXPECT_EQ(core(1).endFlags, 0xABCDEFu);
}

TEST_F(Spu2Registers, CommonAreaOfCoreOneIs0x28Further) {
    struct Case {
        uint32_t k;
        uint16_t value;
        int16_t Spu2Core::*field;
    };
    const Case cases[] = {{0x4, 0x1111, &Spu2Core::reverbReturnLeft},  {0x6, 0x2222, &Spu2Core::reverbReturnRight},
                          {0x8, 0x3333, &Spu2Core::externalInputLeft}, {0xA, 0x4444, &Spu2Core::externalInputRight},
                          {0xC, 0x5555, &Spu2Core::streamInputLeft},   {0xE, 0x8666, &Spu2Core::streamInputRight}};
    for (const auto& c : cases) {
        spu->writeRegister(commonReg(1, c.k), c.value);
        EXPECT_EQ(static_cast<uint16_t>(core(1).*c.field), c.value) << c.k;
        // The same write must not reach core 0, which a wrong distance between the two areas would
        // cause.
        EXPECT_NE(static_cast<uint16_t>(core(0).*c.field), c.value) << c.k;
        EXPECT_EQ(spu->readRegister(commonReg(1, c.k)), c.value);
    }
    // The ten volumes fill 0x14 to 0x26, and values from 0x8000 up must arrive as negative
    // numbers.
    for (uint32_t i = 0; i < 10; ++i) spu->writeRegister(commonReg(1, 0x14 + 2 * i), static_cast<uint16_t>(0x8000 + i));
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(core(1).reverbVolumes[i], static_cast<int16_t>(0x8000 + i));
    EXPECT_EQ(core(0).reverbVolumes[9], 0);
    EXPECT_EQ(commonReg(1, 0x26), 0x7AEu);
    // The current master volume reads the float, not the register.
    core(1).masterVolumeRight = -0.5f;
    EXPECT_EQ(spu->readRegister(commonReg(1, 0x12)), static_cast<uint16_t>(-16384));  // lround(-16383.5)
    EXPECT_EQ(spu->readRegister(commonReg(0, 0x10)), 32765);                          // 32766/32768 of 32767
}

// Both reads scale by 32767, but the envelope is clamped to 0..1 and truncated, while the volume
// is clamped to -1..1 and rounded. So 0.5 reads as 16383 from one and 16384 from the other.
TEST_F(Spu2Registers, EnvelopeAndCurrentVolumeReads) {
    struct Case {
        float envelope, volume;
        uint16_t envelopeRead, volumeRead;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 32767, 32767},
        {0.5f, 0.5f, 16383, 16384},      // trunc(16383.5); lround(16383.5)
        {-0.25f, -1.5f, 0, 0x8001},      // clamped below: 0; -1 -> -32767
        {1.5f, 2.0f, 32767, 32767},
        {0.00003f, -0.00003f, 0, 0xFFFF},  // 0.98 truncates to 0; -0.98 rounds to -1
    };
    for (const auto& c : cases) {
        Spu2Voice& v = core(1).voices[7];
        v.envelope = c.envelope;
        v.volumeLeft = c.volume;
        v.volumeRight = -c.volume;
        EXPECT_EQ(spu->readRegister(voiceReg(1, 7, 0xA)), c.envelopeRead) << c.envelope;
        EXPECT_EQ(spu->readRegister(voiceReg(1, 7, 0xC)), c.volumeRead) << c.volume;
        // lround takes halves away from zero, so the right volume, planted as the negative of the
        // left, reads as exactly the negated number.
        EXPECT_EQ(static_cast<int16_t>(spu->readRegister(voiceReg(1, 7, 0xE))),
                  std::max(-32767, -static_cast<int16_t>(c.volumeRead))) << c.volume;
    }
}

TEST_F(Spu2Registers, UnknownOffsetsLandInTheShadow) {
    // Some of these border on decoded registers: 0x75E lies just below core 0's common area and
    // 0x7B0 just past core 1's. Three times the offset gives each its own value, so two offsets
    // sharing a cell would be noticed.
    for (uint32_t offset : {0x19Cu, 0x1AEu, 0x33Eu, 0x346u, 0x7B0u, 0x7FEu, 0x75Eu}) {
        spu->writeRegister(0x1F900000u + offset, static_cast<uint16_t>(offset * 3));
        EXPECT_EQ(spu->readRegister(offset), static_cast<uint16_t>(offset * 3)) << std::hex << offset;
    }
    // Only the low 11 bits select a register.
    spu->writeRegister(0xBF900804, 0x1111);
    // The low 11 bits of 0xBF900804 are 0x004, the pitch of voice 0 on core 0.
    EXPECT_EQ(core(0).voices[0].pitch, 0x1111);
}

// The trace is decided once per process: the check runs in a fresh child process.
TEST(Spu2TraceDeathTest, FirstTwoHundredOfEachWhenTheVariableExists) {
    // The threadsafe style starts the test binary again, so the child has not yet decided about
    // tracing. A plain fork would inherit whatever this process had decided in an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this body: it finds the parent's file name in the environment.
    if (!std::getenv("LQ_SPU2_TRACE_FILE")) {
        const char* tmp = std::getenv("LQ_TEST_TMP");
        // The process id keeps test runs going on side by side from sharing a file.
        const std::string name = std::string(tmp ? tmp : "/tmp") + "/spu2-trace-" + std::to_string(getpid()) + ".txt";
        setenv("LQ_SPU2_TRACE_FILE", name.c_str(), 1);
    }
    const std::string path = std::getenv("LQ_SPU2_TRACE_FILE");
    // The child inherits the environment, so this has to be set before it starts.
    setenv(spu2_env::kTrace.name, "", 1);
    // The child sends stderr to the file and goes past the limit of 200 with 205 writes and 203
    // reads. Only its first write goes to 0x5A4, so the parent can tell that the earliest lines
    // were kept. _Exit does not flush, hence the fflush before it. A file that cannot be opened
    // ends the child with 2, which fails the expectation.
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "w", stderr)) std::_Exit(2);
            Spu2 spu;
            for (int i = 0; i < 205; ++i) spu.writeRegister(0x1F900000u + 0x1A4 + (i == 0 ? 0x400 : 0), 0x00AB);
            for (int i = 0; i < 203; ++i) spu.readRegister(0x7FE);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent gets here. Without this, later tests in the process would find both
    // variables set.
    unsetenv(spu2_env::kTrace.name);
    unsetenv("LQ_SPU2_TRACE_FILE");
    std::ifstream f(path);
    std::string line;
    int writes = 0, reads = 0;
    std::string firstWrite, firstRead;
    // The two kinds are counted apart because each has a limit of its own; lines with other
    // prefixes are skipped.
    while (std::getline(f, line)) {
        if (line.rfind("[spu2:W] ", 0) == 0) {
            if (!writes) firstWrite = line;
            ++writes;
        } else if (line.rfind("[spu2:R] ", 0) == 0) {
            if (!reads) firstRead = line;
            ++reads;
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(writes, 200);
    EXPECT_EQ(reads, 200);
    EXPECT_EQ(firstWrite, "[spu2:W] reg=0x5A4 val=0x00AB");
    EXPECT_EQ(firstRead, "[spu2:R] reg=0x7FE");
}

}  // namespace
