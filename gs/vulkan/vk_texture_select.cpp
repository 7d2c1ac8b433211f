// Texture selection: render target as texture, the binding cache, the decode, the hash
// slots and the upload queue.

#include "gs/vulkan/vk_texture_select.h"

#include <algorithm>
#include <cmath>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_draw_state.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"
#include "gs/vulkan/vk_texture_cache.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// The mask keeps only the low six bits, so stray upper bits in the byte do not defeat the match. A
// target is sampled directly only when both it and the texture pass this test; other pairings go
// through GS memory and the decoder.
bool isCt32or24(uint8_t psm) {
    psm &= 63;
    return psm == GSPsm::PSMCT32 || psm == GSPsm::PSMCT24;
}

// The GPU picture of the target is not older than what last made it stale.
bool holdsCurrentContent(const RenderTarget& t) { return t.gpuSerial != 0 && t.gpuSerial >= t.reloadSerial; }

// Reads back, oldest write first, the targets with unsynced draws over the span that
// hold newer data for it.
void readBackOver(Impl& impl, const TexturePageSpan& span, bool nearest) {
    // Candidates are collected before anything is flushed, so a span with nothing to read back
    // leaves the current batch open.
    std::vector<RenderTarget*> list;
    for (auto& [key, t] : impl.targets)
        if (t.syncedSerial < t.gpuSerial && pageRangesOverlap(t.firstPage, t.endPage(), span.firstPage, span.endPage) &&
            targetHoldsNewerData(impl, t, span))
            list.push_back(&t);
    if (list.empty()) return;
    // Overlapping targets share pages, so the newest has to be read back last for its pixels to
    // remain in memory. Equal serials keep the order of the target map.
    std::stable_sort(list.begin(), list.end(),
                     [](const RenderTarget* a, const RenderTarget* b) { return a->gpuSerial < b->gpuSerial; });
    // Draws still being recorded have to be submitted before their results can be read back.
    flushBatch(impl);
    for (RenderTarget* t : list) readBackTarget(impl, *t, nearest);
}

// The texture part of the push constants and the sampler key for a texture of w x h
// texels with the given wrap modes and regions.
void fillTextureWords(Impl& impl, const GSDrawState& st, DrawCommand& c, uint32_t wms, uint32_t wmt,
                      uint32_t regionU, uint32_t regionV, uint32_t w, uint32_t h, uint32_t vscale, bool fromTarget) {
    DrawPushConstants& p = c.push;
    // Bits 0-1 hold wms, 2-3 wmt, 4-15 the width, 16-27 the height and 28-31 vscale; the limits
    // keep one field from spilling into the next. With wms 1, wmt 0, 256 x 128 texels and vscale 1
    // the word is 0x10801001.
    p.texWord = (wms & 3) | (wmt & 3) << 2 | (std::min(w, 4095u) << 4) | (std::min(h, 4095u) << 16) |
                (std::min(vscale, 15u) << 28);
    p.regionU = regionU;
    p.regionV = regionV;
    // Bit 0 is repeat in V and bit 1 repeat in U, the reverse of their order in texWord. Bit 2 is
    // linear filtering, bit 3 anisotropy, bit 4 mipmaps, and bits 5-6 the anisotropy level.
    uint8_t key = 0;
    if (wmt == gsreg::kRepeat) key |= 1;
    if (wms == gsreg::kRepeat) key |= 2;
    const bool linear = st.bilinear != 0;
    if (linear) key |= 4;
    const bool fst = st.prim.fst != 0;
    // Anisotropy is limited to linearly filtered ST coordinates on decoded textures. A setting of
    // 8 gives level 2, so with repeat on both axes and no mipmaps the key is 1 + 2 + 4 + 8 + 64 =
    // 79.
    if (impl.anisotropyUsable && impl.anisotropy >= 2 && !fst && linear && !fromTarget) {
        key |= 8;
        const uint32_t level = impl.anisotropy >= 16 ? 3 : impl.anisotropy >= 8 ? 2 : impl.anisotropy >= 4 ? 1 : 0;
        key |= uint8_t(level << 5);
    }
    const uint8_t type = st.prim.type;
    const bool triangleKind = type == GS_PRIM_TRIANGLE || type == GS_PRIM_TRI_STRIP || type == GS_PRIM_TRI_FAN;
    // Every condition must hold for the mipmap bit: a triangle primitive, ST coordinates, linear
    // filtering, plain repeat or clamp on both axes, and at least 16 texels each way. Region wrap
    // modes and render targets never get it.
    if (impl.mipmaps && impl.mipmapBlitSupported && !fromTarget && triangleKind && !fst && linear &&
        (wms == gsreg::kRepeat || wms == gsreg::kClamp) && (wmt == gsreg::kRepeat || wmt == gsreg::kClamp) &&
        w >= 16 && h >= 16)
        key |= 16;
    c.samplerKey = key;
}

