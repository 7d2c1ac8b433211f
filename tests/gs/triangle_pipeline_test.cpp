// The triangle pixel pipeline against a model written here from the register values:
// flat triangles (one colour, one fog value, one depth) whose every pixel has a
// known outcome, over random frame and depth contents, through every drawer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs/cpu/triangle_rows.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/png_dump.h"
#include "tests/gs/triangle_test_support.h"

namespace {

using tritest::baseRecord;
using tritest::Rig;
using tritest::TestReg;

// One draw, as register values. The defaults give a PSMCT32 frame with PSMZ32 depth and blending,
// fog and masks switched off, so a case lists only what it changes.
struct PipeCase {
    const char* name;
    uint8_t psm = GSPsm::PSMCT32;
    uint8_t zpsm = GSPsm::PSMZ32;
    TestReg test;
    bool abe = false;
    // The blend is (A - B) * C / 128 + D. For A, B and D, 0 is the source colour, 1 the frame
    // colour and 2 zero; for C, 0 is source alpha, 1 frame alpha and larger values fix. The
    // defaults therefore interpolate from frame to source by source alpha.
    uint32_t selA = 0, selB = 1, selC = 0, selD = 1, fix = 0;
    bool pabe = false;
    bool fog = false;
    uint8_t fogValue = 255;
    uint8_t fogcol[3] = {0, 0, 0};
    uint32_t fbmsk = 0;
    bool zmsk = false;
    bool fba = false;
    uint8_t r = 0x30, g = 0x60, b = 0x90, a = 0x80;
    double z = 1000.0;
};

// Expand a stored frame value as the pipeline sees it.
uint32_t working(uint8_t psm, uint32_t raw) {
    // Each 5-bit channel moves to the top of its byte with the low three bits zero, and the single
    // alpha bit becomes 0x80. For example 0x801F becomes 0x800000F8.
    if (psm == GSPsm::PSMCT16 || psm == GSPsm::PSMCT16S)
        return ((raw & 0x1F) << 3) | (((raw >> 5) & 0x1F) << 11) | (((raw >> 10) & 0x1F) << 19) |
               ((raw & 0x8000) ? 0x80000000u : 0u);
    // PSMCT24 stores no alpha, so blending sees 0x80, which as a factor is exactly 1.
    if (psm == GSPsm::PSMCT24) return (raw & 0xFFFFFF) | 0x80000000u;
    return raw;
}

// Division in C++ rounds towards zero, but the blend rounds down, so negative products need the
// second form. A product of -1 gives -1 here, not 0. The sum is then clamped to a byte.
int32_t blendModel(int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t prod = (a - b) * c;
    int32_t q = prod >= 0 ? prod / 128 : -((-prod + 127) / 128);   // floor
    return std::clamp(d + q, 0, 255);
}

// Indexed by the test code: 0 never passes, 1 always does, and the others compare alpha with the
// reference.
bool alphaModel(uint32_t atst, uint32_t aref, uint32_t a) {
    const bool r[8] = {false, true, a < aref, a <= aref, a == aref, a >= aref, a > aref, a != aref};
    return r[atst & 7];
}

// The outcome of one covered pixel: new frame raw value and depth value.
void modelPixel(const PipeCase& k, uint32_t& fbRaw, uint32_t& zRaw) {
    // The order matters: fog, alpha test, destination alpha test, depth test, blending, forced
    // alpha, write mask, packing. A test that rejects the pixel returns at once and leaves both
    // values as they were.
    const bool fb16 = k.psm == GSPsm::PSMCT16 || k.psm == GSPsm::PSMCT16S;
    uint32_t c[3] = {k.r, k.g, k.b};
    const uint32_t a = k.a;
    // Each product is shifted down separately, so both lose their fractions. With colour 48, fog
    // 100 and fog colour 255 the result is 18 + 154 = 172. Even fog 255 turns a colour of 255 into
    // 254.
    if (k.fog)
        for (int i = 0; i < 3; ++i) c[i] = (c[i] * k.fogValue >> 8) + (k.fogcol[i] * (255u - k.fogValue) >> 8);
    bool writeRgb = true, writeA = true, writeZ = true;
    if (k.test.ate && !alphaModel(k.test.atst, k.test.aref, a)) {
        switch (k.test.afail) {
        case 0: writeRgb = writeA = writeZ = false; break;
        case 1: writeZ = false; break;
        case 2: writeRgb = writeA = false; break;
        // Colour only, without depth. Alpha is held back for PSMCT32 alone; the other formats
        // write it along with the colour.
        default: writeZ = false; writeA = k.psm != GSPsm::PSMCT32; break;
        }
    }
    if (!writeRgb && !writeA && !writeZ) return;
    const uint32_t dst = working(k.psm, fbRaw);
    // Applies to formats that store alpha, and looks at the top bit of the raw value: bit 31 for
    // PSMCT32, bit 15 for the 16-bit ones.
    if (k.test.date && (k.psm == 0 || fb16)) {
        const uint32_t bit = k.psm == 0 ? fbRaw >> 31 : (fbRaw >> 15) & 1;
        if (bit != k.test.datm) return;
    }
    // Negative depth becomes 0 and the rest is rounded to the nearest integer, halves upwards:
    // -3.2 gives 0 and 10.5 gives 11.
    const uint64_t zn = uint64_t(std::max(k.z, 0.0) + 0.5);
    const uint32_t ztst = k.test.zte ? k.test.ztst : 1;
    const bool z24 = k.zpsm == GSPsm::PSMZ24;
    // The top byte in a 24-bit depth word takes no part in the comparison. The triangle's own
    // depth is compared unmasked, so 0x1234567 passes against all stored values, and 0x234567 is
    // what gets written.
    const uint32_t stored = z24 ? (zRaw & 0xFFFFFF) : zRaw;
    if (ztst == 2 && uint32_t(zn) < stored) return;
    if (ztst == 3 && uint32_t(zn) <= stored) return;
    if (writeRgb || writeA) {
        uint32_t out[3] = {c[0], c[1], c[2]};
        // With pabe set, pixels whose alpha is below 0x80 keep their fogged source colour
        // unblended.
        if (k.abe && (!k.pabe || a >= 0x80)) {
            const uint32_t cd[3] = {dst & 0xFF, (dst >> 8) & 0xFF, (dst >> 16) & 0xFF};
            const int32_t cc = k.selC == 0 ? int32_t(a) : k.selC == 1 ? int32_t(dst >> 24) : int32_t(k.fix);
            for (int i = 0; i < 3; ++i) {
                auto pick = [&](uint32_t s) { return s == 0 ? int32_t(c[i]) : s == 1 ? int32_t(cd[i]) : 0; };
                out[i] = uint32_t(blendModel(pick(k.selA), pick(k.selB), cc, pick(k.selD)));
            }
        }
        uint32_t alpha = a;
        // Applied after blending, so the forced bit never alters the blend factor.
        if (k.fba && writeA && k.psm != GSPsm::PSMCT24) alpha |= 0x80;
        uint32_t word = out[0] | out[1] << 8 | out[2] << 16 | alpha << 24;
        // Set mask bits keep the frame's bits. The mask works on the expanded 32-bit form, before
        // packing, so its bits line up with 8-bit channels in 16-bit frames as well.
        word = (word & ~k.fbmsk) | (dst & k.fbmsk);
        if (writeRgb && !writeA) word = (word & 0xFFFFFF) | (dst & 0xFF000000u);
        // Packing drops the low three bits of each channel and moves bit 31 to bit 15, the reverse
        // of working.
        if (fb16)
            word = ((word >> 3) & 0x1F) | (((word >> 11) & 0x1F) << 5) | (((word >> 19) & 0x1F) << 10) |
                   ((word >> 16) & 0x8000);
        if (k.psm == GSPsm::PSMCT24) word &= 0xFFFFFF;
        fbRaw = word;
    }
    // zmsk stops only the write; the depth test above has still decided about the frame.
    if (writeZ && !k.zmsk) {
        if (z24)
            zRaw = (zRaw & 0xFF000000u) | (uint32_t(zn) & 0xFFFFFF);
        else if (k.zpsm == GSPsm::PSMZ16 || k.zpsm == GSPsm::PSMZ16S)
            zRaw = uint32_t(zn) & 0xFFFF;
        else
            zRaw = uint32_t(zn);
    }
}

TestReg zt(uint32_t ztst) {
    TestReg t;
    t.ztst = ztst;
    return t;
}
// Alpha test on top of a depth test, by default greater-or-equal.
TestReg at(uint32_t atst, uint32_t aref, uint32_t afail, uint32_t ztst = 2) {
    TestReg t = zt(ztst);
    t.ate = true;
    t.atst = atst;
    t.aref = aref;
    t.afail = afail;
    return t;
}

// One variable is edited and copied into the list again and again. Assigning PipeCase{} clears the
// settings of the case before; where that is missing, as in the second case, they carry over on
// purpose of the shared setup.
std::vector<PipeCase> cases() {
    std::vector<PipeCase> v;
    auto add = [&](PipeCase c) { v.push_back(c); };
    PipeCase c;
    c.name = "GEQUAL plain"; c.test = zt(2); add(c);
    c.name = "GREATER plain"; c.test = zt(3); c.z = 77; add(c);
    c.name = "ALWAYS, Z written"; c = PipeCase{}; c.name = "ALWAYS"; c.test = zt(1); add(c);
    // With the depth test switched off the value 0 in ztst must not reject anything; the model
    // treats it as always passing.
    c = PipeCase{}; c.name = "ZTE off"; c.test.zte = false; c.test.ztst = 0; add(c);
    c = PipeCase{}; c.name = "negative Z"; c.test = zt(1); c.z = -3.2; add(c);
    c = PipeCase{}; c.name = "Z 10.5 rounds up"; c.test = zt(1); c.z = 10.5; add(c);
    c = PipeCase{}; c.name = "Z24 keeps top byte"; c.zpsm = GSPsm::PSMZ24; c.test = zt(2); c.z = 0x1234567; add(c);
    c = PipeCase{}; c.name = "ZMSK"; c.test = zt(2); c.zmsk = true; add(c);
    c = PipeCase{}; c.name = "FBMSK"; c.test = zt(2); c.fbmsk = 0xF0F0F00F; add(c);
    c = PipeCase{}; c.name = "FBMSK all"; c.test = zt(2); c.fbmsk = 0xFFFFFFFF; add(c);
    c = PipeCase{}; c.name = "FBA"; c.test = zt(2); c.fba = true; c.a = 0x10; add(c);
    c = PipeCase{}; c.name = "fog"; c.test = zt(2); c.fog = true; c.fogValue = 100;
    c.fogcol[0] = 255; c.fogcol[1] = 7; c.fogcol[2] = 128; add(c);
    // Fog of 255 still costs one step here, so the red channel must come out as 254.
    c = PipeCase{}; c.name = "fog 255 on 255"; c.test = zt(2); c.fog = true; c.r = 255; add(c);
    c = PipeCase{}; c.name = "lerp As"; c.test = zt(2); c.abe = true; c.a = 0x30; add(c);
    c = PipeCase{}; c.name = "lerp Ad"; c.test = zt(2); c.abe = true; c.selC = 1; add(c);
    c = PipeCase{}; c.name = "blend Cd-Cs FIX +Cs"; c.test = zt(2); c.abe = true; c.selA = 1; c.selB = 0;
    c.selC = 2; c.selD = 0; c.fix = 0x55; add(c);
    // A C selector of 3 also takes the fixed value. The factor 255/128 nearly doubles the source
    // before it is added, so many sums reach the clamp.
    c = PipeCase{}; c.name = "blend Cs-0 *FIX +Cd"; c.test = zt(1); c.abe = true; c.selA = 0; c.selB = 2;
    c.selC = 3; c.selD = 1; c.fix = 0xFF; add(c);
    c = PipeCase{}; c.name = "blend and FBA and FBMSK"; c.test = zt(2); c.abe = true; c.fba = true;
    c.fbmsk = 0x0000FF00; add(c);
    // Each failure mode gets a case whose alpha fails the test and one whose alpha passes it. The
    // second must give a full write whatever the mode is.
    for (uint32_t afail = 0; afail < 4; ++afail) {
        c = PipeCase{};
        c.name = afail == 0 ? "alpha fail KEEP" : afail == 1 ? "alpha fail FB_ONLY"
                 : afail == 2 ? "alpha fail ZB_ONLY" : "alpha fail RGB_ONLY";
        c.test = at(4, 0x81, afail);   // EQUAL 0x81 fails alpha 0x80
        add(c);
        c.a = 0x81;
        c.name = "alpha pass";
        add(c);
    }
    c = PipeCase{}; c.name = "alpha fail RGB_ONLY with blend"; c.test = at(2, 0x10, 3); c.abe = true; add(c);
    c = PipeCase{}; c.name = "GREATER 0 on alpha 0"; c.test = at(6, 0, 1); c.a = 0; add(c);
    // The generic worker's own features.
    c = PipeCase{}; c.name = "PSMCT16 blend"; c.psm = GSPsm::PSMCT16; c.test = zt(2); c.abe = true; add(c);
    c = PipeCase{}; c.name = "PSMCT16S RGB_ONLY writes alpha bit"; c.psm = GSPsm::PSMCT16S; c.test = at(4, 1, 3);
    add(c);
    c = PipeCase{}; c.name = "PSMCT24 C = Ad"; c.psm = GSPsm::PSMCT24; c.test = zt(2); c.abe = true; c.selC = 1;
    add(c);
    // With a fixed factor of 0 the blend yields the frame colour, so blended and unblended pixels
    // are easy to tell apart. Alpha 0x7F must leave the source colour and 0x80 in the next case
    // the frame colour.
    c = PipeCase{}; c.name = "PABE low alpha unblended"; c.test = zt(2); c.abe = true; c.pabe = true; c.a = 0x7F;
    c.selC = 2; c.fix = 0; add(c);
    c = PipeCase{}; c.name = "PABE high alpha blended"; c.test = zt(2); c.abe = true; c.pabe = true; c.a = 0x80;
    c.selC = 2; c.fix = 0; add(c);
    c = PipeCase{}; c.name = "DATE DATM 0"; c.test = zt(2); c.test.date = true; c.test.datm = 0; add(c);
    c = PipeCase{}; c.name = "DATE DATM 1 with late Z"; c.test = zt(3); c.test.date = true; c.test.datm = 1; add(c);
    c = PipeCase{}; c.name = "DATE on PSMCT16"; c.psm = GSPsm::PSMCT16; c.test = zt(1); c.test.date = true; add(c);
    c = PipeCase{}; c.name = "PSMZ16 depth"; c.zpsm = GSPsm::PSMZ16; c.test = zt(2); c.z = 0x1234; add(c);
    c = PipeCase{}; c.name = "PSMZ24 generic with DATE"; c.zpsm = GSPsm::PSMZ24; c.test = zt(2);
    c.test.date = true; c.z = 0x2345678; add(c);
    return v;
}

// Draws each case over random contents and compares the whole 128 x 100 area with the model. The
// mode is just a label for messages and picture names; the caller selects the drawer beforehand.
void runCases(const char* mode) {
    const float vx[3] = {3.25f, 97.5f, 20.0f}, vy[3] = {5.0f, 30.75f, 90.5f};
    int64_t ex[3], ey[3];
    for (int i = 0; i < 3; ++i) {
        // The corners are multiples of 1/16, so the conversion loses nothing: 30.75 becomes 492.
        ex[i] = int64_t(vx[i] * 16);
        ey[i] = int64_t(vy[i] * 16);
    }
    uint64_t seed = 1;
    for (const PipeCase& k : cases()) {
        Rig rig;
        GSDrawRecord r = baseRecord();
        GSDrawContext& c = r.state.context;
        c.psm = k.psm;
        c.zpsm = k.zpsm;
        // Two units of 64 pixels, which together with the scissor limits 127 and 99 match the
        // arrays below.
        c.fbw = 2;
        c.scax1 = 127;
        c.scay1 = 99;
        c.test = k.test.value();
        c.alpha = tritest::alphaReg(k.selA, k.selB, k.selC, k.selD, k.fix);
        c.fbmsk = k.fbmsk;
        c.zmsk = k.zmsk;
        c.fba = k.fba;
        r.state.prim.abe = k.abe;
        r.state.prim.fge = k.fog;
        r.state.pabe = k.pabe;
        for (int i = 0; i < 3; ++i) r.state.fogcol[i] = k.fogcol[i];
        // Equal colour, depth and fog at all corners leave nothing to interpolate, so the model
        // needs no gradients.
        for (int i = 0; i < 3; ++i) {
            r.vertices[i] = tritest::vtx(vx[i], vy[i], k.z, k.r, k.g, k.b, k.a);
            r.vertices[i].fog = k.fogValue;
        }
        // Random contents, depth mostly around the triangle's so both outcomes occur.
        gsmodel::Rng rng(seed++);
        std::vector<uint32_t> fb0(128 * 100), z0(128 * 100);
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 128; ++x) {
                const uint32_t f = rng.next();
                // Half of the values are fully random and the others lie within two steps of the
                // triangle's depth, such as 998 to 1002 for 1000. The equal ones separate greater
                // from greater-or-equal.
                uint32_t zv = (rng.next() & 1) ? rng.next() : uint32_t(k.z) + (rng.next() % 5) - 2;
                rig.setFb(r, x, y, f);
                rig.setZb(r, x, y, zv);
                // Read back rather than taken from the random word, since narrower formats store
                // fewer bits and the model has to start from what is really stored.
                fb0[y * 128 + x] = rig.fb(r, x, y);
                z0[y * 128 + x] = rig.zb(r, x, y);
            }
        rig.draw(r);
        int bad = 0;
        std::vector<uint8_t> pic(128 * 100 * 4, 0);
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 128; ++x) {
                uint32_t wantFb = fb0[y * 128 + x], wantZ = z0[y * 128 + x];
                // Pixels outside the triangle keep their old values as the expectation, so stray
                // writes fail too.
                if (tritest::coveredExact(ex, ey, int(x), int(y))) modelPixel(k, wantFb, wantZ);
                const uint32_t gotFb = rig.fb(r, x, y), gotZ = rig.zb(r, x, y);
                const bool ok = gotFb == wantFb && gotZ == wantZ;
                // All wrong pixels are counted, but only the first three are reported.
                if (!ok && bad++ < 3)
                    ADD_FAILURE() << mode << " " << k.name << " at " << x << "," << y << ": frame " << std::hex
                                  << gotFb << " want " << wantFb << ", depth " << gotZ << " want " << wantZ;
                // Red marks a wrong pixel, and green shows the low byte of the frame value.
                pic[(y * 128 + x) * 4 + 0] = ok ? 0 : 255;
                pic[(y * 128 + x) * 4 + 1] = uint8_t(gotFb);
                pic[(y * 128 + x) * 4 + 3] = 255;
            }
        if (bad) writePngRgba(testPicturePath(std::string("tri_pipe_") + mode + "_" + k.name + ".png"), 128, 100,
                              pic.data());
    }
}

