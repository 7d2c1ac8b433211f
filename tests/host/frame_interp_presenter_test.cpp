// The frame-interpolation presenter: the blend factor's worked values, the flow sizes,
// the present uniforms' clamps; and on Mesa: the present shader's filters against a CPU
// reference, a static pair giving zero motion, and a moving pattern giving an
// in-between picture that differs from both neighbours.
#include "host/present/frame_interp_presenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "host/layer/layer_internal.h"
#include "tests/host/host_test_support.h"

using namespace ps2_present;
namespace hl = hostlayer;

// An alpha of 1 shows the newest frame unblended. At 30 fps a guest frame lasts 33.3 ms and at 144
// Hz a host frame lasts 6.94 ms, so mode 2 starts at 6.94 / 33.3 = 0.208. At 1000 Hz the ratio is
// only 0.03 and is raised to 0.05.
TEST(FrameInterpAlpha, WorkedValues) {
    // NaN stands for a rate that is not known: as the refresh rate it falls back to 60 Hz, but as
    // the guest rate it turns blending off.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The last rows each break one condition of an otherwise blending case: a guest rate too low
    // or too high, mode 0, no gameplay, no previous frame, or an unknown guest rate. Each must
    // give 1.
    const struct { int mode; bool game, prev; double fps, ms, hz; uint32_t presents; float alpha; } cases[] = {
        {2, true, true, 30, 0, 144, 0, static_cast<float>((1000.0 / 144.0) / (1000.0 / 30.0))},  // 0.208
        {1, true, true, 30, 0, 144, 0, 0.5f},
        {1, true, true, 30, 20, 144, 0, 1.0f},   // past half a guest frame
        {2, true, true, 30, 30, 144, 0, 1.0f},   // r >= 0.95
        {2, true, true, 30, 0, 1000, 0, 0.05f},  // lower bound
        {2, true, true, 30, 0, 60, 0, 0.5f},     // 60 Hz: first present after a new frame
        {2, true, true, 30, 0, 60, 1, 1.0f},     //        and the next
        {1, true, true, 30, 14, 60, 0, 0.5f},    // 14 < 0.425 x 33.3
        {1, true, true, 30, 15, 60, 0, 1.0f},    // 15 is past it
        {1, true, true, 30, 14, nan, 0, 0.5f},   // unknown refresh counts as 60
        {2, true, true, 9.9, 0, 144, 0, 1.0f},
        {2, true, true, 45, 0, 144, 0, 1.0f},
        {1, true, true, 45, 0, 144, 0, 1.0f},
        {0, true, true, 30, 0, 144, 0, 1.0f},
        {2, false, true, 30, 0, 144, 0, 1.0f},
        {2, true, false, 30, 0, 144, 0, 1.0f},
        {2, true, true, nan, 0, 144, 0, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(computeInterpAlpha(c.mode, c.game, c.prev, c.fps, c.ms, c.hz, c.presents), c.alpha, 1e-5)
            << c.mode << " " << c.fps << " " << c.ms << " " << c.hz;
    // Repeats the first row against a literal, so an error in the table's own formula cannot hide
    // one in the function. The wider tolerance covers 0.20833 against 0.208.
    EXPECT_NEAR(computeInterpAlpha(2, true, true, 30, 0, 144, 0), 0.208f, 0.001f);
}

// Half of 20x10 is 10x5, which is raised to the 16x16 minimum. Half of 3840x2160 is too wide, so
// it shrinks to 960x540 with its shape kept, and 4000x100 becomes 960x24 the same way. Each
// pyramid level halves the one before, rounding up (135 gives 68) and stopping at 4.
TEST(FrameInterpFlowSize, HalfResolutionWithinBounds) {
    const struct { int w, h, w0, h0; int lw[4], lh[4]; } cases[] = {
        {640, 448, 320, 224, {320, 160, 80, 40}, {224, 112, 56, 28}},
        {20, 10, 16, 16, {16, 8, 4, 4}, {16, 8, 4, 4}},
        {3840, 2160, 960, 540, {960, 480, 240, 120}, {540, 270, 135, 68}},
        {0, 0, 16, 16, {16, 8, 4, 4}, {16, 8, 4, 4}},
        {4000, 100, 960, 24, {960, 480, 240, 120}, {24, 12, 6, 4}},
    };
    for (const auto& c : cases) {
        int w0 = 0, h0 = 0;
        flowSizeForSource(c.w, c.h, w0, h0);
        EXPECT_EQ(w0, c.w0) << c.w << "x" << c.h;
        EXPECT_EQ(h0, c.h0) << c.w << "x" << c.h;
        int lw[4], lh[4];
        // The levels are built from the computed size, not the expected one, so a wrong flow size
        // also shows up in the level checks.
        pyramidLevelSizes(w0, h0, lw, lh);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lw[i], c.lw[i]) << c.w << " level " << i;
            EXPECT_EQ(lh[i], c.lh[i]) << c.h << " level " << i;
        }
    }
}

