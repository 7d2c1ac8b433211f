/*
 * Checks the palette buffer of the CPU backend: when a load happens, which entries it fills and
 * what colour an index then yields. The buffer is 512 halfwords; a 32-bit colour keeps its low
 * half at entry k and its high half at k + 256. Loads read GS memory through a page copy, so a
 * test that changes memory must flush before the next load can see it. The broad tests compare
 * with a separate model that receives the same loads in the same order. The last test drives the
 * same unit through register writes to the core.
 */
#include "gs/cpu/clut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_core.h"
#include "gs/gs_registers.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"
#include "tests/gs/texture_model.h"

namespace {

// Block addresses; at 256 bytes a block the two palettes lie 1 MiB apart and can't overlap.
constexpr uint32_t kCbpA = 0x1000, kCbpB = 0x2000;

class ClutTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    // Bound to the raster inside be, so be has to stay declared above it: members initialise in
    // declaration order.
    GSCpuRaster& raster = rasterOf(*be);
    void SetUp() override {
        gsmodel::Rng rng(7);
        for (uint8_t& b : mem) b = static_cast<uint8_t>(rng.next());
        be->attachMemory(mem.data(), kGSMemorySize);
    }
    static GSTex0 tex0(uint8_t psm, uint32_t cbp, uint8_t cpsm, uint8_t csm, uint8_t csa, uint8_t cld) {
        GSTex0 t;
        t.psm = psm;
        t.cbp = cbp;
        t.cpsm = cpsm;
        t.csm = csm;
        t.csa = csa;
        t.cld = cld;
        return t;
    }
    std::vector<uint16_t> clut() const { return std::vector<uint16_t>(raster.clut, raster.clut + 512); }
    // Paints the first colour of a CSM1 CLUT at cbp with a recognisable value.
    void paint(uint32_t cbp, uint32_t colour) { gsmodel::write(mem.data(), GSPsm::PSMCT32, cbp, 1, 0, 0, colour); }
};

// What the steps pin down: CLD 0, 6 and 7 load nothing; 1 loads; 2 and 3 load and store the base
// in CBP0 or CBP1; 4 and 5 load only if the base differs from CBP0 or CBP1, then store it. The
// order matters, since each step relies on the bases left by the one before.
TEST_F(ClutTest, LoadControlFollowsCldAndTheCachedBases) {
    struct Step {
        uint8_t cld;
        uint32_t cbp;
        bool loads;
        uint32_t cbp0, cbp1;
    };
    // One sequence: each step paints a new first colour, loads, and checks whether it arrived.
    const Step steps[] = {
        {0, kCbpA, false, 0, 0},          {4, 0, false, 0, 0},  // CBP0 is 0 after reset
        {1, kCbpA, true, 0, 0},           {2, kCbpA, true, kCbpA, 0},
        {4, kCbpA, false, kCbpA, 0},      {4, kCbpB, true, kCbpB, 0},
        {3, kCbpA, true, kCbpB, kCbpA},   {5, kCbpA, false, kCbpB, kCbpA},
        {5, kCbpB, true, kCbpB, kCbpB},   {6, kCbpA, false, kCbpB, kCbpB},
        {7, kCbpA, false, kCbpB, kCbpB},
    };
    uint32_t colour = 0x11220000;
    for (const Step& s : steps) {
        // Changes the low half, the part that clut[0] holds, so each step's colour differs from
        // all earlier ones.
        ++colour;
        paint(s.cbp, colour);
        be->textureFlush();   // the page copy would otherwise keep the old colour
        const uint16_t before = raster.clut[0];
        be->loadClut(tex0(GSPsm::PSMT8, s.cbp, 0, 0, 0, s.cld), GSTexClut{});
        SCOPED_TRACE(testing::Message() << "cld " << int(s.cld) << " cbp " << s.cbp);
        EXPECT_EQ(raster.clut[0], s.loads ? uint16_t(colour) : before);
        EXPECT_EQ(raster.cbp0, s.cbp0);
        EXPECT_EQ(raster.cbp1, s.cbp1);
    }
}

