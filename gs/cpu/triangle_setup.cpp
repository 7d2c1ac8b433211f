// Triangle setup: culling, bounds, edges and planes, the alpha and blend
// classification that picks a cheaper specialisation, and the choice of drawer.
#include "gs/cpu/triangle_setup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "gs/cpu/gs_cpu_raster.h"
#include "gs/cpu/pixel_ops.h"
#include "gs/cpu/profile_counters.h"
#include "gs/cpu/texture_sampling.h"
#include "gs/cpu/triangle_rows.h"
#include "gs/cpu/worker_pool.h"

// One shared set, built on first use. Any thread may add to it, so the updates in drawTriangle are
// atomic.
GSTriangleProfileCounters& gsTriangleProfileCounters() {
    static GSTriangleProfileCounters counters;
    return counters;
}

namespace {

// The request is read once, so a later change to it has no effect on a running process.
bool triangleProfiling() {
    static const bool on = gsProfileRequested();
    return on;
}

// Numbers are handed out from 1 upwards, leaving 0 to mean a backend that has none yet.
std::atomic<uint64_t> gNextBackendId{0};

// One remembered classification with everything it depended on. A default entry has backendId 0,
// which the lookup refuses to match, so an untouched entry cannot be taken for a result.
struct AlphaClassMemoEntry {
    uint64_t backendId = 0;
    uint64_t slot = ~uint64_t(0);
    const uint32_t* texels = nullptr;
    uint64_t keyHash = 0, epoch = 0, clutHash = 0, serial = 0;
    // 1 when all texels have alpha 0x80, 2 when they have only 0 or 0x80, and 0 when nothing
    // useful is known.
    uint8_t cls = 0;
};

// Working copy with the drawing offset removed. It can be reordered for winding without touching
// the record.
struct Vertex {
    float x, y;
    double z;
    float r, g, b, a;
    float s, t, q;
    float u, v;
    float f;
};

// A plane over the three vertices from the single-precision weights.
struct Weights {
    // Weights of the three vertices at the centre of the box's first pixel, then the change of the
    // first two per pixel in x and y.
    float l0, l1, l2;
    float dx0, dx1, dy0, dy1;
};
// The gradients need just two weights because the three sum to one, so the third changes by minus
// the other two. Weights 0.25, 0.25, 0.5 over values 10, 20, 30 give 22.5.
inline void plane(const Weights& w, float p0, float p1, float p2, float& value, float& ddx, float& ddy) {
    value = w.l0 * p0 + w.l1 * p1 + w.l2 * p2;
    ddx = (p0 - p2) * w.dx0 + (p1 - p2) * w.dx1;
    ddy = (p0 - p2) * w.dy0 + (p1 - p2) * w.dy1;
}

// Converting a float outside the int32_t range is undefined, so far-off coordinates are pulled in
// to a magnitude that fits.
inline float clampForInt(float v) { return std::clamp(v, -1.0e8f, 1.0e8f); }

}  // namespace

// Scans the texture's alpha once and remembers the answer, so that repeated triangles with the
// same texture do not pay for the scan. An empty texture gives 0, which makes the caller assume
// nothing.
uint8_t classifyTextureAlpha(const GSCpuRaster& backend, uint32_t slotIndex, const uint32_t* texels,
                             uint64_t texelCount, uint64_t keyHash, uint64_t epoch, uint64_t clutHash,
                             uint64_t serial) {
    if (texels == nullptr || texelCount == 0) return 0;
    // Per thread, so no lock is needed; two threads may each scan the same texture once.
    thread_local AlphaClassMemoEntry memo[1024];
    const uint64_t id = backend.triangleBackendId;
    // The top ten bits of the product spread backends over the table before the slot is mixed in.
    // Colliding entries overwrite each other, which costs a rescan but not a wrong answer, since
    // the full key is compared.
    AlphaClassMemoEntry& e = memo[((id * 0x9E3779B97F4A7C15ull) >> 54 ^ slotIndex) & 1023];
    if (id != 0 && e.backendId == id && e.slot == slotIndex && e.texels == texels && e.keyHash == keyHash &&
        e.epoch == epoch && e.clutHash == clutHash && e.serial == serial)
        return e.cls;
    uint32_t anyLow = 0, anyNot80 = 0;
    for (uint64_t i = 0; i < texelCount; ++i) {
        // Alphas 0x80 and 0 leave anyLow at zero but set anyNot80, giving class 2. A single 0x40
        // sets anyLow and gives class 0.
        anyLow |= texels[i] & 0x7F000000u;
        anyNot80 |= (texels[i] & 0xFF000000u) ^ 0x80000000u;
    }
    const uint8_t cls = anyNot80 == 0 ? 1 : (anyLow == 0 ? 2 : 0);
    // A backend without a number is not stored, as entries of different unnumbered backends could
    // not be told apart.
    if (id != 0) e = {id, slotIndex, texels, keyHash, epoch, clutHash, serial, cls};
    return cls;
}

