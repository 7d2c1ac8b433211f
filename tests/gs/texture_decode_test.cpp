/*
 * Checks the texture decoder against texels that the gsmodel and texmodel references compute from
 * the same memory bytes. The fixture attaches seeded random memory to a backend, and its tests
 * enter at one of two levels. At the upper level, loadClut has to run before lookupTexture,
 * because indexed formats take their colours from the loaded CLUT. At the lower level, a
 * hand-filled TextureDecodeJob goes straight to the decode functions, so palette and alpha values
 * must be supplied in final form. Where a format has several decode paths, they run on the same
 * job and must agree texel for texel.
 */
#include "gs/cpu/texture_decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"
#include "tests/gs/png_dump.h"
#include "tests/gs/texture_model.h"

namespace {

class TextureDecodeTest : public ::testing::Test {
protected:
    // The backend works on this buffer directly, so it is declared first and outlives the backend.
    // The fixed seed makes a mismatch repeatable.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override {
        gsmodel::Rng rng(3);
        for (uint8_t& b : mem) b = static_cast<uint8_t>(rng.next());
        be->attachMemory(mem.data(), kGSMemorySize);
    }

    void dumpPair(const char* name, const uint32_t* got, const std::vector<uint32_t>& want, uint32_t w,
                  uint32_t h) {
        // Texels are RGBA8 with R in the low byte: the byte order of the PNG rows.
        writePngRgba(testPicturePath(std::string(name) + "_got.png"), int(w), int(h),
                     reinterpret_cast<const uint8_t*>(got));
        writePngRgba(testPicturePath(std::string(name) + "_want.png"), int(w), int(h),
                     reinterpret_cast<const uint8_t*>(want.data()));
    }
};

// tw and th are base-2 logarithms, as in TEX0: 8 and 6 mean 256 x 64 texels.
struct DecodeCase {
    uint8_t psm;
    uint32_t tbp0, tbw, tw, th;
    uint8_t cpsm, csm, csa;
};

