// DMA between IOP RAM and the cores: the auto-DMA stream ring and manual transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spu2/spu2.h"
#include "spu2_test_util.h"

using namespace spu2_test;

namespace {

struct Spu2Dma : ::testing::Test {
    std::unique_ptr<Spu2> spu = std::make_unique<Spu2>();
    std::vector<uint8_t> iop = std::vector<uint8_t>(0x200000);
    Spu2Dma() {
        // i * 7 alone repeats every 256 bytes. The i >> 9 term changes every 512, so the left and
        // right halves of a block differ and a mix-up shows.
        for (size_t i = 0; i < iop.size(); ++i) iop[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    int16_t iopHalf(uint32_t byte) const { return static_cast<int16_t>(iop[byte] | iop[byte + 1] << 8); }
};

TEST_F(Spu2Dma, AutoDmaQueuesWholeBlocksOfLeftThenRight) {
    spu->writeRegister(coreReg(1, 0x1B0), 2);
    const struct {
        uint32_t bytes;
        uint64_t frames;
    } cases[] = {{2048, 512}, {1500, 256}, {1023, 0}};
    // 2048 bytes make two blocks of 256 frames, 1500 make one with 476 bytes left over, and 1023
    // make none.
    uint64_t total = 0, queued = 0;
    for (const auto& c : cases) {
        EXPECT_TRUE(spu->dmaTransfer(1, iop.data(), 0x200000, 0x3000, c.bytes, true));
        total += c.bytes;
        queued += c.frames;
        EXPECT_EQ(spu->core(1).autoDmaCount, queued) << c.bytes;
        EXPECT_EQ(spu->autoDmaBytes(), total) << "the ignored tail still counts";
    }
    const Spu2Core& k = spu->core(1);
    // Frame k of block b: left at byte 2k, right at 512 + 2k of the block.
    for (uint32_t f : {0u, 1u, 255u, 256u, 511u, 512u, 767u}) {
        // Each transfer starts again at 0x3000, so frames from 512 on, queued by the second one,
        // repeat the first block.
        const uint32_t block = 0x3000 + (f >= 512 ? 0 : (f / 256) * 1024), kk = f % 256;
        EXPECT_EQ(k.autoDmaRing[f].left, iopHalf(block + 2 * kk)) << f;
        EXPECT_EQ(k.autoDmaRing[f].right, iopHalf(block + 512 + 2 * kk)) << f;
    }
    EXPECT_EQ(k.autoDmaWrite, 768u);
    EXPECT_EQ(spu->core(1).status & 0x80, 0x80);
    EXPECT_TRUE(spu->active());
    EXPECT_EQ(spu->core(0).autoDmaCount, 0u);
}

TEST_F(Spu2Dma, TheFullRingDropsItsOldest) {
    spu->writeRegister(coreReg(0, 0x1B0), 1);
    // 65536 frames fill it; one block more pushes the first 256 out.
    for (int i = 0; i < 257; ++i) {
        // Stamps the block number into the first left sample, so the ring checks below can tell
        // which block a slot holds.
        iop[0] = static_cast<uint8_t>(i);
        iop[1] = static_cast<uint8_t>(i >> 8);
        ASSERT_TRUE(spu->dmaTransfer(0, iop.data(), 0x200000, 0, 1024, true));
    }
    const Spu2Core& k = spu->core(0);
    EXPECT_EQ(k.autoDmaCount, 65536u);
    // The write position has wrapped to 257 * 256 - 65536 = 256, and the read position must move
    // along with it to point at the oldest frame left.
    EXPECT_EQ(k.autoDmaRead, 256u);
    EXPECT_EQ(k.autoDmaWrite, 256u);
    EXPECT_EQ(k.autoDmaRing[0].left, 256) << "the 257th block's first frame replaced the first";
    EXPECT_EQ(k.autoDmaRing[256].left, 1);
}

TEST_F(Spu2Dma, ManualTransfersBothWaysSplitAtTheWrap) {
    // The two registers form halfword address 0xFFFFC, four halfwords before the end: 8 of the 16
    // bytes fit there, the rest go to address 0, and the address ends at 4.
    spu->writeRegister(coreReg(0, 0x1A8), 0xF);
    spu->writeRegister(coreReg(0, 0x1AA), 0xFFFC);
    EXPECT_FALSE(spu->dmaTransfer(0, iop.data(), 0x200000, 0x100, 16, true));
    const uint8_t* ram = spu->soundRam();
    EXPECT_EQ(std::memcmp(ram + Spu2::kSoundRamBytes - 8, iop.data() + 0x100, 8), 0);
    EXPECT_EQ(std::memcmp(ram, iop.data() + 0x108, 8), 0);
    EXPECT_EQ(spu->core(0).transferAddress, 4u);
    EXPECT_EQ(spu->ramWriteBytes(), 16u);

    // And back out, from the same place, into IOP RAM.
    spu->writeRegister(coreReg(0, 0x1A8), 0xF);
    spu->writeRegister(coreReg(0, 0x1AA), 0xFFFC);
    // The pattern at 0x20200 is one higher per byte than at 0x100, so the comparison can't pass
    // unless the copy really happened.
    EXPECT_FALSE(spu->dmaTransfer(0, iop.data(), 0x200000, 0x20200, 16, false));
    EXPECT_EQ(std::memcmp(iop.data() + 0x20200, iop.data() + 0x100, 16), 0);
    EXPECT_EQ(spu->core(0).transferAddress, 4u);
    EXPECT_EQ(spu->ramWriteBytes(), 16u) << "reads do not count as RAM writes";
}

TEST_F(Spu2Dma, IopAddressesAreMaskedAndCutAtTheEndOfRam) {
    // 0x00200010 masks to 0x10; a small IOP RAM cuts the count at its end.
    std::vector<uint8_t> small(0x1000, 0x5A);
    // The address masks to 0xFF0, which leaves 16 of the 64 bytes before the end at 0x1000, or 8
    // halfwords.
    EXPECT_FALSE(spu->dmaTransfer(1, small.data(), 0x1000, 0x00200FF0, 64, true));
    EXPECT_EQ(spu->core(1).transferAddress, 8u) << "16 bytes moved";
    EXPECT_EQ(spu->ramWriteBytes(), 16u);
    // One beyond the end only sets the status bit.
    EXPECT_FALSE(spu->dmaTransfer(0, small.data(), 0x1000, 0x1000, 64, true));
    EXPECT_EQ(spu->core(0).status & 0x80, 0x80);
    EXPECT_EQ(spu->core(0).transferAddress, 0u);
    EXPECT_EQ(spu->ramWriteBytes(), 16u);
}

// A null buffer, a zero count and a core number past the last are each turned down before the
// status is touched, unlike the out-of-range address above, which still sets 0x80.
TEST_F(Spu2Dma, RefusedTransfersChangeNothing) {
    EXPECT_FALSE(spu->dmaTransfer(0, nullptr, 0x200000, 0, 64, true));
    EXPECT_FALSE(spu->dmaTransfer(0, iop.data(), 0x200000, 0, 0, true));
    EXPECT_FALSE(spu->dmaTransfer(2, iop.data(), 0x200000, 0, 64, true));
    EXPECT_EQ(spu->core(0).status, 0);
    EXPECT_EQ(spu->core(1).status, 0);
    EXPECT_EQ(spu->ramWriteBytes(), 0u);
}

}  // namespace
