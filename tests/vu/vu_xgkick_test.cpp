// XGKICK: pace, GIFtag sizes, wrap, the 64 KiB bound and the hand-on, with the packets
// checked by the GS core's own parser.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"
#include "tests/gs/gif_packet_builder.h"
#include "tests/gs/recording_backend.h"
#include "tests/vu/vu_test_support.h"

using namespace vutest;

namespace {

// Packs the low half of a GIFtag: NLOOP in bits 0-14, EOP in bit 15, FLG in bits 58-59, NREG in
// bits 60-63. An argument too wide for its field is cut, so 16 registers are written as 0.
// Example: (3, true, 2, 0) gives 0x0800000000008003.
uint64_t tagLow(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg) {
    return (nloop & 0x7FFF) | (uint64_t(eop) << 15) | (uint64_t(flg & 3) << 58) | (uint64_t(nreg & 0xF) << 60);
}

// The unit holds raw pointers to `machine` and `data`, so both are declared before it and outlive
// it. A copied rig would still point into the original.
struct KickRig {
    FakeMachine machine;
    std::vector<uint8_t> data;
    VectorUnit vu{1};

    explicit KickRig(uint32_t dataSize = 0x4000) : data(dataSize) {
        vu.dataMem = data.data();
        vu.dataSize = dataSize;
        vu.memory = &machine;
    }
    // Each byte's address wraps on its own, so a block may cross the end of data memory just as
    // the transfer reads it.
    void put(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t n = 0; n < bytes.size(); ++n) data[(address + n) % data.size()] = bytes[n];
    }
    void putTag(uint32_t address, uint64_t low, uint64_t high = 0) {
        std::vector<uint8_t> b(16);
        std::memcpy(b.data(), &low, 8);
        std::memcpy(b.data() + 8, &high, 8);
        put(address, b);
    }
    // Steps one cycle at a time until the transfer ends; returns the steps taken.
    int pump(int limit = 1 << 20) {
        // The limit turns a transfer that never ends into a failed expectation instead of a hang.
        int steps = 0;
        while (vu.xgkickActive && steps < limit) {
            vu.stepCycle();
            ++steps;
        }
        return steps;
    }
};

TEST(Xgkick, MovesOneQuadwordPerTwoCyclesStartingAtTheEndOfTheStartCycle) {
    KickRig rig;
    rig.putTag(0x100, tagLow(3, true, 2, 0));  // IMAGE, 3 quadwords
    rig.vu.cycle = 50;
    rig.vu.startXgkick(0x10);
    EXPECT_EQ(rig.vu.xgkickStartCycle, 50u);
    EXPECT_EQ(rig.vu.xgkickCopied, 0u);
    // Calling xgkick() directly runs the transfer without stepCycle(), which shows the pace call
    // by call: the first call copies, the second only waits, the third copies.
    rig.vu.xgkick();  // the end of cycle 50
    EXPECT_EQ(rig.vu.xgkickCopied, 16u);
    rig.vu.xgkick();
    EXPECT_EQ(rig.vu.xgkickCopied, 16u);
    rig.vu.xgkick();
    EXPECT_EQ(rig.vu.xgkickCopied, 32u);
    // Three calls moved two of the four quadwords. The other two land on the fifth and seventh
    // calls, hence four more steps.
    EXPECT_EQ(rig.pump(), 4);
    ASSERT_EQ(rig.machine.packets.size(), 1u);
    EXPECT_EQ(rig.machine.packets[0].path, 1u);
    EXPECT_TRUE(rig.machine.packets[0].flush);
    EXPECT_FALSE(rig.machine.packets[0].arbiterFlag);
    EXPECT_EQ(rig.machine.packets[0].bytes.size(), 64u);
}

// `dataBytes` counts what follows the tag, without the tag's own 16 bytes.
struct TagCase {
    const char* name;
    uint32_t nloop, flg, nreg;
    uint32_t dataBytes;
};

// googletest finds this by argument lookup. Without it a failure would print the raw bytes of the
// struct, pointer included.
inline void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class TagSizes : public testing::TestWithParam<TagCase> {};