// Binds the target's own image as the texture, with no decode, hash or upload. The caller must
// already have checked through findTargetForTexture that the image is current and covers the
// region.
TextureChoice textureFromTarget(Impl& impl, const GSDrawState& st, RenderTarget& t, DrawCommand& c) {
    TextureChoice out;
    out.textured = out.fromTarget = true;
    out.source = &t;
    const GSTex0& tex = st.context.tex0;
    const uint32_t texW = std::max<uint32_t>(st.texWidth, 1), texH = std::max<uint32_t>(st.texHeight, 1);
    out.width = texW;
    out.height = texH;
    out.region = {0, 0, texW, texH};
    out.pagesKnown = true;
    out.pageStart = t.firstPage;
    out.pageEnd = t.firstPage + t.pagesUsed;
    const bool ct24 = (tex.psm & 63) == GSPsm::PSMCT24;
    if (ct24) {
        out.alphaMin = out.alphaMax = st.ta0;
    } else {
        // While a reload is pending, the recorded maximum does not cover the bytes still to come,
        // so the range widens to the full 0..255.
        out.alphaMin = 0;
        out.alphaMax = t.needsReload ? 255 : t.alphaMax;
    }
    c.textured = 1;
    c.textureFromTarget = 1;
    c.sourcePage = t.firstPage;
    c.sourceWidth = t.fbw;
    c.sourceFormat = t.psm;
    c.textureWidth = texW;
    c.textureHeight = texH;
    // The image bound is the whole allocation, so coordinates are normalised by its size and not
    // by the texture's; the minimum of 1 avoids a division by zero. For a 256-wide texture in a
    // 640-wide target, texel 128 gives 128/640 = 0.2, and s = 0.5 gives 0.5 x 256/640 = 0.2 as
    // well.
    const uint32_t Wt = std::max(t.allocWidth, 1u), Ht = std::max(t.allocHeight, 1u);
    if (st.prim.fst) {
        c.push.texScale[0] = 1.0f / float(Wt);
        c.push.texScale[1] = 1.0f / float(Ht);
    } else {
        c.push.texScale[0] = float(texW) / float(Wt);
        c.push.texScale[1] = float(texH) / float(Ht);
    }
    const uint64_t clamp = st.context.clamp;
    uint32_t wms = gsreg::wms(clamp), wmt = gsreg::wmt(clamp);
    // Each region word carries the minimum (or the repeat mask) in its low half and the maximum
    // (or the fixed bits) in its high half.
    uint32_t regionU = gsreg::minu(clamp) | gsreg::maxu(clamp) << 16;
    uint32_t regionV = gsreg::minv(clamp) | gsreg::maxv(clamp) << 16;
    const bool linear = st.bilinear != 0;
    // The target is wider than the texture: the sampler's own wrap would run over the
    // whole image, so the shader limits it to the texture.
    if (texW < Wt) {
        // Region repeat computes (u & mask) | fix. A 256-wide texture gets mask 255 and fix 0, so
        // texel 300 wraps to 44 and does not read the target beyond the texture.
        if (wms == gsreg::kRepeat) {
            wms = gsreg::kRegionRepeat;
            regionU = (texW - 1) & 0x3FF;
            if (linear) c.push.flags |= pixelflag::kWrapLimitU;
        } else if (wms == gsreg::kClamp) {
            // Region clamp with minimum 0 and maximum texW - 1 stops at the texture's last texel;
            // a width of 256 gives 0x00FF0000. Modes that are already regional keep the register's
            // own limits.
            wms = gsreg::kRegionClamp;
            regionU = ((texW - 1) & 0x3FF) << 16;
        }
    }
    if (texH < Ht) {
        if (wmt == gsreg::kRepeat) {
            wmt = gsreg::kRegionRepeat;
            regionV = (texH - 1) & 0x3FF;
            if (linear) c.push.flags |= pixelflag::kWrapLimitV;
        } else if (wmt == gsreg::kClamp) {
            wmt = gsreg::kRegionClamp;
            regionV = ((texH - 1) & 0x3FF) << 16;
        }
    }
    // The allocation size goes in here, matching texScale. The last argument keeps anisotropy and
    // mipmaps off for a target.
    fillTextureWords(impl, st, c, wms, wmt, regionU, regionV, Wt, Ht, impl.renderScale, true);
    // The top four bits are cleared first, since the scale is ORed in and would otherwise mix with
    // bits already there.
    c.push.flags = (c.push.flags & 0x0FFFFFFFu) | (std::min(impl.horizontalScale, 15u) << pixelflag::kScaleShift);
    // CT24 carries no alpha of its own, so the shader has to supply it from TA0, and is told when
    // AEM applies; a decoded texture has this done by the decoder.
    if (ct24) {
        c.push.flags |= pixelflag::kTexa | (uint32_t(st.ta0) << pixelflag::kTa0Shift);
        if (st.aem) c.push.flags |= pixelflag::kAem;
    }
    return out;
}