// Every value bound for the shader must be finite and in range, whatever the settings hold.
TEST(FrameInterpUniforms, ClampsAndFallbacks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Non-finite factors fall back to 1, the newest picture, even though plain clamping would do
    // nothing for NaN. Finite ones are clamped, so -2 becomes 0.
    EXPECT_FLOAT_EQ(sanitizedBlendFactor(nan), 1.0f);
    EXPECT_FLOAT_EQ(sanitizedBlendFactor(inf), 1.0f);
    EXPECT_FLOAT_EQ(sanitizedBlendFactor(-2.0f), 0.0f);
    EXPECT_FLOAT_EQ(sanitizedBlendFactor(0.4f), 0.4f);

    // A negative width marks a mirrored source; the texture size sent to the shader must still be
    // the positive 640.
    const hl::Rectangle src{0, 0, -640, 448};
    // The width of a quarter pixel must be raised to 1 in the uniforms.
    const hl::Rectangle dst{10, 10, 0.25f, 900};
    // Sharpness is clamped to 0..100 and divided by 200: 28 gives 0.14, 150 gives 0.5 and -10
    // gives 0. Filter 2 gets no sharpening even at 80. Gamma is held to 0.8..1.3, with NaN read as
    // 1.
    const struct { int filter, sharpness; float gamma; float cas, gammaOut; } cases[] = {
        {0, 28, nan, 0.14f, 1.0f}, {1, 150, 2.0f, 0.5f, 1.3f}, {2, 80, 0.5f, 0.0f, 0.8f}, {0, -10, 1.1f, 0.0f, 1.1f}};
    for (const auto& c : cases) {
        PresentParams p;
        p.filterMode = c.filter;
        p.sharpness = c.sharpness;
        p.gamma = c.gamma;
        p.alpha = 0.3f;
        // The guide is offered but the flow is not valid, so the guide flag must stay 0 as well: a
        // guide is of use only along with flow.
        const PresentUniforms u = presentUniformsFor(p, src, dst, false, true);
        EXPECT_FLOAT_EQ(u.casStrength, c.cas);
        EXPECT_FLOAT_EQ(u.gamma, c.gammaOut);
        EXPECT_FLOAT_EQ(u.texSize[0], 640.0f);
        EXPECT_FLOAT_EQ(u.dstSize[0], 1.0f);
        EXPECT_FLOAT_EQ(u.interpAlpha, 1.0f);  // no flow: the newest frame as it is
        EXPECT_EQ(u.hasGuide, 0);
    }
    PresentParams p;
    p.alpha = 0.3f;
    // With valid flow the same alpha passes through unchanged, which shows that the 1.0 above came
    // from the missing flow.
    const PresentUniforms on = presentUniformsFor(p, src, dst, true, true);
    EXPECT_FLOAT_EQ(on.interpAlpha, 0.3f);
    EXPECT_EQ(on.flowValid, 1);
    EXPECT_EQ(on.hasGuide, 1);
}

