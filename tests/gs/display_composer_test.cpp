// The display composer: scenes written into GS memory, composed, and compared pixel by
// pixel with a model that works from the register values alone. Failing pictures are
// saved as PNG (under $LQ_TEST_TMP) next to what the model expected.
#include "gs/cpu/display_composer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/gs_memory_model.h"
#include "tests/gs/png_dump.h"

namespace {

// Bytes per output row: 640 pixels of 4 bytes. It stays the same for narrower pictures.
constexpr uint32_t kPitch = 2560;

// Packs a DISPFB value: FBP from bit 0, FBW from 9, PSM from 15, DBX from 32 and DBY from 43.
// Nothing is masked, so an oversized argument would spill into the next field. FBP counts pages,
// FBW units of 64 pixels.
uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t dbx = 0, uint32_t dby = 0) {
    return fbp | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(dbx) << 32 | uint64_t(dby) << 43;
}
// Packs a DISPLAY value. The register holds sizes less one, so dw 2559 with magh 3 means 2560 / 4
// = 640 pixels.
uint64_t display(uint32_t dw, uint32_t dh, uint32_t magh = 0) {
    return uint64_t(magh) << 23 | uint64_t(dw) << 32 | uint64_t(dh) << 44;
}
uint64_t pmode(bool en1, bool en2, bool mmod, bool slbg, uint32_t alp) {
    return uint64_t(en1) | uint64_t(en2) << 1 | uint64_t(mmod) << 5 | uint64_t(slbg) << 7 | uint64_t(alp) << 8;
}

// ---- the model ---------------------------------------------------------------------

struct Picture {
    // Always 640 x 512 and zero-filled. Pixels outside w x h stay zero, alpha included, and the
    // comparison covers them as well.
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kPitch) * 512, 0);
    uint32_t w = 0, h = 0;
    uint8_t* at(uint32_t x, uint32_t y) { return px.data() + size_t(y) * kPitch + x * 4; }
};

struct ModelCircuit {
    uint32_t fbp, fbw, psm, dbx, dby, w, h;
};

// Unpacks the two registers and settles the visible size the way the composer is expected to.
ModelCircuit modelCircuit(uint64_t fb, uint64_t disp) {
    ModelCircuit c{};
    c.fbp = fb & 511;
    c.fbw = (fb >> 9) & 63;
    c.psm = (fb >> 15) & 31;
    c.dbx = (fb >> 32) & 2047;
    c.dby = (fb >> 43) & 2047;
    const uint32_t magh = (disp >> 23) & 15, dw = (disp >> 32) & 4095, dh = (disp >> 44) & 2047;
    c.w = (dw + 1) / (magh + 1);
    c.h = dh + 1;
    // If either side is under 64, both are replaced: 640 x 63 becomes 640 x 448, and so does 63 x
    // 448.
    if (c.w < 64 || c.h < 64) c.w = 640, c.h = 448;
    c.w = std::min(c.w, 640u);
    c.h = std::min(c.h, 512u);
    return c;
}

// One display pixel as RGBA with its alpha as the merge sees it.
void modelPixel(const std::vector<uint8_t>& mem, uint32_t psm, uint32_t blockBase, uint32_t fbw, uint32_t x,
                uint32_t y, bool keepAlpha, uint8_t out[4]) {
    // A buffer width of 0 is read as 10 units, or 640 pixels.
    const uint32_t width = fbw ? fbw : 10;
    if (psm == 0 || psm == 1) {
        // Both formats are read as 32-bit words, since a 24-bit pixel sits in the low three bytes
        // of the same word. Its top byte is not part of the pixel, so alpha comes from memory for
        // format 0 only.
        const uint32_t v = gsmodel::read(mem.data(), 0, blockBase, width, x, y);
        out[0] = uint8_t(v), out[1] = uint8_t(v >> 8), out[2] = uint8_t(v >> 16);
        out[3] = keepAlpha && psm == 0 ? uint8_t(v >> 24) : 255;
        return;
    }
    const uint32_t v = gsmodel::read(mem.data(), uint8_t(psm), blockBase, width, x, y);
    for (int k = 0; k < 3; ++k) {
        const uint32_t c5 = (v >> (5 * k)) & 31;
        // Widens 5 bits to 8 by repeating the top bits at the bottom, so 31 gives 255 and 1 gives
        // 8.
        out[k] = uint8_t(c5 << 3 | c5 >> 2);
    }
    // The single alpha bit counts as 0x80 or 0. Doubled and capped in the merge, that means fully
    // circuit 1 or not at all.
    out[3] = keepAlpha ? ((v & 0x8000) ? 0x80 : 0) : 255;
}