TEST_F(ClutTest, NothingLoadsWithoutMemoryOrForNonIndexedFormats) {
    be->attachMemory(nullptr, 0);
    // CLD 2 and 3 would store their base if the load went ahead, so zero bases show that it
    // didn't.
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 2), GSTexClut{});
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 3), GSTexClut{});
    EXPECT_EQ(raster.cbp0, 0u);
    EXPECT_EQ(raster.cbp1, 0u);

    be->attachMemory(mem.data(), kGSMemorySize);
    const std::vector<uint16_t> zero(512, 0);
    for (uint8_t psm : {GSPsm::PSMCT32, GSPsm::PSMCT16, GSPsm::PSMZ32, uint8_t(9)}) {
        be->loadClut(tex0(psm, kCbpA, 0, 0, 0, 2), GSTexClut{});
        EXPECT_EQ(clut(), zero);
        EXPECT_EQ(raster.cbp0, 0u);
    }
    // CPSM 3 names no palette format: nothing loads and every colour is magenta.
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 3, 0, 0, 1), GSTexClut{});
    EXPECT_EQ(clut(), zero);
    GSDrawState st;
    EXPECT_EQ(raster.clutColor(5, 3, 0, 0, GSPsm::PSMT8, st), 0xFFFF00FFu);
}

// Every palette format, storage mode and a spread of CSA values, against the model.
TEST_F(ClutTest, LoadsAndColoursMatchTheModel) {
    struct Case {
        uint8_t psm, cpsm, csm, csa;
    };
    const Case cases[] = {
        {GSPsm::PSMT8, 0, 0, 0},   {GSPsm::PSMT8, 0, 0, 2},   {GSPsm::PSMT8, 1, 0, 15},  {GSPsm::PSMT8, 2, 0, 0},
        {GSPsm::PSMT8, 10, 0, 17}, {GSPsm::PSMT8, 0, 1, 3},   {GSPsm::PSMT8, 2, 1, 31},  {GSPsm::PSMT4, 0, 0, 0},
        {GSPsm::PSMT4, 0, 0, 9},   {GSPsm::PSMT4, 1, 1, 15},  {GSPsm::PSMT4, 2, 0, 17},  {GSPsm::PSMT4, 10, 1, 31},
        {GSPsm::PSMT8H, 0, 0, 1},  {GSPsm::PSMT4HL, 2, 0, 5}, {GSPsm::PSMT4HH, 0, 1, 7},
    };
    const texmodel::Texa texas[] = {{0x40, 0, 0x90}, {0x7F, 1, 0x11}};
    GSTexClut tc;
    tc.cbw = 3;
    tc.cou = 2;
    tc.cov = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << int(c.psm) << " cpsm " << int(c.cpsm) << " csm " << int(c.csm)
                                        << " csa " << int(c.csa));
        be->reset();
        // Start from a non-zero buffer so entries a load must not touch are checked too.
        texmodel::Clut model;
        be->loadClut(tex0(GSPsm::PSMT8, kCbpB, 10, 0, 0, 1), tc);
        model.load(mem.data(), GSPsm::PSMT8, kCbpB, 10, 0, 0, tc.cbw, tc.cou, tc.cov);
        // 256 colours of 32 bits fill all 512 entries. They come from kCbpB, so an entry that the
        // load under test wrongly touches takes different random bytes from kCbpA.
        be->loadClut(tex0(GSPsm::PSMT8, kCbpB, 0, 0, 0, 1), tc);
        model.load(mem.data(), GSPsm::PSMT8, kCbpB, 0, 0, 0, tc.cbw, tc.cou, tc.cov);

        be->loadClut(tex0(c.psm, kCbpA, c.cpsm, c.csm, c.csa, 1), tc);
        model.load(mem.data(), c.psm, kCbpA, c.cpsm, c.csm, c.csa, tc.cbw, tc.cou, tc.cov);
        ASSERT_EQ(clut(), std::vector<uint16_t>(model.e, model.e + 512));
        for (const texmodel::Texa& t : texas) {
            GSDrawState st;
            st.ta0 = static_cast<uint8_t>(t.ta0);
            st.aem = static_cast<uint8_t>(t.aem);
            st.ta1 = static_cast<uint8_t>(t.ta1);
            for (uint32_t i = 0; i < 256; ++i)
                ASSERT_EQ(raster.clutColor(i, c.cpsm, c.csm, c.csa, c.psm, st),
                          model.colour(i, c.psm, c.cpsm, c.csm, c.csa, t))
                    << "index " << i;
        }
    }
}

