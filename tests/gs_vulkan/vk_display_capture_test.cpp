// Display capture on the GPU path: the circuit decode and the choice, the picture read
// from the render target against the CPU composer's on the same stream, the fallback
// through GS memory, and the cache that hands an unchanged picture out again.

#include <gtest/gtest.h>

#include <cstring>

#include "gs/cpu/display_composer.h"
#include "gs/vulkan/vk_display_capture.h"
#include "gs/vulkan/vk_targets.h"
#include "tests/gs_vulkan/draw_oracle.h"

namespace {

using namespace vktest;
using namespace GSReg;

// Fields are or'ed in unmasked, so an argument wider than its field would spill into the next one.
// FBP counts pages and FBW counts 64 pixels: dispfb(0x46, 10, 0) is 0x46 | 10 << 9 = 0x1446, page
// 0x46 of a 640-wide buffer.
uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t dbx = 0, uint32_t dby = 0) {
    return fbp | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(dbx) << 32 | uint64_t(dby) << 43;
}
// DW and DH are passed as the register holds them, one less than the size. The position and
// vertical magnification bits stay 0.
uint64_t display(uint32_t dw, uint32_t dh, uint32_t magh = 0) {
    return uint64_t(magh) << 23 | uint64_t(dw) << 32 | uint64_t(dh) << 44;
}
// MMOD takes the blend weight from ALP instead of circuit 1's own alpha, and SLBG puts the
// background colour in the place of circuit 2.
uint64_t pmode(bool en1, bool en2, bool mmod, bool slbg, uint32_t alp) {
    return uint64_t(en1) | uint64_t(en2) << 1 | uint64_t(mmod) << 5 | uint64_t(slbg) << 7 | uint64_t(alp) << 8;
}

// Circuit 1 on a 640 x 448 picture of the buffer at fbp.
GSDisplayState oneCircuit(uint32_t fbp, uint32_t psm = GSPsm::PSMCT32) {
    GSDisplayState s;
    s.pmode = pmode(true, false, false, false, 0);
    s.dispfb1 = dispfb(fbp, 10, psm);
    // 2559 + 1 = 2560 clock units over MAGH + 1 = 4 gives 640 pixels; 447 + 1 gives 448 rows.
    s.display1 = display(2559, 447, 3);
    return s;
}

// ---- decode and choice -------------------------------------------------------------

TEST(DisplayCircuitDecode, SizesAndShownFollowTheRegisters) {
    GSDisplayState s;
    s.pmode = pmode(true, true, false, false, 0);
    s.display1 = display(1279, 479, 1);  // DW + 1 = 1280 over MAGH + 1 = 2
    s.display2 = display(2559, 40, 3);   // 41 rows: below 64
    s.dispfb1 = dispfb(0x20, 10, 0, 5, 7);
    DisplayCircuit c1 = decodeDisplayCircuit(s, 1), c2 = decodeDisplayCircuit(s, 2);
    EXPECT_EQ(c1.width, 640u);
    EXPECT_EQ(c1.height, 480u);
    EXPECT_EQ(c1.fbp, 0x20u);
    EXPECT_EQ(c1.dbx, 5u);
    EXPECT_EQ(c1.dby, 7u);
    EXPECT_EQ(c2.width, 640u);
    // A height under 64 is not taken as a picture size: the decode puts 448 in its place.
    EXPECT_EQ(c2.height, 448u);
    s.display1 = display(2559, 599, 3);
    // 599 + 1 = 600 rows are cut to the limit of 512.
    EXPECT_EQ(decodeDisplayCircuit(s, 1).height, 512u);
    s.dispfb1 = 0;
    s.display1 = 0;
    EXPECT_FALSE(decodeDisplayCircuit(s, 1).shown);  // EN1, but FBW, DW, DH and MAGH all 0
    // Circuit 2 still has the display2 value set above, so its enable bit is enough to show it,
    // while circuit 1 is now off by its enable bit as well.
    s.pmode = pmode(false, true, false, false, 0);
    EXPECT_FALSE(decodeDisplayCircuit(s, 1).shown);
    EXPECT_TRUE(decodeDisplayCircuit(s, 2).shown);
}

