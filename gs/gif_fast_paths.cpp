// PACKED fast paths for the packet shapes the game sends most: whole A+D lists, and
// vertex lists of FOG/ST/RGBAQ/UV + XYZ decoded inline. Triangle lists, strips and
// fans become one drawTriangleBatch per tag while history capture is paused.
//
// Each path decodes exactly as writePackedRegister does, with one difference from the
// plain path: the FOG-ST-RGBAQ-XYZ and RGBAQ-XYZ paths and the batched ST-RGBAQ-XYZ
// path keep a 32-bit Z exact, where the packed register write (and the per-vertex
// ST-RGBAQ-XYZ and UV-XYZ paths) round it through single precision.

#include <cstring>
#include <vector>

#include "gs/gs_core.h"

namespace {

// The first three values also index tBatchVertices; kUv has no buffer there because it is never
// batched.
enum TriangleFormat { kFogStRgbaq = 0, kStRgbaq = 1, kRgbaq = 2, kUv = 3 };

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t bits(uint64_t v, unsigned lo, unsigned count) {
    return static_cast<uint32_t>((v >> lo) & ((uint64_t(1) << count) - 1));
}

// One vertex vector per batching format. They only grow (to the largest tag seen), so
// a steady stream of tags writes into existing memory without clearing it first.
thread_local std::vector<GSVertex> tBatchVertices[3];

inline bool isDrawingXyz(uint8_t d) { return d == GSDesc::XYZF2 || d == GSDesc::XYZ2; }

}  // namespace

// Decodes nloop vertices of one fixed register layout straight into the register file. Without
// Batch each vertex goes through kickVertex; with it, finished triangles are copied to the
// thread's buffer and drawn in one call after the loop. The vertex queue and counts live in regs_,
// so a triangle begun by an earlier tag can be finished here and a partial one is left for the
// next.
template <int Format, bool Xyzf, bool Batch>
void GSCore::runTrianglePath(const uint8_t* qw, uint32_t nloop) {
    constexpr uint32_t stride = Format == kFogStRgbaq ? 4 : Format == kStRgbaq ? 3 : 2;
    constexpr bool zExact = Format == kFogStRgbaq || Format == kRgbaq || (Format == kStRgbaq && Batch);
    GSRegisterFile& r = regs_;

    GSVertex* out = nullptr;
    GSVertex* outBegin = nullptr;
    const uint8_t type = r.prim.type;
    if constexpr (Batch) {
        static_assert(Format != kUv, "UV-XYZ lists are drawn vertex by vertex");
        std::vector<GSVertex>& buffer = tBatchVertices[Format];
        // A vertex finishes at most one triangle, so three slots per vertex cover the worst case;
        // sizing up front keeps out valid through the loop.
        if (buffer.size() < size_t(nloop) * 3) buffer.resize(size_t(nloop) * 3);
        out = outBegin = buffer.data();
    }

    for (uint32_t i = 0; i < nloop; ++i, qw += stride * 16) {
        const uint8_t* p = qw;
        if constexpr (Format == kFogStRgbaq) {
            r.fog = static_cast<uint8_t>(bits(load64(p + 8), 36, 8));
            p += 16;
        }
        if constexpr (Format == kFogStRgbaq || Format == kStRgbaq) {
            const uint64_t lo = load64(p);
            r.s = gsBitsToFloat(static_cast<uint32_t>(lo));
            r.t = gsBitsToFloat(static_cast<uint32_t>(lo >> 32));
            // Only ST sets q; the RGBAQ step below leaves it alone, so an RGBAQ-XYZ list keeps the
            // q of an earlier write.
            r.q = gsFixQ(static_cast<uint32_t>(load64(p + 8)));
            p += 16;
        }
        if constexpr (Format == kUv) {
            const uint64_t lo = load64(p);
            r.u = static_cast<uint16_t>(bits(lo, 0, 14));
            r.v = static_cast<uint16_t>(bits(lo, 32, 14));
            p += 16;
        } else {
            const uint64_t lo = load64(p), hi = load64(p + 8);
            r.rgba[0] = bits(lo, 0, 8);
            r.rgba[1] = bits(lo, 32, 8);
            r.rgba[2] = bits(hi, 0, 8);
            r.rgba[3] = bits(hi, 32, 8);
            p += 16;
        }
        const uint64_t lo = load64(p), hi = load64(p + 8);
        // Coordinates are fixed point with four fraction bits: raw 25608 becomes 1600.5.
        const float x = bits(lo, 0, 16) * 0.0625f;
        const float y = bits(lo, 32, 16) * 0.0625f;
        uint32_t z;
        uint8_t fog;
        if constexpr (Xyzf) {
            z = bits(hi, 4, 24);
            fog = static_cast<uint8_t>(bits(hi, 36, 8));
        } else {
            z = static_cast<uint32_t>(hi);
            // XYZ2 carries no fog, so the vertex takes the register's value, just set above when
            // the list has FOG.
            fog = r.fog;
        }
        const double zd = zExact ? static_cast<double>(z) : gsZThroughFloat(z);
        const bool adc = bits(hi, 47, 1) != 0;
        storeVertex(x, y, zd, fog);

        if constexpr (!Batch) {
            kickVertex(!adc);
        } else {
            r.vertexCount += 1;
            r.kickCount += 1;
            if (r.vertexCount >= 3) {
                // ADC holds back only the drawing; the queue still advances, so later strip and
                // fan vertices connect as usual.
                if (!adc) {
                    out[0] = r.vertexQueue[0];
                    out[1] = r.vertexQueue[1];
                    out[2] = r.vertexQueue[2];
                    out += 3;
                }
                if (type == GS_PRIM_TRIANGLE) {
                    r.vertexCount = 0;
                } else {
                    // A strip drops its oldest vertex and a fan keeps its first: vertices 0 to 3
                    // give 0-1-2 and 1-2-3 as a strip, 0-1-2 and 0-2-3 as a fan.
                    if (type == GS_PRIM_TRI_STRIP) r.vertexQueue[0] = r.vertexQueue[1];
                    r.vertexQueue[1] = r.vertexQueue[2];
                    r.vertexCount = 2;
                }
            }
        }
    }

    if constexpr (Batch) {
        if (out != outBegin) {
            // One draw record can serve the whole batch because the loop itself writes per-vertex
            // registers and counters, not the primitive type.
            const GSDrawRecord& record = threadDrawRecord();
            backend_->drawTriangleBatch(record.state, outBegin, static_cast<uint32_t>((out - outBegin) / 3));
        }
    }
}