// Callers may use these functions before a presenter or a window exists, so each must accept an
// empty pointer and report failure rather than touch GL.
TEST(FrameInterpPresenter, EmptyPointerAndNoWindowAreHarmless) {
    PresenterPtr none;
    EXPECT_FALSE(captureFrame(none, 1, 4, 4));
    EXPECT_FALSE(hasValidFlow(none));
    EXPECT_EQ(capturedFrameTexture(none), 0u);
    invalidateFlow(none);
    resetHistory(none);
    releaseGlResources(none);
    PresenterPtr p = createFrameInterpPresenter();
    // -1 is GL's value for a uniform that was not found, so a presenter without a shader holds no
    // location that looks real.
    EXPECT_EQ(p->locTexSize, -1);
    EXPECT_FALSE(ensurePresentShader(p));  // no window
    EXPECT_FALSE(isFlowUsable(p));
    EXPECT_FALSE(updateFlow(p, 1, 2, 4, 4, 0, 0));
    p.reset();  // destruction without a window makes no GL call
}

// ---------------------------------------------------------------- on the GL driver

namespace {

// Channels run from 0 to 1 in double precision, so the reference is not rounded to bytes before
// the comparison.
struct Rgb {
    double r, g, b;
};

// Clamping the coordinates reproduces the clamp-to-edge wrap set on the test textures, so callers
// may pass neighbours just outside the picture.
Rgb texel(const std::vector<uint8_t>& pic, int w, int h, int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 4];
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
}

// Bilinear with clamp-to-edge at texel-space position p (texel centres at integers).
Rgb bilinearAt(const std::vector<uint8_t>& pic, int w, int h, double px, double py, double fx, double fy) {
    // Floor, not a cast: near the left edge px can be -0.28, whose left neighbour is texel -1,
    // clamped to 0. A cast would give 0 and blend texel 0 with texel 1 instead.
    const int x0 = static_cast<int>(std::floor(px));
    const int y0 = static_cast<int>(std::floor(py));
    auto lerp = [](Rgb a, Rgb b, double t) {
        return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
    };
    // The weights come in apart from the position, so the sharp filter can change the blend
    // without moving the four texels that are read.
    const Rgb top = lerp(texel(pic, w, h, x0, y0), texel(pic, w, h, x0 + 1, y0), fx);
    const Rgb bottom = lerp(texel(pic, w, h, x0, y0 + 1), texel(pic, w, h, x0 + 1, y0 + 1), fx);
    return lerp(top, bottom, fy);
}

// The present shader's source sample for a magnified picture, filter 0 (sharp),
// 1 (bilinear) or 2 (nearest), at texture coordinate (u, v).
Rgb referenceSample(const std::vector<uint8_t>& pic, int w, int h, double scale, int filter, double u, double v) {
    if (filter == 2) return texel(pic, w, h, static_cast<int>(std::floor(u * w)), static_cast<int>(std::floor(v * h)));
    // Texel centres lie at half coordinates in texture space; taking off 0.5 puts them at
    // integers. For probe column 8, 8.5 / 64 * 4 - 0.5 = 0.031, almost on the centre of texel 0.
    const double px = u * w - 0.5;
    const double py = v * h - 0.5;
    double fx = px - std::floor(px);
    double fy = py - std::floor(py);
    // Squeezes the blend into a band one screen pixel wide around the border between texels. At
    // scale 16, fw is 0.0625: column 15 has fraction 0.469 and becomes 0, column 16 has 0.531 and
    // becomes 1, so the edge is crisp.
    if (filter == 0) {
        const double fw = std::clamp(1.0 / scale, 0.001, 1.0);
        fx = std::clamp((fx - 0.5) / fw + 0.5, 0.0, 1.0);
        fy = std::clamp((fy - 0.5) / fw + 0.5, 0.0, 1.0);
    }
    return bilinearAt(pic, w, h, px, py, fx, fy);
}