TEST_P(TagSizes, GiveThePacketLength) {
    const TagCase c = GetParam();
    KickRig rig;
    rig.putTag(0, tagLow(c.nloop, true, c.flg, c.nreg));
    rig.vu.startXgkick(0);
    rig.vu.xgkick();
    // The end is an offset from the start of the packet, known as soon as the tag is read and
    // before its data is copied.
    EXPECT_EQ(rig.vu.xgkickTagEnd, 16 + c.dataBytes);
    rig.pump();
    ASSERT_EQ(rig.machine.packets.size(), 1u);
    EXPECT_EQ(rig.machine.packets[0].bytes.size(), 16 + c.dataBytes);
}

// PACKED takes nloop * nreg * 16 bytes (2 * 3 * 16 = 96). REGLIST takes nloop * nreg * 8, rounded
// up to a quadword (3 * 1 * 8 = 24, so 32). In both, nreg 0 counts as 16. IMAGE takes nloop * 16
// and ignores nreg (5 * 16 = 80).
INSTANTIATE_TEST_SUITE_P(Formats, TagSizes,
                         testing::Values(TagCase{"Packed", 2, 0, 3, 96}, TagCase{"PackedNreg0Is16", 1, 0, 0, 256},
                                         TagCase{"ReglistOddRoundsUp", 3, 1, 1, 32},
                                         TagCase{"ReglistOddProduct", 1, 1, 3, 32},
                                         TagCase{"ReglistNreg0Is16", 1, 1, 0, 128}, TagCase{"Image", 5, 2, 7, 80},
                                         TagCase{"Flg3IsImage", 2, 3, 0, 32}, TagCase{"NoData", 0, 0, 4, 0}),
                         [](const testing::TestParamInfo<TagCase>& i) { return std::string(i.param.name); });

TEST(Xgkick, ATagWithoutDataAndEopIsHandedOnWhenRead) {
    KickRig rig;
    rig.putTag(0x40, tagLow(0, true, 0, 1));
    rig.vu.startXgkick(4);
    rig.vu.xgkick();
    EXPECT_EQ(rig.vu.xgkickActive, 0);
    ASSERT_EQ(rig.machine.packets.size(), 1u);
    EXPECT_EQ(rig.machine.packets[0].bytes.size(), 16u);
}

TEST(Xgkick, WrapsAtTheEndOfDataMemory) {
    // 48 is not a power of two, so wrapping by a bit mask would fail here.
    for (uint32_t size : {0x4000u, 48u}) {
        KickRig rig(size);
        const uint32_t tagAt = size - 16;
        rig.putTag(tagAt, tagLow(2, true, 2, 0));
        for (uint32_t n = 0; n < 32; ++n) rig.data[n] = static_cast<uint8_t>(0xA0 + n);
        // For 48 bytes the tag is at 32 and the start quadword is 2 + 3 = 5: 80 mod 48 is 32
        // again. The data then continues from address 0.
        rig.vu.startXgkick(tagAt / 16 + (size == 48 ? 3 : 1024));  // addresses wrap too
        rig.pump();
        ASSERT_EQ(rig.machine.packets.size(), 1u) << size;
        const std::vector<uint8_t>& p = rig.machine.packets[0].bytes;
        ASSERT_EQ(p.size(), 48u);
        for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(p[16 + n], 0xA0 + n) << size;
    }
}

TEST(Xgkick, TwoTagsMakeOnePacket) {
    KickRig rig;
    rig.putTag(0, tagLow(1, false, 0, 1));
    // The first tag has one PACKED quadword, so the next tag is due at 16 + 16 = 32. With EOP
    // clear on the first, nothing may be handed on until the second is done.
    rig.putTag(32, tagLow(1, true, 2, 0));
    rig.vu.startXgkick(0);
    rig.pump();
    ASSERT_EQ(rig.machine.packets.size(), 1u);
    EXPECT_EQ(rig.machine.packets[0].bytes.size(), 64u);
}

