// The draw path: vertex conversion, the pending quad half, the extension of the open
// batch, the new-state path with its commands, frame target handling and the batch's
// opening, drawTriangleBatch's run appends and clearRect.

#include "gs/vulkan/vk_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_draw_state.h"
#include "gs/vulkan/vk_pixel_rect.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"
#include "gs/vulkan/vk_texture_select.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Turns GS primitives into GPU vertices and draw commands that collect in a pending batch until a
// flush. submitDraw pairs the two halves of a full-screen quad; recordDraw appends a primitive to
// the open batch when canExtendBatch agrees, and otherwise works through a Primitive: expansion,
// texture choice, frame target, the alpha test's passes, and openBatch or closeBatch for what
// follows. drawTriangleBatchGpu appends runs of triangles by similar rules, and clearRectGpu
// records a sprite. The open batch can grow while its serial and texture epoch match the Impl's;
// draws that write colour stamp their target from the shared writeSerial.
constexpr size_t kVertexLimit = 0x40000;
constexpr size_t kCommandLimit = 8192;

uint32_t packColour(const GSVertex& v) {
    return uint32_t(v.r) | uint32_t(v.g) << 8 | uint32_t(v.b) << 16 | uint32_t(v.a) << 24;
}

// FBW counts 64 pixels: 10 gives 640. Results above 1024 are cut to 1024, and 0 still gives 64.
uint32_t frameWidthOf(uint32_t fbw) { return std::clamp(fbw * 64, 64u, 1024u); }

bool isTriangleKind(uint8_t type) {
    return type == GS_PRIM_TRIANGLE || type == GS_PRIM_TRI_STRIP || type == GS_PRIM_TRI_FAN;
}

// Recorded commands stay in the batch; clearing the flags merely sends the next primitive down the
// new-state path.
void closeBatch(Impl& impl) {
    impl.batchContinues = false;
    impl.batch.open = false;
}

bool overLimits(const Impl& impl) {
    return impl.batchVertices.size() >= kVertexLimit || impl.batchCommands.size() >= kCommandLimit;
}

// All four edges are inclusive. The left and top are not clamped, so a scissor right of the frame
// comes back with x1 < x0, which recordDraw tests.
Scissor scissorOf(const GSDrawContext& c, uint32_t W) {
    return {int32_t(c.scax0), int32_t(c.scay0), std::min<int32_t>(c.scax1, int32_t(W) - 1),
            std::min<int32_t>(c.scay1, 511)};
}

// Alpha of a primitive for the batch's range checks: a sprite's vertex 1, a
// triangle's three (IIP) or vertex 2's.
void vertexAlphaRange(const GSDrawRecord& r, bool sprite, uint32_t& lo, uint32_t& hi) {
    if (sprite) {
        lo = hi = r.vertices[1].a;
    } else if (r.state.prim.iip) {
        lo = std::min({r.vertices[0].a, r.vertices[1].a, r.vertices[2].a});
        hi = std::max({r.vertices[0].a, r.vertices[1].a, r.vertices[2].a});
    } else {
        lo = hi = r.vertices[2].a;
    }
}

// The alpha the target may now hold after a primitive of vertex alpha a.
uint32_t writtenAlpha(const BatchState& b, uint32_t a) {
    if (b.textured && b.tcc) {
        // Modulation scales by 128ths, so vertex alpha 128 with texture alpha 128 stays 128; the
        // additive mode saturates at 255, and the other modes take the texture's alpha alone.
        if (b.tfx == 0) a = std::min(255u, (a * b.textureAlphaMax) >> 7);
        else if (b.tfx == 2) a = std::min(255u, a + b.textureAlphaMax);
        else a = b.textureAlphaMax;
    }
    // FBA sets the top bit of the stored alpha. An upper bound of 0 therefore becomes exactly 128,
    // and any other bound is widened to 255.
    if (b.fba) a = a != 0 ? 255 : 128;
    return a;
}

// A target growing past the rows it holds into pages the batch's texture comes from.
bool growthHitsTexture(const BatchState& b, uint32_t bottomRow) {
    if (!b.tracksTarget || b.frameTarget == nullptr || !b.textured || !b.texturePagesKnown) return false;
    const RenderTarget& t = *b.frameTarget;
    if (bottomRow < t.usedHeight) return false;
    // The target's extent is rounded up to at least 32 rows and held to its height. Only a page
    // count above pagesUsed is growth; the overlap test then covers the range from firstPage on,
    // old pages included.
    const uint32_t rows = std::clamp(bottomRow + 1, 32u, std::max(t.height, 32u));
    const uint32_t count = pageCount(t.fbw, rows, t.psm);
    return count > t.pagesUsed && pageRangesOverlap(t.firstPage, t.firstPage + count, b.texturePageStart,
                                                    b.texturePageEnd);
}

// The pixels of appended bounds: the open batch's scissor. Inlined: a returned copy
// was stored in pieces and loaded whole, a store-forwarding stall on every append.
[[gnu::always_inline]] inline PixelRect appendedRect(const BatchState& b, const Bounds& bounds) {
    return pixelRect(bounds, scissorOf(b.state.context, b.frameWidth));
}

// The vertex conversion of the open batch's primitives.
VertexFrame batchFrame(const BatchState& b) {
    return {b.ofx, b.ofy, b.zMask, b.zScale, b.state.prim.tme, b.state.prim.fst};
}

// Target marking of appended primitives (the extension paths), given their pixels.
void markAppended(Impl& impl, const PixelRect& r, uint32_t alphaMax, size_t commands) {
    BatchState& b = impl.batch;
    if (!b.tracksTarget || b.frameTarget == nullptr) return;
    RenderTarget& t = *b.frameTarget;
    if (r.empty) return;
    // An append with visible pixels takes a new serial, so comparisons with syncedSerial see that
    // the target is ahead of memory.
    t.gpuSerial = ++impl.writeSerial;
    const size_t n = impl.batchCommands.size();
    // The tail of the list holds this primitive's commands, two of them for a two-pass batch; the
    // min keeps the start index from going below 0.
    for (size_t k = n - std::min(commands, n); k < n; ++k) {
        DrawCommand& c = impl.batchCommands[k];
        c.writeSerial = std::max(c.writeSerial, t.gpuSerial);
        c.rowsWritten = std::max(c.rowsWritten, r.bottom + 1);
    }
    if (b.alphaWritten) t.alphaMax = uint8_t(std::max<uint32_t>(t.alphaMax, writtenAlpha(b, alphaMax)));
    markTargetDrawn(impl, t, r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1, false);
    const uint32_t rows = r.bottom + 1;
    // Page marking is skipped while the new rows lie within those already marked for the same
    // page, width and format; drawing row 100 after row 200 adds nothing.
    if (rows <= b.writtenRows && b.writtenFirstPage == t.firstPage && b.writtenFbw == t.fbw && b.writtenPsm == t.psm)
        return;
    markPageRange(impl.batchWrittenPages, t.firstPage, pageCount(t.fbw, rows, t.psm));
    b.writtenRows = rows;
    b.writtenFirstPage = t.firstPage;
    b.writtenFbw = t.fbw;
    b.writtenPsm = t.psm;
}

// Whether a vertex samples inside the batch's texture region (the open batch was made
// from a region-limited decode while GPU data was pending).
bool insideRegion(const BatchState& b, const GSVertex& v) {
    const GSDrawState& st = b.state;
    const double texW = std::max<uint32_t>(st.texWidth, 1), texH = std::max<uint32_t>(st.texHeight, 1);
    double u, w;
    if (st.prim.fst) {
        u = v.u / 16.0;
        w = v.v / 16.0;
    } else {
        // Written as a negated comparison so that a NaN q is refused too, along with 0 and
        // negative values.
        if (!(v.q > 1e-6f)) return false;
        u = double(v.s) / v.q * texW;
        w = double(v.t) / v.q * texH;
    }
    if (!std::isfinite(u) || !std::isfinite(w)) return false;
    // Bilinear filtering also reads a neighbouring texel, so the footprint is widened by one on
    // both sides.
    const double widen = st.bilinear ? 1.0 : 0.0;
    const uint64_t clamp = st.context.clamp;
    auto axis = [&](double c, uint32_t mode, uint32_t mn, uint32_t mx, double size, double& lo, double& hi) {
        lo = c - widen;
        hi = c + widen;
        // Clamping may pull a footprint back inside: with a 64-texel texture held whole, u 63.5
        // widened to 64.5 becomes 64 and passes under kClamp, while a mode handled by neither
        // branch keeps 64.5 and fails.
        if (mode == gsreg::kClamp) {
            lo = std::clamp(lo, 0.0, size);
            hi = std::clamp(hi, 0.0, size);
        } else if (mode == gsreg::kRegionClamp) {
            if (mx < mn) return false;
            const double mn2 = std::min<double>(mn, size - 1);
            const double mx2 = std::clamp<double>(mx, mn2, size - 1);
            lo = std::clamp(lo, mn2, mx2);
            hi = std::clamp(hi, lo, mx2 + 1);
        }
        return true;
    };
    double ulo, uhi, vlo, vhi;
    if (!axis(u, gsreg::wms(clamp), gsreg::minu(clamp), gsreg::maxu(clamp), texW, ulo, uhi)) return false;
    if (!axis(w, gsreg::wmt(clamp), gsreg::minv(clamp), gsreg::maxv(clamp), texH, vlo, vhi)) return false;
    return ulo >= b.regionX && uhi <= double(b.regionX) + b.regionWidth && vlo >= b.regionY &&
           vhi <= double(b.regionY) + b.regionHeight;
}