// Turns one record into a plan that gsDrawTrianglePlan can run without further decisions about
// state. False means there is nothing to draw, and the plan may then be partly filled and must not
// be used. It also looks up the texture in the backend's cache, so it is not free of side effects.
bool gsPrepareTriangle(GSCpuRaster& backend, const GSDrawRecord& record, GSTrianglePlan& plan) {
    const GSDrawState& st = record.state;
    const GSDrawContext& c = st.context;
    const uint64_t test = c.test;
    const bool ate = gstest::ate(test);
    const uint32_t atst = gstest::atst(test);
    const uint32_t aref = gstest::aref(test);
    const uint32_t afail = gstest::afail(test);
    // A disabled depth test is turned into test 1, which passes everything, so later code has one
    // value to look at.
    const uint32_t ztst = gstest::zte(test) ? gstest::ztst(test) : 1u;

    // 1. Early outs.
    if (gstest::zte(test) && ztst == 0) return false;
    // Test 0 fails every pixel and failure action 0 writes nothing, so the two together draw
    // nothing.
    if (ate && atst == 0 && afail == 0) return false;
    if (c.scax0 > c.scax1 || c.scay0 > c.scay1) return false;

    // 2. Positions and area.
    const float ofx = float(c.ofx) * 0.0625f, ofy = float(c.ofy) * 0.0625f;
    Vertex v[3];
    for (int k = 0; k < 3; ++k) {
        const GSVertex& in = record.vertices[k];
        v[k] = {in.x - ofx, in.y - ofy, in.z, float(in.r), float(in.g), float(in.b), float(in.a),
                in.s, in.t, in.q, float(in.u), float(in.v), float(in.fog)};
    }
    // Twice the signed area; the sign tells the winding and the size later scales the edge values
    // into weights.
    float area2 = (v[0].x - v[2].x) * (v[1].y - v[2].y) - (v[0].y - v[2].y) * (v[1].x - v[2].x);
    // Not-a-number positions fail this test too: such a triangle has no pixels.
    if (!(std::fabs(area2) >= 0.001f) || !std::isfinite(area2)) return false;

    // 3. Bounds against the scissor.
    const float minX = std::min({v[0].x, v[1].x, v[2].x}), maxX = std::max({v[0].x, v[1].x, v[2].x});
    const float minY = std::min({v[0].y, v[1].y, v[2].y}), maxY = std::max({v[0].y, v[1].y, v[2].y});
    // Rejects in floating point first, with a one-pixel margin on the far side, before any
    // conversion to integers.
    if (maxX < float(c.scax0) || minX > float(c.scax1) + 1.0f || maxY < float(c.scay0) ||
        minY > float(c.scay1) + 1.0f)
        return false;
    // Pixels are sampled at their centres. X from 10.2 to 12.4 gives columns 10 and 11, with
    // centres 10.5 and 11.5. The extra 0.0001 leans towards including a pixel, since the edge
    // tests make the final choice.
    int32_t X0 = int32_t(std::ceil(clampForInt(minX - 0.5001f)));
    int32_t X1 = int32_t(std::floor(clampForInt(maxX - 0.4999f)));
    int32_t Y0 = int32_t(std::ceil(clampForInt(minY - 0.5001f)));
    int32_t Y1 = int32_t(std::floor(clampForInt(maxY - 0.4999f)));
    // Checking overlap before clipping means that the clipped box below has at least one column
    // and one row.
    if (X0 > X1 || Y0 > Y1 || X1 < int32_t(c.scax0) || X0 > int32_t(c.scax1) || Y1 < int32_t(c.scay0) ||
        Y0 > int32_t(c.scay1))
        return false;

    // 4. Winding: both are drawn; the flat colour is the completing vertex as sent.
    const GSVertex& flat = record.vertices[2];
    // Swapping two vertices makes the area positive, so inside means a positive value for all
    // three edges. From here v[2] may be the record's second vertex, which is why the flat colour
    // is taken from the record.
    if (area2 < 0.0f) {
        std::swap(v[1], v[2]);
        area2 = -area2;
    }

    // 5. Clip the box.
    X0 = std::max(X0, int32_t(c.scax0));
    X1 = std::min(X1, int32_t(c.scax1));
    Y0 = std::max(Y0, int32_t(c.scay0));
    Y1 = std::min(Y1, int32_t(c.scay1));
    const uint32_t width = uint32_t(X1 - X0 + 1), rows = uint32_t(Y1 - Y0 + 1);

    GSTriangleSetup& s = plan.setup;
    // Clears what an earlier use of the plan left behind; fields set under a condition below, such
    // as affineUV and fogConst, rely on starting at zero.
    s = GSTriangleSetup{};
    s.x0 = X0;
    s.x1 = X1;
    s.y0 = Y0;

    // 6. Edges, each zero on the side opposite its vertex.
    const float px = float(X0) + 0.5f, py = float(Y0) + 0.5f;
    // Builds a * x + b * y with the offset chosen so that it is zero along the edge. For vertices
    // (0,0), (10,0), (0,10) and a sample at (0.5, 0.5) the three values are 90, 5 and 5, which add
    // up to area2, 100.
    auto edge = [&](int from, int to, int anchor, float& a, float& b, float& invA, uint8_t& tl, float& e) {
        a = v[from].y - v[to].y;
        b = v[to].x - v[from].x;
        // A nearly horizontal edge gets 0 in place of a huge reciprocal.
        invA = std::fabs(a) <= 1e-5f ? 0.0f : 1.0f / a;
        // With inside positive, a rising value to the right marks a left edge, and a level edge
        // whose value rises downwards is a top edge.
        tl = (a > 0.0f || (a == 0.0f && b > 0.0f)) ? 1 : 0;
        e = a * (px - v[anchor].x) + b * (py - v[anchor].y);
    };
    edge(1, 2, 2, s.a0, s.b0, s.invA0, s.topLeft0, s.e0);
    edge(2, 0, 0, s.a1, s.b1, s.invA1, s.topLeft1, s.e1);
    edge(0, 1, 1, s.a2, s.b2, s.invA2, s.topLeft2, s.e2);

    // 7. What the alpha test can be shown to do for every fragment. Only tests that
    // pass every alpha 0..255 count as passing, and only LESS 0 fails every one:
    // GREATER 0 still fails alpha 0 and EQUAL 255 still passes alpha 255.
    bool alphaAlwaysPasses = !ate || atst == 1 || (atst == 5 && aref == 0) || (atst == 3 && aref == 255);
    if (ate && afail == 0 && atst == 2 && aref == 0) return false;

    // 8. Texture lookup: a texture at the frame buffer's own base is read from memory.
    const GSTex0& tex0 = c.tex0;
    const bool tme = st.prim.tme != 0;
    const uint32_t* texels = nullptr;
    // No lookup for a texture at the frame buffer's base or with an empty size; texels stays null
    // and the triangle goes to the generic drawer.
    if (tme && tex0.tbp0 != c.fbp * 32 && st.texWidth >= 1 && st.texHeight >= 1)
        texels = backend.lookupTexture(st);
    // Read straight after the lookup, before anything else can move it. Without a lookup the index
    // may belong to another texture, so step 15 checks it against texels.
    const uint64_t slotIndex = backend.mruSlot;

    // 9. Weights.
    const double inv = 1.0 / double(area2);
    // Dividing the edge values by the doubled area gives the vertex weights: 90, 5 and 5 out of
    // 100 become 0.9, 0.05 and 0.05. The third comes from the other two so that the sum stays at
    // one.
    const double l0 = double(s.e0) * inv, l1 = double(s.e1) * inv, l2 = 1.0 - l0 - l1;
    const double dx0 = double(s.a0) * inv, dx1 = double(s.a1) * inv;
    const double dy0 = double(s.b0) * inv, dy1 = double(s.b1) * inv;
    // Depth uses the double weights directly; the other attributes make do with the
    // single-precision copies in w.
    s.z = l0 * v[0].z + l1 * v[1].z + l2 * v[2].z;
    s.dzdx = (v[0].z - v[2].z) * dx0 + (v[1].z - v[2].z) * dx1;
    s.dzdy = (v[0].z - v[2].z) * dy0 + (v[1].z - v[2].z) * dy1;
    const Weights w{float(l0), float(l1), float(l2), float(dx0), float(dx1), float(dy0), float(dy1)};

    // 10. Colour.
    const GSVertex* in = record.vertices;
    const bool coloursDiffer = in[0].r != in[1].r || in[0].r != in[2].r || in[0].g != in[1].g ||
                               in[0].g != in[2].g || in[0].b != in[1].b || in[0].b != in[2].b ||
                               in[0].a != in[1].a || in[0].a != in[2].a;
    // Shading with three equal colours is the same as flat shading, so it drops to the cheaper
    // case.
    s.gouraud = (st.prim.iip && coloursDiffer) ? 1 : 0;
    s.flatR = flat.r;
    s.flatG = flat.g;
    s.flatB = flat.b;
    s.flatA = flat.a;
    if (s.gouraud) {
        plane(w, v[0].r, v[1].r, v[2].r, s.r, s.drdx, s.drdy);
        plane(w, v[0].g, v[1].g, v[2].g, s.g, s.dgdx, s.dgdy);
        plane(w, v[0].b, v[1].b, v[2].b, s.b, s.dbdx, s.dbdy);
        plane(w, v[0].a, v[1].a, v[2].a, s.a, s.dadx, s.dady);
    }

    // 11. Texture coordinates: texels with a decoded copy, raw units without one.
    s.tme = tme ? 1 : 0;
    s.texels = texels;
    s.tex0 = tex0;
    s.texW = st.texWidth;
    s.texH = st.texHeight;
    // Masking replaces a remainder only for power-of-two sizes: width 256 gives 255, and column
    // 260 wraps to 4.
    s.texWMask = s.texW - 1;
    s.texHMask = s.texH - 1;
    const uint64_t clampReg = c.clamp;
    s.wms = uint8_t(clampReg & 3);
    s.wmt = uint8_t((clampReg >> 2) & 3);
    s.minu = uint16_t((clampReg >> 4) & 0x3FF);
    s.maxu = uint16_t((clampReg >> 14) & 0x3FF);
    s.minv = uint16_t((clampReg >> 24) & 0x3FF);
    s.maxv = uint16_t((clampReg >> 34) & 0x3FF);
    s.repeatPow2 = (s.wms == 0 && s.wmt == 0) ? 1 : 0;
    // Modes 2 and 3 work on the region fields minu to maxv, so they are left out here.
    s.pow2AndRepeatOrClamp = (s.wms < 2 && s.wmt < 2) ? 1 : 0;
    s.clampU = s.wms == 1;
    s.clampV = s.wmt == 1;
    if (s.pow2AndRepeatOrClamp) {
        // Finds the smallest power of two not below the width, for example 8 for 256.
        int lg = 0;
        while ((1 << lg) < s.texW) ++lg;
        s.texWLog2 = lg;
    }
    s.bilinear = st.bilinear ? 1 : 0;
    s.q = 1.0f;
    if (tme) {
        if (st.prim.fst) {
            // Fixed coordinates count sixteenths of a texel, so 24 becomes 1.5 when decoded texels
            // exist. Without them the raw units are kept for the direct sampler.
            const float k = texels ? 0.0625f : 1.0f;
            plane(w, v[0].u * k, v[1].u * k, v[2].u * k, s.u, s.dudx, s.dudy);
            plane(w, v[0].v * k, v[1].v * k, v[2].v * k, s.v, s.dvdx, s.dvdy);
            s.affineUV = 1;
        } else {
            // S and T span the texture from 0 to 1, so they are scaled to texels up front when a
            // decoded copy exists.
            const float kw = texels ? float(s.texW) : 1.0f, kh = texels ? float(s.texH) : 1.0f;
            plane(w, v[0].s * kw, v[1].s * kw, v[2].s * kw, s.sw, s.dswdx, s.dswdy);
            plane(w, v[0].t * kh, v[1].t * kh, v[2].t * kh, s.th, s.dthdx, s.dthdy);
            plane(w, v[0].q, v[1].q, v[2].q, s.q, s.dqdx, s.dqdy);
            // With affineUV set, shadeRows takes u and v directly and avoids a division per pixel.
            if (s.dqdx == 0.0f && s.dqdy == 0.0f) {
                // Constant Q: the coordinates are linear on screen, divide once here.
                const float qq = std::fabs(s.q) > 1e-20f ? s.q : 1.0f;
                s.u = s.sw / qq;
                s.dudx = s.dswdx / qq;
                s.dudy = s.dswdy / qq;
                s.v = s.th / qq;
                s.dvdx = s.dthdx / qq;
                s.dvdy = s.dthdy / qq;
                s.affineUV = 1;
            }
        }
    }
    s.tcc = tex0.tcc;
    s.modulate = (tme && tex0.tfx == 0) ? 1 : 0;
    // Multiplying by 0x80 and shifting right by 7 returns the texel itself, so flat modulation by
    // this colour is a plain copy.
    const bool flat80 = flat.r == 0x80 && flat.g == 0x80 && flat.b == 0x80 && flat.a == 0x80;
    // The copy includes the texture's alpha, so it also needs tcc.
    s.texCopy = (tme && tex0.tcc && (tex0.tfx == 1 || (tex0.tfx == 0 && !s.gouraud && flat80))) ? 1 : 0;

    // 12. Fog.
    const bool fge = st.prim.fge != 0;
    if (fge) {
        s.fogConst = (in[0].fog == in[1].fog && in[0].fog == in[2].fog) ? 1 : 0;
        // Safe to take after the winding swap, because shadeRows reads it only when all three fog
        // values are equal.
        s.flatFog = uint32_t(v[2].f);
        if (!s.fogConst) plane(w, v[0].f, v[1].f, v[2].f, s.f, s.dfdx, s.dfdy);
    }
    s.fogR = st.fogcol[0];
    s.fogG = st.fogcol[1];
    s.fogB = st.fogcol[2];

    // Registers the drawers read.
    const uint8_t fbPsm = c.psm & 63, zPsm = c.zpsm & 63;
    s.gsMem = reinterpret_cast<uint32_t*>(backend.vram);
    // Page numbers become block numbers, 32 blocks to a page.
    s.fbBlock = c.fbp * 32;
    // A width of 0 would put every row of pages on the same page, so at least one page is assumed.
    s.fbw = std::max<uint32_t>(c.fbw, 1);
    s.zBlock = c.zbp * 32;
    s.fbmsk = c.fbmsk;
    s.ztst = ztst;
    s.atst = atst;
    s.aref = uint8_t(aref);
    s.afail = uint8_t(afail);
    const uint64_t alpha = c.alpha;
    s.blendA = uint8_t(alpha & 3);
    s.blendB = uint8_t((alpha >> 2) & 3);
    s.blendC = uint8_t((alpha >> 4) & 3);
    s.blendD = uint8_t((alpha >> 6) & 3);
    s.fix = uint8_t(alpha >> 32);
    // Selects source minus destination, scaled and added back to the destination, the form
    // shadeRows handles inline.
    s.blendLerp = (s.blendA == 0 && s.blendB == 1 && s.blendD == 1) ? 1 : 0;
    s.z24 = zPsm == GSPsm::PSMZ24;
    s.zWrite = c.zmsk == 0;
    // A 24-bit frame buffer has no alpha bit of its own to force.
    s.fba = ((c.fba & 1) && fbPsm != GSPsm::PSMCT24) ? 1 : 0;

    // 13. Drawer.
    const bool dateActive =
        gstest::date(test) && (fbPsm == GSPsm::PSMCT32 || fbPsm == GSPsm::PSMCT16 || fbPsm == GSPsm::PSMCT16S);
    const bool haveTexture = !tme || texels != nullptr;
    // The row drawers address memory as aligned words.
    const bool wordAligned = (reinterpret_cast<uintptr_t>(backend.vram) & 3) == 0;
    // The row drawers handle 32-bit colour, 32 or 24-bit depth and decoded textures. Masks, fog,
    // blending and the alpha test do not rule them out, as the feature index covers those.
    const bool fast = !dateActive && !st.pabe && fbPsm == GSPsm::PSMCT32 &&
                      (zPsm == GSPsm::PSMZ32 || zPsm == GSPsm::PSMZ24) && haveTexture && wordAligned;
    // Sharing out rows costs something, so small triangles stay on one thread. A 128 by 128 box
    // just reaches 0x4000, and half of it covered gives exactly the 16384 required of area2.
    const bool banded = haveTexture && rows >= 32 && uint64_t(rows) * width >= 0x4000 && area2 >= 16384.0f;

    // 14. A flat alpha that cannot come from the texture decides the test once.
    const bool alphaFromTexture = tme && (tex0.tcc || tex0.tfx >= 2);
    // One alpha for all pixels means one answer. If it fails and the failure action still writes
    // something, the per-pixel test stays on to carry out that action.
    if (!alphaAlwaysPasses && !s.gouraud && !alphaFromTexture) {
        if (alphaTestPasses(atst, aref, flat.a))
            alphaAlwaysPasses = true;
        else if (afail == 0)
            return false;
    }
    // Taken before the next step, whose reductions are meant for the fast path, so the generic
    // drawer sees only what was settled for both.
    const bool alphaAlwaysPassesGeneric = alphaAlwaysPasses;

    // 15. Reductions to a cheaper specialisation (fast path only).
    bool abe = st.prim.abe != 0;
    if (fast && (abe || !alphaAlwaysPasses)) {
        const bool alpha80 = s.gouraud ? (s.dadx == 0.0f && s.dady == 0.0f && s.a == 128.0f) : flat.a == 0x80;
        uint8_t cls = 0;
        if (tme && tex0.tcc && texels && slotIndex < kTextureSlotCount) {
            const TextureCacheSlot& slot = backend.textureSlots[slotIndex];
            // The slot must still be valid and own these very texels; otherwise cls stays 0 and no
            // reduction is based on the texture.
            if (slot.valid && slot.texels.data() == texels)
                cls = classifyTextureAlpha(backend, uint32_t(slotIndex), texels, slot.texels.size(), slot.keyHash,
                                           slot.key.epoch, slot.key.clutHash, slot.serial);
        }
        bool srcAlpha80 = false;
        // Proves that the source alpha is 0x80 at all pixels, by where it comes from: the vertex,
        // the texture alone, or the product of both, where 0x80 times 0x80 shifted by 7 is 0x80
        // again.
        if (!tme || (!tex0.tcc && tex0.tfx <= 1))
            srcAlpha80 = alpha80;
        else if (tex0.tcc && tex0.tfx == 1)
            srcAlpha80 = cls == 1;
        else if (tex0.tcc && tex0.tfx == 0)
            srcAlpha80 = alpha80 && cls == 1;
        // Texels of alpha 0 are discarded by the test and those of 0x80 pass, so whatever is
        // written has alpha 0x80. Bilinear filtering is excluded because mixing the two would
        // create values in between. The alpha test itself must stay on.
        const bool survivors80 = tme && tex0.tcc && (tex0.tfx == 1 || (tex0.tfx == 0 && alpha80)) && cls == 2 &&
                                 !s.bilinear && ate && afail == 0 && !alphaTestPasses(atst, aref, 0) &&
                                 alphaTestPasses(atst, aref, 0x80);
        if (srcAlpha80 && !alphaAlwaysPasses && alphaTestPasses(atst, aref, 0x80)) alphaAlwaysPasses = true;
        // A weight of 0x80 is exactly one, so the blend returns the source: for 200 over 40, 160 *
        // 128 >> 7 is 160, and adding 40 gives 200. Blending can then be dropped along with its
        // memory read.
        if (abe && s.blendLerp &&
            ((s.blendC >= 2 && s.fix == 0x80) || (s.blendC == 0 && (srcAlpha80 || survivors80))))
            abe = false;
    }

    // 16. Feature index.
    const bool general = !(c.fbmsk == 0 && c.zmsk == 0 && (ztst == 2 || ztst == 3));
    // Bits must match those decoded in shadeRows. A fogged, blended triangle with no mask and a
    // settled alpha test gets 4 + 2 = 6.
    plan.feature = (alphaAlwaysPasses ? 0u : 8u) | (fge ? 4u : 0u) | (abe ? 2u : 0u) | (general ? 1u : 0u);
    plan.fastPath = fast;
    plan.banded = banded;
    plan.lastRow = Y1;
    plan.width = width;
    plan.rows = rows;
    plan.textureMissing = tme && texels == nullptr;

    GSGenericTriangle& g = plan.generic;
    g = GSGenericTriangle{};
    // The plan borrows the backend and the record's state, so it must be drawn while both are
    // still alive and unchanged.
    g.backend = &backend;
    g.state = &record.state;
    g.memory = backend.vram;
    g.fbPsm = fbPsm;
    g.fb32 = fbPsm == GSPsm::PSMCT32;
    g.fb16 = bitsPerPixel(fbPsm) == 16;
    g.fb24 = fbPsm == GSPsm::PSMCT24;
    g.zPsm = zPsm;
    g.z32 = zPsm == GSPsm::PSMZ32 || zPsm == GSPsm::PSMZ24;
    g.earlyDepth = !dateActive && (ztst == 2 || ztst == 3);
    g.fst = st.prim.fst != 0;
    g.alphaAlwaysPasses = alphaAlwaysPassesGeneric;
    g.dateActive = dateActive;
    // The unreduced blend bit, since the reductions in step 15 hold for the fast path.
    g.abe = st.prim.abe != 0;
    g.pabe = st.pabe != 0;
    g.test = test;
    // Formats were masked to six bits above, which bounds the index into these tables.
    g.readFb = backend.pixelReaders[fbPsm];
    g.writeFb = backend.pixelWriters[fbPsm];
    g.readZ = backend.pixelReaders[zPsm];
    g.writeZ = backend.pixelWriters[zPsm];
    // Numbered at the end, after any classification, so a backend's first successful triangle is
    // classified without the memo and later ones can use it.
    if (backend.triangleBackendId == 0) backend.triangleBackendId = gNextBackendId.fetch_add(1) + 1;
    return true;
}

