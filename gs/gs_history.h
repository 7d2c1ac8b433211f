#pragma once
// Records of the GS event ring and the register snapshot that the debugger reads.
// Capture starts paused; while it is paused nothing is recorded and the packet parser
// may draw triangle lists as batches.

#include <cstdint>
#include <string>

#include "gs/gs_raster_backend.h"

enum GSHistoryKind : uint8_t {
    GS_HISTORY_GIF_TAG = 0,
    GS_HISTORY_REGISTER = 1,
    GS_HISTORY_PRIMITIVE = 2,
    GS_HISTORY_TRANSFER = 3,
    GS_HISTORY_PRESENT = 4,
};

struct GSHistoryZbuf {
    uint32_t zbp = 0;
    uint8_t zpsm = 0;
    uint8_t zmsk = 0;
};

// One event, with the drawing state of that moment. Fields that do not belong to the
// event's kind are zero.
struct GSHistoryEntry {
    uint64_t seq = 0;   // from 1 after a clear
    uint64_t frame = 0; // vertical-blank counter when recorded
    uint32_t tick = 0;  // changes of frame between recorded events since the clear
    uint8_t kind = 0;   // GSHistoryKind
    uint8_t reg = 0;    // register write: address
    uint64_t value = 0; // register write: value
    uint32_t gifBytes = 0; // GIF tag: byte count of the whole packet
    uint32_t nloop = 0;
    uint8_t flg = 0;
    uint8_t nreg = 0; // 16 for a field of 0
    GSPrim prim;
    GSDisplayFrame frameReg; // FRAME of the active context
    GSHistoryZbuf zbuf;
    GSTex0 tex0;
    uint16_t scissor[4] = {}; // scax0, scax1, scay0, scay1
    uint64_t test = 0;
    uint64_t alpha = 0;
    uint32_t vertexCount = 0; // primitive: 1-3
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    double minZ = 0, maxZ = 0;
    uint8_t minA = 0, maxA = 0;
    GSTransferRegs transfer; // BITBLTBUF, TRXPOS, TRXREG (xdir stays 0)
    uint32_t transferDirection = 3;
    uint32_t transferTotal = 0;
    uint32_t displayFbp = 0, sourceFbp = 0, width = 0, height = 0; // present
    uint8_t preferred = 0;
};

// A consistent copy of the core's registers for the debugger's GS panels.
struct GSDebugSnapshot {
    GSDrawContext contexts[2];
    GSPrim prim;
    uint8_t ta0 = 0, aem = 0, ta1 = 0;
    GSTexClut texclut;
    uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
    GSTransferRegs transfer; // without TRXDIR (xdir stays 0)
    uint32_t direction = 3, x = 0, y = 0, total = 0, copied = 0;
    uint32_t lastDisplayBaseBytes = 0;
    GSPreferredSource preferredSource;
    uint32_t preferredDestFbp = 0;
    uint8_t hasPreferredSource = 0;
    uint32_t readbackWidth = 0, readbackHeight = 0, readbackDisplayFbp = 0, readbackSourceFbp = 0;
    uint8_t readbackPreferred = 0, readbackValid = 0;
    uint64_t pending = 0;
};

inline constexpr uint32_t kGSHistoryCapacity = 512;

// The debugger's lines for a snapshot: the transfer unit, the presented picture and the
// preferred source.
std::string gsDebugTransferLine(const GSDebugSnapshot& s);
std::string gsDebugPresentationLine(const GSDebugSnapshot& s);
std::string gsDebugPreferredSourceLine(const GSDebugSnapshot& s);