// Both rectangles are half open, so equal edges count as contained.
bool regionContains(const TextureBinding& b, const TextureRegion& r) {
    return b.regionX <= r.x && b.regionY <= r.y && b.regionX + b.regionWidth >= r.x + r.width &&
           b.regionY + b.regionHeight >= r.y + r.height;
}

// Bindings and hash slots remember table indices that may since have been given to another
// texture, so an index counts only after this full comparison. The "no entry" value ~0 fails the
// size test at once.
bool liveEntryMatches(const Impl& impl, uint64_t index, uint64_t a, uint64_t b, uint64_t gen, uint32_t w, uint32_t h) {
    if (index >= impl.textureTable.size()) return false;
    const GpuTextureEntry& e = impl.textureTable[size_t(index)];
    return e.valid && e.contentHashA == a && e.contentHashB == b && e.generation == gen && e.width == w &&
           e.height == h && e.image.image != VK_NULL_HANDLE;
}

// The map is keyed by a hash of the identity, so two textures can collide. The entry found is
// compared in full, and a mismatch returns -1, which costs an upload but never shows the wrong
// image.
int64_t findLiveEntry(const Impl& impl, uint64_t a, uint64_t b, uint64_t gen, uint32_t w, uint32_t h) {
    auto it = impl.textureByKey.find(textureKeyHash(a, b, w, h, gen));
    if (it == impl.textureByKey.end() || !liveEntryMatches(impl, it->second, a, b, gen, w, h)) return -1;
    return it->second;
}

// Marks the entry as used by the current draw, batch and submission. The batch stamp makes
// batchTextureCount count distinct textures: ten draws with one texture add 1.
void touchTableEntry(Impl& impl, uint64_t index) {
    GpuTextureEntry& e = impl.textureTable[size_t(index)];
    e.lastUse = ++impl.useStamp;
    e.submitStamp = impl.submissionCount;
    if (e.batchStamp != impl.batchSerial) {
        e.batchStamp = impl.batchSerial;
        ++impl.batchTextureCount;
    }
}

// Queues texels for upload, sharing an upload of equal content within the batch.
uint32_t queueUpload(Impl& impl, const uint32_t* texels, uint32_t w, uint32_t h, const TextureHash& hash,
                     uint64_t generation) {
    const uint64_t key = textureKeyHash(hash.a, hash.b, w, h, generation);
    // A map entry is trusted only if its index still lies within the queue and the content
    // matches; otherwise the texels are queued again.
    if (auto it = impl.uploadByKey.find(key); it != impl.uploadByKey.end() && it->second < impl.uploads.size()) {
        const TextureUpload& u = impl.uploads[it->second];
        if (u.contentHashA == hash.a && u.contentHashB == hash.b && u.width == w && u.height == h) return it->second;
    }
    TextureUpload u;
    // An offset is stored, not a pointer, because the shared texel array may move as it grows. If
    // a 256 x 256 upload comes first, the next one starts at 65536.
    u.firstTexel = static_cast<uint32_t>(impl.uploadTexels.size());
    u.texelCount = w * h;
    u.alphaMin = hash.alphaMin;
    u.alphaMax = hash.alphaMax;
    u.contentHashA = hash.a;
    u.contentHashB = hash.b;
    u.width = w;
    u.height = h;
    impl.uploadTexels.insert(impl.uploadTexels.end(), texels, texels + size_t(w) * h);
    const uint32_t index = static_cast<uint32_t>(impl.uploads.size());
    impl.uploads.push_back(u);
    // A colliding key with other content now names the newest copy.
    impl.uploadByKey[key] = index;
    return index;
}

