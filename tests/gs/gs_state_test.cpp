// GSCore's GSFS blob: its layout, the byte-exact round trip mid-frame with either
// backend, the next frame after a load, and the blobs that are refused or normalised.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_state_rig.h"

namespace {

using namespace gsstate_test;

// Each byte is widened before its shift, so a top byte of 0x80 or more cannot run into an int's
// sign bit. There is no bounds check in any of these readers: the caller must know that the field
// lies inside the blob.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Low word first, so a register's bits 32 and up come from the four bytes at + 4.
uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
// Overwrites four bytes in place and does not grow the vector, so at + 4 must not pass its end.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the bit pattern instead of converting the number: 0x3F800000 comes back as 1.0f.
float f32(const std::vector<uint8_t>& b, size_t at) {
    const uint32_t bits = le32(b, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Offsets of the blob's table, written out here rather than taken from the code.
constexpr size_t kCtx1 = 8, kCtx2 = 113, kPrim = 218, kPrimReg = 227, kPrmode = 236, kAc = 245, kRgba = 246,
                 kFogF = 266, kPabe = 270, kTexa = 303, kTexclut = 306, kBitbltbuf = 310, kTrxpos = 322,
                 kTrxreg = 331, kTrxdir = 335, kVertices = 339, kVertexCount = 561, kKickCount = 565,
                 kPrefBase = 569, kPrefDest = 582, kHasPref = 586, kLastBase = 587, kPresent = 591, kLength = 592,
                 kChunk = 596;
// Inside a context.
constexpr size_t kCFbw = 4, kCPsm = 8, kCFbmsk = 9, kCScax1 = 15, kCTbp0 = 21, kCTexPsm = 26, kCCbp = 31,
                 kCCsa = 37, kCCld = 38, kCOfx = 39, kCOfy = 41, kCZbp = 43, kCZpsm = 47, kCZmsk = 48, kCTest = 89,
                 kCFba = 97;

// The recording backend contributes no chunk, which leaves the fixed part alone to be checked. The
// offsets chain together: two contexts of 105 bytes run from 8 to 218, three 9-byte PRIM images
// follow up to 245, and six 37-byte vertices fill 339 to 561.
TEST(GSState, BlobFollowsTheTable) {
    StateRig rig(BackendKind::Recording);
    sceneFirstHalf(rig);
    rig.reg(PABE, 1);
    // With PRMODECONT at 0 the attributes in force come from PRMODE, while the type still comes
    // from PRIM. That makes the three saved PRIM images differ, so a mix-up between them shows
    // below.
    rig.reg(PRMODECONT, 0);
    rig.reg(PRMODE, 1 << 6 | 1 << 9); // ABE, CTXT
    rig.reg(FOG, uint64_t(0x77) << 56);
    const std::vector<uint8_t> b = rig.save();

    // Without a backend chunk the blob is exactly the fixed part.
    ASSERT_EQ(b.size(), 596u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "GSFS");
    EXPECT_EQ(le32(b, 4), 1u);
    EXPECT_EQ(b[kPresent], 0);
    EXPECT_EQ(le32(b, kLength), 0u);

    EXPECT_EQ(le32(b, kCtx1 + kCFbw), 10u);
    EXPECT_EQ(le32(b, kCtx1 + kCFbmsk), 0x00FF0000u);
    EXPECT_EQ(le16(b, kCtx1 + kCScax1), 639);
    EXPECT_EQ(le32(b, kCtx1 + kCTbp0), kTextureBlock);
    EXPECT_EQ(b[kCtx1 + kCTexPsm], GSPsm::PSMT8);
    EXPECT_EQ(le32(b, kCtx1 + kCCbp), kClutBlock);
    EXPECT_EQ(b[kCtx1 + kCCld], 1);
    EXPECT_EQ(le16(b, kCtx1 + kCOfx), 0x100);
    EXPECT_EQ(le16(b, kCtx1 + kCOfy), 0x200);
    EXPECT_EQ(le32(b, kCtx1 + kCZbp), 0x96u);
    // ZBUF_1 was written with format 1 in bits 24 and up; the blob holds the full format code,
    // 0x30 | 1.
    EXPECT_EQ(b[kCtx1 + kCZpsm], 0x31);
    EXPECT_EQ(b[kCtx1 + kCZmsk], 1);
    // TEST is kept as the raw 64-bit register value, unlike FRAME or TEX0, which are split into
    // fields.
    EXPECT_EQ(le64(b, kCtx1 + kCTest), 0x5000Du);
    EXPECT_EQ(le32(b, kCtx2), 0x40u);
    EXPECT_EQ(b[kCtx2 + kCPsm], 2);
    EXPECT_EQ(le64(b, kCtx2 + kCFba), 1u);
    EXPECT_EQ(le64(b, kCtx2 + 57), 0xABCDEFu); // MIPTBP1
    EXPECT_EQ(le64(b, kCtx2 + 73), 0x1234567u); // CLAMP

    EXPECT_EQ(b[kPrim + 0], GS_PRIM_TRIANGLE);
    EXPECT_EQ(b[kPrim + 1], 0); // IIP comes from PRMODE now
    EXPECT_EQ(b[kPrim + 4], 1);  // ABE
    EXPECT_EQ(b[kPrim + 7], 1);  // CTXT
    EXPECT_EQ(b[kPrimReg + 1], 1); // PRIM's own IIP
    EXPECT_EQ(b[kPrmode + 4], 1);
    EXPECT_EQ(b[kAc], 0);
    // The current colour is the last RGBAQ written, 0x10FF2080 with Q 0x3F000000: red is the low
    // byte 0x80, alpha the high byte 0x10, and Q is 0.5.
    EXPECT_EQ(b[kRgba + 0], 0x80);
    EXPECT_EQ(b[kRgba + 3], 0x10);
    EXPECT_EQ(f32(b, 250), 0.5f); // Q
    EXPECT_EQ(le32(b, 254), 0x3F000000u);
    EXPECT_EQ(le32(b, 258), 0x3E800000u);
    EXPECT_EQ(b[kFogF], 0x77);
    // FOGCOL 0x102030 is stored low byte first, so 0x30 comes right after the fog value and 0x10
    // two bytes later.
    EXPECT_EQ(b[267], 0x30);
    EXPECT_EQ(b[269], 0x10);
    EXPECT_EQ(b[kPabe], 1);
    EXPECT_EQ(le64(b, 271), 2u);      // SCANMSK
    EXPECT_EQ(le64(b, 279), 0x1234u); // DIMX
    EXPECT_EQ(le64(b, 295), 1u);      // COLCLAMP
    EXPECT_EQ(b[kTexa + 0], 0x10);
    EXPECT_EQ(b[kTexa + 1], 1);
    EXPECT_EQ(b[kTexa + 2], 0x70);
    EXPECT_EQ(b[kTexclut + 0], 3);
    EXPECT_EQ(b[kTexclut + 1], 5);
    EXPECT_EQ(le16(b, kTexclut + 2), 9);
    // The transfer registers are those of the cut PSMCT24 upload, the last one the scene sets up;
    // the earlier palette and texture uploads have been overwritten.
    EXPECT_EQ(le32(b, kBitbltbuf + 6), 0x1000u); // dbp
    EXPECT_EQ(b[kBitbltbuf + 11], GSPsm::PSMCT24);
    EXPECT_EQ(le16(b, kTrxpos + 4), 3); // dsax
    EXPECT_EQ(le16(b, kTrxpos + 6), 2); // dsay
    EXPECT_EQ(le16(b, kTrxreg), 4);
    EXPECT_EQ(le32(b, kTrxdir), 0u);

    // The two queued vertices: position in pixels, Z, colour, Q.
    EXPECT_EQ(f32(b, kVertices + 0), 16.0f + 10.0f);
    // Positions are saved before XYOFFSET is subtracted. Here y was sent as 0x200 + 16 * 100 =
    // 2112 sixteenths of a pixel, which is 132, or the offset's 32 plus 100.
    EXPECT_EQ(f32(b, kVertices + 4), 32.0f + 100.0f);
    double z;
    const uint64_t zbits = le64(b, kVertices + 8);
    std::memcpy(&z, &zbits, 8);
    EXPECT_EQ(z, double(0x1234));
    EXPECT_EQ(b[kVertices + 16], 0x10);
    EXPECT_EQ(f32(b, kVertices + 20), 1.0f);
    // The second vertex starts 37 bytes after the first. It must hold its own colour, Q and S, not
    // those that were current when the first was queued.
    EXPECT_EQ(f32(b, kVertices + 37 + 0), 16.0f + 200.0f);
    EXPECT_EQ(b[kVertices + 37 + 19], 0x10); // A
    EXPECT_EQ(f32(b, kVertices + 37 + 20), 0.5f);
    EXPECT_EQ(f32(b, kVertices + 37 + 24), 0.5f); // S
    EXPECT_EQ(le32(b, kVertexCount), 2u);
    // Only a lower bound, since the scene kicks more vertices than the two still waiting.
    EXPECT_GE(le32(b, kKickCount), 2u);
    EXPECT_EQ(b[kHasPref], 0);
}

TEST(GSState, RoundTripMidFrameIsByteExact) {
    for (BackendKind kind : {BackendKind::Cpu, BackendKind::Vulkan}) {
        StateRig a(kind);
        sceneFirstHalf(a);
        const std::vector<uint8_t> blob = a.save();
        ASSERT_GT(blob.size(), kChunk);
        EXPECT_EQ(blob[kPresent], 1);
        // The length counts the chunk alone, not the 596 bytes before it.
        EXPECT_EQ(le32(blob, kLength), blob.size() - kChunk);
        EXPECT_EQ(std::string(blob.begin() + kChunk, blob.begin() + kChunk + 4), "GCPU");
        // The upload is still open with two bytes of a pixel carried over.
        ASSERT_NE(a.cpu, nullptr);
        EXPECT_EQ(rasterOf(*a.cpu).transfer.direction, 0u);
        // Eight bytes of a three-byte format make two whole pixels and leave 8 - 6 = 2 bytes
        // waiting for the next write.
        EXPECT_EQ(rasterOf(*a.cpu).transfer.carryCount, 2);
        // The palette is loaded.
        bool paletteLoaded = false;
        // An all-zero palette would make the later memcmp pass even if the load had skipped the
        // CLUT.
        for (uint16_t c : rasterOf(*a.cpu).clut) paletteLoaded |= c != 0;
        EXPECT_TRUE(paletteLoaded);

        StateRig b(kind);
        b.reg(FRAME_1, 0x1FF); // something to overwrite
        // Local memory is carried over by hand. Both vectors have the same size, so the assignment
        // fills the existing storage, and the pointer given to attachMemory still refers to it.
        b.vram = a.vram;
        size_t offset = 0;
        ASSERT_TRUE(b.core->loadState(blob.data(), blob.size(), offset));
        EXPECT_EQ(offset, blob.size());
        EXPECT_EQ(b.save(), blob);
        EXPECT_EQ(std::memcmp(rasterOf(*a.cpu).clut, rasterOf(*b.cpu).clut, sizeof(rasterOf(*a.cpu).clut)), 0);

        // Caches are not saved: once a TEXFLUSH has passed the next frame matches.
        const std::vector<uint8_t> mid = a.vram;
        // Its five HWREG writes bring 40 bytes; with the 8 already sent that is 48, exactly 4 x 4
        // pixels of 3 bytes. The first new pixel is right only if the two carried bytes were
        // restored.
        sceneSecondHalf(a);
        sceneSecondHalf(b);
        // Guards the comparison below: two frames that drew nothing would match as well.
        EXPECT_FALSE(a.vram == mid);
        EXPECT_TRUE(a.vram == b.vram);
        EXPECT_EQ(a.save(), b.save());
    }
}

// The Vulkan double wraps a software backend, and the equality below shows that both kinds write
// the same bytes. A state saved under one can therefore be loaded under the other.
TEST(GSState, BackendsReadEachOthersChunk) {
    StateRig cpu(BackendKind::Cpu), vulkan(BackendKind::Vulkan);
    sceneFirstHalf(cpu);
    sceneFirstHalf(vulkan);
    const std::vector<uint8_t> fromCpu = cpu.save(), fromVulkan = vulkan.save();
    EXPECT_EQ(fromCpu, fromVulkan);

    StateRig toVulkan(BackendKind::Vulkan), toCpu(BackendKind::Cpu);
    // Set by hand so that the check after the load can see it being cleared.
    toVulkan.vulkan->impl()->gpuCopies = true;
    ASSERT_TRUE(toVulkan.load(fromCpu));
    EXPECT_FALSE(toVulkan.vulkan->impl()->gpuCopies); // the load dropped the GPU side
    ASSERT_TRUE(toCpu.load(fromVulkan));
    EXPECT_EQ(toVulkan.save(), fromCpu);
    EXPECT_EQ(toCpu.save(), fromVulkan);
}

TEST(GSState, BlobWithoutBackendStateDropsCaches) {
    StateRig source(BackendKind::Recording);
    sceneFirstHalf(source);
    const std::vector<uint8_t> blob = source.save();
    ASSERT_EQ(blob[kPresent], 0);

    StateRig cpu(BackendKind::Cpu);
    rasterOf(*cpu.cpu).clut[7] = 0x1234;
    // Read before the first load, because each of the three loads into this rig is expected to
    // raise it by one.
    const uint64_t serial = rasterOf(*cpu.cpu).serialCounter;
    ASSERT_TRUE(cpu.load(blob));
    EXPECT_EQ(rasterOf(*cpu.cpu).serialCounter, serial + 1); // invalidateAllTextures ran
    EXPECT_EQ(rasterOf(*cpu.cpu).clut[7], 0x1234);           // the backend's own state stays
    // The core's registers are restored in full even though the backend got nothing.
    EXPECT_EQ(cpu.core->registers().contexts[0].tex0.tbp0, kTextureBlock);

    StateRig vulkan(BackendKind::Vulkan);
    vulkan.vulkan->impl()->gpuCopies = true;
    ASSERT_TRUE(vulkan.load(blob));
    // Exactly one invalidation: the core has to ask for it, since no chunk reaches the backend to
    // do so.
    EXPECT_EQ(vulkan.vulkan->invalidations, 1);
    EXPECT_FALSE(vulkan.vulkan->impl()->gpuCopies);

    // A Vulkan backend without its implementation object writes no chunk; the blob
    // then says so and restores anywhere.
    StateRig bare(BackendKind::VulkanWithoutImpl);
    sceneFirstHalf(bare);
    const std::vector<uint8_t> bareBlob = bare.save();
    EXPECT_EQ(bareBlob.size(), kChunk);
    EXPECT_EQ(bareBlob[kPresent], 0);
    EXPECT_TRUE(cpu.load(bareBlob));

    // Present but empty is read as "no backend state".
    std::vector<uint8_t> flagged = blob;
    // The length field stays 0, which is what makes this "present but empty".
    flagged[kPresent] = 1;
    EXPECT_TRUE(cpu.load(flagged));
    // Three loads so far, of blob, bareBlob and flagged, and each dropped the cached textures
    // once.
    EXPECT_EQ(rasterOf(*cpu.cpu).serialCounter, serial + 3);
}

TEST(GSState, LoadKeepsHistoryAndClearsReadback) {
    StateRig source(BackendKind::Recording);
    const std::vector<uint8_t> blob = source.save();

    StateRig rig(BackendKind::Recording);
    rig.priv[GSPrivRegs::PMODE] = 1;
    rig.log->image.width = 64;
    rig.log->image.height = 64;
    rig.log->image.pixels.assign(64 * 64 * 4, 9);
    rig.core->refreshDisplayReadback();
    // Recording must be on before the TEST_1 write, which is the single history entry expected
    // after the load.
    rig.core->setHistoryPaused(false);
    rig.reg(TEST_1, 5);
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    // Proves that a readback existed before the load; without this the failure expected afterwards
    // would show nothing.
    ASSERT_TRUE(rig.core->copyDisplayReadback(pixels, w, h));

    const uint64_t generation = gsStateGeneration.load();
    // The blob sits inside a larger buffer: the offset moves to its end.
    std::vector<uint8_t> buffer(10 + blob.size() + 7, 0xEE);
    std::copy(blob.begin(), blob.end(), buffer.begin() + 10);
    size_t offset = 10;
    ASSERT_TRUE(rig.core->loadState(buffer.data(), buffer.size(), offset));
    EXPECT_EQ(offset, 10 + blob.size());
    // Only growth is checked, not a step of one, because the counter is global and not tied to
    // this rig.
    EXPECT_GT(gsStateGeneration.load(), generation);
    EXPECT_FALSE(rig.core->copyDisplayReadback(pixels, w, h));
    EXPECT_EQ(rig.core->debugSnapshot().readbackValid, 0);
    EXPECT_FALSE(rig.core->isHistoryPaused());
    // One entry means that the old one survived and that the load added no register writes of its
    // own.
    ASSERT_EQ(rig.core->copyHistory().size(), 1u);
    EXPECT_EQ(rig.core->copyHistory()[0].value, 5u);
}

// ---- refused blobs ---------------------------------------------------------------

struct Damage {
    const char* name;
    // Edits a fresh copy of the good blob in place, and may also change its size.
    std::function<void(std::vector<uint8_t>&)> apply;
};

void setFloat(std::vector<uint8_t>& b, size_t at, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(b, at, bits);
}

// A refused load must be all or nothing: the offset, the core and the backend stay as they were,
// whichever check fails and however late it comes.
TEST(GSState, MalformedBlobsChangeNothing) {
    StateRig source(BackendKind::Cpu);
    sceneFirstHalf(source);
    const std::vector<uint8_t> good = source.save();
    const size_t chunkLength = good.size() - kChunk;

    // Each entry breaks one thing. The scene queues two vertices, yet the NaN goes into slot 2 and
    // the 4096 into slot 5, so unused slots are checked too. A count of 6 is refused although six
    // slots are stored.
    const std::vector<Damage> damages = {
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"version 0", [](auto& b) { put32(b, 4, 0); }},
        {"version 2", [](auto& b) { put32(b, 4, 2); }},
        {"prim type 8", [](auto& b) { b[kPrim] = 8; }},
        {"PRIM type 255", [](auto& b) { b[kPrimReg] = 255; }},
        {"PRMODE type 8", [](auto& b) { b[kPrmode] = 8; }},
        {"vertexCount 6", [](auto& b) { put32(b, kVertexCount, 6); }},
        {"vertexCount 7", [](auto& b) { put32(b, kVertexCount, 7); }},
        {"vertexCount -1", [](auto& b) { put32(b, kVertexCount, 0xFFFFFFFFu); }},
        {"vertex x NaN", [](auto& b) { setFloat(b, kVertices + 37 * 2, std::nanf("")); }},
        {"vertex y 4096", [](auto& b) { setFloat(b, kVertices + 37 * 5 + 4, 4096.0f); }},
        {"vertex x negative", [](auto& b) { setFloat(b, kVertices, -1.0f); }},
        {"L past the end", [=](auto& b) { put32(b, kLength, static_cast<uint32_t>(chunkLength + 1)); }},
        {"L huge", [](auto& b) { put32(b, kLength, 0xFFFFFFF0u); }},
        {"L short of the chunk", [=](auto& b) { put32(b, kLength, static_cast<uint32_t>(chunkLength - 1)); }},
        // The chunk reads fine but L names one byte more: before, the backend was
        // restored and the core was not.
        {"L past the chunk", [=](auto& b) {
             // The extra byte really exists, so the length passes the bounds check and only the
             // comparison with what the chunk used can refuse it.
             b.push_back(0);
             put32(b, kLength, static_cast<uint32_t>(chunkLength + 1));
         }},
        {"GCPU magic", [](auto& b) { b[kChunk] = 'X'; }},
        {"GCPU version 3", [](auto& b) { put32(b, kChunk + 4, 3); }},
    };

    // The target gets a state unlike the source's in registers, queued vertex and palette, so that
    // even a partly applied load would alter its saved blob.
    StateRig target(BackendKind::Cpu);
    target.reg(FRAME_1, 0x1AB);
    target.reg(PRIM, GS_PRIM_LINE);
    target.reg(XYZ2, xyz2Value(16, 16, 0));
    rasterOf(*target.cpu).clut[3] = 0xBEEF;
    const std::vector<uint8_t> before = target.save();
    // One target serves all the cases, each compared with the same earlier save, so a change
    // cannot hide behind a reload.
    for (const Damage& d : damages) {
        std::vector<uint8_t> blob = good;
        d.apply(blob);
        size_t offset = 0;
        EXPECT_FALSE(target.core->loadState(blob.data(), blob.size(), offset)) << d.name;
        EXPECT_EQ(offset, 0u) << d.name;
        EXPECT_EQ(target.save(), before) << d.name;
    }
    // Every cut of the blob is refused.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // Cuts below 596 end inside the fixed part; from 596 on, the length field names more bytes
        // than are left.
        size_t offset = 0;
        ASSERT_FALSE(target.core->loadState(good.data(), cut, offset)) << cut;
    }
    size_t offset = 0;
    EXPECT_FALSE(target.core->loadState(nullptr, good.size(), offset));
    EXPECT_EQ(target.save(), before);
    EXPECT_EQ(rasterOf(*target.cpu).clut[3], 0xBEEF);

    // A backend that refuses the chunk (no implementation object) leaves the core as
    // it was too.
    StateRig bare(BackendKind::VulkanWithoutImpl);
    bare.reg(FRAME_1, 0x1AB);
    const std::vector<uint8_t> bareBefore = bare.save();
    // The blob itself is good, as the other tests load its like, so the refusal comes from the
    // backend. The core must not have committed its registers by then.
    EXPECT_FALSE(bare.load(good));
    EXPECT_EQ(bare.save(), bareBefore);
}

TEST(GSState, FlagAndFieldBytesAreNormalised) {
    StateRig source(BackendKind::Recording);
    sceneFirstHalf(source);
    std::vector<uint8_t> blob = source.save();
    // Starts at 1 because byte 0 is the primitive type, where 0xFF would be refused instead of
    // normalised.
    for (size_t i = 1; i < 9; ++i) blob[kPrim + i] = 0xFF;
    blob[kAc] = 2;
    blob[kPabe] = 0x80;
    blob[kTexa + 1] = 7;
    blob[kHasPref] = 0x10;
    // Bit 0 is clear here, yet the flag must read as 1: a nonzero byte counts as set, and masking
    // with 1 would give 0.
    blob[kCtx1 + kCZmsk] = 0xFE;
    blob[kCtx1 + kCCsa] = 0xFF; // CSA is five bits
    blob[kCtx2 + kCPsm] = 0xC2; // PSM six bits
    // The base keeps 14 bits, so this has to come back as 0x3FFF.
    put32(blob, kPrefBase, 0xFFFFFFFFu);

    StateRig rig(BackendKind::Recording);
    ASSERT_TRUE(rig.load(blob));
    const GSRegisterFile r = rig.core->registers();
    const GSPrim& p = r.prim;
    for (uint8_t v : {p.iip, p.tme, p.fge, p.abe, p.aa1, p.fst, p.ctxt, p.fix}) EXPECT_EQ(v, 1);
    EXPECT_TRUE(r.prmodeContinuous);
    EXPECT_TRUE(r.pabe);
    EXPECT_TRUE(r.texa.aem);
    EXPECT_TRUE(r.hasPreferredSource);
    EXPECT_EQ(r.contexts[0].zmsk, 1);
    EXPECT_EQ(r.contexts[0].tex0.csa, 0x1F);
    EXPECT_EQ(r.contexts[1].psm, 2);
    EXPECT_EQ(r.preferredSource.base, 0x3FFFu);

    // The save writes the normalised values, so it differs from the blob that was loaded.
    const std::vector<uint8_t> again = rig.save();
    EXPECT_EQ(again[kAc], 1);
    EXPECT_EQ(again[kPabe], 1);
    EXPECT_EQ(again[kCtx1 + kCZmsk], 1);
    EXPECT_EQ(again[kPrim + 8], 1);
}

TEST(GSState, SaveFlushesAndSyncsTheBackend) {
    StateRig rig(BackendKind::Recording);
    // Drops what building the rig may have logged, so the exact comparison below sees the save
    // alone.
    rig.log->ops.clear();
    rig.save();
    // The order matters: pending drawing is flushed first, and the sync that follows then covers
    // it.
    EXPECT_EQ(rig.log->ops, (std::vector<std::string>{"flush", "sync"}));
    EXPECT_EQ(rig.log->syncs.back(), GS_SYNC_SAVE);
}

}  // namespace