// One row of the choice table. Circuit 1 stays at page 0 and both circuits have the same size, so
// a row varies just the mode bits, circuit 2's page and the two line offsets. The name becomes
// part of the test's name, so it has to be unique and alphanumeric.
struct ChoiceCase {
    const char* name;
    uint64_t pmode;
    uint32_t fbp2, dby1, dby2;
    DisplayChoice want;
};

// Needs no Vulkan device: the choice is worked out from register values alone.
class DisplayChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DisplayChoiceTable, PicksTheCircuitsThatShow) {
    const ChoiceCase& c = GetParam();
    GSDisplayState s;
    s.pmode = c.pmode;
    s.dispfb1 = dispfb(0, 10, 0, 0, c.dby1);
    s.dispfb2 = dispfb(c.fbp2, 10, 0, 0, c.dby2);
    s.display1 = s.display2 = display(2559, 447, 3);
    EXPECT_EQ(chooseDisplay(s, decodeDisplayCircuit(s, 1), decodeDisplayCircuit(s, 2)), c.want);
}

// Two circuits on one page with DBY one line apart count as the two fields of one picture, so
// circuit 1 is enough; two lines apart they are blended. With MMOD set, ALP 0 gives circuit 1 no
// weight and 255 gives it all, so one circuit is enough there too. SLBG turns the ALP 0 case back
// into a blend, because the background then stands where circuit 2 would.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayChoiceTable,
    ::testing::Values(ChoiceCase{"None", pmode(false, false, false, false, 0), 0, 0, 0, DisplayChoice::None},
                      ChoiceCase{"OnlyFirst", pmode(true, false, false, false, 0), 0x46, 0, 0, DisplayChoice::Circuit1},
                      ChoiceCase{"OnlySecond", pmode(false, true, false, false, 0), 0x46, 0, 0,
                                 DisplayChoice::Circuit2},
                      ChoiceCase{"FieldPair", pmode(true, true, false, false, 0x80), 0, 0, 1, DisplayChoice::Circuit1},
                      ChoiceCase{"FieldsTwoApart", pmode(true, true, false, false, 0x80), 0, 0, 2,
                                 DisplayChoice::Blend},
                      ChoiceCase{"AlphaZeroShowsSecond", pmode(true, true, true, false, 0), 0x46, 0, 0,
                                 DisplayChoice::Circuit2Only},
                      ChoiceCase{"AlphaFullShowsFirst", pmode(true, true, true, false, 255), 0x46, 0, 0,
                                 DisplayChoice::Circuit1},
                      ChoiceCase{"Blend", pmode(true, true, true, false, 0x40), 0x46, 0, 0, DisplayChoice::Blend},
                      ChoiceCase{"BackgroundBlend", pmode(true, true, true, true, 0), 0x46, 0, 0,
                                 DisplayChoice::Blend}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pictures against the CPU composer ---------------------------------------------

// Context 1 drawing into a 640-wide buffer at fbp in psm.
void frameSetup(GifPacketBuilder& b, uint32_t fbp, uint8_t psm) {
    // The count must equal the number of ad() calls that follow, here six; the GIF tag announces
    // that many registers.
    b.packed(6, {GSDesc::AD});
    b.ad(FRAME_1, fbp | uint64_t(10) << 16 | uint64_t(psm) << 24);
    // Bit 32 masks depth writes, so the sprites leave the memory at page 0x96 alone.
    b.ad(ZBUF_1, 0x96 | uint64_t(1) << 24 | uint64_t(1) << 32);
    // Scissor bounds are inclusive: 639 and 447 let the full 640 x 448 area through.
    b.ad(SCISSOR_1, uint64_t(639) << 16 | uint64_t(447) << 48);
    b.ad(XYOFFSET_1, 0);
    // The depth test is on with the method that passes every pixel, and the alpha test is off, so
    // what the depth buffer holds cannot hide a sprite.
    b.ad(TEST_1, uint64_t(1) << 16 | uint64_t(1) << 17);
    b.ad(ALPHA_1, 0);
}
// Fills x0..x1-1 by y0..y1-1 with one colour, red in the low byte and alpha in the top one. It
// relies on the context state from frameSetup, which has to be sent first.
void sprite(GifPacketBuilder& b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgba) {
    b.packed(4, {GSDesc::AD});
    b.ad(PRIM, GS_PRIM_SPRITE);
    // The upper word is Q, set to 1.0f.
    b.ad(RGBAQ, rgba | uint64_t(0x3F800000) << 32);
    // Coordinates are fixed point with four fraction bits, hence the 16. The first XYZ2 only
    // queues a corner; the second completes the sprite and draws it.
    b.ad(XYZ2, xyz2Value(x0 * 16, y0 * 16, 0));
    b.ad(XYZ2, xyz2Value(x1 * 16, y1 * 16, 0));
}
// A picture of several rectangles, with alpha values that a capture must make opaque.
void drawPicture(DrawOracle& o, uint32_t fbp, uint8_t psm) {
    // Later sprites cover earlier ones, so the order is part of the picture. The last is a single
    // pixel at 37,301 on the first sprite's colour, which makes a shift by one pixel visible.
    GifPacketBuilder b;
    frameSetup(b, fbp, psm);
    sprite(b, 0, 0, 640, 448, 0x20104080);
    sprite(b, 10, 20, 300, 200, 0x00C0FF10);
    sprite(b, 100, 150, 620, 440, 0x7F3399CC);
    sprite(b, 37, 301, 38, 302, 0xFFFFFFFF);
    o.send(b);
}

// Largest channel difference between two pictures of equal size, the CPU's at its own
// row pitch (640 pixels or packed), the GPU's packed.
uint32_t maxDifference(const GSDisplayImage& cpu, const GSDisplayImage& gpu) {
    // 256 is more than two bytes can differ by, so a size mismatch fails every limit the tests
    // use.
    if (cpu.width != gpu.width || cpu.height != gpu.height) return 256;
    // The buffer's byte count tells the two layouts apart: the full fixed size means rows at
    // kDisplayPitch, anything else means packed rows.
    const size_t cpuPitch = cpu.pixels.size() == kDisplayImageBytes ? kDisplayPitch : size_t(cpu.width) * 4;
    uint32_t worst = 0;
    for (uint32_t y = 0; y < cpu.height; ++y)
        for (uint32_t i = 0; i < cpu.width * 4; ++i) {
            const int a = cpu.pixels[y * cpuPitch + i], b = gpu.pixels[size_t(y) * gpu.width * 4 + i];
            worst = std::max<uint32_t>(worst, uint32_t(std::abs(a - b)));
        }
    return worst;
}

// Base for the tests at the default scale. The oracle is a member, so each test starts with fresh
// targets and counters, and checks such as gpuCaptures == 1 can use absolute values.
class DisplayCaptureTest : public VulkanTest {
protected:
    DrawOracle oracle;
    void SetUp() override {
        VulkanTest::SetUp();
        if (!oracle.active()) GTEST_SKIP() << "no Vulkan device";
    }
    GSDisplayImage cpuCapture(const GSDisplayState& s) { return oracle.cpuRig.cpu->captureDisplay(s); }
    // Flushes and syncs before the capture, as a display read would need. A test that compares
    // submission counts around this call therefore covers those two steps along with the capture
    // itself.
    GSDisplayImage gpuCapture(const GSDisplayState& s) {
        oracle.vk->flush();
        oracle.vk->sync(GS_SYNC_DISPLAY);
        return oracle.vk->captureDisplay(s);
    }
};

TEST_F(DisplayCaptureTest, OneCircuitIsReadFromItsTargetExactly) {
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    const GSDisplayState s = oneCircuit(0);
    // Taken after the drawing, so a difference later can come only from the capture.
    const uint64_t readBacks = oracle.impl->readBacks;
    const GSDisplayImage gpu = gpuCapture(s);
    EXPECT_EQ(oracle.impl->readBacks, readBacks) << "the picture came through GS memory";
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    EXPECT_EQ(gpu.width, 640u);
    EXPECT_EQ(gpu.height, 448u);
    EXPECT_EQ(gpu.pixels.size(), size_t(640) * 448 * 4);
    EXPECT_EQ(gpu.displayFbp, 0u);
    // Alpha is compared too, so the GPU picture must have it made opaque just as the CPU's has.
    EXPECT_EQ(maxDifference(cpuCapture(s), gpu), 0u);
}

TEST_F(DisplayCaptureTest, ASixteenBitBufferIsWithinSevenPerChannel) {
    drawPicture(oracle, 0x40, GSPsm::PSMCT16);
    const GSDisplayState s = oneCircuit(0x40, GSPsm::PSMCT16);
    const GSDisplayImage gpu = gpuCapture(s);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    // Five bits per channel lose the low three of eight, which moves a value by at most 7: 0xFF
    // becomes 0xF8.
    EXPECT_LE(maxDifference(cpuCapture(s), gpu), 7u);
}

TEST_F(DisplayCaptureTest, OffsetsAndTheSecondCircuitReadTheirRegion) {
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    GSDisplayState s;
    // MMOD with ALP 0 leaves circuit 1 without weight. Its page 0x46 holds no picture of its own
    // here, so reading the wrong circuit would show in the rows compared below.
    s.pmode = pmode(true, true, true, false, 0);  // only circuit 2 visible
    s.dispfb1 = dispfb(0x46, 10, 0);
    s.dispfb2 = dispfb(0, 10, 0, 16, 8);
    s.display1 = s.display2 = display(2559, 399, 3);
    const GSDisplayImage gpu = gpuCapture(s);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    EXPECT_EQ(gpu.width, 624u);  // the target ends 16 pixels after the offset's 640
    EXPECT_EQ(gpu.height, 400u);
    const GSDisplayImage cpu = cpuCapture(s);
    ASSERT_EQ(cpu.height, 400u);
    // The CPU picture keeps its full row pitch while the GPU's rows are 624 pixels, so the rows
    // are compared one at a time over the width both have. The first bad row ends the test.
    for (uint32_t y = 0; y < gpu.height; ++y)
        ASSERT_EQ(std::memcmp(cpu.pixels.data() + size_t(y) * kDisplayPitch, gpu.pixels.data() + size_t(y) * 624 * 4,
                              624 * 4),
                  0)
            << "row " << y;
}

// Where the two pictures differ by more than `limit` in a channel, or "" (sizes first).
std::string firstDifference(const GSDisplayImage& cpu, const GSDisplayImage& gpu, uint32_t limit) {
    // Sizes are checked first because the loops index both pictures with the CPU's width and
    // height.
    if (cpu.width != gpu.width || cpu.height != gpu.height)
        return "size " + std::to_string(gpu.width) + "x" + std::to_string(gpu.height) + ", the CPU's " +
               std::to_string(cpu.width) + "x" + std::to_string(cpu.height);
    const size_t cpuPitch = cpu.pixels.size() == kDisplayImageBytes ? kDisplayPitch : size_t(cpu.width) * 4;
    for (uint32_t y = 0; y < cpu.height; ++y)
        for (uint32_t x = 0; x < cpu.width; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                const int a = cpu.pixels[y * cpuPitch + x * 4 + c], b = gpu.pixels[(size_t(y) * gpu.width + x) * 4 + c];
                if (uint32_t(std::abs(a - b)) > limit)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) +
                           ": " + std::to_string(b) + ", the CPU's " + std::to_string(a);
            }
    return "";
}