// Runs a plan accepted by gsPrepareTriangle. The band callbacks refer to objects in this frame, so
// runBands has to finish all bands before it returns.
void gsDrawTrianglePlan(const GSTrianglePlan& plan) {
    const GSTriangleSetup& s = plan.setup;
    if (plan.fastPath) {
        // Fetched once per triangle so that all bands use the same routine, even if the vector
        // switch changes meanwhile.
        const GSTriangleRowsFn rowsFn = gsTriangleRowsFor(plan.feature);
        if (plan.banded)
            GSWorkerPool::instance().runBands(s.y0, plan.lastRow,
                                              [&](int32_t a, int32_t b) { rowsFn(s, a, b); });
        else
            rowsFn(s, s.y0, plan.lastRow);
        return;
    }
    // A local copy, because the plan is constant and the sampler pointer has to be filled in. The
    // sampler itself lives in this frame and must outlast the drawing below.
    GSGenericTriangle g = plan.generic;
    std::optional<DirectTextureSampler> direct;
    if (plan.textureMissing && g.backend && g.state) {
        direct.emplace(*g.backend, *g.state);
        g.direct = &*direct;
    }
    if (plan.banded && !plan.textureMissing)
        GSWorkerPool::instance().runBands(s.y0, plan.lastRow,
                                          [&](int32_t a, int32_t b) { shadeTriangleRowsGeneric(s, g, a, b); });
    else
        shadeTriangleRowsGeneric(s, g, s.y0, plan.lastRow);
}

