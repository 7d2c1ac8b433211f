// GS library stubs: byte-exact records, the Z-buffer rule, double-buffer swaps into the
// privileged registers and the GS core, reset, chunked image uploads read back from GS
// memory, path sync and the setting record's saved piece.
#include <gtest/gtest.h>

#include <vector>

#include "gs/gs_memory.h"
#include "runtime/gs_priv_regs.h"
#include "runtime/memory_map.h"
#include "stubs/sce/gs_stubs.h"
#include "tests/stubs/stub_machine.h"

namespace {

using namespace ps2_stubs;
using stub_test::MachineTest;

// Calls the GS library stubs through guest registers and checks what they leave in guest memory,
// the privileged registers and GS memory. Records come first: sceGsSetDefDBuff builds one in
// RDRAM, and sceGsSwapDBuff later applies half of it. Likewise sceGsExecLoadImage reads a 12-byte
// image record before it moves pixels. The setting record and its copy in the scratchpad are
// shared state, so SetUp clears both. Arguments past the first four go into t0 and up, which
// tail() fills.
class GsStubs : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        gsSetSettingRecord({});
        // These are the published setting bytes that sceGsZbufAddr reads; a stale value would
        // change the Z addresses.
        std::memset(mem().getScratchpad() + 0x100, 0, 8);
    }
    uint64_t priv(GSPrivRegs::Slot s) { return mem().gsRegisters()[s]; }
    // ztest, zpsm, clear in t0..t2.
    void tail(uint32_t a, uint32_t b, uint32_t c = 0) {
        // Writes all three registers, so an omitted clear is a real 0 and not a value left by the
        // previous call.
        ctx_.gpr[r5900::kRegT0].lo = a;
        ctx_.gpr[r5900::kRegT0 + 1].lo = b;
        ctx_.gpr[r5900::kRegT0 + 2].lo = c;
    }
};

TEST_F(GsStubs, DefaultDoubleBufferRecord) {
    constexpr uint32_t kRec = 0x40000;
    tail(1, 0, 1);
    // Width and height 0 fall back to 640 x 448, as the 639 and 447 below show.
    ASSERT_EQ(callS(sceGsSetDefDBuff, {kRec, 0, 0, 0}), 0);
    EXPECT_EQ(dword(kRec + 0x00), 0x8007u);
    // One frame takes 640 * 448 * 4 / 8192 = 140 pages (0x8C), and 0x1400 is the width 640 / 64 =
    // 10 shifted left by 9. Buffer 0 therefore shows the second frame while it draws into the
    // first.
    EXPECT_EQ(dword(kRec + 0x10), 0x148Cu);
    // Offsets 636 and 32 << 12 in the low half, then 639 at bit 32 and 447 at bit 44.
    EXPECT_EQ(dword(kRec + 0x18), 0x1BF27F0002027Cull);
    EXPECT_EQ(dword(kRec + 0x28 + 0x10), 0x1400u);
    // GIF tag with a loop count of 14: eight draw environment registers plus six for the clear.
    // Bit 15 ends the packet.
    EXPECT_EQ(dword(kRec + 0x50), 0x100000000000800Eull);
    EXPECT_EQ(dword(kRec + 0x58), 0xEu);
    EXPECT_EQ(dword(kRec + 0x140), 0x100000000000800Eull);
    // Draw environment 0 at 0x60, 1 at 0x150: FRAME, ZBUF (zbp 280, Z tested: no mask).
    EXPECT_EQ(dword(kRec + 0x60), 0u | 10ull << 16);
    // A pair holds the value first and the GS register address 8 bytes later; 0x4C is FRAME_1.
    EXPECT_EQ(dword(kRec + 0x68), 0x4Cu);
    EXPECT_EQ(dword(kRec + 0x150), 140u | 10ull << 16);
    // Z starts after both colour frames: 2 * 140.
    EXPECT_EQ(dword(kRec + 0x70), 280u);
    // The window is centred on 2048, 2048 in the GS coordinate space, with 4 fraction bits.
    EXPECT_EQ(dword(kRec + 0x80), ((2048ull - 320) | (2048ull - 224) << 32) << 4);
    EXPECT_EQ(dword(kRec + 0x90), 639ull << 16 | 447ull << 48);
    EXPECT_EQ(dword(kRec + 0xD0), 0x30000u | 0x10000u);  // TEST with ztest 1
    // Clear packet 0 at 0xE0: TEST, PRIM sprite, RGBAQ, two XYZ2 corners, TEST.
    EXPECT_EQ(dword(kRec + 0xE8), 0x47u);
    EXPECT_EQ(dword(kRec + 0xF0), 6u);
    EXPECT_EQ(dword(kRec + 0x108), 0x01u);
    EXPECT_EQ(dword(kRec + 0x118), 0x05u);
    // The sprite runs from the window offset to offset plus 640 x 448, so it covers the whole
    // buffer.
    EXPECT_EQ(dword(kRec + 0x110), ((2048ull - 320) << 4) | ((2048ull - 224) << 4) << 16);
    EXPECT_EQ(dword(kRec + 0x120), ((2048ull + 320) << 4) | ((2048ull + 224) << 4) << 16);

    tail(1, 0, 0);
    ASSERT_EQ(callS(sceGsSetDefDBuff, {kRec, 2, 640, 448}), 0);
    // At 2 bytes a pixel a frame takes 70 pages, which puts Z at 140.
    EXPECT_EQ(dword(kRec + 0x10) & 0x1FF, 70u);
    EXPECT_EQ(dword(kRec + 0x70), 140u);
    // Without the clear the loop count falls to 8, and the clear packet's place holds zeros.
    EXPECT_EQ(dword(kRec + 0x50), 0x1000000000008008ull);
    EXPECT_EQ(dword(kRec + 0xE0), 0u);
    EXPECT_EQ(callS(sceGsSetDefDBuff, {0x1FFFF00, 0, 0, 0}), -1);  // would end past RDRAM
}

