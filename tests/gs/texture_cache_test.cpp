#include "gs/cpu/texture_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

class TextureCacheTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    GSCpuRaster& raster = rasterOf(*be);
    void SetUp() override {
        gsmodel::Rng rng(11);
        for (uint8_t& b : mem) b = static_cast<uint8_t>(rng.next());
        be->attachMemory(mem.data(), kGSMemorySize);
    }
    static GSDrawState tex(uint8_t psm, uint32_t tbp0, uint32_t tbw = 1, uint16_t w = 8, uint16_t h = 8) {
        GSDrawState st;
        st.context.tex0.psm = psm;
        st.context.tex0.tbp0 = tbp0;
        st.context.tex0.tbw = static_cast<uint8_t>(tbw);
        st.texWidth = w;
        st.texHeight = h;
        return st;
    }
    const TextureCacheSlot& mru() const { return raster.textureSlots[raster.mruSlot]; }
    size_t validSlots() const {
        size_t n = 0;
        for (const TextureCacheSlot& s : raster.textureSlots) n += s.valid;
        return n;
    }
};

// The hashes are written out here from their definitions: FNV-1a over whole 64-bit
// values, then the two 64-bit finalisers.
TEST_F(TextureCacheTest, KeyAndClutRowHashesFollowTheirDefinitions) {
    TextureKey k;
    k.tbp0 = 0x1234;
    k.tbw = 5;
    k.psm = 0x14;
    k.width = 64;
    k.height = 32;
    k.cpsm = 2;
    k.csm = 1;
    k.csa = 17;
    k.texaKey = 0x7F0180;
    k.epoch = 9;
    k.clutHash = 0xDEADBEEFCAFEF00Dull;
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t v : {(5ull << 32) | 0x1234, (32ull << 32) | (64ull << 16) | 0x14, (17ull << 32) | (1ull << 16) | 2,
                       0x7F0180ull, 9ull, 0xDEADBEEFCAFEF00Dull})
        h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    EXPECT_EQ(textureKeyHash(k), h);

    for (int i = 0; i < 512; ++i) raster.clut[i] = static_cast<uint16_t>(i * 77 + 3);
    raster.rehashClutRows();
    for (uint32_t r = 0; r < 16; ++r) {
        uint64_t g = 0xcbf29ce484222325ull;
        for (uint32_t e = 16 * r; e < 16 * r + 16; ++e)
            g = (g ^ (uint64_t(raster.clut[e]) | uint64_t(raster.clut[e + 256]) << 16)) * 0x100000001b3ull;
        g ^= g >> 30;
        g *= 0xbf58476d1ce4e5b9ull;
        g ^= g >> 27;
        EXPECT_EQ(raster.rowHash[r], g) << r;
    }
}

TEST_F(TextureCacheTest, RepeatedLookupsHitWithoutDecoding) {
    const GSDrawState st = tex(GSPsm::PSMCT32, 0x400);
    const uint32_t* first = raster.lookupTexture(st);
    const uint64_t serial = mru().serial;
    // Memory changed behind the cache's back (nothing marked) is not seen: no decode.
    mem[0x400 * 256] ^= 0xFF;
    const uint32_t before = first[0];
    EXPECT_EQ(raster.lookupTexture(st), first);
    EXPECT_EQ(mru().serial, serial);
    EXPECT_EQ(first[0], before);
    // A draw of the other context with the same texture shares the slot: its state
    // differs in everything but the key (frame, depth, tests, blend, wrap, filter).
    GSDrawState other = st;
    other.prim.ctxt = 1;
    GSDrawContext& c = other.context;
    c.fbp = 77;
    c.fbw = 3;
    c.psm = GSPsm::PSMCT16;
    c.zbp = 90;
    c.test = 0x5A5A;
    c.alpha = 0x44;
    c.clamp = 5;
    c.scax1 = 99;
    other.bilinear = true;
    EXPECT_EQ(raster.lookupTexture(other), first);
    EXPECT_EQ(mru().serial, serial);
}

