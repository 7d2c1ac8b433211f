#pragma once
// The rasteriser interface that GSCore drives, and the records that cross it.
//
// GSCore decodes registers and assembles primitives; everything that touches pixels
// (drawing, palette loads, transfers, texture-cache flushes, display composition,
// clears and raw memory access) belongs to a backend. The software backend
// (GSCpuBackend) is the default; the Vulkan backend keeps one inside and forwards to it.
//
// Every backend serialises its own operations: the game thread draws under the core's
// stateMutex while the main thread captures the display under backendMutex only.

#include <cstdint>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------------
// Drawing records

// One vertex as the rasteriser sees it. Positions are pixels (the 12.4 register
// values / 16) with XYOFFSET not yet subtracted; Z is the unsigned register value.
struct GSVertex {
    float x = 0.0f;
    float y = 0.0f;
    double z = 0.0;
    uint8_t r = 0, g = 0, b = 0, a = 0;
    float q = 1.0f;
    float s = 0.0f, t = 0.0f;
    uint16_t u = 0, v = 0;
    uint8_t fog = 0;
};

// Primitive attributes, one byte per field (PRIM / PRMODE bits 0-2, 3, ..., 10).
struct GSPrim {
    uint8_t type = 0; // 0 POINT .. 6 SPRITE, 7 reserved
    uint8_t iip = 0;
    uint8_t tme = 0;
    uint8_t fge = 0;
    uint8_t abe = 0;
    uint8_t aa1 = 0;
    uint8_t fst = 0;
    uint8_t ctxt = 0;
    uint8_t fix = 0;
};

enum GSPrimType : uint8_t {
    GS_PRIM_POINT = 0,
    GS_PRIM_LINE = 1,
    GS_PRIM_LINE_STRIP = 2,
    GS_PRIM_TRIANGLE = 3,
    GS_PRIM_TRI_STRIP = 4,
    GS_PRIM_TRI_FAN = 5,
    GS_PRIM_SPRITE = 6,
    GS_PRIM_RESERVED = 7,
};

struct GSTex0 {
    uint32_t tbp0 = 0; // bits 0-13
    uint8_t tbw = 0;   // 14-19
    uint8_t psm = 0;   // 20-25
    uint8_t tw = 0;    // 26-29
    uint8_t th = 0;    // 30-33
    uint8_t tcc = 0;   // 34
    uint8_t tfx = 0;   // 35-36
    uint32_t cbp = 0;  // 37-50
    uint8_t cpsm = 0;  // 51-54
    uint8_t csm = 0;   // 55
    uint8_t csa = 0;   // 56-60
    uint8_t cld = 0;   // 61-63
};

struct GSTexClut {
    uint8_t cbw = 0;  // TEXCLUT bits 0-5
    uint8_t cou = 0;  // 6-11
    uint16_t cov = 0; // 12-21
};

// One drawing context (FRAME_n, ZBUF_n, SCISSOR_n, TEX0_n, XYOFFSET_n and the raw
// registers of context n).
struct GSDrawContext {
    uint32_t fbp = 0;   // FRAME 0-8, 2048-word pages
    uint32_t fbw = 0;   // FRAME 16-21, 64-pixel units
    uint8_t psm = 0;    // FRAME 24-29
    uint32_t fbmsk = 0; // FRAME 32-63
    uint16_t scax0 = 0, scax1 = 0, scay0 = 0, scay1 = 0;
    GSTex0 tex0;
    uint16_t ofx = 0, ofy = 0; // 12.4
    uint32_t zbp = 0;          // ZBUF 0-8
    uint8_t zpsm = 0;          // ZBUF 24-27 | 0x30
    uint8_t zmsk = 0;          // ZBUF 32
    uint64_t tex1 = 0, miptbp1 = 0, miptbp2 = 0, clamp = 0, alpha = 0, test = 0, fba = 0;
};

// The state a primitive is drawn with.
struct GSDrawState {
    GSDrawContext context; // context 2 when prim.ctxt is 1, else context 1
    GSPrim prim;           // effective attributes
    uint8_t ta0 = 0, aem = 0, ta1 = 0;
    GSTexClut texclut;
    uint8_t pabe = 0;
    uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
    uint8_t fogcol[3] = {}; // FOGCOL R, G, B
    uint16_t texWidth = 1, texHeight = 1; // 1 << min(tw, 10), 1 << min(th, 10)
    uint8_t bilinear = 0;
};

// One primitive: 1 vertex for a point, 2 for lines and sprites, 3 for triangles (0 in
// the record built for a triangle batch).
struct GSDrawRecord {
    GSVertex vertices[3];
    uint8_t vertexCount = 0;
    GSDrawState state;
};

// The last full-screen texture copy into context 2's frame buffer, a hint for the
// picture to present.
struct GSPreferredSource {
    uint32_t base = 0;
    uint32_t width = 0;
    uint8_t psm = 0;
    uint32_t reserved = 0;
};

// ---------------------------------------------------------------------------------
// Transfers