TEST_F(GsStubs, DefaultDisplayAndDrawEnvironments) {
    constexpr uint32_t kEnv = 0x41000;
    // The fill pattern shows which of the 40 bytes the stub leaves untouched.
    std::memset(rdram_ + kEnv, 0xAB, 40);
    // For this stub the same two registers carry the display offset, 32 across and 16 down.
    tail(32, 16);
    EXPECT_EQ(callS(sceGsSetDefDispEnv, {kEnv, 0, 0, 0}), 0);
    EXPECT_EQ(dword(kEnv), 0xABABABABABABABABull);  // PMODE left alone
    EXPECT_EQ(dword(kEnv + 16), 0x1400u);
    EXPECT_EQ(dword(kEnv + 24), 32u | 16u << 12 | 639ull << 32 | 447ull << 44);
    // Eight pairs of 16 bytes from 0x1FFFFC0 would run past the end of RDRAM at 0x2000000.
    EXPECT_EQ(callS(sceGsSetDefDrawEnv, {0x1FFFFC0, 0, 0, 0}), 8);  // nothing written, still 8
    tail(0, 0);
    EXPECT_EQ(callS(sceGsSetDefDrawEnv, {kEnv, 2, 320, 0}), 8);
    EXPECT_EQ(dword(kEnv), 0u | 5ull << 16 | 2ull << 24);
    // A 320 x 448 frame at 2 bytes a pixel is 35 pages, so Z lies at 70. Bit 32 is the write mask.
    EXPECT_EQ(dword(kEnv + 16), 2u * 5 * 7 | 1ull << 32);  // Z masked without a Z test
    EXPECT_EQ(dword(kEnv + 0x60), 1u);                       // dither from psm bit 1
    // The same TEST value as with ztest 1; the mask in ZBUF makes the difference.
    EXPECT_EQ(dword(kEnv + 0x70), 0x30000u);
}

TEST_F(GsStubs, ZbufAddrFollowsThePublishedSetting) {
    EXPECT_EQ(callS(sceGsZbufAddr, {0, 0, 640, 448}), 280);
    uint8_t* sp = mem().getScratchpad();
    // With this byte set and the one at 0x104 still zero, the space in front of Z halves; setting
    // both brings back 280.
    sp[0x100] = 1;
    EXPECT_EQ(callS(sceGsZbufAddr, {0, 0, 640, 448}), 140);
    sp[0x104] = 1;
    EXPECT_EQ(callS(sceGsZbufAddr, {0, 0, 640, 448}), 280);
    EXPECT_EQ(callS(sceGsZbufAddr, {2, 0, 640, 448}), 140);
}