TEST_F(TextureCacheTest, EveryKeyFieldSeparatesSlots) {
    const GSDrawState base = tex(GSPsm::PSMCT32, 0x400);
    raster.lookupTexture(base);
    std::vector<GSDrawState> variants;
    for (int i = 0; i < 6; ++i) variants.push_back(base);
    variants[0].ta0 = 0x10;   // TEXA matters even for PSMCT32
    variants[1].aem = 1;
    variants[2].ta1 = 0x33;
    variants[3].context.tex0.tbw = 2;
    variants[4].texWidth = 16;
    variants[5].context.tex0.psm = GSPsm::PSMZ32;
    std::set<uint64_t> slots{raster.mruSlot};
    for (const GSDrawState& v : variants) {
        raster.lookupTexture(v);
        slots.insert(raster.mruSlot);
    }
    EXPECT_EQ(slots.size(), 7u);
    EXPECT_EQ(validSlots(), 7u);
}

TEST_F(TextureCacheTest, FourBitTexturesKeyOnTheirOwnClutRow) {
    GSDrawState st = tex(GSPsm::PSMT4, 0x800);
    st.context.tex0.csa = 2;
    raster.lookupTexture(st);
    const uint64_t slotA = raster.mruSlot, serialA = mru().serial;
    // Another row of the CLUT changes: the CSA 2 texture keeps its slot.
    raster.clut[5 * 16 + 3] ^= 0x1111;
    raster.clutGeneration += 1;
    raster.rowHashesDirty = true;
    raster.lookupTexture(st);
    EXPECT_EQ(raster.mruSlot, slotA);
    EXPECT_EQ(mru().serial, serialA);
    // Another CSA picks another row hash and so another slot.
    st.context.tex0.csa = 5;
    raster.lookupTexture(st);
    EXPECT_NE(raster.mruSlot, slotA);
    // Its own row changing gives a fresh decode.
    raster.clut[2 * 16 + 1] ^= 0x00F0;
    raster.rowHashesDirty = true;
    st.context.tex0.csa = 2;
    raster.lookupTexture(st);
    EXPECT_GT(mru().serial, serialA);
}

TEST_F(TextureCacheTest, IdenticalClutReloadKeepsEightBitTexturesHitting) {
    GSDrawState st = tex(GSPsm::PSMT8, 0x800);
    st.context.tex0.cbp = 0x2000;
    st.context.tex0.cld = 1;
    be->loadClut(st.context.tex0, st.texclut);
    raster.lookupTexture(st);
    const uint64_t serial = mru().serial, generation = raster.clutGeneration;
    be->loadClut(st.context.tex0, st.texclut);
    EXPECT_EQ(raster.clutGeneration, generation);
    raster.lookupTexture(st);
    EXPECT_EQ(mru().serial, serial);
    // A CSM1 texture of a second address with the same palette reuses the palette entry.
    GSDrawState other = st;
    other.context.tex0.tbp0 = 0x900;
    raster.lookupTexture(other);
    size_t palettes = 0;
    for (const PaletteCacheEntry& p : raster.paletteCache) palettes += p.valid;
    EXPECT_EQ(palettes, 1u);
}

TEST_F(TextureCacheTest, Csm2TexturesKeyOnTheirColours) {
    GSDrawState st = tex(GSPsm::PSMT8, 0x800);
    GSTex0& t = st.context.tex0;
    t.csm = 1;
    t.cbp = 0x2000;
    t.cld = 1;
    st.texclut.cbw = 4;
    be->loadClut(t, st.texclut);
    const uint32_t* a = raster.lookupTexture(st);
    const uint64_t slotA = raster.mruSlot, serialA = mru().serial;
    const uint32_t first = a[0];
    EXPECT_EQ(raster.lookupTexture(st), a);
    EXPECT_EQ(mru().serial, serialA);
    // New colours on the CLUT line: the same memory decodes to another slot.
    for (uint32_t x = 0; x < 256; ++x) gsmodel::write(mem.data(), GSPsm::PSMCT32, 0x2000, 4, x, 0, ~x * 0x01010101u);
    be->textureFlush();
    be->loadClut(t, st.texclut);
    const uint32_t* b = raster.lookupTexture(st);
    EXPECT_NE(raster.mruSlot, slotA);
    const uint32_t index = gsmodel::read(mem.data(), GSPsm::PSMT8, 0x800, 1, 0, 0);
    EXPECT_EQ(b[0], ~index * 0x01010101u);
    EXPECT_NE(b[0], first);
    // Other TEXA, same colours: 32-bit palettes ignore TEXA but the key does not.
    st.ta0 = 0x55;
    raster.lookupTexture(st);
    EXPECT_EQ(validSlots(), 3u);
}