// The transfer registers as the core keeps them and passes them to beginTransfer.
struct GSTransferRegs {
    uint32_t sbp = 0; // BITBLTBUF 0-13
    uint8_t sbw = 0;  // 16-21
    uint8_t spsm = 0; // 24-29
    uint32_t dbp = 0; // 32-45
    uint8_t dbw = 0;  // 48-53
    uint8_t dpsm = 0; // 56-61
    uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0; // TRXPOS
    uint8_t dir = 0;                                 // TRXPOS 59-60
    uint16_t rrw = 0, rrh = 0;                       // TRXREG
    uint32_t xdir = 0; // TRXDIR: 0 host to local, 1 local to host, 2 local to local, 3 none
};

struct GSTransferStatus {
    uint32_t x = 0;         // destination position of the next host-to-local data
    uint32_t y = 0;
    uint32_t total = 0;     // pixels of the transfer (RRW x RRH)
    uint32_t copied = 0;    // pixels done
    uint32_t direction = 3; // TRXDIR of the running transfer; 3 when none runs
    uint64_t pending = 0;   // local-to-host bytes not yet read
};

// ---------------------------------------------------------------------------------
// Display

struct GSDisplayFrame {
    uint32_t fbp = 0;
    uint32_t fbw = 0;
    uint8_t psm = 0;
    uint32_t fbmsk = 0;
};

// What the display registers describe, gathered for the composer.
struct GSDisplayState {
    uint64_t pmode = 0;
    uint64_t smode2 = 0;
    uint64_t dispfb1 = 0;
    uint64_t display1 = 0;
    uint64_t dispfb2 = 0;
    uint64_t display2 = 0;
    uint64_t bgcolor = 0;
    uint64_t vsyncCount = 0;
    GSDisplayFrame frame1;
    GSDisplayFrame frame2;
    GSPreferredSource preferredSource;
    uint32_t preferredDestFbp = 0;
    uint8_t hasPreferredSource = 0;
};

// A composed frame: RGBA8, R first. Rows are either 2560 bytes apart (640 pixels,
// whatever the width) or packed at width x 4 bytes.
struct GSDisplayImage {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t displayFbp = 0;
    uint32_t sourceFbp = 0;
    uint8_t preferred = 0;
};

// Reasons passed to sync; flush is always called just before.
enum GSSyncReason : uint8_t {
    GS_SYNC_FINISH = 0,
    GS_SYNC_DISPLAY = 2,
    GS_SYNC_SAVE = 3,
    GS_SYNC_RESET = 4,
};

// ---------------------------------------------------------------------------------
// The interface. The order of the operations is part of the contract: keep it.

class GSRasterBackend {
public:
    virtual ~GSRasterBackend() = default;

    // Take the GS local memory to work on and reset.
    virtual void attachMemory(uint8_t* vram, uint32_t size) = 0;
    // Drop palettes, caches, transfer state and readback data.
    virtual void reset() = 0;
    // One point, line, triangle or sprite (vertexCount 1, 2, 3 or 2).
    virtual void drawPrimitive(const GSDrawRecord& record) = 0;
    // triangleCount triangles (vertices 3i..3i+2), in order, all with one state; must
    // equal that many drawPrimitive calls. A null pointer or a count of 0 draws nothing.
    virtual void drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices,
                                   uint32_t triangleCount) = 0;
    // The palette load that TEX0.CLD asks for.
    virtual void loadClut(const GSTex0& tex0, const GSTexClut& texclut) = 0;
    // Latch a transfer and start it; local-to-host and local-to-local run at once.
    virtual void beginTransfer(const GSTransferRegs& regs) = 0;
    // Host-to-local image data at the current transfer position.
    virtual void writeTransferData(const void* data, uint32_t bytes) = 0;
    // Finish all queued rendering.
    virtual void flush() = 0;
    // TEXFLUSH: later texture reads see all memory written so far.
    virtual void textureFlush() = 0;
    // Make the local memory the CPU side reads current (a GSSyncReason).
    virtual void sync(uint8_t reason) = 0;
    // Compose the frame that the display registers describe.
    virtual GSDisplayImage captureDisplay(const GSDisplayState& state) = 0;
    // Fill the context's scissor rectangle of its frame buffer; false when it cannot.
    virtual bool clearRect(const GSDrawContext& context, uint32_t rgba) = 0;
    // Next bytes of a local-to-host transfer; returns the number copied.
    virtual uint32_t readTransferData(void* dst, uint32_t bytes) = 0;
    virtual uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                               uint32_t y) = 0;
    virtual void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                            uint32_t y, uint32_t value) = 0;
    // Replace out with a copy of the whole local memory (empty without memory).
    virtual void copyMemory(std::vector<uint8_t>& out) = 0;
    // The transfer in progress.
    virtual GSTransferStatus transferStatus() = 0;
};

// The default backend (the software rasteriser), defined beside GSCpuBackend.
std::unique_ptr<GSRasterBackend> createCpuBackend();