TEST_F(GsStubs, FetchTakesTheStackOnlyWhenRegistersAreZero) {
    uint32_t words[] = {3, 0, 9};
    std::memcpy(rdram_ + 0x1F0010, words, sizeof words);
    tail(0, 0, 0);
    GsArgs3 a = gsFetchArgs2(rdram_, ctx_);
    EXPECT_EQ(a.a, 3u);
    EXPECT_EQ(a.b, 0u);
    a = gsFetchArgs3(rdram_, ctx_);
    EXPECT_EQ(a.c, 9u);
    // One register that is not zero is enough to take them all from registers, so the first value
    // is a true 0 and not the stack's 3.
    tail(0, 5, 0);
    a = gsFetchArgs2(rdram_, ctx_);
    EXPECT_EQ(a.a, 0u);
    EXPECT_EQ(a.b, 5u);
}

TEST_F(GsStubs, SwapAppliesOneBufferAndClears) {
    constexpr uint32_t kRec = 0x42000;
    tail(1, 0, 1);
    ASSERT_EQ(callS(sceGsSetDefDBuff, {kRec, 0, 640, 448}), 0);
    mem().gsRegisters()[GSPrivRegs::DISPFB1] = 0;
    // Just the low bit of the index picks the buffer, so 3 means 1. The result is the other
    // buffer's index, ready for the next swap.
    EXPECT_EQ(callS(sceGsSwapDBuff, {kRec, 3}), 0);
    EXPECT_EQ(priv(GSPrivRegs::DISPFB1), 0x1400u);  // buffer 1 shows frame base 0
    EXPECT_EQ(priv(GSPrivRegs::DISPFB2), 0x1400u);
    EXPECT_EQ(priv(GSPrivRegs::PMODE), 0x8007u);
    EXPECT_EQ(priv(GSPrivRegs::DISPLAY1), 0x1BF27F0002027Cull);
    EXPECT_EQ(callS(sceGsSwapDBuff, {kRec, 0}), 1);
    EXPECT_EQ(priv(GSPrivRegs::DISPFB1), 0x148Cu);

    // The clear of buffer 0 filled draw buffer 0 (frame base 0) with colour 0.
    uint8_t* vram = mem().getGSMemory();
    gsReadPixel(vram, 0, 0, 10, 5, 5);
    const uint32_t before = gsReadPixel(vram, 0, 0, 10, 100, 100);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(callS(sceGsSwapDBuff, {0x1FFFFFF0, 0}), -1);
}

TEST_F(GsStubs, ResetGraphStoresTheSettingAndResetsTheDisplay) {
    // A marker value: reset mode 1 must leave it alone, while mode 0 replaces it.
    mem().gsRegisters()[GSPrivRegs::DISPFB1] = 0x777;
    EXPECT_EQ(callS(sceGsResetGraph, {1, 1, 3, 0}), 0);
    EXPECT_EQ(priv(GSPrivRegs::DISPFB1), 0x777u);
    EXPECT_EQ(callS(sceGsResetGraph, {0, 1, 3, 0}), 0);
    const GsSettingRecord r = gsSettingRecord();
    EXPECT_EQ(r.interlace, 1);
    EXPECT_EQ(r.videoMode, 3);
    EXPECT_EQ(r.fieldMode, 0);
    EXPECT_EQ(priv(GSPrivRegs::SMODE2), 1u);
    EXPECT_EQ(priv(GSPrivRegs::PMODE), 0x8005u);
    EXPECT_EQ(priv(GSPrivRegs::DISPFB1), 0x1400u);
    EXPECT_EQ(priv(GSPrivRegs::DISPLAY2), 0x1BF27F00000000ull);
    uint32_t w;
    std::memcpy(&w, mem().getScratchpad() + 0x100, 4);
    // The low byte is the interlace setting 1, the next one the video mode 3.
    EXPECT_EQ(w, 0x00000301u);
    // The guest's address for the scratchpad bytes read just above, 0x70000000 + 0x100.
    EXPECT_EQ(call(sceGsGetGParam, {}).lo, 0x70000100u);

    std::vector<uint8_t> piece;
    gsStubStateSave(piece);
    ASSERT_EQ(piece.size(), 8u);
    // Cleared so that a video mode of 3 further down can come from the piece alone.
    gsSetSettingRecord({});
    std::vector<uint8_t> bad = piece;
    bad[0] = 2;
    uint64_t cursor = 0;
    EXPECT_FALSE(gsStubStateRestore(bad.data(), bad.size(), cursor));
    // One byte short. Neither refusal may move the cursor, which is why the good restore ends at
    // exactly 8.
    EXPECT_FALSE(gsStubStateRestore(piece.data(), 7, cursor));
    EXPECT_EQ(gsSettingRecord().videoMode, 0);
    EXPECT_TRUE(gsStubStateRestore(piece.data(), piece.size(), cursor));
    EXPECT_EQ(cursor, 8u);
    EXPECT_EQ(gsSettingRecord().videoMode, 3);
}

