#pragma once
// The GS general-register file in decoded form, the register addresses, and the pure
// decoders shared by the register writes, the packet parser and its fast paths.

#include <cstdint>
#include <cstring>

#include "gs/gs_raster_backend.h"

// General-register addresses (A+D / REGLIST). 0x59-0x5F are this system's own: they let
// a GIF packet set the display registers that normally only the EE can write.
namespace GSReg {
inline constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04,
                         XYZ2 = 0x05, TEX0_1 = 0x06, TEX0_2 = 0x07, CLAMP_1 = 0x08,
                         CLAMP_2 = 0x09, FOG = 0x0A, XYZF3 = 0x0C, XYZ3 = 0x0D, TEX1_1 = 0x14,
                         TEX1_2 = 0x15, TEX2_1 = 0x16, TEX2_2 = 0x17, XYOFFSET_1 = 0x18,
                         XYOFFSET_2 = 0x19, PRMODECONT = 0x1A, PRMODE = 0x1B, TEXCLUT = 0x1C,
                         SCANMSK = 0x22, MIPTBP1_1 = 0x34, MIPTBP1_2 = 0x35, MIPTBP2_1 = 0x36,
                         MIPTBP2_2 = 0x37, TEXA = 0x3B, FOGCOL = 0x3D, TEXFLUSH = 0x3F,
                         SCISSOR_1 = 0x40, SCISSOR_2 = 0x41, ALPHA_1 = 0x42, ALPHA_2 = 0x43,
                         DIMX = 0x44, DTHE = 0x45, COLCLAMP = 0x46, TEST_1 = 0x47, TEST_2 = 0x48,
                         PABE = 0x49, FBA_1 = 0x4A, FBA_2 = 0x4B, FRAME_1 = 0x4C, FRAME_2 = 0x4D,
                         ZBUF_1 = 0x4E, ZBUF_2 = 0x4F, BITBLTBUF = 0x50, TRXPOS = 0x51,
                         TRXREG = 0x52, TRXDIR = 0x53, HWREG = 0x54, DISPFB1 = 0x59,
                         DISPLAY1 = 0x5A, DISPFB2 = 0x5B, DISPLAY2 = 0x5C, BGCOLOR = 0x5F,
                         SIGNAL = 0x60, FINISH = 0x61, LABEL = 0x62;
}  // namespace GSReg

// PACKED-mode register descriptors.
namespace GSDesc {
inline constexpr uint8_t PRIM = 0x0, RGBAQ = 0x1, ST = 0x2, UV = 0x3, XYZF2 = 0x4, XYZ2 = 0x5,
                         FOG = 0xA, XYZF3 = 0xC, XYZ3 = 0xD, AD = 0xE, NOP = 0xF;
}

inline constexpr uint32_t kGSVertexQueueSize = 6;

struct GSTexa {
    uint8_t ta0 = 0;
    bool aem = false;
    uint8_t ta1 = 0;
};

struct GSRegisterFile {
    GSDrawContext contexts[2];
    GSPrim prim;      // effective attributes used for drawing
    GSPrim primReg;   // last PRIM
    GSPrim prmodeReg; // last PRMODE
    uint8_t rgba[4] = {0x80, 0x80, 0x80, 0x80};
    float q = 1.0f, s = 0.0f, t = 0.0f;
    uint16_t u = 0, v = 0;
    uint8_t fog = 0;
    uint8_t fogcol[3] = {};
    bool prmodeContinuous = true;
    bool pabe = false;
    uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
    GSTexa texa;
    GSTexClut texclut;
    GSTransferRegs transfer;
    GSVertex vertexQueue[kGSVertexQueueSize];
    // Vertices queued for the current primitive; always 0..5 (the queue slot of the
    // next vertex), also while PRIM type 7 keeps accepting vertices without drawing.
    int32_t vertexCount = 0;
    uint32_t kickCount = 0;
    uint32_t lastDisplayBaseBytes = 0;
    GSPreferredSource preferredSource;
    uint32_t preferredDestFbp = 0;
    bool hasPreferredSource = false;
};

// Vertices a primitive type needs, and how many a strip or fan keeps (type 7: none).
inline constexpr uint8_t kGSPrimNeed[8] = {1, 2, 2, 3, 3, 3, 2, 0};
inline constexpr uint8_t kGSPrimKeep[8] = {0, 0, 1, 0, 2, 2, 0, 0};

inline float gsBitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Q as written, with 0.0, -0.0 and NaN replaced by 1.0 (the rasteriser divides by it).
inline float gsFixQ(uint32_t bits) {
    if ((bits & 0x7FFFFFFFu) == 0) return 1.0f;
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) return 1.0f;
    return gsBitsToFloat(bits);
}

// The paths that pass Z through single precision round it to the nearest float.
inline double gsZThroughFloat(uint32_t z) { return static_cast<double>(static_cast<float>(z)); }

GSPrim gsDecodePrim(uint64_t value);
GSTex0 gsDecodeTex0(uint64_t value);
// TEX2: only the palette fields of TEX0 change.
void gsApplyTex2(GSTex0& tex0, uint64_t value);
GSTexClut gsDecodeTexClut(uint64_t value);
// Copies the eight attribute fields (everything but type).
void gsCopyPrimAttributes(GSPrim& to, const GSPrim& from);
// MMAG set, or MMIN 1 or 4 and above.
uint8_t gsBilinear(uint64_t tex1);
// The state a primitive drawn now would get.
void gsBuildDrawState(const GSRegisterFile& regs, GSDrawState& out);
// The register values that reset (and construction) give; the vertex queue is kept.
void gsResetRegisters(GSRegisterFile& regs);

// Per-address properties, built once per process by gsInitTablesOnce (the first core's
// constructor), so the register writes read them without a check.
struct GSRegisterInfo {
    bool bumpsGeneration = true; // false for the vertex-data registers and HWREG
    bool recordsHistory = false; // state registers the debugger's history shows
};
extern GSRegisterInfo gRegisterInfo[256];
// LUMBREL_PROFILE (set, non-empty, not beginning with "0"), read by gsInitTablesOnce.
extern bool gsProfileOn;
void gsInitTablesOnce();
