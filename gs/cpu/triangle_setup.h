#pragma once
// Triangle setup of the software rasteriser: the per-triangle record the row drawers
// read, the choice between the sixteen fast specialisations and the generic worker,
// and the small helpers the pixel paths share.
//
// GSCpuRaster::drawTriangle (declared in gs_cpu_raster.h) is the entry point; the
// primitive dispatch calls it for TRIANGLE, TRI_STRIP and TRI_FAN records with the
// backend lock held.

#include <atomic>
#include <cstdint>

#include "gs/cpu/pixel_ops.h"
#include "gs/gs_raster_backend.h"

struct GSCpuRaster;
struct DirectTextureSampler;

// Everything the fast path needs of one triangle. Filled once on the drawing thread,
// then only read (by every lane of a banded draw at once).
struct GSTriangleSetup {
    int32_t x0 = 0, x1 = 0;   // first and last column, inside the scissor
    int32_t y0 = 0;           // first row; the base point is the centre of (x0, y0)
    float e0 = 0, e1 = 0, e2 = 0;
    float a0 = 0, b0 = 0, invA0 = 0;
    float a1 = 0, b1 = 0, invA1 = 0;
    float a2 = 0, b2 = 0, invA2 = 0;
    uint8_t topLeft0 = 0, topLeft1 = 0, topLeft2 = 0;
    double z = 0, dzdx = 0, dzdy = 0;
    float r = 0, drdx = 0, drdy = 0, g = 0, dgdx = 0, dgdy = 0;
    float b = 0, dbdx = 0, dbdy = 0, a = 0, dadx = 0, dady = 0;
    float u = 0, dudx = 0, dudy = 0, v = 0, dvdx = 0, dvdy = 0;
    float sw = 0, dswdx = 0, dswdy = 0, th = 0, dthdx = 0, dthdy = 0;
    float q = 1, dqdx = 0, dqdy = 0;
    float f = 0, dfdx = 0, dfdy = 0;
    uint32_t* gsMem = nullptr;        // local memory as 2^20 words
    const uint32_t* texels = nullptr; // decoded RGBA8 texture, pitch texW, or null
    GSTex0 tex0;
    uint32_t fbBlock = 0;
    uint32_t fbw = 1;                 // also the depth buffer's width
    uint32_t zBlock = 0;
    uint32_t fbmsk = 0;
    uint32_t ztst = 1;                // ZTST, or 1 (ALWAYS) when ZTE is clear
    uint32_t atst = 1;
    int32_t texW = 1, texH = 1;
    int32_t texWLog2 = 0;
    int32_t texWMask = 0, texHMask = 0;
    uint16_t minu = 0, maxu = 0, minv = 0, maxv = 0;
    uint8_t wms = 0, wmt = 0;
    uint8_t aref = 0, afail = 0;
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0;
    uint8_t fix = 0;
    uint8_t flatR = 0, flatG = 0, flatB = 0, flatA = 0;
    uint32_t fogR = 0, fogG = 0, fogB = 0;
    uint32_t flatFog = 0;
    uint8_t z24 = 0;
    uint8_t zWrite = 0;
    uint8_t tme = 0;
    uint8_t affineUV = 0;   // u and v are valid (FST, or STQ with constant Q)
    uint8_t gouraud = 0;    // IIP and the vertex colours differ
    uint8_t texCopy = 0;    // the texture function passes the texel through unchanged
    uint8_t modulate = 0;
    uint8_t tcc = 0;
    uint8_t repeatPow2 = 0;
    uint8_t pow2AndRepeatOrClamp = 0;
    uint8_t clampU = 0, clampV = 0;
    uint8_t bilinear = 0;
    uint8_t fogConst = 0;
    uint8_t blendLerp = 0;  // A = Cs, B = Cd, D = Cd
    uint8_t fba = 0;
};

// What the generic worker needs beyond the setup record: the formats, the unreduced
// alpha and blend flags, and the direct texture sampler's context.
struct GSGenericTriangle {
    GSCpuRaster* backend = nullptr;
    const GSDrawState* state = nullptr;
    uint8_t* memory = nullptr;         // the local memory the readers and writers use
    uint8_t fbPsm = 0;
    bool fb32 = false, fb16 = false, fb24 = false;
    uint8_t zPsm = 0;
    bool z32 = false;                  // PSMZ32 or PSMZ24
    bool earlyDepth = false;
    bool fst = false;
    bool alphaAlwaysPasses = false;
    bool dateActive = false;
    bool abe = false, pabe = false;
    uint64_t test = 0;
    const DirectTextureSampler* direct = nullptr;   // set while a texture is read from memory
    uint32_t (*readFb)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
    void (*writeFb)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
    uint32_t (*readZ)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
    void (*writeZ)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
};

// The outcome of the setup steps, before anything is drawn.
struct GSTrianglePlan {
    GSTriangleSetup setup;
    GSGenericTriangle generic;
    int32_t lastRow = 0;
    uint32_t width = 0, rows = 0;
    uint32_t feature = 0;     // 8·alpha test + 4·fog + 2·blend + general depth
    bool fastPath = false;
    bool banded = false;
    bool textureMissing = false;   // textured, but no decoded copy
};

// Steps up to the choice of the drawer. False when the triangle is dropped (nothing
// is drawn, marked or counted). Needs attached memory; the caller holds the lock.
bool gsPrepareTriangle(GSCpuRaster& backend, const GSDrawRecord& record, GSTrianglePlan& plan);

// Draws a prepared plan's rows with the drawer it chose (banded when it says so).
void gsDrawTrianglePlan(const GSTrianglePlan& plan);

// 1 when every texel's alpha is 0x80, 2 when every alpha is 0x00 or 0x80 (not all
// 0x80), 0 otherwise or for an empty array. Remembered per thread; the memo key holds
// the backend's process-unique id and the slot's serial, so a texture re-uploaded into
// the same slot is classified again.
uint8_t classifyTextureAlpha(const GSCpuRaster& backend, uint32_t slotIndex, const uint32_t* texels,
                             uint64_t texelCount, uint64_t keyHash, uint64_t epoch, uint64_t clutHash,
                             uint64_t serial);

// Process-wide triangle counters, kept when LUMBREL_PROFILE asks for profiling. The
// host's report exchanges each against 0 from another thread, so they are atomics.
struct GSTriangleProfileCounters {
    std::atomic<uint64_t> fastMicros{0}, fastCount{0};
    std::atomic<uint64_t> slowMicros{0}, slowCount{0};
    std::atomic<uint64_t> banded{0};
    std::atomic<uint64_t> pixels{0};
    std::atomic<uint64_t> abe{0}, iip{0};
    std::atomic<uint64_t> sizeSmall{0}, sizeMedium{0}, sizeLarge{0};
    std::atomic<uint64_t> refusedAte{0}, refusedZtstTrivial{0}, refusedDate{0}, refusedFge{0};
    std::atomic<uint64_t> refusedPabe{0}, refusedFba{0}, refusedFbmsk{0}, refusedNotFb32{0};
    std::atomic<uint64_t> refusedNotZ32{0}, refusedZmsk{0}, refusedNoTex{0}, refusedTexEqFb{0};
};
GSTriangleProfileCounters& gsTriangleProfileCounters();