TEST_F(ClutTest, CsaPlacesColoursAsTheHardwareDoes) {
    // PSMT4 with a 16-bit palette and CSA 17: entries 272..287.
    be->loadClut(tex0(GSPsm::PSMT4, kCbpA, 2, 0, 17, 1), GSTexClut{});
    for (uint32_t k = 0; k < 512; ++k) {
        uint32_t x, y;
        // k - 272 wraps for smaller k, but the position is used only when k lies in 272..287.
        texmodel::Clut::csm1Position(k - 272, x, y);
        const uint16_t want = (k >= 272 && k < 288) ? uint16_t(gsmodel::read(mem.data(), 2, kCbpA, 1, x, y)) : 0;
        EXPECT_EQ(raster.clut[k], want) << k;
    }
    GSDrawState st;
    // CSA 17 adds 17 * 16 = 272, so index 3 reads entry 275. Alpha is masked off because it comes
    // from TEXA.
    EXPECT_EQ(raster.clutColor(3, 2, 0, 17, GSPsm::PSMT4, st) & 0xFFFFFF, expand16(raster.clut[275]) & 0xFFFFFF);

    // PSMT8, 32-bit palette, CSM1, CSA 2: entries 32..255 only.
    be->reset();
    // A known pattern in place of a load, so untouched entries can be told apart.
    std::memset(raster.clut, 0xAB, sizeof(raster.clut));
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 2, 1), GSTexClut{});
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(raster.clut[k], 0xABABu);
    EXPECT_NE(raster.clut[32], 0xABABu);
    auto entry32 = [&](uint32_t k) { return uint32_t(raster.clut[k]) | uint32_t(raster.clut[k + 256]) << 16; };
    // CSA 2 adds 32: index 10 reads entry 42. Index 250 is column 10 of row 240; the row would
    // become 272 and is held at 240, so it reads 250 again.
    EXPECT_EQ(raster.clutColor(10, 0, 0, 2, GSPsm::PSMT8, st), entry32(42));
    EXPECT_EQ(raster.clutColor(250, 0, 0, 2, GSPsm::PSMT8, st), entry32(250));   // row 272 stays on 240
}

TEST_F(ClutTest, TexaAlphaOfPaletteColours) {
    // Writes the buffer directly; the lookup takes whatever it holds, with no load needed.
    std::memset(raster.clut, 0, sizeof(raster.clut));
    raster.clut[1] = 0x8000;   // black with the alpha bit
    raster.clut[2] = 0x0000;
    raster.clut[3] = 0x0421;   // 8, 8, 8
    GSDrawState st;
    st.ta0 = 0x30;
    st.ta1 = 0x60;
    st.aem = 1;
    // The alpha bit picks TA1 and its absence TA0. AEM makes only a fully zero entry transparent,
    // so black with the bit set still gets 0x60. 0x0421 has 1 in each 5-bit channel, which widens
    // to 8.
    EXPECT_EQ(raster.clutColor(1, 2, 0, 0, GSPsm::PSMT8, st), 0x60000000u);
    EXPECT_EQ(raster.clutColor(2, 2, 0, 0, GSPsm::PSMT8, st), 0x00000000u);
    EXPECT_EQ(raster.clutColor(3, 2, 0, 0, GSPsm::PSMT8, st), 0x30080808u);
    st.aem = 0;
    EXPECT_EQ(raster.clutColor(2, 2, 0, 0, GSPsm::PSMT8, st), 0x30000000u);
    // 32-bit palettes keep their alpha; 24-bit ones take TA0.
    raster.clut[4] = 0x3456;
    raster.clut[4 + 256] = 0x9912;
    EXPECT_EQ(raster.clutColor(4, 0, 0, 0, GSPsm::PSMT8, st), 0x99123456u);
    EXPECT_EQ(raster.clutColor(4, 1, 0, 0, GSPsm::PSMT8, st), 0x30123456u);
}