// Reads one circuit's picture. FBP is in pages, hence the factor of 32 to get a block base, and
// DBX and DBY shift the window inside the buffer.
Picture modelRead(const std::vector<uint8_t>& mem, const ModelCircuit& c, bool keepAlpha) {
    Picture p;
    p.w = c.w, p.h = c.h;
    for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x) modelPixel(mem, c.psm, c.fbp * 32, c.fbw, c.dbx + x, c.dby + y, keepAlpha, p.at(x, y));
    return p;
}

// A circuit shown alone is opaque, so its alpha is not kept.
Picture modelSingle(const std::vector<uint8_t>& mem, uint64_t fb, uint64_t disp) { return modelRead(mem, modelCircuit(fb, disp), false); }

// Models both circuits together: a backdrop from circuit 2 or the background colour, with circuit
// 1 blended over it wherever circuit 1 reaches.
Picture modelMerge(const std::vector<uint8_t>& mem, const GSDisplayState& s) {
    const ModelCircuit c1 = modelCircuit(s.dispfb1, s.display1), c2 = modelCircuit(s.dispfb2, s.display2);
    Picture p1 = modelRead(mem, c1, true), p2 = modelRead(mem, c2, true);
    const bool mmod = (s.pmode >> 5) & 1, slbg = (s.pmode >> 7) & 1;
    const int alp = int((s.pmode >> 8) & 255);
    Picture o;
    // The output takes the larger width and the larger height separately, so it can be bigger than
    // either circuit.
    o.w = std::max(c1.w, c2.w), o.h = std::max(c1.h, c2.h);
    for (uint32_t y = 0; y < o.h; ++y)
        for (uint32_t x = 0; x < o.w; ++x) {
            uint8_t* d = o.at(x, y);
            // With SLBG set, circuit 2 adds nothing but its size. Without it, the background still
            // fills whatever lies outside circuit 2.
            const bool fromTwo = !slbg && x < c2.w && y < c2.h;
            for (int k = 0; k < 3; ++k) d[k] = fromTwo ? p2.at(x, y)[k] : uint8_t(s.bgcolor >> (8 * k));
            if (x < c1.w && y < c1.h) {
                const uint8_t* src = p1.at(x, y);
                // MMOD picks the fixed ALP as the factor. Otherwise it is twice the pixel's alpha,
                // capped, so 0x80 already means 255, fully circuit 1.
                const int f = mmod ? alp : std::min(2 * src[3], 255);
                for (int k = 0; k < 3; ++k) {
                    // Exact rational blend, rounded toward zero.
                    const int diff = src[k] - d[k];
                    // The size of the step is computed first and its sign put back after, so both
                    // directions round toward the backdrop: factor 128 with a difference of 10 or
                    // -10 moves the channel by 5 or -5.
                    const int q = (f * std::abs(diff)) / 255;
                    d[k] = uint8_t(d[k] + (diff < 0 ? -q : q));
                }
            }
            d[3] = 255;
        }
    return o;
}

// ---- the fixture -------------------------------------------------------------------

class DisplayComposerTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override { be->attachMemory(mem.data(), kGSMemorySize); }

    // A pattern with every channel varying, in a buffer of the given format.
    void paint(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t w, uint32_t h, uint32_t seed) {
        // The seed fixes the pattern, so a failing picture can be reproduced. Callers must pass a
        // real width here, not the register's 0.
        gsmodel::Rng rng(seed);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) gsmodel::write(mem.data(), psm, fbp * 32, fbw, x, y, rng.next());
    }

    void expectPicture(const GSDisplayImage& got, const Picture& want, const std::string& name) {
        // The size must be checked first, as the loop below indexes got by the model's length. A
        // failure here leaves only this helper, and the calling test goes on.
        ASSERT_EQ(got.pixels.size(), size_t(kPitch) * 512) << name;
        EXPECT_EQ(got.width, want.w) << name;
        EXPECT_EQ(got.height, want.h) << name;
        size_t bad = 0;
        // Counting the wrong bytes gives one failure per picture instead of one per byte.
        for (size_t i = 0; i < want.px.size(); ++i) bad += got.pixels[i] != want.px[i];
        EXPECT_EQ(bad, 0u) << name;
        if (bad != 0) {
            writePngRgba(testPicturePath(name + "_got.png"), 640, 512, got.pixels.data());
            writePngRgba(testPicturePath(name + "_want.png"), 640, 512, want.px.data());
        }
    }
};

TEST_F(DisplayComposerTest, SinglePicturesMatchTheModel) {
    // The second flag shows the picture through circuit 2 instead of circuit 1.
    struct Case {
        const char* name;
        uint8_t psm;
        uint32_t fbp, fbw, dbx, dby;
        uint64_t disp;
        bool second;
    };
    // The cases cover magnified widths (2048 / 4 = 512), offsets into the buffer, a zero width,
    // and a base of 500 whose 140 pages run past page 511 and wrap to the start of memory.
    const Case cases[] = {
        {"ct32_640x448", 0, 0x20, 10, 0, 0, display(2559, 447, 3), false},
        {"ct32_offset_dbx64", 0, 0x40, 12, 64, 5, display(639, 511), false},
        {"ct24_512x448", 1, 0x10, 8, 3, 0, display(2047, 447, 3), true},
        {"ct16_circuit2", 2, 0x30, 10, 0, 0, display(639, 447), true},
        {"ct16s_width0", 10, 0x50, 0, 0, 2, display(639, 223), false},
        {"ct32_wraps_memory", 0, 500, 10, 0, 0, display(639, 447), false},
    };
    for (const Case& c : cases) {
        // Clear what the previous case painted, so that each picture depends on its own data
        // alone.
        std::fill(mem.begin(), mem.end(), uint8_t(0));
        const uint32_t bw = c.fbw ? c.fbw : 10;
        // The 24-bit case is painted with 32-bit words, which leaves noise in the top bytes that
        // must not show. Painting 520 rows covers the tallest window plus its offset, 512 + 5.
        paint(c.fbp, bw, c.psm == 1 ? 0 : c.psm, bw * 64, 520, c.fbp);
        GSDisplayState s;
        s.pmode = pmode(!c.second, c.second, false, false, 0);
        const uint64_t fb = dispfb(c.fbp, c.fbw, c.psm, c.dbx, c.dby);
        (c.second ? s.dispfb2 : s.dispfb1) = fb;
        (c.second ? s.display2 : s.display1) = c.disp;
        const GSDisplayImage got = be->captureDisplay(s);
        expectPicture(got, modelSingle(mem, fb, c.disp), c.name);
        EXPECT_EQ(got.displayFbp, c.fbp);
        // With no substitute buffer in play, the source reported is the display buffer itself.
        EXPECT_EQ(got.sourceFbp, c.fbp);
        EXPECT_EQ(got.preferred, 0);
    }
}