// ---- the new-state path -------------------------------------------------------------

struct Primitive {
    // References into the caller's record: it has to stay unchanged until recordDraw returns.
    const GSDrawRecord& record;
    const GSDrawRecord* second;
    const GSDrawState& st;
    const GSDrawContext& ctx;
    VertexFrame frame;
    // Room for the largest expansion: two triangles for a sprite, point, line or quad pair; a lone
    // triangle fills three.
    GpuVertex v[6];
    uint32_t n = 0;
    uint32_t W = 64;
    Scissor scissor;
    Bounds bounds;
    PixelRect rect;
    uint32_t vMin = 0, vMax = 0;   // vertex alpha
    uint32_t fMin = 0, fMax = 0;   // fragment alpha
    bool alphaAboveOne = false, large = false, spriteQuad = false;
    DrawCommand tmpl;
    TextureChoice tex;
    bool feedback = false;
    bool fullOverwrite = false;
    RenderTarget* target = nullptr;
    // Indices rather than pointers, because adding a command may move the list. -1 means no
    // command; a merged pass stores the index of the command it joined.
    int32_t commands[2] = {-1, -1};
    uint32_t commandCount = 0;
    bool recorded = false, needsDestination = false;
    int64_t vertexStart = -1;  // where this primitive's vertices went (new commands share them)
    bool decidedByRange = false;
    uint32_t firstDrawClass = 0;
    Primitive(const GSDrawRecord& r, const GSDrawRecord* s) : record(r), second(s), st(r.state), ctx(r.state.context) {}
};

void commandTemplate(Primitive& p) {
    DrawCommand& c = p.tmpl;
    c = DrawCommand{};
    c.framePage = p.ctx.fbp & 0x1FF;
    c.frameWidth = p.ctx.fbw ? p.ctx.fbw : 1;
    c.frameFormat = p.ctx.psm;
    c.depthPage = p.ctx.zbp & 0x1FF;
    c.targetWidth = p.W;
    c.targetHeight = 512;
    c.scissorX = p.scissor.x0;
    c.scissorY = p.scissor.y0;
    c.scissorWidth = p.scissor.x1 - p.scissor.x0 + 1;
    c.scissorHeight = p.scissor.y1 - p.scissor.y0 + 1;
    c.rowsWritten = p.rect.bottom + 1;
    c.push.fogColour[0] = p.st.fogcol[0] / 255.0f;
    c.push.fogColour[1] = p.st.fogcol[1] / 255.0f;
    c.push.fogColour[2] = p.st.fogcol[2] / 255.0f;
    c.push.blendFix = float((p.ctx.alpha >> 32) & 0xFF) / 128.0f;
    const GSPrim& prim = p.st.prim;
    uint32_t flags = 1u << pixelflag::kScaleShift;
    if (prim.tme) flags |= pixelflag::kTextured;
    if (prim.fst) flags |= pixelflag::kFst;
    if (prim.tme && p.ctx.tex0.tcc) flags |= pixelflag::kTcc;
    if (prim.tme) flags |= uint32_t(p.ctx.tex0.tfx & 3) << pixelflag::kTfxShift;
    if (prim.fge) flags |= pixelflag::kFog;
    if (gsreg::ate(p.ctx.test)) flags |= pixelflag::kAlphaTest;
    if (p.ctx.fba & 1) flags |= pixelflag::kFba;
    if ((p.ctx.psm & 63) == GSPsm::PSMCT24) flags |= pixelflag::kFramePsmct24;
    if (p.st.pabe) flags |= pixelflag::kPabe;
    c.push.flags = flags;
    c.push.texWord = (1u << 4) | (1u << 16) | (1u << 28);
}

// emitDrawCommand: one pass of the primitive, merged into the last command or appended.
void emitDrawCommand(Impl& impl, Primitive& p, const PassPlan& pass) {
    DrawCommand c = p.tmpl;
    const GSDrawContext& ctx = p.ctx;
    const BlendMapping m = mapBlendState(ctx.alpha, p.st.prim.abe, p.st.pabe, ctx.psm, ctx.fbmsk, pass.noColour,
                                         pass.noAlpha, p.alphaAboveOne);
    c.colourWriteMask = m.writeMask;
    c.blendEnable = m.blendEnable;
    c.srcFactor = m.srcFactor;
    c.dstFactor = m.dstFactor;
    c.blendOp = m.blendOp;
    c.needsDestination = m.needsDestination;
    const uint32_t method = gsreg::zte(ctx.test) ? gsreg::ztst(ctx.test) : gsreg::kZAlways;
    // Vulkan writes depth only while the depth test is enabled, so an always-passing test must
    // stay on unless ZMSK also rules out the write.
    c.depthTest = !(method == gsreg::kZAlways && ctx.zmsk);
    c.depthWrite = !pass.noDepthWrite && !ctx.zmsk;
    c.depthCompare = depthCompareOf(method);
    c.lines = 0;
    c.sampleIndex = 0;
    // A pass that writes neither colour nor depth leaves no command and does not set recorded,
    // which recordDraw later reads.
    if (c.colourWriteMask == 0 && !c.depthWrite) return;
    c.push.flags = (c.push.flags & ~(pixelflag::kAlphaTest | (7u << pixelflag::kBlendModeShift))) |
                   (pass.testAlpha ? pixelflag::kAlphaTest : 0) | (m.mode << pixelflag::kBlendModeShift);
    if (m.constantOverride) c.push.blendFix = 1.0f;
    // Packs the op in bits 0 to 2, AREF from bit 8, A, B and D at 16, 18 and 20, ABE at 22 and C
    // at 24. Op 5 with AREF 0x80 gives 0x8005 in the low half.
    uint32_t word = pass.testAlpha ? ((pass.op & 7) | gsreg::aref(ctx.test) << 8) : 1u;
    word |= m.a << 16 | m.b << 18 | m.d << 20 | m.c << 24 | uint32_t(p.st.prim.abe ? 1 : 0) << 22;
    c.push.alphaBlend = word;
    c.push.frameMask = m.frameMask;
    c.drawClass = drawClassOf(c, pass.testAlpha && pass.op != gsreg::kAlways, p.large, p.spriteQuad);
    if (!p.recorded) p.firstDrawClass = c.drawClass;
    p.recorded = true;
    if (c.needsDestination) p.needsDestination = true;

    const uint32_t pages = pageCount(c.frameWidth, c.rowsWritten, c.frameFormat);
    // Draws that read the destination or sample their own target keep a command of their own;
    // merged, they would share one draw with the primitives whose pixels they read.
    if (!c.needsDestination && !p.feedback && !impl.batchCommands.empty()) {
        DrawCommand& last = impl.batchCommands.back();
        const bool texturesMatch =
            last.hasGpuTexture == c.hasGpuTexture &&
            (c.hasGpuTexture ? (last.contentHashA == c.contentHashA && last.contentHashB == c.contentHashB &&
                                last.packGeneration == c.packGeneration && last.textureWidth == c.textureWidth &&
                                last.textureHeight == c.textureHeight)
                             : (last.decodeKeyA == c.decodeKeyA && last.decodeKeyB == c.decodeKeyB));
        // One command covers one contiguous vertex range under one set of state. So every compared
        // field has to match, and the last command's vertices must end where the buffer ends, or
        // the appended ones would not join them.
        if (!last.needsDestination && last.framePage == c.framePage && last.frameWidth == c.frameWidth &&
            last.frameFormat == c.frameFormat && last.depthPage == c.depthPage && last.targetWidth == c.targetWidth &&
            last.targetHeight == c.targetHeight && last.scissorX == c.scissorX && last.scissorY == c.scissorY &&
            last.scissorWidth == c.scissorWidth && last.scissorHeight == c.scissorHeight &&
            drawStateKey(last) == drawStateKey(c) && last.drawClass == c.drawClass && last.textured == c.textured &&
            last.textureFromTarget == c.textureFromTarget && last.sourcePage == c.sourcePage &&
            last.sourceWidth == c.sourceWidth && last.sourceFormat == c.sourceFormat && texturesMatch &&
            last.samplerKey == c.samplerKey && std::memcmp(&last.push, &c.push, sizeof(c.push)) == 0 &&
            last.firstVertex + last.vertexCount == impl.batchVertices.size()) {
            // vertexStart is left alone here: a following pass that cannot merge stores its own
            // copy of the vertices.
            impl.batchVertices.append(p.v, p.n);
            last.vertexCount += p.n;
            last.rowsWritten = std::max(last.rowsWritten, c.rowsWritten);
            markPageRange(impl.batchWrittenPages, c.framePage, pages);
            if (p.commandCount < 2) p.commands[p.commandCount++] = int32_t(impl.batchCommands.size() - 1);
            return;
        }
    }
    // The first new command stores the vertices and a later pass reuses them, so two passes over a
    // sprite hold 6 vertices, not 12.
    if (p.vertexStart < 0) {
        p.vertexStart = int64_t(impl.batchVertices.size());
        impl.batchVertices.append(p.v, p.n);
    }
    c.firstVertex = uint32_t(p.vertexStart);
    c.vertexCount = p.n;
    impl.frameSerials[c.framePage] = impl.batchSerial;
    markPageRange(impl.batchWrittenPages, c.framePage, pages);
    if (c.textureFromTarget) {
        const RenderTarget* s = p.tex.source;
        if (s != nullptr) markPageRange(impl.batchSampledPages, s->firstPage, s->pagesUsed);
        else markPageRange(impl.batchSampledPages, c.sourcePage, 160);
    }
    impl.batchCommands.push_back(c);
    if (p.commandCount < 2) p.commands[p.commandCount++] = int32_t(impl.batchCommands.size() - 1);
}

