/*
 * Draws points and lines by turning float vertices into integer screen positions and passing each
 * covered pixel to plotPixel. A point is one such call; a line is walked from its first vertex to
 * its second with colour, depth and fog interpolated on the way. Pixel stores mark only the
 * pending set, so both primitives finish by marking a scissored rectangle in the committed set,
 * which is what texture staleness is judged by.
 */
#include "gs/cpu/points_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gs/cpu/gs_cpu_raster.h"
#include "gs/cpu/pixel_ops.h"

namespace {

uint8_t clampByte(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

// A float result truncated toward zero and clamped to a byte.
uint8_t truncByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return uint8_t(int32_t(v));
}

// The coordinate is truncated before the subtraction: 2050.25 with offset 0x8008 (2048.5) gives
// 2050 - 2048 = 2, whereas truncating the exact difference 1.75 would give 1.
int32_t screenCoordinate(float v, uint16_t offset) {
    // Only the integer part of the 12.4 offset counts.
    const int64_t p = int64_t(gsTruncToInt32(v)) - int64_t(offset >> 4);
    // A coordinate already saturated at INT32_MIN minus the offset no longer fits 32 bits, hence
    // the 64-bit difference and the clamp.
    return int32_t(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
}

uint32_t depthLow32(double z) { return uint32_t(uint64_t(gsTruncToInt64(z))); }

// Marks the rectangle of the frame and Z buffers that a point or line may have
// written; it follows the scissor only, not which pixels passed their tests.
void markPrimitiveBox(GSCpuRaster& be, const GSDrawContext& c, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // A width of 0 counts as 1, exactly as in plotPixel; the marked blocks match the written ones
    // only while both agree.
    const uint32_t width = std::max<uint32_t>(c.fbw, 1);
    if (c.fbmsk != 0xFFFFFFFFu) be.markWrittenRect(c.psm, c.fbp * 32, width, x, y, w, h);
    if (c.zmsk == 0) be.markWrittenRect(c.zpsm, c.zbp * 32, width, x, y, w, h);
}

// Selects 2 and 3 both give zero. Only the low two bits count, so callers can pass the ALPHA
// register merely shifted.
int32_t blendOperand(uint32_t select, int32_t cs, int32_t cd) {
    switch (select & 3) {
    case 0: return cs;
    case 1: return cd;
    default: return 0;
    }
}

}  // namespace

void GSCpuRaster::drawPoint(const GSDrawRecord& record) {
    const GSDrawState& s = record.state;
    const GSDrawContext& c = s.context;
    const GSVertex& v = record.vertices[0];
    const int32_t x = screenCoordinate(v.x, c.ofx);
    const int32_t y = screenCoordinate(v.y, c.ofy);
    plotPixel(s, x, y, depthLow32(v.z), v.r, v.g, v.b, v.a, v.fog);
    // plotPixel does not report whether it drew, so the scissor test is repeated to leave outside
    // points unmarked.
    if (x >= c.scax0 && x <= c.scax1 && y >= c.scay0 && y <= c.scay1)
        markPrimitiveBox(*this, c, uint32_t(x), uint32_t(y), 1, 1);
}

void GSCpuRaster::drawLine(const GSDrawRecord& record) {
    const GSDrawState& s = record.state;
    const GSDrawContext& c = s.context;
    const GSVertex& v0 = record.vertices[0];
    const GSVertex& v1 = record.vertices[1];
    const int64_t x0 = screenCoordinate(v0.x, c.ofx), x1 = screenCoordinate(v1.x, c.ofx);
    const int64_t y0 = screenCoordinate(v0.y, c.ofy), y1 = screenCoordinate(v1.y, c.ofy);

    // An empty scissor or a bounding box outside it ends here, which also guarantees left <= right
    // and top <= bottom for the unsigned sizes marked at the end.
    if (c.scax0 > c.scax1 || c.scay0 > c.scay1) return;
    if (std::max(x0, x1) < c.scax0 || std::min(x0, x1) > c.scax1 || std::max(y0, y1) < c.scay0 ||
        std::min(y0, y1) > c.scay1)
        return;
    const int64_t left = std::max<int64_t>(std::min(x0, x1), c.scax0);
    const int64_t right = std::min<int64_t>(std::max(x0, x1), c.scax1);
    const int64_t top = std::max<int64_t>(std::min(y0, y1), c.scay0);
    const int64_t bottom = std::min<int64_t>(std::max(y0, y1), c.scay1);

    const int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
    const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // At least 1, so that two coincident vertices do not divide by zero.
    const int64_t steps = std::max<int64_t>(std::max(dx, dy), 1);
    const float inv = 1.0f / float(steps);
    int64_t err = dx - dy;

    const bool iip = s.prim.iip != 0;
    const float c0[4] = {float(v0.r), float(v0.g), float(v0.b), float(v0.a)};
    const float cd[4] = {float(int(v1.r) - int(v0.r)), float(int(v1.g) - int(v0.g)), float(int(v1.b) - int(v0.b)),
                         float(int(v1.a) - int(v0.a))};
    const double z0 = v0.z, zd = v1.z - v0.z;
    const float f0 = float(v0.fog), fd = float(int(v1.fog) - int(v0.fog));

    int64_t x = x0, y = y0;
    for (int64_t i = 0;; ++i) {
        const float t = float(i) * inv;
        // Flat shading takes the colour of the second vertex; only depth and fog still vary along
        // the line.
        uint8_t rgba[4] = {v1.r, v1.g, v1.b, v1.a};
        if (iip)
            for (int k = 0; k < 4; ++k) rgba[k] = truncByte(std::fmaf(t, cd[k], c0[k]));
        // Interpolated in double because a float cannot represent every 32-bit depth.
        const uint32_t z = uint32_t(uint64_t(gsTruncToInt64(std::fma(double(t), zd, z0))));
        const uint8_t fog = truncByte(f0 + t * fd);
        if (x >= INT32_MIN && x <= INT32_MAX && y >= INT32_MIN && y <= INT32_MAX)
            plotPixel(s, int32_t(x), int32_t(y), z, rgba[0], rgba[1], rgba[2], rgba[3], fog);
        // Tested after the plot, so both end pixels are drawn and a zero-length line gives one
        // pixel.
        if (x == x1 && y == y1) break;
        // Both tests use the error from before either step, which lets one iteration move
        // diagonally. From (0,0) to (4,2) the walk is (0,0), (1,1), (2,1), (3,2), (4,2), so i ends
        // at 4 = steps.
        const int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
    markPrimitiveBox(*this, c, uint32_t(left), uint32_t(top), uint32_t(right - left + 1), uint32_t(bottom - top + 1));
}

// A pixel failing the scissor, destination alpha or depth test changes neither buffer, while one
// failing the alpha test may still write the part that AFAIL leaves on.
void GSCpuRaster::plotPixel(const GSDrawState& s, int32_t x, int32_t y, uint32_t z, uint8_t r, uint8_t g, uint8_t b,
                             uint8_t a, uint8_t fog) {
    const GSDrawContext& c = s.context;
    if (x < c.scax0 || x > c.scax1 || y < c.scay0 || y > c.scay1) return;
    const uint32_t px = uint32_t(x), py = uint32_t(y);
    const uint32_t width = std::max<uint32_t>(c.fbw, 1);
    const uint32_t frameBase = c.fbp * 32;
    const uint8_t psm = c.psm;

    if (s.prim.fge) {
        r = fogChannel(r, fog, s.fogcol[0]);
        g = fogChannel(g, fog, s.fogcol[1]);
        b = fogChannel(b, fog, s.fogcol[2]);
    }

    const GSAlphaTestResult at = evaluateAlphaTest(c.test, a, psm);
    if (!at.writeColour && !at.writeAlpha && !at.writeZ) return;
    const bool writesFrame = at.writeColour || at.writeAlpha;
    const bool keepAlpha = at.writeColour && !at.writeAlpha && psm == 0;

    uint32_t raw = 0, dest = 0;
    const bool dateActive = gstest::date(c.test) && (psm == 0 || psm == 2 || psm == 10);
    // The frame is read only if a later step needs it; each use of raw or dest below falls under
    // one of these conditions.
    if (dateActive || (writesFrame && (c.fbmsk != 0 || s.prim.abe || keepAlpha))) {
        raw = readPixelNoLock(psm, frameBase, width, px, py);
        dest = workingDestination(psm, raw);
    }
    if (!destinationAlphaPasses(c.test, psm, raw)) return;

    // With ZTE off the test counts as 1, ALWAYS; 0 is NEVER, 2 is GEQUAL and 3 is GREATER.
    const uint32_t ztst = gstest::zte(c.test) ? gstest::ztst(c.test) : 1;
    if (ztst == 0) return;
    if (ztst >= 2) {
        const uint32_t stored = readPixelNoLock(c.zpsm, c.zbp * 32, width, px, py);
        if (ztst == 2 ? !(z >= stored) : !(z > stored)) return;
    }

    if (writesFrame) {
        // PABE limits blending to pixels whose source alpha has its top bit set.
        if (s.prim.abe && (!s.pabe || (a & 0x80))) {
            const uint64_t alpha = c.alpha;
            const uint32_t selC = uint32_t(alpha >> 4) & 3;
            // A factor of 0x80 stands for 1.0. With A and C the source, B and D the destination,
            // cs 200, cd 100 and alpha 64 give 100 + (100 * 64 >> 7) = 150.
            const int32_t factor = selC == 0 ? a : selC == 1 ? int32_t(dest >> 24) : int32_t((alpha >> 32) & 0xFF);
            uint8_t* channels[3] = {&r, &g, &b};
            for (int k = 0; k < 3; ++k) {
                const int32_t cs = *channels[k];
                const int32_t cdv = int32_t((dest >> (8 * k)) & 0xFF);
                const int32_t va = blendOperand(uint32_t(alpha), cs, cdv);
                const int32_t vb = blendOperand(uint32_t(alpha >> 2), cs, cdv);
                const int32_t vd = blendOperand(uint32_t(alpha >> 6), cs, cdv);
                // Arithmetic shift of the signed product, as the hardware's blender.
                *channels[k] = clampByte(vd + ((va - vb) * factor >> 7));
            }
        }
        // Set after blending, so the forced bit does not alter the blend factor.
        if (at.writeAlpha && (c.fba & 1) && psm != 1) a |= 0x80;
        uint32_t out = uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(g) << 8 | r;
        // The mask applies to the 32-bit layout, so it must come before packing; the kept bits of
        // an expanded 16-bit pixel pack back to what was stored.
        if (c.fbmsk != 0) out = (out & ~c.fbmsk) | (dest & c.fbmsk);
        if (keepAlpha) out = (out & 0x00FFFFFFu) | (dest & 0xFF000000u);
        if (bitsPerPixel(psm) == 16) out = packColour16(out);
        storePixel(psm, frameBase, width, px, py, out);
    }
    if (at.writeZ && c.zmsk == 0) storePixel(c.zpsm, c.zbp * 32, width, px, py, z);
}