// Tells whether the GPU holds newer data for the span. The cheap page test runs first; the unit
// list is built only if that hits, and the caller keeps it with its two flags so later checks can
// skip building it. A span that cannot be listed counts as stale.
bool unitsStale(Impl& impl, const TexturePageSpan& span, bool& built, bool& unusable, UnitList& units) {
    if (!span.valid || !pagesIntersect(impl.gpuUnitPageMap, span.firstPage, span.endPage)) return false;
    if (!built && !unusable) {
        if (textureUnitList(span, units)) built = true;
        else unusable = true;
    }
    return unusable || anyUnitGpuOwned(impl, units);
}

}  // namespace

// Picks one of 512 direct-mapped slots. Different textures may share a slot, so the caller
// compares the fields itself and a clash costs only a new decode. The negative factor wraps modulo
// 2^32: with tbp0 1 and the other fields 0 the slot is 433.
uint32_t textureBindingIndex(const GSTex0& t) {
    const uint32_t v = (uint32_t(t.csa) * 119u) ^ (uint32_t(t.psm) * 61u) ^ (t.cbp * 55u) ^ (t.tbp0 * uint32_t(-79));
    return v & 0x1FF;
}

TextureRegion narrowTextureRegion(const GSDrawState& st, const GpuVertex* v, uint32_t count) {
    const uint32_t texW = std::max<uint32_t>(st.texWidth, 1), texH = std::max<uint32_t>(st.texHeight, 1);
    float minU = INFINITY, maxU = -INFINITY, minV = INFINITY, maxV = -INFINITY;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        float u, w;
        if (st.prim.fst) {
            u = v[i].s;
            w = v[i].t;
        } else {
            if (!(v[i].q > 1e-6f)) break;
            u = v[i].s / v[i].q * float(texW);
            w = v[i].t / v[i].q * float(texH);
        }
        if (!std::isfinite(u) || !std::isfinite(w)) break;
        minU = std::min(minU, u);
        maxU = std::max(maxU, u);
        minV = std::min(minV, w);
        maxV = std::max(maxV, w);
        ++used;
    }
    TextureRegion r{0, 0, texW, texH};
    // Without a usable coordinate nothing is known about the area read, so the whole texture
    // stands.
    if (used == 0) return r;
    const bool linear = st.bilinear != 0;
    // Bilinear filtering also reads the neighbours up to half a texel away.
    const float pad = linear ? 0.5f : 0.0f;
    const uint64_t clamp = st.context.clamp;
    // One axis: [lo, end) of texels, clamped in floating point before any conversion.
    auto axis = [&](uint32_t mode, uint32_t mn, uint32_t mx, uint32_t size, float lo0, float hi0, uint32_t& start,
                    uint32_t& length) {
        // An axis is narrowed only if the texels read form one run. Clamping guarantees that;
        // repeat does so only while the padded range stays inside the texture; region repeat and
        // an inverted region clamp keep the full axis.
        const bool narrow = mode == gsreg::kClamp || (mode == gsreg::kRegionClamp && mn <= mx) ||
                            (mode == gsreg::kRepeat && lo0 - pad >= 0.0f && hi0 + pad <= float(size));
        if (!narrow) return;
        // For coordinates 10 to 20 on a 256-texel clamped axis, linear filtering gives lo =
        // floor(9.5) = 9 and end = floor(20.5) + 1 = 21, so 12 texels from 9. Nearest gives 10
        // texels from 10.
        double lo = std::floor(double(lo0) - pad);
        double end = linear ? std::floor(double(hi0) + pad) + 1.0 : std::ceil(double(hi0) + pad);
        double low = 0, high = double(size) - 1, top = double(size);
        if (mode == gsreg::kRegionClamp) {
            // The register limits may lie beyond the texture, so they are cut to its size, keeping
            // the minimum no greater than the maximum. Limits 16 and 31 allow start positions
            // 16..31 and an end of at most 32.
            const uint32_t mn2 = std::min(mn, size - 1);
            const uint32_t mx2 = std::clamp(mx, mn2, size - 1);
            low = mn2;
            high = mx2;
            top = double(mx2) + 1.0;
        }
        // Because high is always top - 1, lo + 1 never exceeds top and the length is at least 1,
        // even when every coordinate lies outside the range.
        lo = std::clamp(lo, low, high);
        end = std::clamp(end, lo + 1.0, top);
        start = uint32_t(lo);
        length = uint32_t(end) - start;
    };
    axis(gsreg::wms(clamp), gsreg::minu(clamp), gsreg::maxu(clamp), texW, minU, maxU, r.x, r.width);
    axis(gsreg::wmt(clamp), gsreg::minv(clamp), gsreg::maxv(clamp), texH, minV, maxV, r.y, r.height);
    return r;
}