uint32_t upperAlpha(const Primitive& p) {
    uint32_t a = p.fMax;
    if (p.ctx.fba & 1) a = a != 0 ? 255 : 128;
    return a;
}

void resetOverwrittenTarget(Impl& impl, RenderTarget& t, uint32_t rows, const Primitive& p) {
    t.usedHeight = rows;
    t.pagesUsed = pageCount(t.fbw, rows, t.psm);
    t.rowMark = rows;
    t.needsReload = 0;
    t.staleRowLimit = 0;
    // The old pixels are about to be covered, so draws not yet copied to GS memory are declared
    // synced and will not be read back. Callers must have made sure that nothing outside the
    // overwrite is still needed.
    t.syncedSerial = t.gpuSerial;
    t.alphaMax = uint8_t(upperAlpha(p));
    t.pageMap.fill(0);
    t.unitMap.fill(0);
    t.cpuBytes.clear();
    t.markedRect = MarkedRect{};
    t.markedPages = 0;
    rebuildGpuDataMaps(impl);
}

// Pages beyond a shorter full-frame overwrite that hold nothing newer than the target.
bool pagesBeyondClean(Impl& impl, const RenderTarget& t, uint32_t fromPage) {
    const uint32_t first = t.firstPage + fromPage, end = t.firstPage + t.pagesUsed;
    for (const auto& [key, o] : impl.targets) {
        if (&o == &t) continue;
        // Another target has put its picture into these pages after this one last drew and loaded,
        // so memory is ahead of the image.
        if (o.syncedSerial > t.gpuSerial && o.syncedSerial > t.loadedSerial && o.syncedSerial >= o.lastDrawSerial &&
            pageRangesOverlap(first, end, o.firstPage, o.endPage()))
            return false;
    }
    for (uint32_t pg = first; pg < end; ++pg) {
        // GS memory has 512 pages and addresses wrap, so page 513 is page 1.
        const uint32_t page = pg & 511;
        const bool wholeOwned = pageHasUnits(t.unitMap, page) &&
                                (t.unitMap[page * 2] & t.unitMap[page * 2 + 1]) == ~uint64_t(0);
        if (!wholeOwned && impl.cpuWrittenPages[page] && t.loadedSerial == 0) return false;
        for (uint32_t u = 0; u < kUnitsPerPage; ++u) {
            const uint32_t unit = page * kUnitsPerPage + u;
            // Units this target drew are measured against its last draw, the rest against its last
            // load; a later CPU write to either means the tail cannot be kept.
            const uint64_t limit = testUnit(t.unitMap, unit) ? t.gpuSerial : t.loadedSerial;
            if (impl.unitSerials[unit].cpu > limit) return false;
        }
    }
    return true;
}

bool isFullOverwriteCandidate(const Primitive& p, bool relaxed) {
    const GSDrawContext& c = p.ctx;
    const uint32_t W = p.W;
    // A triangle pair may stop half a pixel short: at W 640 it needs a maxX of at least 639.5, a
    // sprite 640.
    const float relax = relaxed ? 0.5f : 0.0f;
    const bool samplesOwn = p.tex.fromTarget && p.tex.source != nullptr && p.tex.source->firstPage == (c.fbp & 0x1FF);
    const uint32_t method = gsreg::zte(c.test) ? gsreg::ztst(c.test) : gsreg::kZAlways;
    // Anything that would let old pixels through rules the draw out: a write mask, PSMCT24's
    // untouched alpha, blending, a depth or alpha test that can fail, or sampling its own buffer.
    // Height is judged against the scissor's bottom, not the target's height.
    return p.spriteQuad && c.fbmsk == 0 && (c.psm & 63) != GSPsm::PSMCT24 && !p.st.prim.abe &&
           (!gsreg::ate(c.test) || gsreg::atst(c.test) == gsreg::kAlways) && method == gsreg::kZAlways && !samplesOwn &&
           c.scax0 == 0 && c.scay0 == 0 && std::min<uint32_t>(c.scax1, W - 1) >= W - 1 && p.bounds.minX <= 0.0f &&
           p.bounds.minY <= 0.0f && p.bounds.maxX >= float(W) - relax &&
           p.bounds.maxY >= float(std::min<uint32_t>(c.scay1, 511) + 1) - relax;
}

// Frame target before the commands: flushes where the target must be drawn from a new
// batch, the full-frame overwrite reset, and read-back of a stale target's draws.
void prepareFrameTarget(Impl& impl, Primitive& p) {
    const GSDrawContext& c = p.ctx;
    const uint32_t fbw = c.fbw ? c.fbw : 1;
    const uint32_t bottom1 = p.rect.bottom + 1;
    RenderTarget* t = findTarget(impl, c.fbp & 0x1FF, fbw, c.psm);
    bool prepared = false;
    if (t != nullptr && t->batchStamp == impl.batchSerial) {
        // The target was last drawn under another draw serial: its commands go out first and this
        // draw starts a new batch.
        if (impl.drawSerial != t->lastDrawSerial) flushBatch(impl);
        else if (t->needsReload && t->staleRowLimit != 0 && t->staleRowLimit < bottom1) flushBatch(impl);
        else prepared = true;
    }
    const bool candidate = isFullOverwriteCandidate(p, p.second != nullptr);
    // A target that keeps drawing in the current batch is not reset, since commands already
    // recorded there still build its picture.
    p.fullOverwrite = !prepared && candidate;
    t = acquireRenderTarget(impl, c.fbp, fbw, c.psm, p.W, 512, bottom1);
    p.target = t;
    if (t == nullptr) return;
    const uint32_t rows = std::min(t->height, std::max(32u, std::min<uint32_t>(c.scay1, 511) + 1));
    if (t->batchStamp != impl.batchSerial) {
        if (p.fullOverwrite) {
            // The reset is allowed when the overwrite covers all used rows, or when the rows below
            // it are already in GS memory.
            if (rows >= t->usedHeight || (t->syncedSerial >= t->gpuSerial && rows >= 32)) {
                resetOverwrittenTarget(impl, *t, rows, p);
                return;
            }
            const uint32_t pageRows = pageSize(t->psm).height;
            const uint32_t pages = pageCount(t->fbw, rows, t->psm);
            // A shorter overwrite ending on a page boundary may still drop the tail, provided
            // pageMap has no bit set for the tail's pages.
            if (rows % pageRows == 0 && pages < t->pagesUsed) {
                bool held = false;
                for (uint32_t pg = pages; pg < t->pagesUsed && !held; ++pg)
                    held = testBit(t->pageMap, (t->firstPage + pg) & 511);
                if (!held) {
                    resetOverwrittenTarget(impl, *t, rows, p);
                    return;
                }
                // The tail still counts. If nothing newer lies in its pages the reload is dropped
                // altogether; otherwise the overwritten rows become the limit of what is good, and
                // the reload stays due for the rest.
                if (t->imageValid && t->needsReload) {
                    if (pagesBeyondClean(impl, *t, pages)) {
                        t->needsReload = 0;
                        t->staleRowLimit = 0;
                    } else if (rows >= bottom1) {
                        t->staleRowLimit = rows;
                    }
                }
                return;
            }
        }
        // The pending reload touches rows this draw needs. Draws that exist only in the image are
        // submitted and written to GS memory first, or loading from there would lose them.
        if (t->needsReload && (t->staleRowLimit == 0 || t->staleRowLimit < bottom1)) {
            t->staleRowLimit = 0;
            if (t->imageValid && t->syncedSerial < t->gpuSerial) {
                flushBatch(impl);
                readBackTarget(impl, *t, false);
            }
        }
        return;
    }
    if (t->needsReload && t->staleRowLimit != 0 && t->staleRowLimit < bottom1) {
        flushBatch(impl);
        if (candidate && rows >= t->usedHeight) {
            p.fullOverwrite = true;
            resetOverwrittenTarget(impl, *t, rows, p);
            return;
        }
        t->staleRowLimit = 0;
        if (t->imageValid && t->syncedSerial < t->gpuSerial) readBackTarget(impl, *t, false);
    }
}

// Fragment alpha range after texturing.
void fragmentAlpha(Primitive& p) {
    uint32_t lo = p.vMin, hi = p.vMax;
    if (p.tex.textured && p.ctx.tex0.tcc) {
        const uint32_t tMin = p.tex.alphaMin, tMax = p.tex.alphaMax;
        switch (p.ctx.tex0.tfx & 3) {
        case 0: {
            // Products from 0x8000 (256 x 128) on saturate: 200 x 200 = 40000 gives 255, while 128
            // x 128 gives 128.
            const uint32_t a = lo * tMin, b = hi * tMax;
            lo = a >= 0x8000 ? 255 : a >> 7;
            hi = b >= 0x8000 ? 255 : b >> 7;
            break;
        }
        case 2:
            lo = std::min(255u, lo + tMin);
            hi = std::min(255u, hi + tMax);
            break;
        default:
            lo = tMin;
            hi = tMax;
            break;
        }
    }
    p.fMin = lo;
    p.fMax = hi;
    // 128 is an alpha of 1.0; mapBlendState is told when a fragment may exceed it.
    p.alphaAboveOne = hi > 128;
}