TEST_F(GsStubs, LoadImageRecordFromRegistersOrStack) {
    constexpr uint32_t kRec = 0x43000;
    ctx_.gpr[r5900::kRegT0].lo = 0;
    ctx_.gpr[r5900::kRegT0 + 1].lo = 0;
    ctx_.gpr[r5900::kRegT0 + 2].lo = 64;
    ctx_.gpr[r5900::kRegT0 + 3].lo = 32;
    call(sceGsSetDefLoadImage, {kRec, 0x2000, 4, 0});
    // x, y, width and height as little-endian 16-bit values, then the base 0x2000, the buffer
    // width 4 and the pixel format 0.
    const uint8_t want[12] = {0, 0, 0, 0, 64, 0, 32, 0, 0x00, 0x20, 4, 0};
    EXPECT_EQ(std::memcmp(rdram_ + kRec, want, 12), 0);
}

struct UploadCase {
    uint32_t psm, width, height;
};

class GsUpload : public GsStubs, public ::testing::WithParamInterface<UploadCase> {};

// The image lands in GS memory exactly: every pixel read back with the backend's
// pixel reads equals the source.
TEST_P(GsUpload, LandsInGsMemoryExactly) {
    const UploadCase c = GetParam();
    constexpr uint32_t kRec = 0x44000, kData = 0x100000;
    const uint32_t rowBytes = gsImageRowBytes(c.psm, c.width);
    const uint32_t bytes = rowBytes * c.height;
    // The 13 per 512 bytes breaks the 256-byte repeat of i * 7, so data that lands a block too
    // early or late is noticed.
    for (uint32_t i = 0; i < bytes; ++i) rdram_[kData + i] = static_cast<uint8_t>(i * 7 + (i >> 9) * 13 + 1);
    // The target corner is 3, 2, off any alignment, and the buffer width is left 0 for the stub to
    // work out.
    const uint8_t rec[12] = {3, 0, 2, 0, static_cast<uint8_t>(c.width), static_cast<uint8_t>(c.width >> 8),
                             static_cast<uint8_t>(c.height), static_cast<uint8_t>(c.height >> 8), 0x00, 0x10, 0,
                             static_cast<uint8_t>(c.psm)};
    std::memcpy(rdram_ + kRec, rec, 12);
    ASSERT_EQ(callS(sceGsExecLoadImage, {kRec, kData}), 0);
    // Width in units of 64 pixels, rounded up and at least 1: 3 gives 1, 100 gives 2, 130 gives 3.
    const uint32_t bw = std::max<uint32_t>(1, (c.width + 63) / 64);
    const uint8_t* vram = mem().getGSMemory();
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            uint32_t want = 0;
            const uint8_t* row = rdram_ + kData + y * rowBytes;
            switch (c.psm) {
            case 0x00: std::memcpy(&want, row + 4 * x, 4); break;
            case 0x02: want = row[2 * x] | row[2 * x + 1] << 8; break;
            case 0x13: want = row[x]; break;
            // Two pixels share a byte, the even one in the low half. Rows start on a whole byte,
            // so a width of 3 takes 2 bytes.
            case 0x14: want = (row[x / 2] >> (4 * (x & 1))) & 0xF; break;
            }
            ASSERT_EQ(gsReadPixel(vram, static_cast<uint8_t>(c.psm), 0x1000, bw, x + 3, y + 2), want)
                << "psm " << c.psm << " at " << x << "," << y;
        }
    }
}