TEST_F(DisplayComposerTest, MergedPicturesMatchTheModel) {
    struct Case {
        const char* name;
        bool mmod, slbg;
        uint32_t alp;
        uint8_t psm2;
        uint64_t disp1, disp2;
    };
    // The sizes differ on purpose. In the first case circuit 1 is 512 wide and circuit 2 is 640,
    // so the last 128 columns show circuit 2 alone; in the last, 320 x 201 sits inside 640 x 480.
    const Case cases[] = {
        {"merge_alpha_from_pixels", false, false, 0x33, 0, display(2047, 447, 3), display(639, 447)},
        {"merge_mmod_alp80", true, false, 0x80, 2, display(639, 447), display(639, 447)},
        {"merge_slbg_background", true, true, 0xC0, 0, display(639, 447), display(1279, 255, 1)},
        {"merge_circuit2_larger", false, false, 0, 10, display(319, 200), display(639, 479)},
    };
    for (const Case& c : cases) {
        std::fill(mem.begin(), mem.end(), uint8_t(0));
        paint(0x20, 10, 0, 640, 512, 1);
        paint(0xA0, 10, c.psm2, 640, 512, 2);
        GSDisplayState s;
        s.pmode = pmode(true, true, c.mmod, c.slbg, c.alp);
        s.dispfb1 = dispfb(0x20, 10, 0, 0, 0);
        // DBY 7 on circuit 2 only, so that mixing up the two circuits' offsets would show.
        s.dispfb2 = dispfb(0xA0, 10, c.psm2, 0, 7);
        s.display1 = c.disp1;
        s.display2 = c.disp2;
        // Red is in the low byte, so this is red 0x60, green 0x50, blue 0x40.
        s.bgcolor = 0x405060;
        // A preferred source matching circuit 1 plays no part in a merge.
        s.hasPreferredSource = 1;
        s.preferredDestFbp = 0x20;
        s.preferredSource = {0x1000, 10, 0, 0};
        const GSDisplayImage got = be->captureDisplay(s);
        expectPicture(got, modelMerge(mem, s), c.name);
        EXPECT_EQ(got.displayFbp, 0x20u);
        EXPECT_EQ(got.sourceFbp, 0x20u);
        EXPECT_EQ(got.preferred, 0);
    }
}

TEST_F(DisplayComposerTest, MergeBlendHandValues) {
    // Circuit 1 white, circuit 2 (10, 20, 30), MMOD with ALP 0x80: d + 128 (s - d) / 255.
    for (uint32_t y = 0; y < 448; ++y)
        for (uint32_t x = 0; x < 640; ++x) {
            // The top byte is zero, so a factor taken from pixel alpha would leave circuit 2
            // unchanged. The expected result needs ALP.
            gsmodel::write(mem.data(), 0, 0x20 * 32, 10, x, y, 0x00FFFFFF);
            gsmodel::write(mem.data(), 0, 0xA0 * 32, 10, x, y, 0x001E140A);
        }
    GSDisplayState s;
    s.pmode = pmode(true, true, true, false, 0x80);
    s.dispfb1 = dispfb(0x20, 10, 0);
    s.dispfb2 = dispfb(0xA0, 10, 0);
    s.display1 = s.display2 = display(639, 447);
    const GSDisplayImage got = be->captureDisplay(s);
    ASSERT_EQ(got.width, 640u);
    // Integer division drops the fractions: 10 + 122 = 132, 20 + 117 = 137 and 30 + 112 = 142.
    const uint8_t want[4] = {uint8_t(10 + 128 * 245 / 255), uint8_t(20 + 128 * 235 / 255),
                             uint8_t(30 + 128 * 225 / 255), 255};
    // Looks at pixel (100, 100), which is 400 bytes into its row.
    EXPECT_EQ(std::memcmp(got.pixels.data() + 100 * kPitch + 400, want, 4), 0);
}

TEST_F(DisplayComposerTest, CircuitSizes) {
    struct Case {
        uint64_t disp;
        uint32_t w, h;
    };
    // In order: magnification 4, full height, 63 rows falling back, 1280 clamped to 640, 601 rows
    // clamped to 512, 256 / 2 by 100 kept as it is, and 63 columns falling back.
    const Case cases[] = {
        {display(2559, 447, 3), 640, 448}, {display(639, 511), 640, 512}, {display(639, 62), 640, 448},
        {display(1279, 447), 640, 448},    {display(639, 600), 640, 512}, {display(255, 99, 1), 128, 100},
        {display(62, 447), 640, 448},
    };
    for (const Case& c : cases) {
        const GSCircuitSize sz = displayCircuitSize(c.disp);
        EXPECT_EQ(sz.width, c.w) << std::hex << c.disp;
        EXPECT_EQ(sz.height, c.h) << std::hex << c.disp;
    }
}