void vertexAlpha(Primitive& p) {
    const GSDrawRecord& r = p.record;
    const uint8_t type = p.st.prim.type;
    auto range3 = [&](const GSDrawRecord& x, uint32_t& lo, uint32_t& hi) {
        if (x.state.prim.iip) {
            lo = std::min({x.vertices[0].a, x.vertices[1].a, x.vertices[2].a});
            hi = std::max({x.vertices[0].a, x.vertices[1].a, x.vertices[2].a});
        } else {
            lo = hi = x.vertices[2].a;
        }
    };
    if (type == GS_PRIM_SPRITE) {
        p.vMin = p.vMax = r.vertices[1].a;
    } else if (type == GS_PRIM_POINT) {
        p.vMin = p.vMax = r.vertices[0].a;
    } else if (type == GS_PRIM_LINE || type == GS_PRIM_LINE_STRIP) {
        if (p.st.prim.iip) {
            p.vMin = std::min(r.vertices[0].a, r.vertices[1].a);
            p.vMax = std::max(r.vertices[0].a, r.vertices[1].a);
        } else {
            p.vMin = p.vMax = r.vertices[1].a;
        }
    } else {
        range3(r, p.vMin, p.vMax);
        // The range has to cover both triangles, since they are drawn by the same commands.
        if (p.second != nullptr) {
            uint32_t lo, hi;
            range3(*p.second, lo, hi);
            p.vMin = std::min(p.vMin, lo);
            p.vMax = std::max(p.vMax, hi);
        }
    }
}

void openBatch(Impl& impl, Primitive& p, bool colourWritten, bool alphaWritten, const AlphaPlan& plan) {
    BatchState& b = impl.batch;
    b = BatchState{};
    b.open = true;
    b.frameTarget = p.target;
    b.sprite = p.st.prim.type == GS_PRIM_SPRITE;
    b.tracksTarget = colourWritten;
    b.twoPass = p.commandCount == 2;
    const DrawCommand* first = p.commands[0] >= 0 ? &impl.batchCommands[size_t(p.commands[0])] : nullptr;
    const DrawCommand* second = p.commands[1] >= 0 ? &impl.batchCommands[size_t(p.commands[1])] : nullptr;
    // Marks pairs whose first pass writes depth and whose second does not, with AFAIL kFbOnly.
    // drawTriangleBatchGpu may then put several triangles through the first pass before the
    // second.
    b.twoPassChain = b.twoPass && gsreg::afail(p.ctx.test) == gsreg::kFbOnly && first && second &&
                     first->depthWrite && !second->depthWrite;
    b.alphaWritten = alphaWritten;
    b.fba = (p.ctx.fba & 1) != 0;
    b.textured = p.tex.textured;
    b.texturePagesKnown = p.tex.pagesKnown;
    b.texturePageStart = p.tex.pageStart;
    b.texturePageEnd = p.tex.pageEnd;
    b.tcc = p.ctx.tex0.tcc;
    b.tfx = p.ctx.tex0.tfx & 3;
    b.textureAlphaMax = uint8_t(p.tex.alphaMax);
    b.regionX = p.tex.region.x;
    b.regionY = p.tex.region.y;
    b.regionWidth = p.tex.region.width;
    b.regionHeight = p.tex.region.height;
    // Set when a decoded texture covers less than the whole picture; canExtendBatch then checks
    // the texel footprint of later vertices while GPU data is pending.
    b.regionLimited = p.tex.textured && !p.tex.fromTarget &&
                      (p.tex.region.x != 0 || p.tex.region.y != 0 || p.tex.region.width < p.tex.width ||
                       p.tex.region.height < p.tex.height);
    b.serial = impl.batchSerial;
    b.textureEpoch = impl.textureEpoch;
    b.frameWidth = p.W;
    b.frameHeight = 512;
    b.ofx = p.frame.ofx;
    b.ofy = p.frame.ofy;
    b.zMask = p.frame.zMask;
    b.zScale = p.frame.zScale;
    b.state = p.st;
    if (b.twoPass) {
        b.templates[0] = *first;
        b.templates[1] = *second;
    }
    // Alpha limits: which vertex alpha the batch may take without changing how it draws.
    const uint32_t tfx = p.ctx.tex0.tfx & 3;
    // In the remaining texture modes the fragment takes the texture's alpha, so vertex alpha
    // cannot change the outcome and needs no limit.
    const bool tccOther = p.tex.textured && p.ctx.tex0.tcc && tfx != 0 && tfx != 2;
    uint32_t low = 0, high = 255;
    const uint64_t alpha = p.ctx.alpha;
    const uint32_t A = std::min<uint32_t>(alpha & 3, 2), B = std::min<uint32_t>((alpha >> 2) & 3, 2),
                   C = (alpha >> 4) & 3, D = std::min<uint32_t>((alpha >> 6) & 3, 2);
    // With C 0 the blend factor is the fragment's own alpha, and the mapping was chosen knowing
    // whether that can pass 128. Appended primitives are therefore held to 128 or less.
    if (p.st.prim.abe && C == 0 && blendAlphaLimited(A, B, D) && !tccOther) {
        b.blendAlphaLimit = true;
        if (p.tex.textured && p.ctx.tex0.tcc && tfx == 0) {
            // The largest vertex alpha whose product stays at 128: v * t >> 7 <= 128 means v * t
            // <= 16511. Texture alpha 128 gives 128; 64 gives 257, cut to 255.
            high = p.tex.alphaMax == 0 ? 255 : std::min(255u, 16511u / p.tex.alphaMax);
        } else if (p.tex.textured && p.ctx.tex0.tcc && tfx == 2) {
            // The sum has to stay at 128, so texture alpha 100 leaves 28 for the vertex.
            high = p.tex.alphaMax >= 128 ? 0 : 128 - p.tex.alphaMax;
        } else {
            high = 128;
        }
    }
    // The alpha test was settled from this primitive's alpha range instead of per pixel, so
    // appended primitives must lead to the same verdict.
    if (plan.decidedByRange && !tccOther) {
        b.testAlphaLimit = true;
        const AlphaOutcome o = alphaTestOutcome(gsreg::ate(p.ctx.test), gsreg::atst(p.ctx.test),
                                                gsreg::aref(p.ctx.test), p.fMin, p.fMax);
        const uint32_t aref = gsreg::aref(p.ctx.test);
        const bool texturedMod = p.tex.textured && p.ctx.tex0.tcc && tfx == 0;
        // Where neither case below applies, appended alphas must stay within the range this
        // primitive had.
        uint32_t by = p.vMin, bw = p.vMax;
        if (gsreg::atst(p.ctx.test) == gsreg::kGequal && o.alwaysPasses) {
            if (texturedMod && p.tex.alphaMin > 0) {
                // The lowest vertex alpha that still reaches AREF after modulation, rounded up:
                // AREF 64 with constant texture alpha 64 gives (64 * 128 + 63) / 64 = 128, and 128
                // * 64 >> 7 is 64 again. A varying texture alpha raises AREF by one first.
                const uint32_t m = p.tex.alphaMin;
                by = std::min(255u, (((p.tex.alphaMax != p.tex.alphaMin ? 1u : 0u) + aref) * 128 + m - 1) / m);
                bw = 255;
            } else if (!(p.tex.textured && p.ctx.tex0.tcc)) {
                by = std::min(aref, 255u);
                bw = 255;
            }
        } else if (gsreg::atst(p.ctx.test) == gsreg::kGequal && o.alwaysFails) {
            if (texturedMod && p.tex.alphaMax > 0) {
                by = 0;
                // The highest vertex alpha allowed to keep failing, one step clear of the edge:
                // AREF 64 with texture alpha 128 gives 8063 / 128 = 62, although 63 would fail
                // too. Below AREF 2 the unsigned subtraction would wrap, hence 0.
                bw = aref >= 2 ? std::min(255u, (aref * 128 - 129) / p.tex.alphaMax) : 0;
            } else if (!(p.tex.textured && p.ctx.tex0.tcc)) {
                by = 0;
                bw = aref == 0 ? 0 : aref - 1;
            }
        }
        // Both limits apply together: blending may cap at 128 while the test asks for at least 64.
        low = std::max(low, by);
        high = std::min(high, bw);
    }
    b.alphaLow = uint8_t(std::min(low, 255u));
    b.alphaHigh = uint8_t(std::min(high, 255u));
    impl.batchContinues = true;
}

}  // namespace

// ---- vertex conversion --------------------------------------------------------------

VertexFrame vertexFrameOf(const GSDrawState& st) {
    VertexFrame f;
    f.ofx = st.context.ofx / 16.0f;
    f.ofy = st.context.ofy / 16.0f;
    const uint8_t z = st.context.zpsm & 0x3F;
    if (z == GSPsm::PSMZ32) {
        // The scale maps the format's largest value to 1.0; formats other than the 32 and 16-bit
        // ones are treated as 24 bits.
        f.zMask = 0xFFFFFFFFu;
        f.zScale = 1.0 / 4294967295.0;
    } else if (z == GSPsm::PSMZ16 || z == GSPsm::PSMZ16S) {
        f.zMask = 0xFFFF;
        f.zScale = 1.0 / 65535.0;
    } else {
        f.zMask = 0xFFFFFF;
        f.zScale = 1.0 / 16777215.0;
    }
    f.tme = st.prim.tme;
    f.fst = st.prim.fst;
    return f;
}