TEST(Xgkick, TakesExactly64KiBAndFaultsOnOneQuadwordMore) {
    {
        KickRig rig;
        // The added page number keeps the 256-byte pages distinct. With n * 7 alone, a copy
        // misplaced by a multiple of 256 would go unnoticed.
        for (size_t n = 0; n < rig.data.size(); ++n) rig.data[n] = static_cast<uint8_t>(n * 7 + (n >> 8));
        // 16 + 4095 * 16 is exactly 65536, four times round the 16 KiB data memory, so the tag
        // itself comes by again as data.
        rig.putTag(0x2000, tagLow(4095, true, 2, 0));
        rig.vu.startXgkick(0x200);
        rig.vu.finishXgkick();  // bulk copies that cross the end of data memory
        ASSERT_EQ(rig.machine.packets.size(), 1u);
        const std::vector<uint8_t>& p = rig.machine.packets[0].bytes;
        ASSERT_EQ(p.size(), 65536u);
        size_t wrong = 0;
        for (size_t n = 16; n < p.size(); ++n) wrong += p[n] != rig.data[(0x2000 + n) % rig.data.size()];
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(rig.vu.halted, 0);
    }
    for (bool secondTag : {false, true}) {
        KickRig rig;
        // After 65536 bytes the read address is back at 0, so the same tag, without EOP, serves as
        // the second one. The other case asks for 16 + 4096 * 16 = 65552 bytes with a single tag.
        if (secondTag) {
            rig.putTag(0, tagLow(4095, false, 2, 0));  // the buffer is full when the next tag comes
            rig.putTag(0, tagLow(4095, false, 2, 0));
        } else {
            rig.putTag(0, tagLow(4096, true, 2, 0));
        }
        rig.vu.cycle = 9;
        // A recognisable pc, looked for in the log line below. The cycle number in that line is
        // not compared.
        rig.vu.regs().tpc = 0x28;
        testing::internal::CaptureStderr();
        rig.vu.startXgkick(0);
        rig.vu.finishXgkick();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[VU1 reserved lower] cycle="), std::string::npos) << log;
        EXPECT_NE(log.find(" pc=0x28 instruction=0xfffffffb\n"), std::string::npos) << log;
        EXPECT_EQ(rig.vu.halted, 1);
        EXPECT_EQ(rig.vu.xgkickActive, 0);
        // A faulted transfer is dropped whole; no partial packet reaches the machine.
        EXPECT_TRUE(rig.machine.packets.empty());
    }
}

TEST(Xgkick, DoesNothingWithoutDataMemoryAndOnlyStartsOnVu1) {
    KickRig rig;
    rig.vu.dataMem = nullptr;
    rig.vu.startXgkick(0);
    EXPECT_EQ(rig.vu.xgkickActive, 0);
    rig.vu.dataMem = rig.data.data();
    rig.vu.startXgkick(0);
    rig.vu.dataMem = nullptr;  // a step without data memory leaves the transfer as it is
    rig.vu.xgkick();
    EXPECT_EQ(rig.vu.xgkickActive, 1);
    EXPECT_EQ(rig.vu.xgkickCredit, 1u);

    // This unit has valid data memory, so only its number can be why the start is ignored.
    VectorUnit vu0(0);
    std::vector<uint8_t> data(0x1000);
    vu0.dataMem = data.data();
    vu0.dataSize = 0x1000;
    vu0.startXgkick(0);
    EXPECT_EQ(vu0.xgkickActive, 0);
}