// Holds no oracle, unlike DisplayCaptureTest: its tests build their own at scale 2 and so must do
// the device check themselves.
class DisplayCaptureScaled : public VulkanTest {};

// Circuit 1 over circuit 2 over the background, as the registers say.
struct BlendCase {
    const char* name;
    uint64_t pmode;
    uint64_t dispfb2;
    uint64_t display2;
};

class DisplayBlend : public DisplayCaptureTest, public ::testing::WithParamInterface<BlendCase> {};

// Circuit 1 (page 0) has alphas 0x20, 0, 0x7F and 0xFF; circuit 2 has a picture of its
// own at page 0x100, clear of circuit 1's 140 pages.
void drawTwoBuffers(DrawOracle& o) {
    drawPicture(o, 0, GSPsm::PSMCT32);
    GifPacketBuilder b;
    // The second buffer needs its own setup, since FRAME_1 still points at page 0 after
    // drawPicture.
    frameSetup(b, 0x100, GSPsm::PSMCT32);
    sprite(b, 0, 0, 640, 448, 0x80402010);
    sprite(b, 200, 100, 400, 300, 0x0010F0F0);
    sprite(b, 500, 0, 640, 100, 0x40FF00FF);
    o.send(b);
}

TEST_P(DisplayBlend, IsComposedFromTheTargetsWithinOneOfTheCpusAndCached) {
    drawTwoBuffers(oracle);
    GSDisplayState s;
    s.pmode = GetParam().pmode;
    s.dispfb1 = dispfb(0, 10, 0);
    s.dispfb2 = GetParam().dispfb2;
    s.display1 = display(2559, 447, 3);
    s.display2 = GetParam().display2;
    // Three different channel values, so swapped channels in the background would be seen.
    s.bgcolor = 0x112233;
    // Makes sure the row really reaches the blend path; a choice of a single circuit would let the
    // checks below pass without testing it.
    ASSERT_EQ(chooseDisplay(s, decodeDisplayCircuit(s, 1), decodeDisplayCircuit(s, 2)), DisplayChoice::Blend);
    const uint64_t readBacks = oracle.impl->readBacks;
    const GSDisplayImage gpu = gpuCapture(s);
    EXPECT_EQ(oracle.impl->readBacks, readBacks) << "the picture came through GS memory";
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    EXPECT_EQ(gpu.displayFbp, 0u);
    // A limit of 1 leaves room for different rounding in the GPU's and the CPU's blend arithmetic.
    EXPECT_EQ(firstDifference(cpuCapture(s), gpu, 1), "");

    // The same registers with nothing drawn in between must be answered from the cache: no new
    // submission, the same bytes, one hit.
    const uint64_t submissions = oracle.impl->submissionCount;
    const GSDisplayImage again = gpuCapture(s);
    EXPECT_EQ(oracle.impl->submissionCount, submissions);
    EXPECT_EQ(again.pixels, gpu.pixels);
    EXPECT_EQ(oracle.impl->captureCache.hits, 1u);
}