float gpuDepth(double z, uint32_t zMask, double zScale) {
    // Clamped before the conversion: any guest value converts safely.
    if (!(z > 0.0)) z = 0.0;
    // 9.0e18 lies under 2^63, about 9.22e18, so the cast to int64_t stays defined; the negated
    // test above has already turned NaN into 0.
    if (z > 9.0e18) z = 9.0e18;
    // Values too large for the format wrap instead of saturating: 65536 in a 16-bit format becomes
    // 0.
    const uint32_t bits = uint32_t(uint64_t(int64_t(z)) & 0xFFFFFFFFu) & zMask;
    return float(std::clamp(double(bits) * zScale, 0.0, 1.0));
}

namespace {
// The conversion itself, inlined into the per-vertex loops of the draw paths.
[[gnu::always_inline]] inline GpuVertex gpuVertexOf(const GSVertex& p, const GSVertex& c, const GSVertex& d,
                                                    const VertexFrame& f) {
    // Position and texture come from p, colour from c, depth and fog from d, which lets flat
    // shading and points mix their sources.
    GpuVertex g;
    g.x = p.x - f.ofx;
    g.y = p.y - f.ofy;
    g.z = gpuDepth(d.z, f.zMask, f.zScale);
    g.colour = packColour(c);
    if (!f.tme) {
        g.s = g.t = 0.0f;
        g.q = 1.0f;
    } else if (f.fst) {
        g.s = p.u / 16.0f;
        g.t = p.v / 16.0f;
        // Texel coordinates need no perspective, so q is 1 and a division by it changes nothing.
        g.q = 1.0f;
    } else {
        g.s = p.s;
        g.t = p.t;
        g.q = p.q;
    }
    g.fog = d.fog / 255.0f;
    return g;
}
}  // namespace

GpuVertex makeGpuVertexMixed(const GSVertex& p, const GSVertex& c, const GSVertex& d, const VertexFrame& f) {
    return gpuVertexOf(p, c, d, f);
}

GpuVertex makeGpuVertex(const GSVertex& v, const GSVertex& c, const VertexFrame& f) {
    return makeGpuVertexMixed(v, c, v, f);
}

// Moves the end coordinates so that the first and last internal pixels sample what the first and
// last GS pixels would. For a 0, b 4, u 0 to 4 and scale 2, first is 0, last is 3 and half is 3 /
// 3.5 * 0.5 * 0.5 = 0.214, giving -0.214 to 3.214; the pixel centres at 0.25 and 3.75 then land on
// 0 and 3.
void snapSpriteUvLinear(float a, float b, float& u0, float& u1, uint32_t scale) {
    // Spans under one pixel and constant coordinates are left as they are, which also keeps the
    // division below from seeing 0.
    if (b - a < 1.0f || u0 == u1) return;
    const float g = 1.0f / float(std::max(scale, 1u));
    const float r = (u1 - u0) / (b - a);
    const float h = std::ceil(a);
    const float first = u0 + r * (h - a);
    const float m = std::max(std::ceil(b) - 1.0f, h);
    if (b - a - g > 1e-4f && m != h) {
        const float last = u0 + r * (m - a);
        const float half = (last - first) / (b - a - g) * g * 0.5f;
        u0 = first - half;
        u1 = last + half;
    } else {
        // One covered pixel leaves no slope to keep, so the whole span samples that pixel's
        // coordinate.
        u0 = u1 = first;
    }
}

// Keeps the far edge within the texel that the last GS pixel samples, so extra internal pixels do
// not reach the next one. For a 0, b 4 and u 0.5 to 4.5 the last pixel gives floor(3.5) = 3, and
// u1 is cut to 3.9999.
void snapSpriteUvNearest(float a, float b, float& u0, float& u1) {
    if (b - a < 1.0f || u0 == u1) return;
    const float h = std::ceil(a), m = std::max(std::ceil(b) - 1.0f, h);
    const float r = (u1 - u0) / (b - a);
    // Steps above 1.5 texels per pixel are minification and pass unchanged.
    if (h < m && std::fabs(r) > 1.5f) return;
    const float c = std::floor(u0 + r * (m - a));
    u1 = r > 0.0f ? std::min(c + 0.9999f, u1) : std::max(c + 1e-4f, u1);
}

// Accepts a triangle whose vertices are three different corners of its bounding box. mask has one
// bit per corner: 1 left top, 2 right top, 4 left bottom, 8 right bottom. (0, 0), (640, 0), (0,
// 448) gives 7.
bool quadHalfBounds(const GSDrawRecord& r, float ofx, float ofy, float bounds[4], uint32_t& mask) {
    float x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = r.vertices[i].x - ofx;
        y[i] = r.vertices[i].y - ofy;
    }
    const float minX = std::min({x[0], x[1], x[2]}), maxX = std::max({x[0], x[1], x[2]});
    const float minY = std::min({y[0], y[1], y[2]}), maxY = std::max({y[0], y[1], y[2]});
    if (!(minX < maxX) || !(maxY > minY)) return false;
    mask = 0;
    for (int i = 0; i < 3; ++i) {
        if ((x[i] != minX && x[i] != maxX) || (y[i] != minY && y[i] != maxY)) return false;
        const uint32_t bit = 1u << (2 * (y[i] == maxY ? 1 : 0) + (x[i] == maxX ? 1 : 0));
        // Two vertices on the same corner form no half of a rectangle, even when the bounds are
        // not empty, as with (0, 0), (0, 0), (1, 1).
        if (mask & bit) return false;
        mask |= bit;
    }
    bounds[0] = minX;
    bounds[1] = minY;
    bounds[2] = maxX;
    bounds[3] = maxY;
    return true;
}

namespace {
// A sprite's six corners (vertexCount at least 2), each handed to put(index, vertex)
// as it is built, and their bounds added. Inlined into the batch append, which puts them
// straight into the vertex buffer.
template <class Put>
[[gnu::always_inline]] inline void expandSprite(const Impl& impl, const GSDrawRecord& r, const VertexFrame& f,
                                                Put&& put, Bounds& bounds) {
    const GSVertex &a = r.vertices[0], &b = r.vertices[1];
    float x0 = a.x - f.ofx, x1 = b.x - f.ofx, y0 = a.y - f.ofy, y1 = b.y - f.ofy;
    float s0 = 0, s1 = 0, t0 = 0, t1 = 0;
    if (f.tme) {
        if (f.fst) {
            s0 = a.u / 16.0f;
            s1 = b.u / 16.0f;
            t0 = a.v / 16.0f;
            t1 = b.v / 16.0f;
        } else {
            const float qa = std::fabs(a.q) > 1e-20f ? a.q : 1.0f, qb = std::fabs(b.q) > 1e-20f ? b.q : 1.0f;
            s0 = a.s / qa;
            t0 = a.t / qa;
            s1 = b.s / qb;
            t1 = b.t / qb;
        }
    }
    // Texture coordinates are swapped with their edge, so a sprite drawn right to left stays
    // mirrored.
    if (x1 < x0) {
        std::swap(x0, x1);
        std::swap(s0, s1);
    }
    if (y1 < y0) {
        std::swap(y0, y1);
        std::swap(t0, t1);
    }
    narrowSpriteAxis(x0, x1);
    narrowSpriteAxis(y0, y1);
    // Snapping needs ordered and narrowed edges, so it comes last; it uses the horizontal scale
    // for x and the render scale for y.
    if (f.tme && f.fst) {
        if (r.state.bilinear) {
            snapSpriteUvLinear(x0, x1, s0, s1, impl.horizontalScale);
            snapSpriteUvLinear(y0, y1, t0, t1, impl.renderScale);
        } else {
            snapSpriteUvNearest(x0, x1, s0, s1);
            snapSpriteUvNearest(y0, y1, t0, t1);
        }
    }
    // Converted inline: the out-of-line conversion handed it back through memory.
    GpuVertex base = gpuVertexOf(b, b, b, f);
    // s and t were already divided by q, so the vertices carry 1. Colour, depth and fog are those
    // of the second vertex for all corners.
    base.q = 1.0f;
    // Each vertex is built whole in registers: filling copies of base field by field
    // from tables made the stores stall the next vertex's loads.
    auto corner = [&base](float x, float y, float s, float t) {
        GpuVertex v = base;
        v.x = x;
        v.y = y;
        v.s = s;
        v.t = t;
        return v;
    };
    put(0, corner(x0, y0, s0, t0));
    put(1, corner(x1, y0, s1, t0));
    put(2, corner(x1, y1, s1, t1));
    put(3, corner(x0, y0, s0, t0));  // not copied from out: that reads back the stores
    put(4, corner(x1, y1, s1, t1));
    put(5, corner(x0, y1, s0, t1));
    // The six corners take their x and y from (x0, y0) and (x1, y1): those two give
    // the same bounds (a NaN never enters them).
    bounds.add(x0, y0);
    bounds.add(x1, y1);
}
}  // namespace