// Gives each test a presenter with its shader and flow programs ready on a live GL context, and
// owns the textures the test makes.
class PresenterWindow : public hosttest::WindowTest {
protected:
    void SetUp() override {
        hosttest::WindowTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up would go on and use GL without a window.
        if (IsSkipped()) return;
        presenter = createFrameInterpPresenter();
        ASSERT_TRUE(ensurePresentShader(presenter));
        ASSERT_TRUE(isFlowUsable(presenter));
    }
    void TearDown() override {
        // GL objects must go while the context is alive, so this comes before the base closes the
        // window. After a skipped set-up the pointer is still empty, which the call accepts.
        releaseGlResources(presenter);
        presenter.reset();
        for (hl::Texture& t : textures) hl::UnloadTexture(t);
        hosttest::WindowTest::TearDown();
    }
    // The image only borrows the vector's memory for the upload, so it is not unloaded here. The
    // texture is remembered and freed in TearDown.
    hl::Texture texture(std::vector<uint8_t>& pixels, int w, int h) {
        hl::Image img;
        img.data = pixels.data();
        img.width = w;
        img.height = h;
        hl::Texture t = hl::LoadTextureFromImage(img);
        hl::SetTextureWrap(t, hl::TEXTURE_WRAP_CLAMP);
        textures.push_back(t);
        return t;
    }
    // Draws the whole texture in one frame and returns the picture read back; the caller must
    // unload it.
    hl::Image draw(hl::Texture t, const PresentParams& params, hl::Rectangle dst) {
        return frame([&] {
            drawPresentedFrame(presenter, t.id, t.width, t.height, 0,
                               hl::Rectangle{0, 0, static_cast<float>(t.width), static_cast<float>(t.height)}, dst,
                               params);
        });
    }
    PresenterPtr presenter;
    std::vector<hl::Texture> textures;
};

// Mean absolute difference per colour channel, in steps of 0 to 255, with alpha left out. The
// region must be non-empty and lie inside both pictures.
double regionDifference(const hl::Image& a, const hl::Image& b, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(hosttest::WindowTest::px(a, x, y)[c]) - int(hosttest::WindowTest::px(b, x, y)[c]));
    return sum / (w * h * 3);
}

}  // namespace

TEST_F(PresenterWindow, FiltersMatchTheCpuReference) {
    constexpr int kTex = 4;
    constexpr double kScale = 16.0;
    // Red depends on x alone (20, 80, 140, 200) and green on y alone (10, 80, 150, 220), so
    // swapped or flipped axes cannot pass.
    auto pic = hosttest::makePicture(kTex, kTex, [](uint32_t x, uint32_t y) {
        return 0xFF000000u | ((x * 60 + 20) & 0xFF) | (((y * 70 + 10) & 0xFF) << 8) | ((((x + y) * 25 + 5) & 0xFF) << 16);
    });
    hl::Texture t = texture(pic, kTex, kTex);
    // Columns 15 and 16 lie on either side of a texel border, where the filters differ most.
    // Columns 3 and 60 lie beyond the outer texel centres and need edge clamping.
    const int probes[][2] = {{3, 5}, {8, 8}, {15, 40}, {16, 16}, {23, 29}, {40, 50}, {60, 2}};
    for (int filter : {0, 1, 2}) {
        hl::SetTextureFilter(t, filter == 2 ? hl::TEXTURE_FILTER_POINT : hl::TEXTURE_FILTER_BILINEAR);
        for (float gamma : {1.0f, 1.3f}) {
            PresentParams params;
            params.filterMode = filter;
            params.gamma = gamma;
            hl::Image shot = draw(t, params, hl::Rectangle{0, 0, 64, 64});
            for (const auto& p : probes) {
                Rgb ref = referenceSample(pic, kTex, kTex, kScale, filter, (p[0] + 0.5) / 64.0, (p[1] + 0.5) / 64.0);
                // Gamma applies to the filtered colour, not to the texels before blending; the
                // other order would give different values between texels.
                if (gamma != 1.0f) {
                    const double e = 1.0 / gamma;
                    ref = {std::pow(ref.r, e), std::pow(ref.g, e), std::pow(ref.b, e)};
                }
                const uint8_t* got = px(shot, p[0], p[1]);
                // Three steps of 255 leave room for byte rounding and for the limited precision of
                // the GPU's filter weights.
                EXPECT_NEAR(got[0], ref.r * 255.0, 3.0) << "filter " << filter << " gamma " << gamma << " at " << p[0] << "," << p[1];
                EXPECT_NEAR(got[1], ref.g * 255.0, 3.0) << "filter " << filter << " at " << p[0] << "," << p[1];
                EXPECT_NEAR(got[2], ref.b * 255.0, 3.0) << "filter " << filter << " at " << p[0] << "," << p[1];
            }
            hl::UnloadImage(shot);
        }
    }
}

