// The GS event ring for the debugger. Every recording site checks the pause flag
// first, so a paused core pays one test per register write and per kick.

#include <algorithm>
#include <cstdio>

#include "gs/gs_core.h"

// Records GS events in a fixed ring and copies state out for the debugger. Each record function
// lets makeHistoryEntry capture the state of the active context, adds the fields of its own kind
// and passes the entry to pushHistory, which numbers and stores it. All of this shares history_
// under stateMutex_: the record functions expect the caller to hold it, while the public calls
// take it themselves. The text functions at the end work on a snapshot alone and need no lock.
GSHistoryEntry GSCore::makeHistoryEntry(uint8_t kind) {
    GSHistoryEntry e;
    e.kind = kind;
    e.prim = regs_.prim;
    const GSDrawContext& c = regs_.contexts[regs_.prim.ctxt ? 1 : 0];
    e.frameReg = GSDisplayFrame{c.fbp, c.fbw, c.psm, c.fbmsk};
    e.zbuf = GSHistoryZbuf{c.zbp, c.zpsm, c.zmsk};
    e.tex0 = c.tex0;
    e.scissor[0] = c.scax0;
    e.scissor[1] = c.scax1;
    e.scissor[2] = c.scay0;
    e.scissor[3] = c.scay1;
    e.test = c.test;
    e.alpha = c.alpha;
    e.transfer = regs_.transfer;
    e.transfer.xdir = 0;
    const GSTransferStatus status = transferStatusLocked();
    e.transferDirection = status.direction;
    e.transferTotal = status.total;
    return e;
}

// Fills in seq, frame and tick only for an entry it stores; while paused it returns with the
// numbering untouched, so a pause leaves no gap in seq.
void GSCore::pushHistory(GSHistoryEntry& e) {
    HistoryRing& h = history_;
    if (h.paused) return;
    const uint64_t current = privRegs_ ? (*privRegs_)[GSPrivRegs::VBLANK_COUNT] : 0;
    // The first event after a clear only sets the baseline. Events at vertical-blank counts 10,
    // 10, 12 and 13 get ticks 0, 0, 1 and 2: a jump of two frames counts as one change.
    if (!h.lastFrameSet) {
        h.lastFrame = current;
        h.lastFrameSet = true;
    } else if (current != h.lastFrame) {
        h.frameChanges += 1;
        h.lastFrame = current;
    }
    e.seq = h.nextSeq++;
    e.frame = current;
    e.tick = h.frameChanges;
    h.entries[h.head] = e;
    // head is the slot to write next. Once count has reached 512 it stays there, and each push
    // overwrites the oldest entry.
    h.head = (h.head + 1) % kGSHistoryCapacity;
    h.count = std::min(h.count + 1, kGSHistoryCapacity);
}

void GSCore::recordGifTagHistory(uint32_t packetBytes, uint32_t nloop, uint32_t flg, uint32_t nreg) {
    GSHistoryEntry e = makeHistoryEntry(GS_HISTORY_GIF_TAG);
    e.gifBytes = packetBytes;
    e.nloop = nloop;
    e.flg = static_cast<uint8_t>(flg);
    e.nreg = static_cast<uint8_t>(std::min<uint32_t>(nreg == 0 ? 16 : nreg, 16));
    pushHistory(e);
}

// Reads queue slots 0 to n - 1, so the primitive's vertices must still be there when this runs.
// The clamp keeps n within 1 to 3, and 0 is recorded as one vertex.
void GSCore::recordPrimHistory(uint32_t n) {
    GSHistoryEntry e = makeHistoryEntry(GS_HISTORY_PRIMITIVE);
    n = std::clamp<uint32_t>(n, 1, 3);
    e.vertexCount = n;
    const GSVertex& v0 = regs_.vertexQueue[0];
    // Seeded from the first vertex rather than zero: x values of 100, 120 and 110 give 100 to 120,
    // where a start at zero would give a false minimum of 0.
    e.minX = e.maxX = v0.x;
    e.minY = e.maxY = v0.y;
    e.minZ = e.maxZ = v0.z;
    e.minA = e.maxA = v0.a;
    for (uint32_t i = 1; i < n; ++i) {
        const GSVertex& v = regs_.vertexQueue[i];
        e.minX = std::min(e.minX, v.x);
        e.maxX = std::max(e.maxX, v.x);
        e.minY = std::min(e.minY, v.y);
        e.maxY = std::max(e.maxY, v.y);
        e.minZ = std::min(e.minZ, v.z);
        e.maxZ = std::max(e.maxZ, v.z);
        e.minA = std::min(e.minA, v.a);
        e.maxA = std::max(e.maxA, v.a);
    }
    pushHistory(e);
}

void GSCore::recordRegisterHistory(uint8_t address, uint64_t value) {
    GSHistoryEntry e = makeHistoryEntry(GS_HISTORY_REGISTER);
    e.reg = address;
    e.value = value;
    pushHistory(e);
}

void GSCore::recordTransferHistory() {
    // makeHistoryEntry reads the status after beginTransfer, as the event needs.
    GSHistoryEntry e = makeHistoryEntry(GS_HISTORY_TRANSFER);
    pushHistory(e);
}