// Returns the number of vertices written to out, 3 or 6, or 0 when the record has too few for its
// type; recordDraw then drops the primitive.
uint32_t expandPrimitive(const Impl& impl, const GSDrawRecord& r, const GSDrawRecord* second, const VertexFrame& f,
                         GpuVertex out[6]) {
    const GSPrim& prim = r.state.prim;
    const uint8_t type = prim.type;
    if (type == GS_PRIM_SPRITE) {
        if (r.vertexCount < 2) return 0;
        Bounds unused;
        expandSprite(impl, r, f, [out](int i, const GpuVertex& v) { out[i] = v; }, unused);
        return 6;
    }
    if (type == GS_PRIM_POINT) {
        if (r.vertexCount < 1) return 0;
        const GSVertex& p = r.vertices[0];
        // A point becomes a 1 x 1 quad. U and V advance with it by 16, one texel; s, t and q keep
        // the point's values.
        GSVertex corner[4] = {p, p, p, p};
        corner[1].x += 1.0f;
        corner[1].u = uint16_t(corner[1].u + 16);
        corner[2].x += 1.0f;
        corner[2].y += 1.0f;
        corner[2].u = uint16_t(corner[2].u + 16);
        corner[2].v = uint16_t(corner[2].v + 16);
        corner[3].y += 1.0f;
        corner[3].v = uint16_t(corner[3].v + 16);
        const int order[6] = {0, 1, 2, 0, 2, 3};
        for (int i = 0; i < 6; ++i) out[i] = makeGpuVertexMixed(corner[order[i]], p, p, f);
        return 6;
    }
    if (type == GS_PRIM_LINE || type == GS_PRIM_LINE_STRIP) {
        if (r.vertexCount < 2) return 0;
        const GSVertex &v0 = r.vertices[0], &v1 = r.vertices[1];
        const float dx = v1.x - v0.x, dy = v1.y - v0.y;
        const float len = std::sqrt(dx * dx + dy * dy);
        float nx = 0.5f, ny = 0.0f;
        if (len > 0.001f) {
            // (ny, nx) is half a unit perpendicular to the line, so the quad is one pixel wide.
            // From (0, 5) to (10, 5) it covers y 5 to 6 and x 0.5 to 10.5.
            nx = dx / len * 0.5f;
            ny = dy / len * -0.5f;
        }
        const GpuVertex e0 = makeGpuVertexMixed(v0, prim.iip ? v0 : v1, v0, f);
        const GpuVertex e1 = makeGpuVertexMixed(v1, v1, v1, f);
        // The quad is centred on the pixel centres the line passes through: the GS
        // draws a line along y = 5 into row 5, which the quad must cover at its centre.
        auto side = [&](GpuVertex e, float sign) {
            e.x += sign * ny + 0.5f;
            e.y += sign * nx + 0.5f;
            return e;
        };
        const GpuVertex A0 = side(e0, -1.0f), B0 = side(e0, 1.0f), A1 = side(e1, -1.0f), B1 = side(e1, 1.0f);
        out[0] = A0;
        out[1] = A1;
        out[2] = B1;
        out[3] = A0;
        out[4] = B1;
        out[5] = B0;
        return 6;
    }
    if (r.vertexCount < 3) return 0;
    for (int i = 0; i < 3; ++i)
        out[i] = makeGpuVertexMixed(r.vertices[i], prim.iip ? r.vertices[i] : r.vertices[2], r.vertices[i], f);
    if (second == nullptr) return 3;
    if (second->vertexCount < 3) return 3;
    for (int i = 0; i < 3; ++i)
        out[3 + i] = makeGpuVertexMixed(second->vertices[i], prim.iip ? second->vertices[i] : second->vertices[2],
                                        second->vertices[i], f);
    return 6;
}

// ---- batching ---------------------------------------------------------------------------

void flushPendingQuad(Impl& impl) {
    if (!impl.pendingQuad) return;
    // Cleared before recording, and recorded with allowDefer false, so the held half cannot be
    // deferred again. The copy keeps the record steady while recordDraw runs.
    impl.pendingQuad = false;
    const GSDrawRecord held = impl.pendingRecord;
    recordDraw(impl, held, nullptr, false);
}

void submitDraw(Impl& impl, const GSDrawRecord& record) {
    if (impl.pendingQuad) {
        const float ofx = record.state.context.ofx / 16.0f, ofy = record.state.context.ofy / 16.0f;
        float bounds[4];
        uint32_t mask = 0;
        if (record.vertexCount == 3 && sameDrawState(record.state, impl.pendingRecord.state) &&
            quadHalfBounds(record, ofx, ofy, bounds, mask) && bounds[0] == impl.pendingBounds[0] &&
            bounds[1] == impl.pendingBounds[1] && bounds[2] == impl.pendingBounds[2] &&
            bounds[3] == impl.pendingBounds[3]) {
            // Complementary halves share exactly one diagonal: corner masks 7 and 14 share 6
            // (right top, left bottom), and 9 is the other diagonal. The same triangle sent twice
            // shares three corners and is not paired.
            const uint32_t shared = (mask & impl.pendingCorners) & 15;
            if (shared == 6 || shared == 9) {
                impl.pendingQuad = false;
                const GSDrawRecord held = impl.pendingRecord;
                recordDraw(impl, held, &record, false);
                return;
            }
        }
        // The held half does not fit, so it is recorded before the new primitive to keep the draw
        // order.
        flushPendingQuad(impl);
    }
    recordDraw(impl, record, nullptr, true);
}

namespace {

// A primitive expanded with the open batch's frame, and its pixels, each found at most
// once per primitive.
struct BatchExpansion {
    // Left unfilled until expanded: clearing the six vertices for every appended
    // primitive cost as much as a fifth of its recording.
    union {
        GpuVertex v[6];
    };
    uint32_t n = 0;
    bool done = false;
    bool rectDone = false;
    Bounds bounds;
    PixelRect rect;
    BatchExpansion() {}
    void run(const Impl& impl, const GSDrawRecord& r) {
        const VertexFrame f = batchFrame(impl.batch);
        if (r.state.prim.type == GS_PRIM_SPRITE && r.vertexCount >= 2) {
            expandSprite(impl, r, f, [this](int i, const GpuVertex& g) { v[i] = g; }, bounds);
            n = 6;
        } else {
            n = expandPrimitive(impl, r, nullptr, f, v);
            // expandPrimitive reports no bounds, unlike the sprite path, so they are gathered
            // here.
            for (uint32_t i = 0; i < n; ++i) bounds.add(v[i]);
        }
        done = true;
    }
    // The expansion appended to the vertex buffer; the count appended.
    [[gnu::always_inline]] uint32_t append(const Impl& impl, const GSDrawRecord& r, VertexBuffer& out) {
        if (r.state.prim.type == GS_PRIM_SPRITE && r.vertexCount >= 2) {
            // Built in registers and stored once, in place.
            GpuVertex* at = out.grow(6);
            expandSprite(impl, r, batchFrame(impl.batch), [at](int i, const GpuVertex& g) { at[i] = g; }, bounds);
            return 6;
        }
        run(impl, r);
        out.append(v, n);
        return n;
    }
    [[gnu::always_inline]] const PixelRect& pixels(const BatchState& b) {
        if (!rectDone) {
            rect = appendedRect(b, bounds);
            rectDone = true;
        }
        return rect;
    }
};

// canExtendBatch, keeping the expansion its growth test makes for the append.
bool canExtendBatch(Impl& impl, const GSDrawRecord& r, BatchExpansion& e) {
    const BatchState& b = impl.batch;
    // The open batch was made for one batch serial, texture epoch and draw state; when any of them
    // has moved on, its last command is not one to add to.
    if (!impl.batchContinues || b.serial != impl.batchSerial || b.textureEpoch != impl.textureEpoch ||
        impl.batchCommands.empty() || !sameDrawState(r.state, b.state))
        return false;
    if (r.vertexCount < (b.sprite ? 2 : 3)) return false;
    // Outside these limits the batch's fixed blend or alpha-test decision would be wrong for the
    // new primitive.
    if (b.blendAlphaLimit || b.testAlphaLimit) {
        uint32_t lo, hi;
        vertexAlphaRange(r, b.sprite, lo, hi);
        if (lo < b.alphaLow || hi > b.alphaHigh) return false;
    }
    if (b.regionLimited && impl.gpuDataPending) {
        const uint32_t n = b.sprite ? 2 : 3;
        for (uint32_t i = 0; i < n; ++i)
            if (!insideRegion(b, r.vertices[i])) return false;
    }
    if (b.tracksTarget && b.frameTarget != nullptr && b.textured && b.texturePagesKnown) {
        // The growth test needs the primitive's rows, so it is expanded now; recordDraw reuses the
        // vertices through e.done.
        e.run(impl, r);
        const PixelRect& pr = e.pixels(b);
        if (!pr.empty && growthHitsTexture(b, pr.bottom)) {
            // Closed, not just refused: the texture has to be selected anew once the target grows
            // into its pages.
            closeBatch(impl);
            return false;
        }
    }
    return true;
}

}  // namespace

bool canExtendBatch(Impl& impl, const GSDrawRecord& r) {
    BatchExpansion e;
    return canExtendBatch(impl, r, e);
}