// Without MMOD the ALP value has no effect, so 0x60 in the first row must be ignored. The last
// row's circuit 2 is 1200 / 4 = 300 pixels wide and 300 rows high, read from 24,40 in its buffer.
INSTANTIATE_TEST_SUITE_P(
    Registers, DisplayBlend,
    ::testing::Values(BlendCase{"CircuitOnesAlpha", pmode(true, true, false, false, 0x60), dispfb(0x100, 10, 0),
                                display(2559, 447, 3)},
                      BlendCase{"ConstantAlpha", pmode(true, true, true, false, 0x60), dispfb(0x100, 10, 0),
                                display(2559, 447, 3)},
                      BlendCase{"OverTheBackgroundAlone", pmode(true, true, false, true, 0), dispfb(0x100, 10, 0),
                                display(2559, 447, 3)},
                      BlendCase{"ConstantAlphaOverTheBackground", pmode(true, true, true, true, 0xC0),
                                dispfb(0x100, 10, 0), display(2559, 447, 3)},
                      // A smaller, offset circuit 2: the background shows right of and below it.
                      BlendCase{"ASmallerOffsetSecondCircuit", pmode(true, true, false, false, 0),
                                dispfb(0x100, 10, 0, 24, 40), display(1199, 299, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayCaptureTest, TheScratchTargetGrowsOnlyWhenItMust) {
    GSVulkanBackend::Impl& impl = *oracle.impl;
    ASSERT_TRUE(ensureScratchTarget(impl, 100, 40));
    EXPECT_EQ(impl.scratchColour.width, 100u);
    // Height is rounded up, 40 to 64, while the width is kept as asked.
    EXPECT_EQ(impl.scratchColour.height, 64u);
    EXPECT_EQ(impl.scratchDepth.width, 100u);
    const VkImage first = impl.scratchColour.image;
    ASSERT_TRUE(ensureScratchTarget(impl, 80, 64));
    // 80 x 64 fits into the 100 x 64 image already there, so the same image must be kept.
    EXPECT_EQ(impl.scratchColour.image, first);
    const size_t deferred = impl.slots[impl.currentSlot].deferredImages.size();
    ASSERT_TRUE(ensureScratchTarget(impl, 120, 64));
    EXPECT_EQ(impl.scratchColour.width, 120u);
    // Growing replaces the colour and the depth image. Both old ones go on the current slot's
    // deferred list instead of being destroyed at once, as submitted work may still use them; that
    // accounts for the 2.
    EXPECT_EQ(impl.slots[impl.currentSlot].deferredImages.size(), deferred + 2);
}

TEST_F(DisplayCaptureTest, AComposedRegionIsClampedToItsImage) {
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    oracle.vk->flush();
    // Looked up by page, width in 64-pixel units and format, the values frameSetup put into
    // FRAME_1. The flush comes before the lookup.
    RenderTarget* t = findTarget(*oracle.impl, 0, 10, GSPsm::PSMCT32);
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    // An x offset past the image: one column, the image's last.
    ASSERT_TRUE(composeRegion(*oracle.impl, {t, 640, 448, 5000, 0}, {}, true, false, 0, 0, w, h));
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 448u);
    EXPECT_FALSE(composeRegion(*oracle.impl, {t, 640, 448, 0, 0}, {}, false, false, 0, 0, w, h))
        << "two circuits, no second target";
}

TEST_F(DisplayCaptureScaled, AtScaleTwoABlendIsTwiceTheSize) {
    DrawOracle oracle(2, 1);
    if (!oracle.active()) GTEST_SKIP() << "no Vulkan device";
    drawTwoBuffers(oracle);
    GSDisplayState s;
    s.pmode = pmode(true, true, true, false, 0x80);
    s.dispfb1 = dispfb(0, 10, 0);
    s.dispfb2 = dispfb(0x100, 10, 0);
    s.display1 = s.display2 = display(2559, 447, 3);
    oracle.vk->flush();
    const GSDisplayImage gpu = oracle.vk->captureDisplay(s);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    // The registers still describe 640 x 448; the size doubles because both targets are drawn at
    // scale 2.
    EXPECT_EQ(gpu.width, 1280u);
    EXPECT_EQ(gpu.height, 896u);
}

TEST_F(DisplayCaptureTest, ABlendWithoutATargetForCircuitTwoIsComposedFromGsMemory) {
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    GifPacketBuilder up;
    std::vector<uint8_t> data(size_t(640) * 64 * 4);
    // The step is odd, so the bytes run through all 256 values and circuit 2's colours and alphas
    // vary from pixel to pixel.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + 1);
    // The upload address counts blocks, 32 to a page, whereas DISPFB counts pages.
    gsstate_test::upload(up, 0x100 * 32, 10, GSPsm::PSMCT32, 640, 64, data);
    oracle.send(up);
    GSDisplayState s;
    s.pmode = pmode(true, true, false, false, 0);
    s.dispfb1 = dispfb(0, 10, 0);
    s.dispfb2 = dispfb(0x100, 10, 0);
    s.display1 = s.display2 = display(2559, 447, 3);
    const uint64_t readBacks = oracle.impl->readBacks;
    const GSDisplayImage gpu = gpuCapture(s);
    // Circuit 1's pixels were drawn on the GPU, so they have to be read back into GS memory before
    // the CPU composer can blend them.
    EXPECT_GT(oracle.impl->readBacks, readBacks);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 0u);
    // No tolerance here: the fallback composes on the CPU from the same memory contents, so even
    // rounding must agree.
    EXPECT_EQ(firstDifference(cpuCapture(s), gpu, 0), "");
}

TEST_F(DisplayCaptureTest, ASecondCallWithNothingDrawnSubmitsNothing) {
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    const GSDisplayState s = oneCircuit(0);
    const GSDisplayImage first = gpuCapture(s);
    const uint64_t submissions = oracle.impl->submissionCount;
    const GSDisplayImage second = gpuCapture(s);
    EXPECT_EQ(oracle.impl->submissionCount, submissions);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 1u);
    EXPECT_EQ(second.pixels, first.pixels);
    EXPECT_EQ(second.width, first.width);

    // A draw, another display register value: the picture is made again.
    GifPacketBuilder b;
    frameSetup(b, 0, GSPsm::PSMCT32);
    // Turns the corner from red 0x80 to 0xFF, so a stale cached picture would differ from the new
    // one.
    sprite(b, 0, 0, 8, 8, 0x000000FF);
    oracle.send(b);
    const GSDisplayImage third = gpuCapture(s);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 2u);
    EXPECT_NE(third.pixels, first.pixels);
    EXPECT_EQ(maxDifference(cpuCapture(s), third), 0u);
    GSDisplayState moved = s;
    // The background plays no part in a picture of one unblended circuit, yet a change of this
    // register alone must miss the cache.
    moved.bgcolor = 1;
    gpuCapture(moved);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 3u);
}