TEST_F(DisplayComposerTest, NoCircuitOrUnreadableFormatGivesTheEmptyImage) {
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);  // EN1 with all-zero DISPFB1 and DISPLAY1
    GSDisplayImage img = be->captureDisplay(s);
    EXPECT_TRUE(img.pixels.empty());
    EXPECT_EQ(img.width, 0u);

    s.dispfb1 = dispfb(0x20, 10, 0x13);  // PSMT8 cannot be shown
    img = be->captureDisplay(s);
    EXPECT_TRUE(img.pixels.empty());

    // A merge with an unreadable circuit 2 falls back to circuit 1 alone.
    paint(0x20, 10, 0, 640, 448, 3);
    // Both circuits are enabled from here on, so the expected picture can only come from dropping
    // circuit 2.
    s.pmode = pmode(true, true, true, false, 0x80);
    s.dispfb1 = dispfb(0x20, 10, 0);
    s.display1 = display(639, 447);
    s.dispfb2 = dispfb(0x60, 10, 0x13);
    s.display2 = display(639, 447);
    img = be->captureDisplay(s);
    expectPicture(img, modelSingle(mem, s.dispfb1, s.display1), "merge_fallback_single");

    GSCpuBackend detached;
    // Back to circuit 1, which is readable, so the missing memory is the one thing left to make
    // the image empty.
    s.pmode = pmode(true, false, false, false, 0);
    EXPECT_TRUE(detached.captureDisplay(s).pixels.empty());
}

TEST_F(DisplayComposerTest, SixteenBitPixelsRepeatTheirTopBits) {
    // All three channels are 31 and the top bit is clear. The expected alpha is still 255 because
    // a single picture is opaque.
    gsmodel::write(mem.data(), 2, 0x20 * 32, 10, 0, 0, 0x7FFF);
    // Each channel is 1, which widens to 8.
    gsmodel::write(mem.data(), 2, 0x20 * 32, 10, 1, 0, 0x0421);
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    s.dispfb1 = dispfb(0x20, 10, 2);
    s.display1 = display(639, 447);
    const GSDisplayImage img = be->captureDisplay(s);
    const uint8_t want[8] = {255, 255, 255, 255, 8, 8, 8, 255};
    ASSERT_FALSE(img.pixels.empty());
    EXPECT_EQ(std::memcmp(img.pixels.data(), want, 8), 0);
}

TEST_F(DisplayComposerTest, BlackBaseZeroGivesWayToAContextFrameBuffer) {
    paint(0x100, 10, 0, 640, 448, 4);  // beyond the 140 pages of the display buffer
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    // Nothing has been painted at base 0, so the display buffer is black and the search for
    // another buffer starts.
    s.dispfb1 = dispfb(0, 10, 0);
    s.display1 = display(639, 447);
    s.frame1 = {0, 10, 0, 0};     // the same buffer as the display: skipped
    s.frame2 = {0x100, 10, 0, 0};  // holds the picture
    GSDisplayImage img = be->captureDisplay(s);
    expectPicture(img, modelSingle(mem, dispfb(0x100, 10, 0), s.display1), "black_fallback");
    // The display base still reports what the register says; only the source base names the buffer
    // that was read.
    EXPECT_EQ(img.displayFbp, 0u);
    EXPECT_EQ(img.sourceFbp, 0x100u);

    // A lit display at base 0 stands.
    gsmodel::write(mem.data(), 0, 0, 10, 5, 5, 0x10);
    img = be->captureDisplay(s);
    EXPECT_EQ(img.sourceFbp, 0u);
    // Red of pixel (5, 5): 5 pixels of 4 bytes are 20 bytes into the row.
    EXPECT_EQ(img.pixels[5 * kPitch + 20], 0x10);
}