// Only the counters are reset. Old entries stay in the array but cannot be read, since copyHistory
// goes by count. The pause flag is kept, which both a core reset and clearHistory rely on.
void GSCore::clearHistoryLocked() {
    HistoryRing& h = history_;
    h.nextSeq = 1;
    h.head = 0;
    h.count = 0;
    h.frameChanges = 0;
    h.lastFrame = 0;
    h.lastFrameSet = false;
}

bool GSCore::isHistoryPaused() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return history_.paused;
}

void GSCore::setHistoryPaused(bool paused) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    history_.paused = paused;
}

void GSCore::clearHistory() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    clearHistoryLocked();
}

// Returns the events oldest first, as copies, so the caller can read them while recording
// continues.
std::vector<GSHistoryEntry> GSCore::copyHistory() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    const HistoryRing& h = history_;
    std::vector<GSHistoryEntry> out;
    out.reserve(h.count);
    // The oldest entry lies count slots behind head. With head 5 and count 5 the walk starts at
    // 512 % 512 = 0; with a full ring it starts at 5, the slot due to be overwritten next. Adding
    // the capacity before subtracting keeps the index from going below zero.
    for (uint32_t i = 0; i < h.count; ++i)
        out.push_back(h.entries[(h.head + kGSHistoryCapacity - h.count + i) % kGSHistoryCapacity]);
    return out;
}

// Holds stateMutex_ throughout, so the registers and the transfer status belong to one moment.
GSDebugSnapshot GSCore::debugSnapshot() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    GSDebugSnapshot s;
    s.contexts[0] = regs_.contexts[0];
    s.contexts[1] = regs_.contexts[1];
    s.prim = regs_.prim;
    s.ta0 = regs_.texa.ta0;
    s.aem = regs_.texa.aem ? 1 : 0;
    s.ta1 = regs_.texa.ta1;
    s.texclut = regs_.texclut;
    s.scanmsk = regs_.scanmsk;
    s.dimx = regs_.dimx;
    s.dthe = regs_.dthe;
    s.colclamp = regs_.colclamp;
    s.transfer = regs_.transfer;
    s.transfer.xdir = 0;
    // The direction shown is the one the backend reports, not the register copy, whose xdir was
    // cleared just above. Without a backend the fields come from a default status.
    const GSTransferStatus status = transferStatusLocked();
    s.direction = status.direction;
    s.x = status.x;
    s.y = status.y;
    s.total = status.total;
    s.copied = status.copied;
    s.pending = status.pending;
    s.lastDisplayBaseBytes = regs_.lastDisplayBaseBytes;
    s.preferredSource = regs_.preferredSource;
    s.preferredDestFbp = regs_.preferredDestFbp;
    s.hasPreferredSource = regs_.hasPreferredSource ? 1 : 0;
    {
        // Nested inside stateMutex_ in the documented order. These fields describe the last stored
        // picture, which can be older than the registers copied above.
        std::lock_guard<std::mutex> rb(readbackMutex_);
        s.readbackWidth = readback_.width;
        s.readbackHeight = readback_.height;
        s.readbackDisplayFbp = readback_.displayFbp;
        s.readbackSourceFbp = readback_.sourceFbp;
        s.readbackPreferred = readback_.preferred ? 1 : 0;
        s.readbackValid = readback_.valid ? 1 : 0;
    }
    return s;
}

std::string gsDebugTransferLine(const GSDebugSnapshot& s) {
    char line[160];
    // snprintf cuts the text to the buffer and ends it with a terminator, so building the returned
    // string from line cannot run past it.
    std::snprintf(line, sizeof(line), "TRXREG %ux%u TRXDIR=%u copied=%u/%u at=(%u,%u)", unsigned(s.transfer.rrw),
                  unsigned(s.transfer.rrh), s.direction, s.copied, s.total, s.x, s.y);
    return line;
}

std::string gsDebugPresentationLine(const GSDebugSnapshot& s) {
    char line[256];
    // The cast of pending to size_t makes the argument match %zu on platforms where uint64_t is a
    // different type.
    std::snprintf(line, sizeof(line),
                  "Host presentation: has=%u size=%ux%u displayFbp=%u sourceFbp=%u preferred=%u "
                  "lastDisplayBaseBytes=0x%08X localToHostPending=%zu",
                  unsigned(s.readbackValid), s.readbackWidth, s.readbackHeight, s.readbackDisplayFbp,
                  s.readbackSourceFbp, unsigned(s.readbackPreferred), s.lastDisplayBaseBytes, size_t(s.pending));
    return line;
}

std::string gsDebugPreferredSourceLine(const GSDebugSnapshot& s) {
    char line[160];
    std::snprintf(line, sizeof(line), "Preferred source: has=%u frame fbp=%u fbw=%u psm=0x%02X destFbp=%u",
                  unsigned(s.hasPreferredSource), s.preferredSource.base, s.preferredSource.width,
                  unsigned(s.preferredSource.psm), s.preferredDestFbp);
    return line;
}