// Returns true once the whole tag has been consumed. On false no register has been written, so the
// caller can still decode the tag from the start.
bool GSCore::tryPackedFastPath(const uint8_t* qw, uint32_t nloop, uint32_t nreg, const uint8_t* desc) {
    if (nreg == 1 && desc[0] == GSDesc::AD) {
        for (uint32_t i = 0; i < nloop; ++i, qw += 16) writeRegister(static_cast<uint8_t>(load64(qw + 8)), load64(qw));
        return true;
    }
    const uint8_t type = regs_.prim.type;
    // runTrianglePath treats a batched type that is neither list nor strip as a fan, so other
    // primitives must be kept out here; the batch also calls backend_ without a null test.
    const bool batch = backend_ && !historyCapturing() && !regs_.hasPreferredSource &&
                       (type == GS_PRIM_TRIANGLE || type == GS_PRIM_TRI_STRIP || type == GS_PRIM_TRI_FAN) &&
                       nloop >= 3;

// Picks one of four instantiations from two run-time flags, keeping those tests out of the vertex
// loop, and returns from tryPackedFastPath itself.
#define LQ_GS_TRIANGLE_PATH(FORMAT, XYZ_DESC)                                                     \
    do {                                                                                          \
        const bool xyzf = (XYZ_DESC) == GSDesc::XYZF2;                                            \
        if (batch) xyzf ? runTrianglePath<FORMAT, true, true>(qw, nloop)                          \
                        : runTrianglePath<FORMAT, false, true>(qw, nloop);                        \
        else xyzf ? runTrianglePath<FORMAT, true, false>(qw, nloop)                               \
                  : runTrianglePath<FORMAT, false, false>(qw, nloop);                             \
        return true;                                                                              \
    } while (0)

    if (nreg == 4 && desc[0] == GSDesc::FOG && desc[1] == GSDesc::ST && desc[2] == GSDesc::RGBAQ &&
        isDrawingXyz(desc[3]))
        LQ_GS_TRIANGLE_PATH(kFogStRgbaq, desc[3]);
    if (nreg == 3 && desc[0] == GSDesc::ST && desc[1] == GSDesc::RGBAQ && isDrawingXyz(desc[2]))
        LQ_GS_TRIANGLE_PATH(kStRgbaq, desc[2]);
    if (nreg == 2 && desc[0] == GSDesc::RGBAQ && isDrawingXyz(desc[1])) LQ_GS_TRIANGLE_PATH(kRgbaq, desc[1]);
#undef LQ_GS_TRIANGLE_PATH

    // Spelled out because the macro would also instantiate the batched UV version, which the
    // static_assert rejects.
    if (nreg == 2 && desc[0] == GSDesc::UV && isDrawingXyz(desc[1])) {
        if (desc[1] == GSDesc::XYZF2) runTrianglePath<kUv, true, false>(qw, nloop);
        else runTrianglePath<kUv, false, false>(qw, nloop);
        return true;
    }
    return false;
}