TEST_F(DisplayComposerTest, PreferredSourceWinsEvenOverALitBuffer) {
    paint(0x20, 10, 0, 640, 448, 5);
    paint(0x2000 / 32, 10, 0, 640, 448, 6);  // the preferred copy at block 0x2000
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    s.dispfb1 = dispfb(0x20, 10, 0, 64, 0);  // the offset does not apply to the preferred source
    s.display1 = display(639, 447);
    s.hasPreferredSource = 1;
    s.preferredDestFbp = 0x20;
    // This base is in blocks, while the display and frame bases are in pages. Block 0x2000 is page
    // 0x100, which is why the model divides by 32.
    s.preferredSource = {0x2000, 10, 0, 0};
    GSDisplayImage img = be->captureDisplay(s);
    expectPicture(img, modelSingle(mem, dispfb(0x2000 / 32, 10, 0), s.display1), "preferred_source");
    EXPECT_EQ(img.preferred, 1);
    // For a preferred source the reported base is the block number as given, not a page.
    EXPECT_EQ(img.sourceFbp, 0x2000u);
    EXPECT_EQ(img.displayFbp, 0x20u);

    // Another display base ignores it.
    s.preferredDestFbp = 0x21;
    // Without the preferred source the same call reads the display buffer again.
    img = be->captureDisplay(s);
    EXPECT_EQ(img.preferred, 0);
    EXPECT_EQ(img.sourceFbp, 0x20u);
}

TEST_F(DisplayComposerTest, EachThreadComposesFromItsOwnSnapshot) {
    paint(0x20, 10, 0, 640, 448, 7);
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    s.dispfb1 = dispfb(0x20, 10, 0);
    s.display1 = display(639, 447);
    const Picture want = modelSingle(mem, s.dispfb1, s.display1);
    // Written by the thread and read only after join, so it needs no lock.
    GSDisplayImage fromThread;
    std::thread t([&] { fromThread = be->captureDisplay(s); });
    t.join();
    const GSDisplayImage fromHere = be->captureDisplay(s);
    expectPicture(fromThread, want, "thread_snapshot");
    expectPicture(fromHere, want, "main_snapshot");
}

// The game thread draws lines into live memory while this thread composes; under
// ThreadSanitizer this shows the snapshot is the only shared access.
TEST_F(DisplayComposerTest, ComposesWhileAnotherThreadDraws) {
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    s.dispfb1 = dispfb(0, 10, 0);
    s.display1 = display(639, 447);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> drawn{0};
    std::thread game([&] {
        GSDrawRecord r;
        // Fields not set here keep their defaults. The lines must land in the buffer at base 0
        // that the display shows, or the lit count at the end would stay zero.
        r.vertexCount = 2;
        r.state.prim.type = GS_PRIM_LINE;
        r.state.context.fbw = 10;
        // Scissor limits are inclusive, so 639 and 447 admit the full 640 x 448.
        r.state.context.scax1 = 639;
        r.state.context.scay1 = 447;
        // Masks depth writes, so the lines change colour memory only.
        r.state.context.zmsk = 1;
        uint32_t i = 0;
        while (!stop.load()) {
            r.vertices[0].x = float(i % 640), r.vertices[0].y = 0;
            r.vertices[1].x = float(i % 640), r.vertices[1].y = 447;
            // The low bit is forced on so that red cannot be 0, even when i wraps past 255: 256 |
            // 1 cut to a byte is 1.
            r.vertices[1].r = uint8_t(i | 1);
            be->drawPrimitive(r);
            ++i;
            drawn.store(i);
        }
    });
    uint32_t lastLit = 0;
    // At least 20 pictures, and more if needed until the other thread has drawn a line. Otherwise
    // the final check for lit pixels could run on empty memory.
    for (int k = 0; k < 20 || drawn.load() == 0; ++k) {
        const GSDisplayImage img = be->captureDisplay(s);
        ASSERT_EQ(img.width, 640u);
        lastLit = countLitPixels(img.pixels, img.width, img.height);
    }
    // Must come before join, as the drawing loop ends only on this flag.
    stop.store(true);
    game.join();
    const GSDisplayImage img = be->captureDisplay(s);
    // This picture is taken after the last line is drawn, so it must show at least as many lit
    // pixels as the last one taken during drawing.
    EXPECT_GE(countLitPixels(img.pixels, 640, 448), lastLit);
    EXPECT_GT(countLitPixels(img.pixels, 640, 448), 0u);
}

}  // namespace