TEST_F(DisplayCaptureTest, AStaleOrMissingTargetFallsBackToGsMemory) {
    // Nothing drawn at page 0x80: the CPU composer reads the uploaded picture.
    GifPacketBuilder up;
    std::vector<uint8_t> data(size_t(640) * 64 * 4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    gsstate_test::upload(up, 0x80 * 32, 10, GSPsm::PSMCT32, 640, 64, data);
    oracle.send(up);
    GSDisplayState s = oneCircuit(0x80);
    GSDisplayImage gpu = gpuCapture(s);
    EXPECT_EQ(oracle.impl->captureCache.gpuCaptures, 0u);
    // Whole buffers are compared, row pitch included, because both pictures come from the CPU
    // composer.
    EXPECT_EQ(gpu.pixels, cpuCapture(s).pixels);

    // A target the CPU then overwrote is stale: the picture is the CPU's.
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    GifPacketBuilder over;
    // Covers just the top 64 of 448 rows. The rows below still come from the sprites, so the right
    // picture needs the uploaded bytes and the drawn pixels together.
    gsstate_test::upload(over, 0, 10, GSPsm::PSMCT32, 640, 64, data);
    oracle.send(over);
    s = oneCircuit(0);
    gpu = gpuCapture(s);
    const GSDisplayImage cpu = cpuCapture(s);
    EXPECT_EQ(gpu.width, cpu.width);
    EXPECT_EQ(maxDifference(cpu, gpu), 0u);
}

TEST_F(DisplayCaptureScaled, AtScaleTwoThePictureIsTwiceTheSizeAndBoxesDownToTheCpus) {
    DrawOracle oracle(2, 1);
    if (!oracle.active()) GTEST_SKIP() << "no Vulkan device";
    drawPicture(oracle, 0, GSPsm::PSMCT32);
    const GSDisplayState s = oneCircuit(0);
    oracle.vk->flush();
    const GSDisplayImage gpu = oracle.vk->captureDisplay(s);
    const GSDisplayImage cpu = oracle.cpuRig.cpu->captureDisplay(s);
    ASSERT_EQ(gpu.width, 1280u);
    ASSERT_EQ(gpu.height, 896u);
    GSDisplayImage boxed;
    boxed.width = 640;
    boxed.height = 448;
    boxed.pixels.resize(size_t(640) * 448 * 4);
    for (uint32_t y = 0; y < 448; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                // k runs over the 2 x 2 block of scaled pixels behind one GS pixel: k / 2 picks
                // the row, k % 2 the column. Pixel 37,301 averages columns 74 and 75 of rows 602
                // and 603.
                for (uint32_t k = 0; k < 4; ++k)
                    sum += gpu.pixels[(size_t(2 * y + k / 2) * 1280 + 2 * x + k % 2) * 4 + c];
                // Adding 2 rounds to nearest, and four equal samples v give (4v + 2) / 4 = v.
                boxed.pixels[(size_t(y) * 640 + x) * 4 + c] = uint8_t((sum + 2) / 4);
            }
    // An exact match is possible because the sprite edges lie on whole GS pixels, so each 2 x 2
    // block has a single colour.
    EXPECT_EQ(maxDifference(cpu, boxed), 0u);
}

}  // namespace