TEST_F(PresenterWindow, StaticPairGivesZeroMotion) {
    auto pic = hosttest::makePicture(64, 48, [](uint32_t x, uint32_t y) {
        // An 8-pixel checkerboard gives the flow search strong edges; a flat picture would match
        // itself at any offset.
        const uint32_t v = ((x / 8 + y / 8) % 2) ? 200 : 40;
        return 0xFF000000u | v | (v << 8) | (v << 16);
    });
    hl::Texture t = texture(pic, 64, 48);
    ASSERT_TRUE(captureFrame(presenter, t.id, 64, 48));
    ASSERT_TRUE(hasCapturedFrame(presenter, 64, 48));
    // A capture counts only for its exact size, so one of 64x48 must not be taken for 64x40.
    EXPECT_FALSE(hasCapturedFrame(presenter, 64, 40));
    // The captured copy and the live texture hold the same picture, so any motion found would be
    // an error of the search.
    ASSERT_TRUE(updateFlow(presenter, capturedFrameTexture(presenter), t.id, 64, 48, 0, 0));
    ASSERT_TRUE(hasValidFlow(presenter));
    EXPECT_FALSE(hasGuidedFlow(presenter));
    const RenderTarget& flow = presenter->filteredFlow;
    // Half of 64x48, as both sides lie within the flow size limits.
    EXPECT_EQ(flow.width, 32);
    EXPECT_EQ(flow.height, 24);
    std::vector<float> texels(static_cast<size_t>(flow.width) * flow.height * 4);
    // glReadPixels reads from the bound framebuffer, so the flow target is bound first.
    // Framebuffer 0 is put back so that later drawing reaches the window.
    presenter->gl.glBindFramebuffer(GL_FRAMEBUFFER, flow.framebuffer);
    hl::detail::gl.glReadPixels(0, 0, flow.width, flow.height, GL_RGBA, GL_FLOAT, texels.data());
    presenter->gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (size_t i = 0; i < texels.size(); i += 4) {
        // The first two channels hold the motion, and exact zero is asked for: even a tiny drift
        // would blur a still picture.
        ASSERT_EQ(texels[i], 0.0f);
        ASSERT_EQ(texels[i + 1], 0.0f);
        ASSERT_FLOAT_EQ(texels[i + 2], 1.0f);  // consistent both ways
    }
    // A source of another size with the same flow size keeps the targets.
    const uint32_t before = presenter->forwardFlow.texture;
    // Half of 63x47 is 31.5x23.5, which rounds to the same 32x24, so only the recorded source size
    // changes.
    ASSERT_TRUE(updateFlow(presenter, capturedFrameTexture(presenter), t.id, 63, 47, 0, 0));
    EXPECT_EQ(presenter->forwardFlow.texture, before);
    EXPECT_EQ(presenter->sourceWidth, 63);
    invalidateFlow(presenter);
    EXPECT_FALSE(hasValidFlow(presenter));
    // Invalidating drops only the flow, while a history reset also gives up the captured picture,
    // so its texture reads as 0.
    resetHistory(presenter);
    EXPECT_EQ(capturedFrameTexture(presenter), 0u);
}