TEST_F(ClutTest, OnlyAChangedLoadAdvancesTheGeneration) {
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 1), GSTexClut{});
    const uint64_t g = raster.clutGeneration;
    // Cleared by hand, so that only the load that follows could set it again.
    raster.rowHashesDirty = false;
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 1), GSTexClut{});
    EXPECT_EQ(raster.clutGeneration, g);
    EXPECT_FALSE(raster.rowHashesDirty);
    // The page copy keeps the old bytes until TEXFLUSH, as on the hardware.
    paint(kCbpA, 0x12345678);
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 1), GSTexClut{});
    EXPECT_EQ(raster.clutGeneration, g);
    be->textureFlush();
    be->loadClut(tex0(GSPsm::PSMT8, kCbpA, 0, 0, 0, 1), GSTexClut{});
    EXPECT_EQ(raster.clutGeneration, g + 1);
    EXPECT_TRUE(raster.rowHashesDirty);
    // 0x12345678 splits into its low half here and its high half 256 entries on.
    EXPECT_EQ(raster.clut[0], 0x5678);
    EXPECT_EQ(raster.clut[256], 0x1234);
}

// TEX0 and TEX2 register writes reach the CLUT unit with the context's fields.
TEST(ClutThroughTheCore, Tex0AndTex2WritesLoad) {
    std::vector<uint8_t> mem(kGSMemorySize);
    gsmodel::Rng rng(41);
    for (uint8_t& b : mem) b = static_cast<uint8_t>(rng.next());
    GSPrivRegs priv;
    GSCore core;
    auto owned = std::make_unique<GSCpuBackend>();
    // Taken before ownership moves to the core. Moving the pointer doesn't move the backend, so
    // the reference holds for as long as the core keeps it.
    GSCpuRaster& raster = rasterOf(*owned);
    core.setBackend(std::move(owned));
    core.attachMemory(mem.data(), kGSMemorySize, &priv);

    // CSM2 line: CBW 2, COU 1, COV 3; PSMT4 with a PSMCT16 palette at CBP 0x500, CSA 4, CLD 1.
    core.writeRegisterLocked(GSReg::TEXCLUT, 2 | (1ull << 6) | (3ull << 12));
    // Packs the TEX0 fields that concern the palette; the rest stay zero. TEXCLUT has to be
    // written before, since a CSM2 load takes its position from it.
    auto tex = [](uint64_t psm, uint64_t cbp, uint64_t cpsm, uint64_t csm, uint64_t csa, uint64_t cld) {
        return (psm << 20) | (cbp << 37) | (cpsm << 51) | (csm << 55) | (csa << 56) | (cld << 61);
    };
    core.writeRegisterLocked(GSReg::TEX0_1, tex(GSPsm::PSMT4, 0x500, 2, 1, 4, 1));
    texmodel::Clut model;
    model.load(mem.data(), GSPsm::PSMT4, 0x500, 2, 1, 4, 2, 1, 3);
    EXPECT_EQ(std::vector<uint16_t>(raster.clut, raster.clut + 512), std::vector<uint16_t>(model.e, model.e + 512));
    // TEX2 of context 2: PSMT8, 32-bit CSM1 palette at 0x600, CLD 2 (sets CBP0).
    core.writeRegisterLocked(GSReg::TEX2_2, tex(GSPsm::PSMT8, 0x600, 0, 0, 0, 2));
    model.load(mem.data(), GSPsm::PSMT8, 0x600, 0, 0, 0, 2, 1, 3);
    EXPECT_EQ(std::vector<uint16_t>(raster.clut, raster.clut + 512), std::vector<uint16_t>(model.e, model.e + 512));
    EXPECT_EQ(raster.cbp0, 0x600u);
}

}  // namespace