// Returns a target whose image can stand in for the region, or null. Once the page map shows a
// possible overlap, a refusal also reads newer GPU data back to memory, so the caller can go on to
// decode.
RenderTarget* findTargetForTexture(Impl& impl, uint32_t tbp0, uint32_t tbw, uint8_t tpsm, uint32_t width,
                                   uint32_t height, const TextureRegion& region) {
    const uint32_t b = std::max(tbw, 1u);
    const uint32_t w = region.width >= 1 ? region.width : width;
    const uint32_t h = region.height >= 1 ? region.height : height;
    const uint32_t bottom = region.y + h;
    const TexturePageSpan span = texturePageSpan(tbp0, b, w, h, tpsm, region.x, region.y);
    if (!span.valid || !pagesIntersect(impl.targetPageMap, span.firstPage, span.endPage)) return nullptr;
    RenderTarget* candidate = nullptr;
    // A page is 32 blocks, and a target starts on a page, so only a page-aligned base can match
    // one. Base 6720 is page 210. CT32 and CT24 share a memory layout and may stand in for each
    // other; the per-page table is the last resort.
    if (tbp0 % 32 == 0) {
        const uint32_t page = (tbp0 / 32) & 0x1FF;
        candidate = findTarget(impl, page, b, tpsm);
        if (candidate == nullptr && (tpsm & 63) == GSPsm::PSMCT32) candidate = findTarget(impl, page, b, GSPsm::PSMCT24);
        if (candidate == nullptr && (tpsm & 63) == GSPsm::PSMCT24) candidate = findTarget(impl, page, b, GSPsm::PSMCT32);
        if (candidate == nullptr) candidate = impl.targetByPage[page];
    }
    // The widths must agree because the buffer width decides where each row lies in memory. The
    // remaining tests require the rows down to the region's bottom to be present and current.
    bool usable = candidate != nullptr && isCt32or24(tpsm) && isCt32or24(candidate->psm) && candidate->fbw == b &&
                  (candidate->usedHeight >= bottom || (candidate->usedHeight > 447 && candidate->allocHeight >= bottom)) &&
                  holdsCurrentContent(*candidate) &&
                  !(candidate->needsReload && candidate->staleRowLimit != 0 && candidate->staleRowLimit < bottom);
    if (usable && candidate->usedHeight < bottom) {
        // The rows past what the target knows it holds must not have newer CPU bytes.
        const uint32_t from = std::max(region.y, candidate->usedHeight);
        // With 448 used rows and a region ending at row 512, this checks 64 rows from row 448,
        // over the texture's full width.
        const TexturePageSpan rows = texturePageSpan(tbp0, b, width, bottom - from, tpsm, 0, from);
        if (unitsNewerThan(impl, rows, candidate->loadedSerial)) usable = false;
    }
    if (usable) {
        // Another current target over the same pages may have been drawn later, or hold unsynced
        // data the candidate lacks. Sampling the candidate would then show old pixels, so one such
        // target is enough to refuse it.
        for (auto& [key, o] : impl.targets) {
            if (&o == candidate || !holdsCurrentContent(o) ||
                !pageRangesOverlap(o.firstPage, o.endPage(), span.firstPage, span.endPage))
                continue;
            if (o.gpuSerial > candidate->gpuSerial ||
                (o.syncedSerial < o.gpuSerial && targetHoldsNewerData(impl, o, span))) {
                usable = false;
                break;
            }
        }
    }
    if (usable) return candidate;
    // Formats other than CT32 and CT24 ask for nearest, since they reinterpret the stored bits and
    // blended pixels would change them.
    readBackOver(impl, span, !isCt32or24(tpsm));
    return nullptr;
}