// The whole lookup path (CLUT, palette, decoder, banding) against the model, over
// every supported format, aligned and unaligned bases, odd widths and banded sizes.
TEST_F(TextureDecodeTest, EveryFormatMatchesTheModel) {
    // CSA counts steps of 16 CLUT entries. The value 19 is paired with a 16-bit CLUT, where it
    // starts at entry 304 of 512; with 32-bit colours only its low four bits would count. The
    // 8-bit case with cpsm 1 and csa 3 skips slots 0 to 47 and sticks at the last row of 16.
    const DecodeCase cases[] = {
        {GSPsm::PSMCT32, 0x0000, 4, 8, 6, 0, 0, 0},   {GSPsm::PSMCT32, 0x0123, 3, 6, 5, 0, 0, 0},
        {GSPsm::PSMCT32, 0x3FE0, 4, 8, 8, 0, 0, 0},   // runs past the end of memory
        {GSPsm::PSMCT24, 0x0040, 2, 7, 4, 0, 0, 0},   {GSPsm::PSMCT16, 0x0200, 4, 8, 8, 0, 0, 0},
        {GSPsm::PSMCT16S, 0x0209, 1, 5, 6, 0, 0, 0},  {GSPsm::PSMZ32, 0x0400, 2, 7, 5, 0, 0, 0},
        {GSPsm::PSMZ24, 0x0401, 2, 6, 3, 0, 0, 0},    {GSPsm::PSMZ16, 0x0600, 2, 7, 6, 0, 0, 0},
        {GSPsm::PSMZ16S, 0x0600, 0, 4, 4, 0, 0, 0},   // TBW 0 is used as 1
        {GSPsm::PSMT8, 0x0800, 4, 8, 8, 0, 0, 0},     {GSPsm::PSMT8, 0x0800, 2, 7, 3, 1, 0, 3},
        {GSPsm::PSMT8, 0x0805, 4, 8, 7, 2, 1, 0},     {GSPsm::PSMT8, 0x0800, 3, 6, 6, 10, 0, 5},
        {GSPsm::PSMT8, 0x0800, 2, 3, 2, 0, 0, 0},     {GSPsm::PSMT4, 0x0A00, 4, 8, 8, 0, 0, 7},
        {GSPsm::PSMT4, 0x0A11, 2, 7, 6, 2, 1, 19},    {GSPsm::PSMT4, 0x0A00, 1, 5, 7, 1, 0, 2},
        {GSPsm::PSMT8H, 0x0C00, 4, 8, 6, 0, 0, 0},    {GSPsm::PSMT4HL, 0x0C00, 2, 6, 6, 2, 0, 3},
        {GSPsm::PSMT4HH, 0x0C07, 2, 7, 5, 0, 1, 1},
    };
    for (const DecodeCase& c : cases) {
        // One set has AEM off, the other has it on with TA1 below TA0, so swapped alphas or an
        // ignored AEM change the result.
        for (const texmodel::Texa& texa : {texmodel::Texa{0x20, 0, 0xC0}, texmodel::Texa{0x7F, 1, 0x05}}) {
            SCOPED_TRACE(testing::Message() << "psm " << int(c.psm) << " tbp0 " << c.tbp0 << " tbw " << c.tbw << " "
                                            << (1u << c.tw) << "x" << (1u << c.th) << " aem " << texa.aem);
            GSDrawState st;
            GSTex0& t = st.context.tex0;
            t.tbp0 = c.tbp0;
            t.tbw = static_cast<uint8_t>(c.tbw);
            t.psm = c.psm;
            t.tw = static_cast<uint8_t>(c.tw);
            t.th = static_cast<uint8_t>(c.th);
            t.cbp = 0x3000;
            t.cpsm = c.cpsm;
            t.csm = c.csm;
            t.csa = c.csa;
            t.cld = 1;
            st.texWidth = static_cast<uint16_t>(1u << c.tw);
            st.texHeight = static_cast<uint16_t>(1u << c.th);
            st.ta0 = static_cast<uint8_t>(texa.ta0);
            st.aem = static_cast<uint8_t>(texa.aem);
            st.ta1 = static_cast<uint8_t>(texa.ta1);
            GSTexClut tc;
            // These three matter for CSM2 (csm 1) alone: the model then reads the palette from row
            // 3, starting at column 16.
            tc.cbw = 2;
            tc.cou = 1;
            tc.cov = 3;
            be->loadClut(t, tc);
            // A zeroed model buffer per case is enough, because colour() reads just the entries
            // that load() has filled for the same psm, cpsm, csm and csa.
            texmodel::Clut clut;
            if (texmodel::indexed(c.psm))
                clut.load(mem.data(), c.psm, t.cbp, c.cpsm, c.csm, c.csa, tc.cbw, tc.cou, tc.cov);
            const uint32_t* got = rasterOf(*be).lookupTexture(st);
            ASSERT_NE(got, nullptr);
            texmodel::Tex mt{c.tbp0, c.tbw, c.psm, st.texWidth, st.texHeight, c.cpsm, c.csm, c.csa, texa};
            std::vector<uint32_t> want(size_t(st.texWidth) * st.texHeight);
            for (uint32_t y = 0; y < st.texHeight; ++y)
                for (uint32_t x = 0; x < st.texWidth; ++x)
                    want[size_t(y) * st.texWidth + x] = texmodel::texel(mem.data(), clut, mt, x, y);
            const bool same = std::equal(want.begin(), want.end(), got);
            // The pictures are written before the assertion, which leaves the test on failure.
            // That also means the fixed file name holds the first mismatch.
            if (!same) dumpPair("decode_mismatch", got, want, st.texWidth, st.texHeight);
            ASSERT_TRUE(same);
        }
    }
}

TEST_F(TextureDecodeTest, UnknownFormatDecodesToMagenta) {
    GSDrawState st;
    st.context.tex0.psm = 9;
    st.texWidth = 16;
    st.texHeight = 4;
    const uint32_t* got = rasterOf(*be).lookupTexture(st);
    // With R in the low byte this is R 255, G 0, B 255, A 255. The loop covers the full 16 x 4
    // texels.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], 0xFFFF00FFu);
}

