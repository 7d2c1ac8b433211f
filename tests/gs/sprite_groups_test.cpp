// The eight-pixel group kernels: the AVX2 forms against their scalar twins on random
// states, masks and stored words.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gs/cpu/sprite_rows.h"
#include "gs/gs_memory.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// The kernels get one group's words through plain pointers. All 32 words are uint32_t with no
// padding between them, so a single memcmp over the struct is valid. It also catches a kernel that
// changes a word its lane mask should have left alone.
struct Words {
    uint32_t frame[16];
    uint32_t z[16];
};

Words randomWords(gsmodel::Rng& rng) {
    Words w;
    for (uint32_t& v : w.frame) v = rng.next() ^ (rng.next() << 16);
    // Half the depths stay below 0x2000000, one bit past the 24-bit range, and st.z is drawn the
    // same way. Stored and incoming depths therefore often lie close together and fall on both
    // sides of 0xFFFFFF.
    for (uint32_t& v : w.z) v = (rng.next() & 1) ? (rng.next() & 0x1FFFFFF) : (rng.next() ^ (rng.next() << 16));
    return w;
}

// Gives 0 to 3, every value a two-bit blend selector can hold.
uint8_t sel(gsmodel::Rng& rng) { return uint8_t(rng.next() % 4); }

}  // namespace

TEST(SpriteGroups, Avx2KernelsMatchTheScalarTwins) {
    const SpriteGroupKernels* avx2 = spriteGroupKernelsAvx2();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const SpriteGroupKernels& scalar = spriteGroupKernelsScalar();
    gsmodel::Rng rng(41);
    for (int it = 0; it < 4000; ++it) {
        // Half the groups are full. The others have bit 0 forced on, so a mask of 0xA4 becomes
        // 0xA5 and an empty mask never reaches the kernels.
        const uint32_t mask = (rng.next() & 1) ? kSpriteAllLanes : (rng.next() & 0xFF) | 1;

        SpriteLaneState st;
        st.r = uint8_t(rng.next());
        st.g = uint8_t(rng.next());
        st.b = uint8_t(rng.next());
        st.a = (rng.next() & 1) ? 0x80 : uint8_t(rng.next());
        st.z = (rng.next() & 1) ? (rng.next() & 0x1FFFFFF) : (rng.next() ^ (rng.next() << 16));
        // About a third of the masks are random bits. Of the rest, one in five is all ones and the
        // others are zero, so the uniform masks come up often as well.
        st.fbmsk = (rng.next() % 3 == 0) ? (rng.next() ^ (rng.next() << 16)) : (rng.next() % 5 == 0 ? ~0u : 0u);
        st.ztst = 1 + rng.next() % 3;
        st.atst = uint8_t(rng.next() % 8);
        st.aref = uint8_t(rng.next());
        st.blendA = sel(rng);
        st.blendB = sel(rng);
        st.blendC = sel(rng);
        st.blendD = sel(rng);
        st.fix = uint8_t(rng.next());
        st.tcc = rng.next() & 1;
        st.colourIdentity = rng.next() & 1;
        // colourIdentity implies rgbIdentity. The pair "colour but not rgb" is never generated,
        // and a new flag that depends on another has to be drawn with the same care.
        st.rgbIdentity = st.colourIdentity || (rng.next() & 1);
        st.z24 = rng.next() & 1;
        st.zWrite = rng.next() & 1;
        st.alphaTestTrivial = rng.next() & 1;
        st.abe = rng.next() & 1;
        st.fbaActive = rng.next() % 3 == 0;
        uint32_t texels[8];
        for (uint32_t& t : texels) t = rng.next() ^ (rng.next() << 16);

        const Words start = randomWords(rng);
        Words a = start, b = start;
        scalar.shadeSpritePixels8(st, a.frame, texels, a.z, mask);
        avx2->shadeSpritePixels8(st, b.frame, texels, b.z, mask);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "shadeSpritePixels8, iteration " << it;

        SpriteFillState fs;
        fs.fillR = uint8_t(rng.next());
        fs.fillG = uint8_t(rng.next());
        fs.fillB = uint8_t(rng.next());
        fs.a = uint8_t(rng.next());
        fs.fillA = (rng.next() & 1) ? fs.a : uint8_t(fs.a | 0x80);
        // The word must agree with the separate bytes, since a kernel may use either form. Bytes R
        // 0x11, G 0x22, B 0x33 and A 0x80 give 0x80332211.
        fs.fillWord = uint32_t(fs.fillA) << 24 | uint32_t(fs.fillB) << 16 | uint32_t(fs.fillG) << 8 | fs.fillR;
        fs.writeMask = st.fbmsk | ((rng.next() & 1) ? 0u : 0xFF000000u);
        fs.z = st.z;
        fs.ztst = st.ztst;
        fs.z24 = st.z24;
        fs.zWriteZ = rng.next() & 1;
        fs.abe = st.abe;
        fs.fbaAlpha = st.fbaActive;
        fs.blendA = st.blendA;
        fs.blendB = st.blendB;
        fs.blendC = st.blendC;
        fs.blendD = st.blendD;
        fs.fix = st.fix;
        a = start;
        b = start;
        scalar.fillSpritePixels8(fs, a.frame, a.z, mask);
        avx2->fillSpritePixels8(fs, b.frame, b.z, mask);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "fillSpritePixels8, iteration " << it;

        a = start;
        b = start;
        // The range runs to 0xFF, well past 0x80, which stands for 1.0 in GS blending.
        const uint32_t factor = rng.next() & 0xFF;
        scalar.blendFillPixels8(a.frame, fs.fillR, fs.fillG, fs.fillB, factor, uint32_t(fs.fillA) << 24);
        avx2->blendFillPixels8(b.frame, fs.fillR, fs.fillG, fs.fillB, factor, uint32_t(fs.fillA) << 24);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "blendFillPixels8, iteration " << it;
    }
}