TEST(TrianglePipeline, FlatTrianglesMatchTheModel) { runCases("default"); }

TEST(TrianglePipeline, FlatTrianglesMatchTheModelOnScalarRows) {
    // The switch is global, so it is turned on again afterwards for the tests that follow.
    gsSetTriangleVectorRowsEnabled(false);
    runCases("scalar");
    gsSetTriangleVectorRowsEnabled(true);
}

}  // namespace

namespace {

// A 64x64 PSMCT32 texture at block 9600 and a triangle whose texture coordinates equal
// its pixel positions: with DECAL and nearest sampling each covered pixel shows the
// texel under it.
struct TexturedRig {
    Rig rig;
    GSDrawRecord r = baseRecord();
    std::vector<uint32_t> texels = std::vector<uint32_t>(64 * 64);
    // tfx 1 is DECAL and 0 is MODULATE. The texels are kept in an array as well as written to
    // memory, so the checks don't have to read the texture back.
    explicit TexturedRig(bool fst, uint8_t tfx = 1) {
        gsmodel::Rng rng(9);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                texels[y * 64 + x] = rng.next();
                gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, 9600, 1, x, y, texels[y * 64 + x]);
            }
        GSDrawState& st = r.state;
        st.prim.tme = 1;
        st.prim.fst = fst;
        st.context.tex0.tbp0 = 9600;
        st.context.tex0.tbw = 1;
        st.context.tex0.tw = 6;
        st.context.tex0.th = 6;
        // Takes alpha from the texture too, which the comparison of whole 32-bit words needs.
        st.context.tex0.tcc = 1;
        st.context.tex0.tfx = tfx;
        st.texWidth = st.texHeight = 64;
        const float p[3][2] = {{0, 0}, {64, 0}, {0, 64}};
        for (int k = 0; k < 3; ++k) {
            r.vertices[k] = tritest::vtx(p[k][0], p[k][1], 1, 0x80, 0x80, 0x80, 0x80);
            r.vertices[k].u = uint16_t(p[k][0] * 16);
            r.vertices[k].v = uint16_t(p[k][1] * 16);
            // Dividing by Q gives x / 64 again. A drawer that left the division out would step
            // through the texture twice as fast.
            r.vertices[k].s = p[k][0] / 64.0f * 2.0f;   // Q = 2 at every vertex
            r.vertices[k].t = p[k][1] / 64.0f * 2.0f;
            r.vertices[k].q = 2.0f;
        }
    }
    int mismatches() const {
        int bad = 0;
        for (int y = 0; y < 63; ++y)
            for (int x = 0; x + y < 63; ++x)
                if (rig.fb(r, x, y) != texels[y * 64 + x]) ++bad;
        return bad;
    }
};