TEST_F(TextureCacheTest, SlotsFillInOrderThenTheLeastRecentlyUsedGoes) {
    for (uint32_t i = 0; i < kTextureSlotCount; ++i) {
        raster.lookupTexture(tex(GSPsm::PSMCT32, i));
        ASSERT_EQ(raster.mruSlot, i);
    }
    raster.lookupTexture(tex(GSPsm::PSMCT32, 0));   // slot 0 is fresh again
    raster.lookupTexture(tex(GSPsm::PSMCT32, 5000));
    EXPECT_EQ(raster.mruSlot, 1u);
    EXPECT_EQ(validSlots(), kTextureSlotCount);
    // The replaced texture is gone, the other ones still hit.
    raster.lookupTexture(tex(GSPsm::PSMCT32, 2));
    EXPECT_EQ(raster.mruSlot, 2u);
    be->reset();
    raster.lookupTexture(tex(GSPsm::PSMCT32, 77));
    EXPECT_EQ(raster.mruSlot, 0u);
    raster.lookupTexture(tex(GSPsm::PSMCT32, 78));
    EXPECT_EQ(raster.mruSlot, 1u);
}

TEST_F(TextureCacheTest, WrittenBlocksDropTheTexturesThatReadThem) {
    // An 8 x 8 PSMCT32 texture at 0x400 reads one block of page 32.
    const GSDrawState st = tex(GSPsm::PSMCT32, 0x400);
    raster.lookupTexture(st);
    const uint64_t serial = mru().serial;
    raster.markWrittenRect(GSPsm::PSMCT32, 0x400, 1, 8, 0, 8, 8);   // another block of the page
    raster.lookupTexture(st);
    EXPECT_EQ(mru().serial, serial);
    // A pixel written one at a time is seen only after TEXFLUSH.
    be->writePixel(GSPsm::PSMCT32, 0x400, 1, 0, 0, 0xCAFEBABE);
    raster.lookupTexture(st);
    EXPECT_EQ(mru().serial, serial);
    be->textureFlush();
    const uint32_t* texels = raster.lookupTexture(st);
    EXPECT_GT(mru().serial, serial);
    EXPECT_EQ(texels[0], 0xCAFEBABEu);
    // A draw over its block drops it at once.
    const uint64_t serial2 = mru().serial;
    raster.markWrittenRect(GSPsm::PSMCT32, 0x400, 1, 4, 4, 1, 1);
    raster.lookupTexture(st);
    EXPECT_GT(mru().serial, serial2);
}

TEST_F(TextureCacheTest, DecodedStorageStaysBounded) {
    // Each 1024 x 1024 texture is 4 MiB of texels.
    for (uint32_t i = 0; i < 48; ++i) raster.lookupTexture(tex(GSPsm::PSMCT32, (i * 64) & 0x3FFF, 16, 1024, 1024));
    EXPECT_LE(raster.textureBytes, kTextureCacheByteLimit);
    uint64_t counted = 0;
    for (const TextureCacheSlot& s : raster.textureSlots) counted += s.texels.capacity() * sizeof(uint32_t);
    EXPECT_EQ(counted, raster.textureBytes);
    // The newest texture is still served, and hits.
    const GSDrawState last = tex(GSPsm::PSMCT32, (47 * 64) & 0x3FFF, 16, 1024, 1024);
    const uint32_t* a = raster.lookupTexture(last);
    const uint64_t serial = mru().serial;
    EXPECT_EQ(raster.lookupTexture(last), a);
    EXPECT_EQ(mru().serial, serial);
}

}  // namespace
