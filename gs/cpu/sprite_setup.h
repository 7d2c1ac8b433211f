#pragma once
// The sprite rasteriser: one GS SPRITE primitive (an axis-aligned rectangle, flat
// coloured with vertex 1's colour, depth and fog, optionally textured linearly between
// the two corners). drawSprite decides everything that is constant for the sprite once,
// into a SpriteSetup that the row workers (sprite_rows.h) only read, and runs them on
// the calling thread or in bands over the worker pool (eight rows, or a frame page's
// height where the setup asks for it: bandRows).

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "gs/cpu/worker_pool.h"
#include "gs/gs_memory.h"
#include "gs/gs_raster_backend.h"

struct GSCpuRaster;
struct TexturePageCache;
struct SpriteGroupKernels;

// Draws the sprite of a record whose primitive is SPRITE (vertices 0 and 1). The
// caller holds the backend's mutex and memory is attached.
void drawSprite(GSCpuRaster& backend, const GSDrawRecord& record);

// Where a textured sprite's texels come from.
enum class SpriteTexelSource : uint8_t {
    DecodedNearest,
    DecodedBilinear,
    Direct32,       // PSMCT32/24, PSMZ32 read from GS memory or the TexturePageCache
    Direct16,       // PSMCT16/16S read from GS memory
    FrameBilinear,  // the frame buffer itself, filtered
    General,        // the direct sampler, one texel per pixel
};

// Everything drawSprite decides once per sprite. Filled on drawSprite's stack, read by
// every lane at once and written by none after the rows start.
struct SpriteSetup {
    // rectangle after the scissor clip, inclusive
    int32_t xs = 0, xe = -1, ys = 0, ye = -1;
    // vertex 1
    uint8_t r = 0, g = 0, b = 0, a = 0;
    uint32_t z = 0;                     // Z truncated toward zero, low 32 bits
    int32_t fog = 0, fogInv = 255;
    uint8_t fogR = 0, fogG = 0, fogB = 0;
    // frame
    uint32_t fbBlock = 0;
    uint32_t fbw = 1;                   // also the Z buffer's width
    uint8_t psm = 0;
    uint32_t fbmsk = 0;
    GSPixelReader frameReader = nullptr;
    GSPixelWriter frameWriter = nullptr;
    // depth
    uint32_t zBlock = 0;
    uint8_t zpsm = 0x30;
    bool zWrite = false;
    GSPixelReader zReader = nullptr;
    GSPixelWriter zWriter = nullptr;
    uint32_t* gsMem = nullptr;          // 2^20 words
    // tests
    uint64_t testWord = 0;
    uint8_t atst = 1, aref = 0, afail = 0;
    bool alphaTestTrivial = true;
    uint32_t ztst = 1;                  // 1 (ALWAYS) when ZTE is clear
    bool dateActive = false;
    // blend
    bool abe = false, pabe = false;
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
    bool blendLerp = false;
    // formats
    bool fb32 = false, frameIsZ32 = false, fb16 = false, fb24 = false;
    bool z32 = false, z24 = false;
    bool fbaActive = false;
    // texture
    bool tme = false, fst = false, fge = false;
    GSTex0 tex0;
    int32_t texW = 1, texH = 1, texWMask = 0, texHMask = 0;
    float uStart = 0.0f, du = 0.0f;
    int32_t uStartInt = 0;
    float vTop = 0.0f, yTop = 0.0f, dv = 0.0f;
    bool unitU = false;
    bool bilinear = false;
    uint8_t wms = 0, wmt = 0;
    uint16_t minu = 0, maxu = 0, minv = 0, maxv = 0;
    bool wmsClamp = false, wmtClamp = false;
    bool repeatPow2 = false;
    uint32_t tbp0 = 0, tbw = 1;
    uint8_t tpsm = 0;
    bool texPsmZ32 = false;
    uint32_t ta0 = 0, ta1 = 0;          // TEXA alphas << 24
    bool aem = false;
    uint32_t a24 = 0;                   // a << 24
    // texel source
    SpriteTexelSource source = SpriteTexelSource::General;
    const uint32_t* texels = nullptr;   // decoded texture, pitch texW
    bool direct32 = false, direct16 = false;
    TexturePageCache* texturePages = nullptr;
    bool pagesStaged = false;
    // textured fast paths
    bool colourIdentity = false, rgbIdentity = false, fastPixel = false, copyPixel = false, vectorRows = false;
    // untextured
    uint8_t fillR = 0, fillG = 0, fillB = 0, fillA = 0;
    uint32_t fillWord = 0, fillAlpha = 0;
    uint32_t blendFactor = 0;
    bool writeColour = true, writeAlpha = true, writeZ = true;
    uint32_t writeMask = 0;
    bool fastFill = false, blendFill = false, vectorFill = false;
    // rows in bands over the pool, each lane taking bandRows rows at a time: a frame
    // page's height, so that no two lanes write into one page (lanes storing into
    // neighbouring blocks of a page steal its cache lines from each other)
    bool banded = false;
    int32_t bandRows = 8;
    // what the general sampler and the 16-bit direct reads need
    GSCpuRaster* backend = nullptr;
    const GSDrawState* state = nullptr;
    // the eight-pixel group routines (AVX2 or the scalar twin)
    const SpriteGroupKernels* kernels = nullptr;
};

// The setup steps of drawSprite up to (not including) the drawing: false when the sprite
// is rejected (nothing drawn, marked or counted). A staged texture page cache is filled
// here when the sprite will be banded.
bool buildSpriteSetup(GSCpuRaster& backend, const GSDrawRecord& record, SpriteSetup& s);

// Runs the setup's row worker over ys..ye (banded when the setup says so).
void runSpriteRows(const SpriteSetup& s);

// Calls rows(first, last) over ys..ye on the pool, each lane taking bandRows rows at a
// time on absolute multiples of bandRows (a power of two), as banded sprites are drawn.
template <typename F>
void runRowsInBands(int32_t ys, int32_t ye, int32_t bandRows, F&& rows) {
    if (bandRows <= 8) {
        GSWorkerPool::instance().runBands(ys, ye, rows);
        return;
    }
    // The pool deals bands of eight; band i of 0..8n-1 stands for the i-th run of
    // bandRows rows (on absolute multiples of bandRows), clipped to ys..ye.
    const int32_t top = ys & ~(bandRows - 1);
    const int32_t units = (ye - top) / bandRows + 1;
    GSWorkerPool::instance().runBands(0, units * 8 - 1, [&](int32_t a, int32_t b) {
        for (int32_t i = a / 8; i <= b / 8; ++i) {
            const int32_t y = top + i * bandRows;
            rows(std::max(y, ys), std::min(y + bandRows - 1, ye));
        }
    });
}

// Process-wide sprite counters, kept while LUMBREL_PROFILE is on; the host's profile
// report exchanges each with 0. Printed as " spr=" micros "ms(" count ",omp=" large
// ",Mpx=" pixels ")" and " spr(c=" ... ",d32=" ... ",d16=" ... ",fb=" ... ",nt=" ... ")".
struct GSSpriteProfileCounters {
    std::atomic<uint64_t> micros{0}, count{0}, large{0}, pixels{0};
    std::atomic<uint64_t> decoded{0}, direct32{0}, direct16{0}, other{0}, untextured{0};
};
GSSpriteProfileCounters& gsSpriteProfileCounters();