// The sizes run from a full frame of 1,146,880 bytes down to 2 bytes, with row lengths that are
// not multiples of 16.
INSTANTIATE_TEST_SUITE_P(Formats, GsUpload,
                         ::testing::Values(UploadCase{0x00, 640, 448}, UploadCase{0x00, 3, 1},
                                           UploadCase{0x02, 100, 70}, UploadCase{0x13, 128, 9},
                                           UploadCase{0x14, 3, 1}, UploadCase{0x14, 130, 17}));

TEST_F(GsStubs, UploadReadsNoFurtherThanTheRegionEnd) {
    constexpr uint32_t kRec = 0x44000;
    // 64 x 64 CT32 = 16 KiB from the last 256 bytes of RDRAM: only those are read.
    const uint8_t rec[12] = {0, 0, 0, 0, 64, 0, 64, 0, 0x00, 0x10, 0, 0};
    std::memcpy(rdram_ + kRec, rec, 12);
    std::memset(rdram_ + 0x1FFFF00, 0x5A, 256);
    EXPECT_EQ(callS(sceGsExecLoadImage, {kRec, 0x1FFFF00}), 0);
    // 256 bytes are 64 pixels of 4 bytes, so row 0 is filled exactly and this is its last pixel.
    EXPECT_EQ(gsReadPixel(mem().getGSMemory(), 0, 0x1000, 1, 63, 0), 0x5A5A5A5Au);
    // Over an RDRAM of our own followed by marked bytes: the pixels past the region's 256
    // bytes are the packet's zeros, not the marks behind RDRAM's end.
    std::vector<uint8_t> own(memory_map::kRdramSize + 4096, 0xA5);
    std::memcpy(own.data() + kRec, rec, 12);
    std::memset(own.data() + 0x1FFFF00, 0x5A, 256);
    uint8_t* const machineRdram = rdram_;
    rdram_ = own.data();
    const int64_t ownResult = callS(sceGsExecLoadImage, {kRec, 0x1FFFF00});
    // Put back before the checks, so that the fixture does not keep a pointer into the local
    // buffer.
    rdram_ = machineRdram;
    EXPECT_EQ(ownResult, 0);
    EXPECT_EQ(gsReadPixel(mem().getGSMemory(), 0, 0x1000, 1, 63, 0), 0x5A5A5A5Au);
    // Rows 1, 32 and 63, at both edges.
    for (uint32_t y = 1; y < 64; y += 31)
        for (uint32_t x : {0u, 63u}) EXPECT_EQ(gsReadPixel(mem().getGSMemory(), 0, 0x1000, 1, x, y), 0u) << x << "," << y;
    EXPECT_EQ(callS(sceGsExecLoadImage, {kRec, 0x50000000}), -1);
    EXPECT_EQ(callS(sceGsExecLoadImage, {0x1FFFFFF8, 0x1000}), -1);
}

TEST_F(GsStubs, SyncPathWithNothingRunning) {
    EXPECT_EQ(callS(sceGsSyncPath, {1}), 0);
    // Mode 0 is the waiting form, so with nothing running it has to return at once.
    EXPECT_EQ(callS(sceGsSyncPath, {0}), 0);
}

TEST(GsImageRowBytes, ByFormat) {
    EXPECT_EQ(gsImageRowBytes(0x02, 10), 20u);
    // 2 bytes times 0x80000000 overflows 32 bits; the result stays at the maximum instead of
    // wrapping to 0.
    EXPECT_EQ(gsImageRowBytes(0x0A, 0x80000000u), 0xFFFFFFFFu);
    EXPECT_EQ(gsImageRowBytes(0x13, 7), 7u);
    EXPECT_EQ(gsImageRowBytes(0x14, 3), 2u);
    // The bits above the format number are ignored, so 0x114 counts as 0x14.
    EXPECT_EQ(gsImageRowBytes(0x114, 3), 2u);
    EXPECT_EQ(gsImageRowBytes(0x00, 0x40000000u), 0xFFFFFFFFu);
    EXPECT_EQ(gsImageRowBytes(0x01, 5), 20u);
}

}  // namespace
