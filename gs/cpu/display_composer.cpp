/*
 * Builds the RGBA8 picture described by the display registers. captureDisplay copies the attached
 * memory into a per-thread snapshot under the live lock, then runs composeDisplay on a private
 * backend that reads the snapshot, so a capture shows one consistent moment of memory.
 * composeDisplay decodes the two circuits and returns an empty image, one circuit's picture or a
 * merge of both; a merge that can't read either circuit falls back to circuit 1 alone. Pixels are
 * read through readFrameRgba, and both the single and the merged path test for a black picture at
 * base 0 before trying the context frame buffers.
 */
#include "gs/cpu/display_composer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "gs/cpu/display_merge_rows.h"
#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/profile_counters.h"

std::atomic<uint64_t> displayCopyMicros{0};
std::atomic<uint64_t> displayCopyCalls{0};

namespace {

// The answer is taken once, on the first call, and holds for the rest of the process.
bool displayProfiling() {
    static const bool on = gsProfileRequested();
    return on;
}

// PMODE
constexpr uint64_t kEn1 = 1u << 0, kEn2 = 1u << 1, kMmod = 1u << 5, kSlbg = 1u << 7;
uint32_t pmodeAlp(uint64_t pmode) { return uint32_t(pmode >> 8) & 0xFF; }

// DISPFB
struct DispFb {
    uint32_t fbp, fbw, psm, dbx, dby;
};
DispFb decodeDispFb(uint64_t v) {
    // FBP is in 8 KiB pages and FBW in 64-pixel units: a register value of 0x1400 gives page 0,
    // width 10 (640 pixels), PSM 0 and offset (0, 0).
    return {uint32_t(v) & 0x1FF, uint32_t(v >> 9) & 0x3F, uint32_t(v >> 15) & 0x1F, uint32_t(v >> 32) & 0x7FF,
            uint32_t(v >> 43) & 0x7FF};
}

struct Circuit {
    DispFb fb;
    GSCircuitSize size;
    bool inUse;
    // The base is in pages, so reads of this source must pass baseInPages = true.
    GSDisplaySource source() const { return {fb.fbp, fb.fbw, uint8_t(fb.psm)}; }
};

Circuit decodeCircuit(uint64_t pmode, uint64_t enable, uint64_t dispfb, uint64_t display) {
    Circuit c;
    c.fb = decodeDispFb(dispfb);
    c.size = displayCircuitSize(display);
    const uint32_t magh = uint32_t(display >> 23) & 0xF;
    const uint32_t dw = uint32_t(display >> 32) & 0xFFF;
    const uint32_t dh = uint32_t(display >> 44) & 0x7FF;
    // The enable bit alone is not enough: with FBW, DW, DH and MAGH all zero the circuit counts as
    // off, although displayCircuitSize would still give it 640 x 448.
    c.inUse = (pmode & enable) != 0 && (c.fb.fbw != 0 || dw != 0 || dh != 0 || magh != 0);
    return c;
}

GSDisplaySource frameSource(const GSDisplayFrame& f) { return {f.fbp, f.fbw, f.psm}; }

bool sameSource(const GSDisplaySource& a, const GSDisplaySource& b) {
    return a.base == b.base && a.width == b.width && a.psm == b.psm;
}

// Repeats the top three bits at the bottom so the range ends match: 0 gives 0, 16 gives 132 and 31
// gives 255.
uint8_t expand5(uint32_t v) {
    v &= 31;
    return uint8_t((v << 3) | (v >> 2));
}

// The 32-bit path writes just the requested area, so a reused buffer keeps older pixels outside
// it; callers must stay within the width and height they asked for.
bool readFrameRgbaUntimed(const GSCpuRaster& be, const GSDisplaySource& source, uint32_t width, uint32_t height,
                          std::vector<uint8_t>& out, bool keepAlpha, bool baseInPages, uint32_t dx, uint32_t dy) {
    if (be.vram == nullptr || be.vramSize == 0) return false;
    if (out.size() != kDisplayImageBytes) out.resize(kDisplayImageBytes);
    width = std::min(width, kDisplayMaxWidth);
    height = std::min(height, kDisplayMaxHeight);
    // A page is 32 blocks, so page 2 becomes block 64; a base already in blocks is used as it is.
    const uint32_t base = baseInPages ? source.base * 32 : source.base;
    const uint32_t bufferWidth = source.width == 0 ? 10 : source.width;
    const uint8_t psm = source.psm;

    if (psm == 0 || psm == 1) {
        const uint8_t* memory = be.vram;
        // ORed into each pixel. PSMCT24 has no alpha of its own, so its top byte is forced to 255
        // even with keepAlpha.
        const uint32_t alphaFill = keepAlpha && psm == 0 ? 0u : 0xFF000000u;
        // Rows go in groups that share a block row (8 rows), so each 64-pixel run reads
        // whole 256-byte blocks while they are in cache instead of one row of them.
        for (uint32_t i0 = 0; i0 < height;) {
            // The first group is cut short to reach a multiple of 8: dy = 5 and height = 20 give
            // groups of 3, 8, 8 and 1 rows.
            const uint32_t group = std::min(8 - ((dy + i0) & 7), height - i0);
            const uint16_t* rows[8];
            uint32_t rowPages[8];
            for (uint32_t g = 0; g < group; ++g) {
                const uint32_t y = dy + i0 + g;
                rows[g] = gsSwizzleRowCT32(base, y);
                // Pages are 32 rows high and bufferWidth pages make up one page row, so y = 40
                // with width 10 starts 10 pages after the base.
                rowPages[g] = (base >> 5) + bufferWidth * (y >> 5);
            }
            uint32_t j = 0;
            while (j < width) {
                const uint32_t x = dx + j;
                const uint32_t col = x & 63;
                // A run stops at the page's right edge, since the next column lies in another
                // page: dx = 10 and width = 640 give a run of 54, nine of 64 and a last one of 10.
                const uint32_t run = std::min(64 - col, width - j);
                for (uint32_t g = 0; g < group; ++g) {
                    const uint16_t* row = rows[g] + col;
                    // A page is 2048 words, and the mask wraps at 2^20 words (4 MiB), so page 512
                    // is page 0 again.
                    const uint32_t pageWord = ((rowPages[g] + (x >> 6)) * 2048) & 0xFFFFF;
                    uint8_t* d = out.data() + size_t(i0 + g) * kDisplayPitch + size_t(j) * 4;
                    // Row entries stay under two pages past the page word; only a run
                    // near the end of memory has to wrap each pixel.
                    if (pageWord + 4096 <= (1u << 20)) {
                        const uint8_t* page = memory + size_t(pageWord) * 4;
                        // The page to the right is next: ask for this row's lines of it
                        // now, as its blocks are too scattered for the hardware to guess.
                        if (j + run < width && pageWord + 2048 + 4096 <= (1u << 20))
                            for (uint32_t c = 0; c < 64; c += 8)
                                __builtin_prefetch(page + size_t(2048 + rows[g][c]) * 4);
                        for (uint32_t k = 0; k < run; ++k) {
                            uint32_t w;
                            std::memcpy(&w, page + size_t(row[k]) * 4, 4);
                            w |= alphaFill;
                            std::memcpy(d + size_t(k) * 4, &w, 4);
                        }
                    } else {
                        // Page 511 starts at word 1,046,528 and comes here, while page 510 still
                        // fits the direct path; the mask brings an offset past the last word back
                        // to the start of memory.
                        for (uint32_t k = 0; k < run; ++k) {
                            uint32_t w;
                            std::memcpy(&w, memory + size_t((pageWord + row[k]) & 0xFFFFF) * 4, 4);
                            w |= alphaFill;
                            std::memcpy(d + size_t(k) * 4, &w, 4);
                        }
                    }
                }
                j += run;
            }
            i0 += group;
        }
        return true;
    }
    if (psm == 2 || psm == 10) {
        std::fill(out.begin(), out.end(), uint8_t(0));
        const GSPixelReader read = be.pixelReaders[psm];
        for (uint32_t i = 0; i < height; ++i) {
            uint8_t* dst = out.data() + size_t(i) * kDisplayPitch;
            for (uint32_t j = 0; j < width; ++j) {
                const uint32_t v = read(be.vram, base, bufferWidth, dx + j, dy + i);
                dst[j * 4 + 0] = expand5(v);
                dst[j * 4 + 1] = expand5(v >> 5);
                dst[j * 4 + 2] = expand5(v >> 10);
                // 0x80 is full weight for the merge, which doubles alpha and caps it at 255.
                dst[j * 4 + 3] = keepAlpha ? ((v & 0x8000) ? 0x80 : 0) : 255;
            }
        }
        return true;
    }
    // Emptying the buffer matters to readDisplaySource, which takes empty pixels as the sign that
    // the preferred read failed.
    out.clear();
    return false;
}

GSDisplayImage singlePicture(const GSCpuRaster& be, const GSDisplayState& state, const Circuit& c) {
    GSDisplayRead read = readDisplaySource(be, state, c.source(), c.fb.dbx, c.fb.dby, c.size.width, c.size.height,
                                           true, false);
    if (!read.ok) return {};
    // Read without the buffer's alpha, every pixel of the picture is already opaque.
    GSDisplayImage image;
    image.pixels = std::move(read.pixels);
    image.width = c.size.width;
    image.height = c.size.height;
    image.displayFbp = c.fb.fbp;
    // displayFbp is what the registers name and sourceFbp where the pixels came from; they differ
    // after a fallback. For a preferred source this base counts blocks, not pages.
    image.sourceFbp = read.used.base;
    image.preferred = read.preferred ? 1 : 0;
    return image;
}

// One circuit of a merged picture with its own alpha; a black buffer at base 0 gives
// way to a context frame buffer that holds a picture.
bool readMergeCircuit(const GSCpuRaster& be, const GSDisplayState& state, const Circuit& c,
                      std::vector<uint8_t>& picture, std::vector<uint8_t>& candidate, GSDisplaySource& used) {
    used = c.source();
    if (!readFrameRgba(be, used, c.size.width, c.size.height, picture, true, true, c.fb.dbx, c.fb.dby)) return false;
    if (c.fb.fbp != 0 || countLitPixels(picture, c.size.width, c.size.height) != 0) return true;
    for (const GSDisplayFrame* f : {&state.frame1, &state.frame2}) {
        const GSDisplaySource fs = frameSource(*f);
        // A context whose frame is the buffer just found black is passed over.
        if (fs.base == 0 && fs.width == c.fb.fbw && fs.psm == c.fb.psm) continue;
        // Fallback frames are read from their own origin, without the circuit's DBX and DBY.
        if (readFrameRgba(be, fs, c.size.width, c.size.height, candidate, true, true, 0, 0) &&
            countLitPixels(candidate, c.size.width, c.size.height) != 0) {
            // Swapping rather than moving keeps both allocations alive for the thread's next
            // merge.
            picture.swap(candidate);
            used = fs;
            break;
        }
    }
    // If neither context has a lit pixel, the black picture stands and still counts as a
    // successful read.
    return true;
}

// Returns false with image untouched when either circuit can't be read.
bool mergedPicture(const GSCpuRaster& be, const GSDisplayState& state, const Circuit& c1, const Circuit& c2,
                   GSDisplayImage& image) {
    // The two circuit pictures are scratch kept by the thread: fresh 1.25 MiB buffers
    // on every capture cost more in page faults than the merge itself.
    thread_local std::vector<uint8_t> p1, p2, candidate;
    GSDisplaySource used1, used2;
    if (!readMergeCircuit(be, state, c1, p1, candidate, used1)) return false;
    if (!readMergeCircuit(be, state, c2, p2, candidate, used2)) return false;

    const uint32_t w1 = c1.size.width, h1 = c1.size.height, w2 = c2.size.width, h2 = c2.size.height;
    const uint32_t W = std::max(w1, w2), H = std::max(h1, h2);
    const uint32_t alp = pmodeAlp(state.pmode);
    const bool mmod = (state.pmode & kMmod) != 0;
    const bool slbg = (state.pmode & kSlbg) != 0;
    // The output alpha ends up 255 everywhere, so the background (whose alpha is ALP)
    // and circuit 2 are laid down opaque straight away.
    const uint32_t background = (uint32_t(state.bgcolor) & 0x00FFFFFFu) | 0xFF000000u;
    // Pixels outside W x H stay zero, alpha included.
    std::vector<uint8_t> out(kDisplayImageBytes, 0);
    for (uint32_t i = 0; i < H; ++i) {
        uint8_t* d = out.data() + size_t(i) * kDisplayPitch;
        uint32_t j = 0;
        // Under SLBG the background takes circuit 2's place, though circuit 2 has still been read
        // and still counts towards W and H.
        if (!slbg && i < h2) {
            const uint8_t* s2 = p2.data() + size_t(i) * kDisplayPitch;
            for (; j < w2; ++j) {
                uint32_t v;
                std::memcpy(&v, s2 + size_t(j) * 4, 4);
                v |= 0xFF000000u;
                std::memcpy(d + size_t(j) * 4, &v, 4);
            }
        }
        // j carries on from circuit 2's right edge: with w2 = 512 and W = 640 this fills columns
        // 512 to 639, and the whole row when circuit 2 was skipped.
        for (; j < W; ++j) std::memcpy(d + size_t(j) * 4, &background, 4);
        // Rows below circuit 1 keep what was laid down above.
        if (i >= h1) continue;
        mergeCircuitRow(d, p1.data() + size_t(i) * kDisplayPitch, w1, mmod, alp);
    }
    image = GSDisplayImage{};
    image.pixels = std::move(out);
    image.width = W;
    image.height = H;
    image.displayFbp = c1.fb.fbp;
    image.sourceFbp = used1.base;
    image.preferred = 0;
    return true;
}

// The snapshot and composer backend of the calling thread, kept for its whole life so
// a capture allocates only its pictures, and never shared: composition runs without
// the live backend's lock.
struct ThreadComposer {
    // Declared before backend, so it is destroyed after it: the backend's vram points into this
    // buffer.
    std::vector<uint8_t> snapshot;
    std::unique_ptr<GSCpuBackend> backend;
};

ThreadComposer& threadComposer() {
    thread_local ThreadComposer composer;
    return composer;
}

}  // namespace