// Prepares, draws, then marks the touched memory. A rejected triangle leaves before profiling and
// marking, so it is neither counted nor marked.
void GSCpuRaster::drawTriangle(const GSDrawRecord& record) {
    // The row drawers wrap addresses to the full memory size and do no other bounds check, so a
    // smaller buffer has to be refused here.
    if (vram == nullptr || vramSize < kGSMemorySize) return;
    GSTrianglePlan plan;
    if (!gsPrepareTriangle(*this, record, plan)) return;
    const GSDrawContext& c = record.state.context;
    const bool profiling = triangleProfiling();
    std::chrono::steady_clock::time_point start;
    if (profiling) {
        GSTriangleProfileCounters& pc = gsTriangleProfileCounters();
        // Counts the clipped bounding box, not the covered pixels, so a thin diagonal triangle can
        // land in the large class.
        const uint64_t px = uint64_t(plan.width) * plan.rows;
        (px < 128 ? pc.sizeSmall : px < 2048 ? pc.sizeMedium : pc.sizeLarge).fetch_add(1, std::memory_order_relaxed);
        // Tests the reduced feature, so a blend shown to have no effect is not counted, whereas
        // iip is the raw register bit.
        if (plan.feature & 2) pc.abe.fetch_add(1, std::memory_order_relaxed);
        if (record.state.prim.iip) pc.iip.fetch_add(1, std::memory_order_relaxed);
        // Several of these can rise for one triangle. They describe the state of triangles on the
        // slow path, and some, such as fog or a frame mask, do not send a triangle there by
        // themselves.
        if (!plan.fastPath) {
            const uint64_t test = c.test;
            const uint8_t fbPsm = c.psm & 63, zPsm = c.zpsm & 63;
            auto add = [](std::atomic<uint64_t>& a, bool when) {
                if (when) a.fetch_add(1, std::memory_order_relaxed);
            };
            add(pc.refusedAte, gstest::ate(test) && gstest::atst(test) != 1);
            add(pc.refusedZtstTrivial, plan.setup.ztst < 2);
            add(pc.refusedDate, plan.generic.dateActive);
            add(pc.refusedFge, record.state.prim.fge != 0);
            add(pc.refusedPabe, record.state.pabe != 0);
            add(pc.refusedFba, plan.setup.fba != 0);
            add(pc.refusedFbmsk, c.fbmsk != 0);
            add(pc.refusedNotFb32, fbPsm != GSPsm::PSMCT32);
            add(pc.refusedNotZ32, zPsm != GSPsm::PSMZ32 && zPsm != GSPsm::PSMZ24);
            add(pc.refusedZmsk, c.zmsk != 0);
            add(pc.refusedNoTex, plan.textureMissing);
            add(pc.refusedTexEqFb, plan.textureMissing && c.tex0.tbp0 == c.fbp * 32);
        }
        // Started after preparation, so setup and texture lookup are left out of the measured
        // time, while the marking below is included.
        start = std::chrono::steady_clock::now();
    }

    gsDrawTrianglePlan(plan);

    // Marked whether or not any pixel passed its tests.
    const uint32_t bw = std::max<uint32_t>(c.fbw, 1);
    // A mask of all ones lets no frame bit change, so there is nothing to mark.
    if (c.fbmsk != 0xFFFFFFFFu)
        markWrittenRect(c.psm, c.fbp * 32, bw, uint32_t(plan.setup.x0), uint32_t(plan.setup.y0), plan.width, plan.rows);
    if (c.zmsk == 0)
        markWrittenRect(c.zpsm, c.zbp * 32, bw, uint32_t(plan.setup.x0), uint32_t(plan.setup.y0), plan.width,
                        plan.rows);

    if (profiling) {
        GSTriangleProfileCounters& pc = gsTriangleProfileCounters();
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        // Whole microseconds are added, so a triangle that takes 900 ns adds 0 to the time but
        // still adds 1 to its count.
        const uint64_t us = uint64_t(ns) / 1000;
        pc.pixels.fetch_add(uint64_t(plan.width) * plan.rows, std::memory_order_relaxed);
        if (plan.banded) pc.banded.fetch_add(1, std::memory_order_relaxed);
        if (plan.fastPath) {
            pc.fastMicros.fetch_add(us, std::memory_order_relaxed);
            pc.fastCount.fetch_add(1, std::memory_order_relaxed);
        } else {
            pc.slowMicros.fetch_add(us, std::memory_order_relaxed);
            pc.slowCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
}