// AEM clears alpha only for a colour of zero whose bit 15, if the format has one, is clear: raw
// 0x8000 still gets TA1. The Z formats ignore TEXA: a 16-bit Z texel turns bit 15 into alpha 0x80
// or 0, and a 24-bit one has alpha 0. Five-bit channels are multiplied by 8, so 31 becomes 0xF8
// and not 0xFF.
TEST_F(TextureDecodeTest, TexaRulesOfTheDirectColourFormats) {
    struct Case {
        uint8_t psm;
        uint32_t raw;
        bool aem;
        uint32_t want;
    };
    // TA0 = 0x11, TA1 = 0x22.
    const Case cases[] = {
        {GSPsm::PSMCT24, 0x000000, true, 0x00000000},   {GSPsm::PSMCT24, 0x000001, true, 0x11000001},
        {GSPsm::PSMCT24, 0x000000, false, 0x11000000},  {GSPsm::PSMCT16, 0x8000, true, 0x22000000},
        {GSPsm::PSMCT16, 0x0000, true, 0x00000000},     {GSPsm::PSMCT16, 0x0000, false, 0x11000000},
        {GSPsm::PSMCT16S, 0x7FFF, true, 0x11F8F8F8},    {GSPsm::PSMZ16, 0xFFFF, true, 0x80F8F8F8},
        {GSPsm::PSMZ16S, 0x0001, false, 0x00000008},    {GSPsm::PSMZ24, 0x000000, false, 0x00000000},
        {GSPsm::PSMZ24, 0xABCDEF, true, 0x00ABCDEF},    {GSPsm::PSMCT32, 0x12345678, true, 0x12345678},
    };
    for (const Case& c : cases) {
        gsmodel::write(mem.data(), c.psm, 0x100, 1, 0, 0, c.raw);
        uint32_t out = 0;
        TextureDecodeJob job;
        job.texels = &out;
        job.width = job.height = 1;
        job.tbp0 = 0x100;
        job.psm = c.psm;
        job.memory = mem.data();
        // A job takes TA0 and TA1 already shifted into the alpha byte, whereas GSDrawState holds
        // the plain register values.
        job.ta0 = 0x11u << 24;
        job.ta1 = 0x22u << 24;
        job.aem = c.aem;
        decodeTexture(job);
        EXPECT_EQ(out, c.want) << "psm " << int(c.psm) << " raw " << c.raw;
    }
}

TEST_F(TextureDecodeTest, T4OddNibbleTakesTheHighHalf) {
    uint32_t palette[16];
    // Entries carry their own index, so an output texel shows which index was decoded.
    for (uint32_t i = 0; i < 16; ++i) palette[i] = 0x1000 + i;
    gsmodel::write(mem.data(), GSPsm::PSMT4, 0x200, 1, 0, 0, 0x3);
    gsmodel::write(mem.data(), GSPsm::PSMT4, 0x200, 1, 1, 0, 0xC);   // nibble address 1
    uint32_t out[2] = {};
    TextureDecodeJob job;
    job.texels = out;
    job.width = 2;
    job.height = 1;
    job.tbp0 = 0x200;
    job.psm = GSPsm::PSMT4;
    job.memory = mem.data();
    job.palette = palette;
    decodeTexture(job);
    EXPECT_EQ(out[0], 0x1003u);
    EXPECT_EQ(out[1], 0x100Cu);
}