// MODULATE with vertex colour 0xFF: min(255, (texel x 255) >> 7) per channel.
int modulatedMismatches(const TexturedRig& t) {
    int bad = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x + y < 60; ++x) {
            const uint32_t tx = t.texels[y * 64 + x];
            uint32_t want = 0;
            // A texel byte of 64 gives 16320 >> 7 = 127, while 200 gives 398 and is limited to
            // 255.
            for (int k = 0; k < 32; k += 8) want |= std::min(255u, (((tx >> k) & 0xFF) * 255) >> 7) << k;
            if (t.rig.fb(t.r, x, y) != want) ++bad;
        }
    return bad;
}

TEST(TrianglePipeline, TexturedTrianglesShowTheirTexels) {
    for (bool vector : {true, false}) {
        gsSetTriangleVectorRowsEnabled(vector);
        for (bool fst : {true, false}) {
            TexturedRig t(fst);
            t.rig.draw(t.r);
            EXPECT_EQ(t.mismatches(), 0) << (fst ? "FST" : "STQ") << (vector ? " vector" : " scalar");
        }
    }
    gsSetTriangleVectorRowsEnabled(true);
}

TEST(TrianglePipeline, TextureReadFromMemoryWhenNotCached) {
    // REGION_REPEAT with MINU = 63, MAXU = 0 is the identity: the draw goes to the
    // scalar twin; a texture at the frame's own base goes to the generic worker.
    TexturedRig t(true);
    // The value 3 selects REGION_REPEAT horizontally, and 63 goes in as MINU from bit 4 up. A
    // coordinate from 0 to 63 is ANDed with 63 and ORed with 0, so it doesn't change.
    t.r.state.context.clamp = 3 | uint64_t(63) << 4;
    t.rig.draw(t.r);
    EXPECT_EQ(t.mismatches(), 0) << "region repeat";

    // A texture at the frame's own base is read from memory pixel by pixel: each
    // pixel reads its own old value, doubled by MODULATE with 0xFF.
    TexturedRig u(true, 0);
    for (auto& v : u.r.vertices) v.r = v.g = v.b = v.a = 0xFF;
    u.r.state.context.tex0.tbp0 = 0;
    // The frame gets the same width as the texture, so that a position names the same word in
    // both. Each pixel then reads only the word it is about to replace, and drawing order has no
    // influence.
    u.r.state.context.fbw = 1;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) u.rig.setFb(u.r, x, y, u.texels[y * 64 + x]);
    u.rig.draw(u.r);
    EXPECT_EQ(modulatedMismatches(u), 0) << "texture at the frame base";
}