void recordDraw(Impl& impl, const GSDrawRecord& record, const GSDrawRecord* second, bool allowDefer) {
    BatchExpansion e;
    if (second == nullptr && canExtendBatch(impl, record, e)) {
        BatchState& b = impl.batch;
        const uint32_t start = uint32_t(impl.batchVertices.size());
        uint32_t n = e.n;
        if (e.done) {
            if (n == 0) return;
            impl.batchVertices.append(e.v, n);
        } else {
            n = e.append(impl, record, impl.batchVertices);
            if (n == 0) return;
        }
        if (!b.twoPass) {
            // Appended vertices follow the last command's range directly, so raising its count
            // draws them.
            impl.batchCommands.back().vertexCount += n;
        } else {
            // A new pair keeps the passes in primitive order: both passes of one primitive run
            // before the next primitive's first.
            for (int k = 0; k < 2; ++k) {
                DrawCommand c = b.templates[k];
                c.firstVertex = start;
                c.vertexCount = n;
                impl.batchCommands.push_back(c);
            }
        }
        uint32_t lo, hi;
        vertexAlphaRange(record, b.sprite, lo, hi);
        if (b.tracksTarget && b.frameTarget != nullptr) markAppended(impl, e.pixels(b), hi, b.twoPass ? 2 : 1);
        if (overLimits(impl)) {
            flushBatch(impl);
            closeBatch(impl);
        }
        return;
    }

    const GSDrawState& st = record.state;
    const GSDrawContext& ctx = st.context;
    if (ctx.fbw == 0) return;
    const uint64_t test = ctx.test;
    if (gsreg::zte(test) && gsreg::ztst(test) == gsreg::kZNever) return;
    // Neither outcome writes anything: NEVER fails every pixel and KEEP discards the failures.
    if (gsreg::ate(test) && gsreg::atst(test) == gsreg::kNever && gsreg::afail(test) == gsreg::kKeep) return;
    Primitive p(record, second);
    p.frame = vertexFrameOf(st);
    p.W = frameWidthOf(ctx.fbw);
    const uint8_t type = st.prim.type;
    const uint32_t method = gsreg::zte(test) ? gsreg::ztst(test) : gsreg::kZAlways;

    // A full-screen opaque triangle may be the first half of a quad, which as a whole could count
    // as a full overwrite. It is held back for submitDraw to pair; the conditions are largely
    // those of isFullOverwriteCandidate.
    if (allowDefer && second == nullptr && isTriangleKind(type) && record.vertexCount == 3 && ctx.fbmsk == 0 &&
        (ctx.psm & 63) != GSPsm::PSMCT24 && !isZFormat(ctx.psm) && !st.prim.abe &&
        (!gsreg::ate(test) || gsreg::atst(test) == gsreg::kAlways) && method == gsreg::kZAlways && ctx.scax0 == 0 &&
        ctx.scay0 == 0 && std::min<uint32_t>(ctx.scax1, p.W - 1) >= p.W - 1 && std::min<uint32_t>(ctx.scay1, 511) > 30) {
        const uint32_t sy1 = std::min<uint32_t>(ctx.scay1, 511);
        RenderTarget* t = findTarget(impl, ctx.fbp & 0x1FF, ctx.fbw, ctx.psm);
        bool defer = true;
        // A target already drawn in this batch would not be treated as overwritten, so waiting
        // gains nothing. One that needs no reload is worth the wait only if pending GPU data lies
        // on its pages.
        if (t != nullptr && t->batchStamp == impl.batchSerial) defer = false;
        else if (t != nullptr && !t->needsReload)
            defer = impl.gpuDataPending &&
                    pagesIntersect(impl.gpuTargetPageMap, ctx.fbp & 0x1FF,
                                   (ctx.fbp & 0x1FF) + pageCount(ctx.fbw, sy1 + 1, ctx.psm));
        float bounds[4];
        uint32_t mask = 0;
        // The bounds must reach the full frame although a triangle covers half of them; half a
        // pixel is tolerated at the right and bottom.
        if (defer && quadHalfBounds(record, p.frame.ofx, p.frame.ofy, bounds, mask) && bounds[0] <= 0.0f &&
            bounds[1] <= 0.0f && bounds[2] >= float(p.W) - 0.5f && bounds[3] >= float(sy1 + 1) - 0.5f) {
            impl.pendingQuad = true;
            impl.pendingRecord = record;
            std::memcpy(impl.pendingBounds, bounds, sizeof(bounds));
            impl.pendingCorners = mask;
            return;
        }
    }

    p.n = expandPrimitive(impl, record, second, p.frame, p.v);
    if (p.n == 0) return;
    p.scissor = scissorOf(ctx, p.W);
    if (p.scissor.x1 < p.scissor.x0 || p.scissor.y1 < p.scissor.y0) return;
    for (uint32_t i = 0; i < p.n; ++i) p.bounds.add(p.v[i]);
    if (isZFormat(ctx.psm)) {
        copyDepthSprite(impl, record, p.v, p.n);
        return;
    }
    if (!impl.batchCommands.empty()) {
        const RenderTarget* t = findTarget(impl, ctx.fbp & 0x1FF, ctx.fbw, ctx.psm);
        // The target will have to grow to W x 512, so recorded commands go out first.
        if (t != nullptr && (t->allocWidth < p.W || t->allocHeight < 512)) flushBatch(impl);
    }
    p.rect = pixelRect(p.bounds, p.scissor);
    if (p.rect.empty) return;
    p.spriteQuad = p.n >= 6 && (type == GS_PRIM_SPRITE || second != nullptr);
    commandTemplate(p);
    if (st.prim.tme) {
        p.tex = selectTexture(impl, st, p.v, p.n, p.tmpl);
        if (!p.tex.textured) {
            // Nothing could be decoded: drawn untextured.
            p.tmpl.push.flags &= ~(pixelflag::kTextured | pixelflag::kTcc | (3u << pixelflag::kTfxShift));
            p.tmpl.textured = 0;
        }
    }
    vertexAlpha(p);
    fragmentAlpha(p);
    // Three quarters of the frame in both directions: at W 640 and a scissor bottom of 447, 480 x
    // 336 pixels.
    p.large = (p.bounds.maxX - p.bounds.minX) >= float(p.W) * 0.75f &&
              (p.bounds.maxY - p.bounds.minY) >= float(std::min<int32_t>(p.scissor.y1 + 1, 448)) * 0.75f;

    // Feedback: the draw samples memory it writes.
    const RenderTarget* frameTarget = findTarget(impl, ctx.fbp & 0x1FF, ctx.fbw, ctx.psm);
    if (p.tex.textured && p.tex.fromTarget) {
        if (p.tex.source != nullptr && frameTarget != nullptr)
            p.feedback = pageRangesOverlap(p.tex.source->firstPage, p.tex.source->endPage(), frameTarget->firstPage,
                                           frameTarget->endPage());
        else
            p.feedback = p.tex.source != nullptr && p.tex.source->firstPage == (ctx.fbp & 0x1FF);
    } else if (p.tex.textured && p.tex.pagesKnown && frameTarget != nullptr) {
        p.feedback = pageRangesOverlap(p.tex.pageStart, p.tex.pageEnd, frameTarget->firstPage, frameTarget->endPage());
    }
    const uint64_t selectedIn = impl.batchSerial;
    prepareFrameTarget(impl, p);
    if (impl.batchSerial != selectedIn && p.tex.textured && !p.tex.fromTarget && p.tmpl.uploadIndex != 0xFFFFFFFFu) {
        // The flush took the upload queued for this draw with the batch it belonged to:
        // the texture is selected again for the new batch.
        p.tex = selectTexture(impl, st, p.v, p.n, p.tmpl);
        fragmentAlpha(p);
    }

    const bool ct24 = (ctx.psm & 63) == GSPsm::PSMCT24;
    const bool alphaUnwritten = ct24 || (ctx.fbmsk >> 24) == 0xFF;
    // plan holds the passes that carry out the alpha test with its fail mode; its decidedByRange
    // later makes openBatch set alpha limits.
    const AlphaPlan plan = planAlphaTest(test, p.fMin, p.fMax, ctx.zmsk != 0, ctx.fbmsk, alphaUnwritten, ctx.psm);
    for (uint32_t k = 0; k < plan.passes; ++k) emitDrawCommand(impl, p, plan.pass[k]);

    bool colourWritten, alphaWritten;
    const uint8_t psm = ctx.psm & 63;
    if (ct24) {
        colourWritten = (ctx.fbmsk & 0xFFFFFF) != 0xFFFFFF;
        alphaWritten = false;
    } else if (psm == GSPsm::PSMCT16 || psm == GSPsm::PSMCT16S) {
        colourWritten = (ctx.fbmsk & 0xFFFF) != 0xFFFF;
        alphaWritten = (ctx.fbmsk >> 24) != 0xFF;
    } else {
        colourWritten = ctx.fbmsk != 0xFFFFFFFFu;
        alphaWritten = (ctx.fbmsk >> 24) != 0xFF;
    }
    RenderTarget* t = p.target;
    if (t != nullptr) {
        if (p.recorded) t->batchStamp = impl.batchSerial;
        if (colourWritten && !p.recorded) {
            closeBatch(impl);
        } else if (colourWritten) {
            t->gpuSerial = ++impl.writeSerial;
            for (uint32_t k = 0; k < p.commandCount; ++k) {
                DrawCommand& c = impl.batchCommands[size_t(p.commands[k])];
                c.writeSerial = std::max(c.writeSerial, t->gpuSerial);
            }
            if (alphaWritten) t->alphaMax = uint8_t(std::max<uint32_t>(t->alphaMax, upperAlpha(p)));
            markTargetDrawn(impl, *t, p.rect.left, p.rect.top, p.rect.right - p.rect.left + 1,
                            p.rect.bottom - p.rect.top + 1, p.fullOverwrite);
        }
    }
    // A batch stays open for plain sprites and triangles. Reading the destination, sampling its
    // own target, a fill class, a full overwrite or a stale row limit needs preparation that an
    // append would skip.
    if (p.recorded && t != nullptr && !impl.batchCommands.empty() && p.commandCount >= 1 && second == nullptr &&
        t->staleRowLimit == 0 && !p.fullOverwrite &&
        (p.firstDrawClass & (drawclass::kFill | drawclass::kDepthFill)) == 0 && !p.feedback && !p.needsDestination &&
        (type == GS_PRIM_SPRITE || isTriangleKind(type))) {
        openBatch(impl, p, colourWritten, alphaWritten, plan);
    } else {
        closeBatch(impl);
    }
    if (overLimits(impl) || impl.uploads.size() >= 512 || impl.uploads.size() + impl.batchTextureCount >= 1984) {
        flushBatch(impl);
        closeBatch(impl);
    }
}