// A packet with all three formats; the REGLIST part has an odd word count, so a wrong
// length would shift the IMAGE tag and the GS would read garbage.
std::vector<uint8_t> mixedPacket() {
    using namespace GSReg;
    GifPacketBuilder b;
    GifTagFields adTag;
    adTag.nloop = 5;
    adTag.regs = {0xE};  // A+D
    // TRXREG asks for 2 by 4 pixels of 4 bytes, the 32 bytes the IMAGE tag carries. TRXDIR comes
    // last because writing it starts the transfer with the registers set before it.
    b.tag(adTag)
        .ad(RGBAQ, 0x44332211)
        .ad(BITBLTBUF, (uint64_t{0x10} << 32) | (uint64_t{1} << 48))
        .ad(TRXPOS, 0)
        .ad(TRXREG, (uint64_t{4} << 32) | 2)
        .ad(TRXDIR, 0);
    GifTagFields reglist;
    reglist.nloop = 3;
    reglist.flg = 1;
    reglist.regs = {RGBAQ};
    // Three values match nloop 3; the fourth only pads 24 bytes to 32. Were it taken as a colour,
    // red would end as 0xEF instead of 0x55.
    b.tag(reglist).u64(0x01010101).u64(0x02020202).u64(0x88776655).u64(0xDEADBEEFDEADBEEFull);
    GifTagFields image;
    image.nloop = 2;
    image.flg = 2;
    image.eop = true;
    b.tag(image);
    for (int n = 0; n < 32; ++n) b.bytes.push_back(static_cast<uint8_t>(n * 3));
    return b.bytes;
}

// The core is given pointers to `vram` and `priv`, so they are declared first and outlive it.
// `log` is shared with the backend, which the core owns.
struct GsRig {
    GSPrivRegs priv;
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
    GSCore core;
    GsRig() {
        core.setBackend(std::make_unique<RecordingBackend>(log));
        core.attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);
    }
    void expectMixedPacketApplied() {
        const GSRegisterFile regs = core.registers();
        // The colour comes from the last REGLIST value, 0x88776655, with red in the lowest byte.
        // It replaces the one set through A+D.
        EXPECT_EQ(regs.rgba[0], 0x55);
        EXPECT_EQ(regs.rgba[3], 0x88);
        ASSERT_EQ(log->uploads.size(), 1u);
        ASSERT_EQ(log->uploads[0].size(), 32u);
        for (int n = 0; n < 32; ++n) EXPECT_EQ(log->uploads[0][n], n * 3);
    }
};

TEST(Xgkick, PacketsReachTheGsParserThroughTheMachineOrStraight) {
    const std::vector<uint8_t> packet = mixedPacket();
    for (bool throughMachine : {true, false}) {
        GsRig gs;
        KickRig rig;
        rig.put(0x3F00, packet);  // wraps
        // Set on both roads: with a machine present the packet must go through it alone, and the
        // single upload expected below would catch a second delivery.
        rig.vu.gsCore = &gs.core;
        if (throughMachine)
            rig.machine.forward = [&gs](const uint8_t* d, uint32_t n) { gs.core.processGifPacket(d, n); };
        else
            rig.vu.memory = nullptr;
        rig.vu.startXgkick(0x3F0);
        rig.pump();
        EXPECT_EQ(rig.machine.packets.size(), throughMachine ? 1u : 0u);
        gs.expectMixedPacketApplied();
    }
    // With neither a machine nor a GS core given, the transfer must still run to its end.
    KickRig dropped;
    dropped.put(0, packet);
    dropped.vu.memory = nullptr;
    dropped.vu.startXgkick(0);
    dropped.pump();
    EXPECT_EQ(dropped.vu.xgkickActive, 0);
}

TEST(Xgkick, ATransferThatOutlivesItsProgramEndsBeforeTheCallReturns) {
    FakeMachine machine;
    StandInOps ops;
    VectorUnit vu(1);
    vu.setStepperOps(&ops);
    std::vector<uint8_t> micro(0x4000), data(0x4000);
    // The E bit sits on the kick itself, so the program ends after the following pair, long before
    // 4095 quadwords can be copied.
    putPair(micro, 0, lowerXgkick(0), kEBit);
    uint64_t low = tagLow(4095, true, 2, 0);
    std::memcpy(data.data(), &low, 8);
    vu.startProgram(micro.data(), 0x4000, data.data(), 0x4000, nullptr, &machine, 0, 0, 0, 0x10000);
    ASSERT_EQ(machine.packets.size(), 1u);
    EXPECT_EQ(machine.packets[0].bytes.size(), 65536u);
    EXPECT_EQ(vu.xgkickActive, 0);
    // Two cycles for the two pairs, then two for each data quadword: 2 + 8190 = 8192.
    EXPECT_EQ(vu.cycle, 2u + 2 * 4095);  // the drain pays the data in one step
}

}  // namespace