GSCircuitSize displayCircuitSize(uint64_t display) {
    const uint32_t magh = uint32_t(display >> 23) & 0xF;
    const uint32_t dw = uint32_t(display >> 32) & 0xFFF;
    const uint32_t dh = uint32_t(display >> 44) & 0x7FF;
    // Magnification repeats pixels, so DW = 2559 with MAGH = 3 is 2560 / 4 = 640 buffer pixels.
    uint32_t width = (dw + 1) / (magh + 1);
    uint32_t height = dh + 1;
    if (width < 64 || height < 64) {
        // One short side replaces both, so 720 x 32 becomes 640 x 448 rather than 640 x 32.
        width = 640;
        height = 448;
    }
    return {std::min(width, kDisplayMaxWidth), std::min(height, kDisplayMaxHeight)};
}

bool readFrameRgba(const GSCpuRaster& backend, const GSDisplaySource& source, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& out, bool keepAlpha, bool baseInPages, uint32_t dx, uint32_t dy) {
    if (!displayProfiling()) return readFrameRgbaUntimed(backend, source, width, height, out, keepAlpha, baseInPages, dx, dy);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = readFrameRgbaUntimed(backend, source, width, height, out, keepAlpha, baseInPages, dx, dy);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Each read is cut to whole microseconds before it is added, so 1,900 ns counts as 1. Failed
    // reads are counted too.
    displayCopyMicros.fetch_add(uint64_t(ns) / 1000, std::memory_order_relaxed);
    displayCopyCalls.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

uint32_t countLitPixels(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
    width = std::min(width, kDisplayMaxWidth);
    uint32_t lit = 0;
    for (uint32_t i = 0; i < height; ++i) {
        const size_t row = size_t(i) * kDisplayPitch;
        // Height is not clamped, so this check ends the count at the last whole row; an empty
        // vector gives 0.
        if (row + size_t(width) * 4 > pixels.size()) break;
        const uint8_t* p = pixels.data() + row;
        for (uint32_t j = 0; j < width; ++j)
            if (p[j * 4] | p[j * 4 + 1] | p[j * 4 + 2]) ++lit;
    }
    return lit;
}

// Tries the preferred source first, then the source the registers name, then, for a black picture
// at base 0, the two context frames. If nothing can be read, ok stays false and used still names
// the requested source.
GSDisplayRead readDisplaySource(const GSCpuRaster& be, const GSDisplayState& state, const GSDisplaySource& source,
                                uint32_t dx, uint32_t dy, uint32_t width, uint32_t height, bool usePreferred,
                                bool keepAlpha) {
    GSDisplayRead r;
    r.used = source;
    const GSPreferredSource& ps = state.preferredSource;
    if (usePreferred && state.hasPreferredSource && state.preferredDestFbp == source.base &&
        !(ps.width == 0 && ps.base == source.base)) {
        const GSDisplaySource pref{ps.base, ps.width, ps.psm};
        // The preferred base is in blocks and is read from its origin, so dx and dy apply just to
        // the register source.
        if (readFrameRgba(be, pref, width, height, r.pixels, keepAlpha, false, 0, 0)) {
            r.used = pref;
            r.preferred = true;
        }
    }
    if (r.pixels.empty() && !readFrameRgba(be, source, width, height, r.pixels, keepAlpha, true, dx, dy)) return r;
    r.ok = true;
    // A preferred picture is accepted even when it is black.
    if (r.preferred || source.base != 0 || countLitPixels(r.pixels, width, height) != 0) return r;
    for (const GSDisplayFrame* f : {&state.frame1, &state.frame2}) {
        const GSDisplaySource fs = frameSource(*f);
        if (sameSource(fs, r.used)) continue;
        std::vector<uint8_t> candidate;
        if (readFrameRgba(be, fs, width, height, candidate, keepAlpha, true, 0, 0) &&
            countLitPixels(candidate, width, height) != 0) {
            r.used = fs;
            r.pixels = std::move(candidate);
            return r;
        }
    }
    return r;
}

// Takes no lock itself, so the memory must not change during the call: the caller holds the lock
// or, as in captureDisplay, owns a snapshot.
GSDisplayImage GSCpuRaster::composeDisplay(const GSDisplayState& state) {
    const Circuit c1 = decodeCircuit(state.pmode, kEn1, state.dispfb1, state.display1);
    const Circuit c2 = decodeCircuit(state.pmode, kEn2, state.dispfb2, state.display2);
    if (!c1.inUse && !c2.inUse) return {};
    if (c1.inUse && c2.inUse) {
        GSDisplayImage merged;
        if (mergedPicture(*this, state, c1, c2, merged)) return merged;
        return singlePicture(*this, state, c1);
    }
    return singlePicture(*this, state, c1.inUse ? c1 : c2);
}

GSDisplayImage GSCpuBackend::captureDisplay(const GSDisplayState& state) {
    ThreadComposer& tc = threadComposer();
    {
        // The only time the live backend is held: drawing goes on while we compose.
        std::lock_guard<std::mutex> lock(mutex);
        if (vram != nullptr && vramSize != 0) {
            tc.snapshot.resize(vramSize);
            std::memcpy(tc.snapshot.data(), vram, vramSize);
        } else {
            // Drops an earlier capture's copy, so detached memory yields an empty image instead of
            // an old picture.
            tc.snapshot.clear();
        }
    }
    if (tc.snapshot.empty()) return {};
    // Built on the thread's first capture with memory attached and reused afterwards.
    if (!tc.backend) tc.backend = std::make_unique<GSCpuBackend>();
    GSCpuBackend& composer = *tc.backend;
    if (composer.vram != nullptr) {
        // The snapshot may have moved when it grew; nothing cached needs dropping, as the
        // composer never fills its caches.
        composer.vram = tc.snapshot.data();
        composer.vramSize = uint32_t(tc.snapshot.size());
    } else {
        // The first capture goes through attachMemory, which checks the size and resets the state;
        // later ones just repoint vram and skip that reset.
        composer.attachMemory(tc.snapshot.data(), uint32_t(tc.snapshot.size()));
    }
    return composer.composeDisplay(state);
}