// Chooses the draw's texture and fills its part of the command, trying the cheapest source first:
// a render target, the remembered binding, then a decode whose content may already be in the table
// or the upload queue. Memory is brought up to date before a decode, and the binding is rewritten
// afterwards for the next draw.
TextureChoice selectTexture(Impl& impl, const GSDrawState& st, const GpuVertex* vertices, uint32_t count,
                            DrawCommand& c) {
    TextureChoice out;
    const GSTex0& tex = st.context.tex0;
    const uint32_t texW = std::max<uint32_t>(st.texWidth, 1), texH = std::max<uint32_t>(st.texHeight, 1);
    const uint32_t tbw = std::max<uint32_t>(tex.tbw, 1);
    out.width = texW;
    out.height = texH;
    const TexturePageSpan whole = texturePageSpan(tex.tbp0, tbw, texW, texH, tex.psm, 0, 0);
    // An invalid span cannot be checked against the page maps, so it counts as possibly held by
    // the GPU.
    bool gpuMayHold = !whole.valid || (impl.gpuDataPending &&
                                       pagesIntersect(impl.gpuUnitPageMap, whole.firstPage, whole.endPage));
    // A target already synced to memory may no longer show in the unit map, yet its image is still
    // current and sampling it saves a decode.
    if (!gpuMayHold && isCt32or24(tex.psm) && pagesIntersect(impl.targetPageMap, whole.firstPage, whole.endPage)) {
        for (auto& [key, t] : impl.targets)
            if (holdsCurrentContent(t) && isCt32or24(t.psm) &&
                pageRangesOverlap(t.firstPage, t.endPage(), whole.firstPage, whole.endPage)) {
                gpuMayHold = true;
                break;
            }
    }
    TextureRegion region{0, 0, texW, texH};
    if (gpuMayHold) {
        // The vertices are scanned only when GPU data could matter; otherwise the region stays the
        // whole texture.
        region = narrowTextureRegion(st, vertices, count);
        if (RenderTarget* t = findTargetForTexture(impl, tex.tbp0, tex.tbw, tex.psm, texW, texH, region))
            return textureFromTarget(impl, st, *t, c);
    }
    out.region = region;

    // The binding cache.
    TextureBinding& e = impl.bindings[textureBindingIndex(tex)];
    const TexturePageSpan regionSpan =
        texturePageSpan(tex.tbp0, tbw, region.width, region.height, tex.psm, region.x, region.y);
    const TexturePageSpan clutSpan = clutPageSpan(tex, st.texclut);
    const bool sameTexture = e.valid && e.requestedWidth == texW && e.requestedHeight == texH &&
                             e.tbp0 == tex.tbp0 && e.tbw == tbw && e.tpsm == tex.psm;
    // The region matters only while GPU data is pending, because only that region was brought up
    // to date before the binding's decode. With nothing pending, any region will do.
    const bool covered = !impl.gpuDataPending || regionContains(e, region);
    const bool fullMatch = sameTexture && e.cbp == tex.cbp && e.cpsm == tex.cpsm && e.csm == tex.csm &&
                           e.csa == tex.csa && e.cbw == st.texclut.cbw && e.cou == st.texclut.cou &&
                           e.cov == st.texclut.cov;
    int64_t tableIndex = -1;
    int64_t uploadIndex = -1;
    bool reuse = false;
    // The epoch and the TEXA values belong to the match because they change the decoded texels
    // even when the address and format are the same.
    if (!impl.textureTable.empty() && fullMatch && covered && e.textureEpoch == impl.textureEpoch &&
        e.cld == tex.cld && e.ta0 == st.ta0 && e.ta1 == st.ta1 && e.aem == st.aem) {
        bool stale = false;
        if (impl.gpuDataPending) {
            bool built = e.unitsBuilt, unusable = e.unitsUnusable;
            // The check uses the region stored in the binding, not this draw's, because the cached
            // unit list was built for that one.
            const TexturePageSpan own =
                texturePageSpan(tex.tbp0, tbw, e.regionWidth, e.regionHeight, tex.psm, e.regionX, e.regionY);
            stale = unitsStale(impl, own, built, unusable, e.units);
            e.unitsBuilt = built;
            e.unitsUnusable = unusable;
            bool cbuilt = e.clutUnitsBuilt, cunusable = e.clutUnitsUnusable;
            if (!stale && clutSpan.valid) stale = unitsStale(impl, clutSpan, cbuilt, cunusable, e.clutUnits);
            e.clutUnitsBuilt = cbuilt;
            e.clutUnitsUnusable = cunusable;
        }
        if (!stale && e.hasGpuTexture) {
            const uint32_t w = e.decodedWidth, h = e.decodedHeight;
            // Three ways to reuse the binding: its table entry is still live, its upload is still
            // queued in this batch, or the same content now sits at another table index. The last
            // covers a binding that was queued in an earlier batch and never learned its index. If
            // all fail, the texture is decoded again.
            if (e.packGeneration == impl.packGeneration &&
                liveEntryMatches(impl, e.tableIndex, e.contentHashA, e.contentHashB, e.packGeneration, w, h)) {
                tableIndex = int64_t(e.tableIndex);
                reuse = true;
            } else if (e.uploadBatch == impl.batchSerial && e.uploadIndex < impl.uploads.size()) {
                uploadIndex = int64_t(e.uploadIndex);
                reuse = true;
            } else if (e.packGeneration == impl.packGeneration) {
                tableIndex = findLiveEntry(impl, e.contentHashA, e.contentHashB, e.packGeneration, w, h);
                if (tableIndex >= 0) {
                    e.tableIndex = uint64_t(tableIndex);
                    reuse = true;
                }
            }
        }
    }

    if (!reuse) {
        // The decoder reads GS memory, so pending GPU writes over the texels and the palette have
        // to land there first. The page test is coarse; the unit list then decides, and a span
        // that cannot be listed is read back to be sure.
        if (impl.gpuDataPending) {
            if (regionSpan.valid && pagesIntersect(impl.gpuUnitPageMap, regionSpan.firstPage, regionSpan.endPage)) {
                UnitList units;
                const bool ok = textureUnitList(regionSpan, units);
                if (!ok || anyUnitGpuOwned(impl, units)) readBackOver(impl, regionSpan, !isCt32or24(tex.psm));
            }
            if (clutSpan.valid && pagesIntersect(impl.gpuUnitPageMap, clutSpan.firstPage, clutSpan.endPage)) {
                UnitList units;
                const bool ok = textureUnitList(clutSpan, units);
                if (!ok || anyUnitGpuOwned(impl, units)) {
                    readBackOver(impl, clutSpan, true);
                    // The palette may have been loaded before the readback changed its memory, so
                    // it is loaded again. The new epoch stops bindings decoded with the old
                    // palette from matching.
                    if (tex.cld >= 1 && tex.cld <= 5) {
                        impl.cpu.loadClut(tex, st.texclut);
                        ++impl.textureEpoch;
                    }
                }
            }
        }
        uint64_t keyA = 0, keyB = 0;
        int32_t w = 0, h = 0;
        const uint32_t* texels = impl.cpu.lookupTextureLocked(st, keyA, keyB, w, h);
        ++impl.textureDecodes;
        if (texels == nullptr || w <= 0 || h <= 0) {
            // Emptying the slot keeps a later draw from matching what it held before the failed
            // decode.
            e = TextureBinding{};
            return out;  // drawn untextured
        }
        e.valid = 1;
        e.textureEpoch = impl.textureEpoch;
        e.requestedWidth = texW;
        e.requestedHeight = texH;
        e.decodedWidth = uint32_t(w);
        e.decodedHeight = uint32_t(h);
        e.regionX = region.x;
        e.regionY = region.y;
        e.regionWidth = region.width;
        e.regionHeight = region.height;
        e.decodeKeyA = keyA;
        e.decodeKeyB = keyB;
        e.spanValid = regionSpan.valid;
        e.spanFirst = regionSpan.firstPage;
        e.spanEnd = regionSpan.endPage;
        e.clutSpanValid = clutSpan.valid;
        e.clutSpanFirst = clutSpan.firstPage;
        e.clutSpanEnd = clutSpan.endPage;
        e.tbp0 = tex.tbp0;
        e.tbw = tbw;
        e.tpsm = tex.psm;
        e.cbp = tex.cbp;
        e.cpsm = tex.cpsm;
        e.csm = tex.csm;
        e.csa = tex.csa;
        e.cld = tex.cld;
        e.cbw = st.texclut.cbw;
        e.cou = st.texclut.cou;
        e.cov = st.texclut.cov;
        e.ta0 = st.ta0;
        e.ta1 = st.ta1;
        e.aem = st.aem;
        e.unitsBuilt = e.unitsUnusable = e.clutUnitsBuilt = e.clutUnitsUnusable = 0;
        e.units.clear();
        e.clutUnits.clear();
        // ~0 lies beyond the end of both the table and the queue, so neither index can be mistaken
        // for a real one until it is set below.
        e.tableIndex = ~uint64_t(0);
        e.uploadIndex = ~uint64_t(0);
        e.uploadBatch = 0;

        // The hash slot skips hashing texels whose decode keys were hashed before.
        const uint32_t uw = uint32_t(w), uh = uint32_t(h);
        TextureHash hash;
        TextureHashSlot& slot = impl.hashSlots[hashSlotIndex(keyA, keyB)];
        // A zero keyA means the decode has no key, so the slot is neither read nor written. Slots
        // are shared, so both keys, the size and the pack generation must agree before the stored
        // hash is used.
        if (keyA != 0 && slot.decodeKeyA == keyA && slot.decodeKeyB == keyB && slot.width == uw &&
            slot.height == uh && slot.generation == impl.packGeneration) {
            hash.a = slot.contentHashA;
            hash.b = slot.contentHashB;
            hash.alphaMin = slot.alphaMin;
            hash.alphaMax = slot.alphaMax;
            if (liveEntryMatches(impl, slot.tableIndex, hash.a, hash.b, impl.packGeneration, uw, uh))
                tableIndex = int64_t(slot.tableIndex);
        } else {
            hash = textureContentHash(uw, uh, texels);
        }
        e.contentHashA = hash.a;
        e.contentHashB = hash.b;
        e.alphaMin = hash.alphaMin;
        e.alphaMax = hash.alphaMax;
        e.packGeneration = impl.packGeneration;
        e.hasGpuTexture = 1;
        // The lookup goes by content, so the same picture at another address or with another
        // palette setting shares one image. Only a miss here queues an upload.
        if (tableIndex < 0) tableIndex = findLiveEntry(impl, hash.a, hash.b, impl.packGeneration, uw, uh);
        if (tableIndex < 0) {
            uploadIndex = queueUpload(impl, texels, uw, uh, hash, impl.packGeneration);
            e.uploadIndex = uint64_t(uploadIndex);
            e.uploadBatch = impl.batchSerial;
        } else {
            e.tableIndex = uint64_t(tableIndex);
        }
        if (keyA != 0) {
            TextureHashSlot& s = impl.hashSlots[hashSlotIndex(keyA, keyB)];
            s.decodeKeyA = keyA;
            s.decodeKeyB = keyB;
            s.contentHashA = hash.a;
            s.contentHashB = hash.b;
            s.generation = impl.packGeneration;
            s.width = uw;
            s.height = uh;
            s.alphaMin = hash.alphaMin;
            s.alphaMax = hash.alphaMax;
            // A queued texture has no table index yet. The stored ~0 fails the live check, and the
            // next use finds the entry by content.
            s.tableIndex = tableIndex >= 0 ? uint64_t(tableIndex) : ~uint64_t(0);
        }
    }
    // This runs for reused and newly decoded bindings alike, so the entry's last use stays
    // current. A queued upload has no entry to mark yet.
    if (tableIndex >= 0) touchTableEntry(impl, uint64_t(tableIndex));

    out.textured = true;
    out.alphaMin = e.alphaMin;
    out.alphaMax = e.alphaMax;
    out.pagesKnown = e.spanValid != 0;
    out.pageStart = e.spanFirst;
    out.pageEnd = e.spanEnd;
    c.textured = 1;
    c.decodeKeyA = e.decodeKeyA;
    c.decodeKeyB = e.decodeKeyB;
    c.contentHashA = e.contentHashA;
    c.contentHashB = e.contentHashB;
    c.packGeneration = e.packGeneration;
    c.hasGpuTexture = 1;
    c.textureWidth = e.decodedWidth;
    c.textureHeight = e.decodedHeight;
    // The decoder's texels live in its cache, which a later decode may evict: the flush
    // takes them from the upload queue or the table instead.
    c.texels = nullptr;
    // All ones means there is nothing to upload and the texture is already in the table.
    c.uploadIndex = uploadIndex >= 0 ? uint32_t(uploadIndex) : 0xFFFFFFFFu;
    // FST coordinates are in texels and need dividing by the decoded size: for a 256-wide texture,
    // u = 64 becomes 0.25. ST coordinates are already relative to the texture, so their scale is
    // left alone.
    if (st.prim.fst) {
        c.push.texScale[0] = 1.0f / float(e.decodedWidth);
        c.push.texScale[1] = 1.0f / float(e.decodedHeight);
    }
    const uint64_t clamp = st.context.clamp;
    // Unlike a target, a decoded texture keeps the register's wrap modes, because its image is
    // exactly the texture; it has a scale of 1 and may use anisotropy and mipmaps.
    fillTextureWords(impl, st, c, gsreg::wms(clamp), gsreg::wmt(clamp), gsreg::minu(clamp) | gsreg::maxu(clamp) << 16,
                     gsreg::minv(clamp) | gsreg::maxv(clamp) << 16, e.decodedWidth, e.decodedHeight, 1, false);
    return out;
}