TEST_F(TextureDecodeTest, T8FourRowPathEqualsTheRowPath) {
    uint32_t palette[256];
    // XOR with a constant keeps the 256 entries distinct, and none of them is zero. A decoded
    // texel can therefore not be mistaken for the zero that the output buffers start with.
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x01010101u ^ 0x5A000000u;
    struct Case {
        uint32_t tbp0, tbw, w, h;
        int32_t first, last;
    };
    // Row ranges are inclusive. 1..126 and 3..90 neither start nor end on a multiple of four,
    // while 5..7 and 0..2 hold fewer than four rows, so leftover rows are exercised as well.
    const Case cases[] = {{0x0000, 2, 128, 64, 0, 63}, {0x0200, 4, 256, 128, 1, 126}, {0x3FC0, 2, 64, 96, 3, 90},
                          {0x0020, 6, 16, 8, 5, 7},    {0x0040, 8, 512, 64, 0, 2}};
    for (const Case& c : cases) {
        std::vector<uint32_t> a(size_t(c.w) * c.h, 0), b(size_t(c.w) * c.h, 0);
        TextureDecodeJob job;
        job.width = c.w;
        job.height = c.h;
        job.tbp0 = c.tbp0;
        job.tbw = c.tbw;
        job.psm = GSPsm::PSMT8;
        job.memory = mem.data();
        job.palette = palette;
        job.texels = a.data();
        decodeT8Rows(job, c.first, c.last);
        job.texels = b.data();
        decodeT8RowsByRow(job, c.first, c.last);
        EXPECT_EQ(a, b) << "tbp0 " << c.tbp0 << " rows " << c.first << ".." << c.last;
        // And the rows outside the range are left alone.
        for (int32_t y = 0; y < int32_t(c.h); ++y)
            if (y < c.first || y > c.last) {
                // The buffers were compared whole above, so looking at a covers b too.
                ASSERT_EQ(a[size_t(y) * c.w], 0u);
            }
    }
}

TEST_F(TextureDecodeTest, ThirtyTwoBitPathsGiveTheSameTexels) {
    struct Case {
        uint8_t psm;
        uint32_t tbp0, tbw, w, h;
        int32_t first, last;
    };
    // PSMCT32 blocks are 8 rows high: rows 0..8 put a single row into the second block row, and
    // 3..38 cuts blocks at both ends.
    const Case cases[] = {{GSPsm::PSMCT32, 0x0000, 4, 256, 64, 0, 63},  {GSPsm::PSMCT32, 0x0013, 3, 128, 40, 3, 38},
                          {GSPsm::PSMZ32, 0x3FF0, 2, 64, 32, 1, 30},    {GSPsm::PSMZ24, 0x0101, 1, 16, 16, 5, 12},
                          {GSPsm::PSMCT32, 0x0200, 1, 4, 8, 0, 7},      {GSPsm::PSMCT32, 0x0200, 16, 1024, 9, 0, 8}};
    for (const Case& c : cases) {
        std::vector<uint32_t> plain(size_t(c.w) * c.h, 0);
        TextureDecodeJob job;
        job.width = c.w;
        job.height = c.h;
        job.tbp0 = c.tbp0;
        job.tbw = c.tbw;
        job.psm = c.psm;
        job.memory = mem.data();
        job.texels = plain.data();
        decode32RowsOnPath(job, c.first, c.last, Decode32Path::Plain);
        // The plain path is checked against the model first, since it is the reference for the
        // vector paths below. A step of 3 shares no factor with the 8-texel block width, so 24
        // columns are enough to visit each column position of a block.
        for (int32_t y = c.first; y <= c.last; ++y)
            for (uint32_t x = 0; x < c.w; x += 3) {
                const uint32_t raw = gsmodel::read(mem.data(), c.psm, c.tbp0, c.tbw, x, uint32_t(y));
                ASSERT_EQ(plain[size_t(y) * c.w + x], raw);
            }
        for (Decode32Path path : {Decode32Path::Sse2, Decode32Path::Avx2}) {
            // A new zeroed buffer keeps results of the previous path out, and comparing it whole
            // also shows a write outside first..last.
            std::vector<uint32_t> fast(plain.size(), 0);
            job.texels = fast.data();
            decode32RowsOnPath(job, c.first, c.last, path);
            EXPECT_EQ(fast, plain) << "psm " << int(c.psm) << " path " << int(path) << " rows " << c.first << ".."
                                   << c.last;
        }
    }
}

// The area decides, not one side: 2048 x 32 and 256 x 256 both hold 65536 texels and are banded,
// while 256 x 128 with 32768 is not.
TEST(TextureDecodeBanding, OnlyLargeTexturesAreBanded) {
    EXPECT_FALSE(textureDecodeIsBanded(256, 128));
    EXPECT_TRUE(textureDecodeIsBanded(256, 256));
    EXPECT_FALSE(textureDecodeIsBanded(1024, 16));
    EXPECT_TRUE(textureDecodeIsBanded(2048, 32));
}

}  // namespace