TEST(TrianglePipeline, ModulateWithFullVertexColour) {
    TexturedRig t(true, 0);
    for (auto& v : t.r.vertices) v.r = v.g = v.b = v.a = 0xFF;
    t.rig.draw(t.r);
    EXPECT_EQ(modulatedMismatches(t), 0);
}

// A large triangle is banded over the pool; the picture must be the one drawn in one
// call on this thread.
TEST(TrianglePipeline, BandedDrawEqualsOneCall) {
    // Once with plain shading and once with the texture, both with a colour gradient, so that each
    // band has to start its interpolation at the right value for its first row.
    for (int textured = 0; textured < 2; ++textured) {
        TexturedRig t(true, 0);
        t.r.state.prim.tme = textured;
        t.r.state.prim.iip = 1;
        const float p[3][2] = {{3, 2}, {630, 40}, {20, 440}};
        for (int k = 0; k < 3; ++k) {
            t.r.vertices[k].x = p[k][0];
            t.r.vertices[k].y = p[k][1];
            t.r.vertices[k].r = uint8_t(80 * k);
            t.r.vertices[k].u = uint16_t(p[k][0] * 3);
            t.r.vertices[k].v = uint16_t(p[k][1] * 5);
        }
        GSTrianglePlan plan;
        std::vector<uint8_t> single;
        {
            // Preparation uses the raster state under its mutex. The inner block releases the lock
            // before the ordinary draw further down.
            std::lock_guard<std::mutex> lock(rasterOf(*t.rig.backend).mutex);
            ASSERT_TRUE(gsPrepareTriangle(rasterOf(*t.rig.backend), t.r, plan));
            // Without banding both pictures would come from the same kind of call and the
            // comparison would prove nothing.
            ASSERT_TRUE(plan.banded);
            single = t.rig.mem;
            GSTriangleSetup s = plan.setup;
            // Only a copy of the setup is redirected, so the single call draws into its own memory
            // image, which was copied before anything was drawn.
            s.gsMem = reinterpret_cast<uint32_t*>(single.data());
            gsTriangleRowsFor(plan.feature)(s, s.y0, plan.lastRow);
        }
        const std::vector<uint8_t> before = t.rig.mem;
        t.rig.draw(t.r);
        EXPECT_TRUE(single == t.rig.mem) << (textured ? "textured" : "untextured");
        // Rules out that both sides match merely because neither drew anything.
        EXPECT_FALSE(before == t.rig.mem);
    }
}

}  // namespace