TEST_F(PresenterWindow, MovingPatternGivesAnInBetweenPicture) {
    constexpr int W = 128, H = 96;
    // A textured 24x24 block at rows 36 to 59 over a dark, slowly rising background. The gradient
    // inside the block lets each part of it match at one offset only.
    auto scene = [](int blockX) {
        return hosttest::makePicture(W, H, [blockX](uint32_t x, uint32_t y) {
            uint32_t v = 30 + (y / 3);
            const int bx = static_cast<int>(x) - blockX;
            const int by = static_cast<int>(y) - 36;
            if (bx >= 0 && bx < 24 && by >= 0 && by < 24) v = 120 + static_cast<uint32_t>(bx * 4 + by * 2);
            return 0xFF000000u | v | (v << 8) | (v << 16);
        });
    };
    // The block moves 8 pixels, from column 40 to 48, so halfway it should start at column 44.
    auto a = scene(40);
    auto b = scene(48);
    hl::Texture ta = texture(a, W, H);
    hl::Texture tb = texture(b, W, H);
    // What UploadFrame does: the outgoing picture is captured before the texture changes.
    hl::Texture display = texture(a, W, H);
    ASSERT_TRUE(captureFrame(presenter, display.id, W, H));
    // The upload overwrites the first picture in place; from here on only the capture still holds
    // it.
    hl::UpdateTexture(display, b.data());
    ASSERT_TRUE(updateFlow(presenter, capturedFrameTexture(presenter), display.id, W, H, 0, 0));
    ASSERT_TRUE(hasValidFlow(presenter));

    // The picture is drawn at its own size, so each bilinear sample falls on a texel centre and
    // the plain shots are not softened.
    const hl::Rectangle dst{0, 0, static_cast<float>(W), static_cast<float>(H)};
    PresentParams exact;
    exact.filterMode = 1;
    PresentParams mid = exact;
    mid.interpolate = true;
    mid.alpha = 0.5f;
    hl::Image shotA = draw(ta, exact, dst);
    hl::Image shotB = draw(tb, exact, dst);
    hl::Image shotMid = draw(display, mid, dst);
    // Without interpolation, or at the excluded ends, the newest picture is shown as it is.
    PresentParams edge = mid;
    edge.alpha = 0.999f;
    hl::Image shotEdge = draw(display, edge, dst);
    EXPECT_LT(regionDifference(shotEdge, shotB, 0, 0, W, H), 0.5);

    // The region covers both block positions with a small margin. Over the whole screen the
    // unchanged background would dilute the difference about sevenfold.
    const double toA = regionDifference(shotMid, shotA, 32, 30, 48, 36);
    const double toB = regionDifference(shotMid, shotB, 32, 30, 48, 36);
    EXPECT_GT(toA, 2.0);
    EXPECT_GT(toB, 2.0);
    // Columns 40..43 hold the block only in the first picture, 68..71 only in the second;
    // the in-between block covers neither but covers 44..67.
    auto lumaAt = [](const hl::Image& img, int x, int y) { return int(px(img, x, y)[0]); };
    // On this row the background is 46 and the block at least 144, so limits near 100 tell them
    // apart.
    const int y = 48;
    EXPECT_LT(lumaAt(shotMid, 41, y), 100) << "left edge";
    // A plain cross-fade would give (168 + 46) / 2 = 107 here and fail; only a moved block is
    // bright enough.
    EXPECT_GT(lumaAt(shotMid, 46, y), 110) << "inside";
    EXPECT_GT(lumaAt(shotMid, 65, y), 110) << "inside";
    // A cross-fade would leave a ghost of the second block, (46 + 232) / 2 = 139.
    EXPECT_LT(lumaAt(shotMid, 70, y), 100) << "right edge";
    for (hl::Image* img : {&shotA, &shotB, &shotMid, &shotEdge}) hl::UnloadImage(*img);
}

TEST_F(PresenterWindow, WithoutThePresentShaderAPlainDrawStandsIn) {
    auto pic = hosttest::makePicture(8, 8, [](uint32_t, uint32_t) { return 0xFF00FF00u; });
    hl::Texture t = texture(pic, 8, 8);
    PresenterPtr none;
    // Starts as true so that the check below proves the call returned false.
    bool drew = true;
    hl::Image shot = frame([&] {
        drew = drawPresentedFrame(none, t.id, 8, 8, 0, hl::Rectangle{0, 0, 8, 8}, hl::Rectangle{0, 0, 32, 32}, {});
    });
    EXPECT_FALSE(drew);
    // The picture must reach the screen although the call reports failure: false means that the
    // shader was not used, not that nothing was drawn.
    EXPECT_EQ(px(shot, 10, 10)[1], 255);
    hl::UnloadImage(shot);
    // Releasing leaves the presenter itself alive with its GL state cleared. TearDown releases it
    // again, so a second call must do no harm.
    releaseGlResources(presenter);
    EXPECT_FALSE(presenter->presentShaderReady);
    EXPECT_EQ(presenter->vertexArray, 0u);
}