void drawTriangleBatchGpu(Impl& impl, const GSDrawState& state, const GSVertex* vertices, uint32_t count) {
    bool chained = false;  // the previous step of this call appended directly
    for (uint32_t d = 0; d < count;) {
        BatchState& b = impl.batch;
        // Much the same conditions as canExtendBatch, for a whole run. Vertices are not checked
        // against the texture region here, so a region-limited texture qualifies only when no GPU
        // data is pending.
        bool direct = !impl.pendingQuad && impl.batchContinues && b.serial == impl.batchSerial &&
                      b.textureEpoch == impl.textureEpoch && !b.sprite && (!b.twoPass || b.twoPassChain) &&
                      (!b.regionLimited || !impl.gpuDataPending) && !impl.batchCommands.empty() &&
                      sameDrawState(state, b.state);
        if (direct) {
            // The scissor's bottom is the lowest row a triangle can reach, so one test covers the
            // run.
            const uint32_t bottom = uint32_t(std::min<int32_t>(state.context.scay1, int32_t(b.frameHeight) - 1));
            if (growthHitsTexture(b, bottom)) {
                closeBatch(impl);
                direct = false;
            }
        }
        if (direct) {
            const size_t have = impl.batchVertices.size();
            // The fewest triangles that reach the limit, rounded up: an empty buffer takes 262146
            // / 3 = 87382. The clamp keeps the run within what is left.
            uint32_t n = have < kVertexLimit ? uint32_t((0x40002 - have) / 3) : 1;
            n = std::clamp(n, 1u, count - d);
            if (b.blendAlphaLimit || b.testAlphaLimit) {
                // The run ends before the first triangle outside the alpha limits; if that is the
                // very first, n is 0 and it takes the slow path.
                uint32_t ok = 0;
                for (; ok < n; ++ok) {
                    const GSVertex* v = vertices + 3 * size_t(d + ok);
                    const uint32_t lo = state.prim.iip ? std::min({v[0].a, v[1].a, v[2].a}) : v[2].a;
                    const uint32_t hi = state.prim.iip ? std::max({v[0].a, v[1].a, v[2].a}) : v[2].a;
                    if (lo < b.alphaLow || hi > b.alphaHigh) break;
                }
                n = ok;
            }
            if (n > 0) {
                const VertexFrame f = batchFrame(b);
                const size_t start = impl.batchVertices.size();
                // Written in place: a resize would first fill every new vertex with its
                // defaults only to overwrite it.
                GpuVertex* out = impl.batchVertices.grow(size_t(n) * 3);
                Bounds bounds;
                uint32_t alphaMax = 0;
                for (uint32_t k = 0; k < n; ++k) {
                    const GSVertex* v = vertices + 3 * size_t(d + k);
                    for (int i = 0; i < 3; ++i) {
                        const GpuVertex g = gpuVertexOf(v[i], state.prim.iip ? v[i] : v[2], v[i], f);
                        bounds.add(g);
                        *out++ = g;
                    }
                    alphaMax = std::max<uint32_t>(alphaMax, state.prim.iip ? std::max({v[0].a, v[1].a, v[2].a}) : v[2].a);
                }
                if (b.twoPass) {
                    const size_t nc = impl.batchCommands.size();
                    DrawCommand* c0 = nc >= 2 ? &impl.batchCommands[nc - 2] : nullptr;
                    DrawCommand* c1 = nc >= 2 ? &impl.batchCommands[nc - 1] : nullptr;
                    // When the previous step left a pair sharing one range that ends at start,
                    // both commands are lengthened. Otherwise a new pair is added from the
                    // templates.
                    if (chained && c0 && c0->firstVertex == c1->firstVertex &&
                        c0->firstVertex + c0->vertexCount == start && c1->vertexCount == c0->vertexCount) {
                        c0->vertexCount += 3 * n;
                        c1->vertexCount += 3 * n;
                    } else {
                        for (int k = 0; k < 2; ++k) {
                            DrawCommand c = b.templates[k];
                            c.firstVertex = uint32_t(start);
                            c.vertexCount = 3 * n;
                            impl.batchCommands.push_back(c);
                        }
                    }
                } else {
                    impl.batchCommands.back().vertexCount += 3 * n;
                }
                if (b.tracksTarget && b.frameTarget != nullptr)
                    markAppended(impl, appendedRect(b, bounds), alphaMax, b.twoPass ? 2 : 1);
                d += n;
                chained = true;
                if (overLimits(impl)) {
                    flushBatch(impl);
                    closeBatch(impl);
                    chained = false;
                }
                continue;
            }
        }
        // The slow path, one triangle as its own record.
        GSDrawRecord r;
        r.state = state;
        r.vertexCount = 3;
        for (int i = 0; i < 3; ++i) r.vertices[i] = vertices[3 * size_t(d) + i];
        submitDraw(impl, r);
        // If this triangle left a two-pass chain open, its pair ends the list and the next direct
        // step may lengthen it.
        chained = impl.batchContinues && impl.batch.twoPass && impl.batch.twoPassChain;
        ++d;
    }
}

bool clearRectGpu(Impl& impl, const GSDrawContext& context, uint32_t rgba) {
    // False means nothing was recorded. A mask that blocks every bit returns true without a draw,
    // since the clear then has nothing to change.
    if (context.fbw == 0) return false;
    const uint8_t psm = context.psm & 63;
    const bool c16 = psm == GSPsm::PSMCT16 || psm == GSPsm::PSMCT16S;
    const uint32_t m = context.fbmsk;
    if ((c16 && (m & 0xFFFF) == 0xFFFF) || (psm == GSPsm::PSMCT24 && (m & 0xFFFFFF) == 0xFFFFFF) ||
        (!c16 && psm != GSPsm::PSMCT24 && m == 0xFFFFFFFFu))
        return true;
    GSDrawRecord r;
    GSDrawState& st = r.state;
    st.context = context;
    st.prim.type = GS_PRIM_SPRITE;
    st.prim.fst = 1;
    // The clear leaves depth alone: ZMSK blocks the write, and the test word turns the depth test
    // on with always and the alpha test off.
    st.context.zmsk = 1;
    st.context.test = uint64_t(1) << 16 | uint64_t(gsreg::kZAlways) << 17;
    r.vertexCount = 2;
    // The vertex conversion subtracts the offset, so it is added here.
    const float ox = context.ofx / 16.0f, oy = context.ofy / 16.0f;
    r.vertices[0].x = ox + context.scax0;
    r.vertices[0].y = oy + context.scay0;
    // Scissor edges are inclusive, so 639 gives a right edge of 640.
    r.vertices[1].x = ox + float(std::max(context.scax0, context.scax1)) + 1.0f;
    r.vertices[1].y = oy + float(std::max(context.scay0, context.scay1)) + 1.0f;
    uint8_t R = rgba & 0xFF, G = (rgba >> 8) & 0xFF, B = (rgba >> 16) & 0xFF, A = uint8_t(rgba >> 24);
    if (c16) {
        // A 16-bit frame keeps five bits per colour and one of alpha, so the clear colour is cut
        // the same way: alpha 0x3F gives 0 and 0x40 gives 0x80.
        R &= 0xF8;
        G &= 0xF8;
        B &= 0xF8;
        A = A >= 0x40 ? 0x80 : 0;
        // Widens a 16-bit mask to the 32-bit layout that recordDraw reads. Mask 0x801F blocks red
        // and alpha and becomes 0xFF0000FF; a partial field of 3 becomes 24.
        uint32_t wide = 0;
        for (uint32_t f = 0; f < 3; ++f) {
            const uint32_t field = (m >> (5 * f)) & 31;
            wide |= (field == 31 ? 0xFFu : field * 8) << (8 * f);
        }
        if (m & 0x8000) wide |= 0xFF000000u;
        st.context.fbmsk = wide;
    }
    for (GSVertex& v : r.vertices) {
        v.r = R;
        v.g = G;
        v.b = B;
        v.a = A;
    }
    // A held half was drawn before the clear and has to be recorded before it.
    flushPendingQuad(impl);
    const RenderTarget* before = findTarget(impl, context.fbp & 0x1FF, context.fbw, context.psm);
    const bool usedBefore = before != nullptr && before->batchStamp == impl.batchSerial;
    recordDraw(impl, r, nullptr, false);
    closeBatch(impl);
    // Cleared from the origin over the whole width (FBW 10 needs a right edge of 640), the
    // target's alpha bound can be replaced instead of raised.
    if (!usedBefore && context.fbmsk == 0 && psm != GSPsm::PSMCT24 && context.scax0 == 0 && context.scay0 == 0 &&
        uint32_t(std::max(context.scax0, context.scax1)) + 1 >= context.fbw * 64u) {
        if (RenderTarget* t = findTarget(impl, context.fbp & 0x1FF, context.fbw, context.psm)) {
            const uint32_t bottom = uint32_t(std::max(context.scay0, context.scay1)) + 1;
            const uint8_t alpha = uint8_t((context.fba & 1) ? (A | 0x80) : A);
            // Covering the full height also makes a pending reload pointless; covering just the
            // used rows settles the alpha bound alone.
            if (bottom >= t->height) {
                t->needsReload = 0;
                t->staleRowLimit = 0;
                t->alphaMax = alpha;
            } else if (bottom >= t->usedHeight) {
                t->alphaMax = alpha;
            }
        }
    }
    return true;
}