TEST(SpriteGroups, Avx2FrameFilterMatchesTheScalarTwin) {
    const SpriteGroupKernels* avx2 = spriteGroupKernelsAvx2();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    gsEnsureSwizzleTables();
    std::vector<uint32_t> mem(kGSMemorySize / 4);
    gsmodel::Rng rng(43);
    for (uint32_t& w : mem) w = rng.next() ^ (rng.next() << 16);
    for (int it = 0; it < 3000; ++it) {
        SpriteFrameBilinear8 in;
        in.gsMem = mem.data();
        const uint32_t j0 = rng.next() % 64;
        // The base moves by 4 every 32 rows. For j0 = 31 the two rows get 32 and 36, so the filter
        // has to read its row pair from two different pages.
        in.rowBase0 = (j0 >> 5) * 4 + 32;
        in.rowBase1 = ((j0 + 1) >> 5) * 4 + 32;
        in.rowOffsets0 = gsSwizzleRowCT32(0, j0);
        in.rowOffsets1 = gsSwizzleRowCT32(0, j0 + 1);
        in.fv = rng.next() & 0xFF;
        // Gives 15, 31, 63, 127 or 255, the masks of widths 16 to 256.
        in.texWMask = (1 << (4 + rng.next() % 5)) - 1;
        in.clampU = rng.next() & 1;
        in.runs = rng.next() & 1;
        in.ct24 = rng.next() % 3 == 0;
        in.aem = rng.next() & 1;
        in.ta0 = (rng.next() & 0xFF) << 24;
        // Steps of 1 (the column-run case) and others, starts on 1/16 texels.
        const float du = (rng.next() & 1) ? 1.0f : float(rng.next() % 40) / 16.0f - 1.0f;
        // Starts run from -37.5 to 218.4375, so groups begin left of the texture and beyond the
        // right edge of the narrower ones.
        const float u0 = float(int(rng.next() % 4096) - 600) / 16.0f;
        for (int k = 0; k < 8; ++k) in.u[k] = u0 + du * float(k);
        uint32_t a[8], b[8];
        spriteGroupKernelsScalar().bilinearFramePixels8(in, a);
        avx2->bilinearFramePixels8(in, b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "iteration " << it;
    }
}
