// GSCore's save-state blob "GSFS": the decoded registers, the vertex queue, the
// preferred-source hint and the backend's nested GCPU chunk.
//
// The reader parses and checks the whole blob, the nested chunk included, before it
// takes a lock; the backend and the core are then restored together or not at all.

#include "gs/gs_state.h"

#include <cstring>

#include "platform/byte_stream.h"
#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_core.h"

namespace {

// A blob with everything read, checked and normalised, ready to apply.
struct ParsedState {
    GSRegisterFile regs;
    bool backendPresent = false; // a non-empty backend chunk follows
    size_t backendStart = 0;
    uint32_t backendLength = 0;
    size_t end = 0;
};

uint32_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

uint64_t doubleBits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

double bitsToDouble(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// Flag bytes read as 0 or 1, whatever the blob holds.
uint8_t flag(uint8_t v) { return v != 0 ? 1 : 0; }

// Register fields keep the widths their register decoders give them, so that a damaged
// blob can never hand the rasteriser an index no register write could produce.
template <typename T>
T field(T v, unsigned bitCount) {
    return static_cast<T>(v & ((uint64_t(1) << bitCount) - 1));
}

// ---- writing ------------------------------------------------------------------

void writeTex0(ByteWriter& w, const GSTex0& t) {
    w.u32(t.tbp0);
    w.u8(t.tbw);
    w.u8(t.psm);
    w.u8(t.tw);
    w.u8(t.th);
    w.u8(t.tcc);
    w.u8(t.tfx);
    w.u32(t.cbp);
    w.u8(t.cpsm);
    w.u8(t.csm);
    w.u8(t.csa);
    w.u8(t.cld);
}

void writeContext(ByteWriter& w, const GSDrawContext& c) {
    w.u32(c.fbp);
    w.u32(c.fbw);
    w.u8(c.psm);
    w.u32(c.fbmsk);
    w.u16(c.scax0);
    w.u16(c.scax1);
    w.u16(c.scay0);
    w.u16(c.scay1);
    writeTex0(w, c.tex0);
    w.u16(c.ofx);
    w.u16(c.ofy);
    w.u32(c.zbp);
    w.u8(c.zpsm);
    w.u8(c.zmsk);
    for (uint64_t v : {c.tex1, c.miptbp1, c.miptbp2, c.clamp, c.alpha, c.test, c.fba}) w.u64(v);
}

void writePrim(ByteWriter& w, const GSPrim& p) {
    for (uint8_t v : {p.type, p.iip, p.tme, p.fge, p.abe, p.aa1, p.fst, p.ctxt, p.fix}) w.u8(v);
}

void writeVertex(ByteWriter& w, const GSVertex& v) {
    w.u32(floatBits(v.x));
    w.u32(floatBits(v.y));
    w.u64(doubleBits(v.z));
    w.u8(v.r);
    w.u8(v.g);
    w.u8(v.b);
    w.u8(v.a);
    w.u32(floatBits(v.q));
    w.u32(floatBits(v.s));
    w.u32(floatBits(v.t));
    w.u16(v.u);
    w.u16(v.v);
    w.u8(v.fog);
}

void writeRegisters(ByteWriter& w, const GSRegisterFile& r) {
    w.bytes("GSFS", 4);
    w.u32(kGSStateVersion);
    writeContext(w, r.contexts[0]);
    writeContext(w, r.contexts[1]);
    writePrim(w, r.prim);
    writePrim(w, r.primReg);
    writePrim(w, r.prmodeReg);
    w.u8(r.prmodeContinuous ? 1 : 0);
    w.bytes(r.rgba, 4);
    w.u32(floatBits(r.q));
    w.u32(floatBits(r.s));
    w.u32(floatBits(r.t));
    w.u16(r.u);
    w.u16(r.v);
    w.u8(r.fog);
    w.bytes(r.fogcol, 3);
    w.u8(r.pabe ? 1 : 0);
    w.u64(r.scanmsk);
    w.u64(r.dimx);
    w.u64(r.dthe);
    w.u64(r.colclamp);
    w.u8(r.texa.ta0);
    w.u8(r.texa.aem ? 1 : 0);
    w.u8(r.texa.ta1);
    w.u8(r.texclut.cbw);
    w.u8(r.texclut.cou);
    w.u16(r.texclut.cov);
    const GSTransferRegs& t = r.transfer;
    w.u32(t.sbp);
    w.u8(t.sbw);
    w.u8(t.spsm);
    w.u32(t.dbp);
    w.u8(t.dbw);
    w.u8(t.dpsm);
    w.u16(t.ssax);
    w.u16(t.ssay);
    w.u16(t.dsax);
    w.u16(t.dsay);
    w.u8(t.dir);
    w.u16(t.rrw);
    w.u16(t.rrh);
    w.u32(t.xdir);
    for (const GSVertex& v : r.vertexQueue) writeVertex(w, v);
    w.u32(static_cast<uint32_t>(r.vertexCount));
    w.u32(r.kickCount);
    w.u32(r.preferredSource.base);
    w.u32(r.preferredSource.width);
    w.u8(r.preferredSource.psm);
    w.u32(r.preferredSource.reserved);
    w.u32(r.preferredDestFbp);
    w.u8(r.hasPreferredSource ? 1 : 0);
    w.u32(r.lastDisplayBaseBytes);
}

// ---- reading ------------------------------------------------------------------

bool readTex0(ByteReader& r, GSTex0& t) {
    if (!(r.u32(t.tbp0) && r.u8(t.tbw) && r.u8(t.psm) && r.u8(t.tw) && r.u8(t.th) && r.u8(t.tcc) && r.u8(t.tfx) &&
          r.u32(t.cbp) && r.u8(t.cpsm) && r.u8(t.csm) && r.u8(t.csa) && r.u8(t.cld)))
        return false;
    t.tbp0 = field(t.tbp0, 14);
    t.tbw = field(t.tbw, 6);
    t.psm = field(t.psm, 6);
    t.tw = field(t.tw, 4);
    t.th = field(t.th, 4);
    t.tcc = flag(t.tcc);
    t.tfx = field(t.tfx, 2);
    t.cbp = field(t.cbp, 14);
    t.cpsm = field(t.cpsm, 4);
    t.csm = flag(t.csm);
    t.csa = field(t.csa, 5);
    t.cld = field(t.cld, 3);
    return true;
}

bool readContext(ByteReader& r, GSDrawContext& c) {
    if (!(r.u32(c.fbp) && r.u32(c.fbw) && r.u8(c.psm) && r.u32(c.fbmsk) && r.u16(c.scax0) && r.u16(c.scax1) &&
          r.u16(c.scay0) && r.u16(c.scay1) && readTex0(r, c.tex0) && r.u16(c.ofx) && r.u16(c.ofy) && r.u32(c.zbp) &&
          r.u8(c.zpsm) && r.u8(c.zmsk)))
        return false;
    for (uint64_t* v : {&c.tex1, &c.miptbp1, &c.miptbp2, &c.clamp, &c.alpha, &c.test, &c.fba})
        if (!r.u64(*v)) return false;
    c.fbp = field(c.fbp, 9);
    c.fbw = field(c.fbw, 6);
    c.psm = field(c.psm, 6);
    c.scax0 = field(c.scax0, 11);
    c.scax1 = field(c.scax1, 11);
    c.scay0 = field(c.scay0, 11);
    c.scay1 = field(c.scay1, 11);
    c.zbp = field(c.zbp, 9);
    c.zpsm = field(c.zpsm, 6); // ZBUF's PSM with bits 4-5 set, or 0 before any ZBUF write
    c.zmsk = flag(c.zmsk);
    return true;
}

// A type above 7 is refused; the attribute bytes are flags.
bool readPrim(ByteReader& r, GSPrim& p) {
    uint8_t b[9];
    if (!r.bytes(b, 9) || b[0] > GS_PRIM_RESERVED) return false;
    p.type = b[0];
    p.iip = flag(b[1]);
    p.tme = flag(b[2]);
    p.fge = flag(b[3]);
    p.abe = flag(b[4]);
    p.aa1 = flag(b[5]);
    p.fst = flag(b[6]);
    p.ctxt = flag(b[7]);
    p.fix = flag(b[8]);
    return true;
}

// Positions are refused outside what XYZ writes produce (0 to 4095.9375 pixels, Z from
// 0 to 2^32), so the rasteriser never meets a coordinate it cannot convert.
bool readVertex(ByteReader& r, GSVertex& v) {
    uint32_t x = 0, y = 0, q = 0, s = 0, t = 0;
    uint64_t z = 0;
    if (!(r.u32(x) && r.u32(y) && r.u64(z) && r.u8(v.r) && r.u8(v.g) && r.u8(v.b) && r.u8(v.a) && r.u32(q) &&
          r.u32(s) && r.u32(t) && r.u16(v.u) && r.u16(v.v) && r.u8(v.fog)))
        return false;
    v.x = gsBitsToFloat(x);
    v.y = gsBitsToFloat(y);
    v.z = bitsToDouble(z);
    v.q = gsBitsToFloat(q);
    v.s = gsBitsToFloat(s);
    v.t = gsBitsToFloat(t);
    v.u = field(v.u, 14);
    v.v = field(v.v, 14);
    if (!(v.x >= 0.0f && v.x < 4096.0f) || !(v.y >= 0.0f && v.y < 4096.0f)) return false;
    if (!(v.z >= 0.0 && v.z <= 4294967296.0)) return false;
    return true;
}

bool parseState(const uint8_t* data, size_t length, size_t offset, ParsedState& out) {
    ByteReader r(data, length, offset);
    uint32_t version = 0;
    if (!r.tag("GSFS") || !r.u32(version) || version != kGSStateVersion) return false;

    GSRegisterFile& g = out.regs;
    if (!readContext(r, g.contexts[0]) || !readContext(r, g.contexts[1])) return false;
    if (!readPrim(r, g.prim) || !readPrim(r, g.primReg) || !readPrim(r, g.prmodeReg)) return false;

    uint8_t ac = 0, pabe = 0, aem = 0;
    uint32_t q = 0, s = 0, t = 0;
    if (!(r.u8(ac) && r.bytes(g.rgba, 4) && r.u32(q) && r.u32(s) && r.u32(t) && r.u16(g.u) && r.u16(g.v) &&
          r.u8(g.fog) && r.bytes(g.fogcol, 3) && r.u8(pabe) && r.u64(g.scanmsk) && r.u64(g.dimx) && r.u64(g.dthe) &&
          r.u64(g.colclamp) && r.u8(g.texa.ta0) && r.u8(aem) && r.u8(g.texa.ta1) && r.u8(g.texclut.cbw) &&
          r.u8(g.texclut.cou) && r.u16(g.texclut.cov)))
        return false;
    g.prmodeContinuous = ac != 0;
    g.pabe = pabe != 0;
    g.texa.aem = aem != 0;
    g.q = gsBitsToFloat(q);
    g.s = gsBitsToFloat(s);
    g.t = gsBitsToFloat(t);
    g.u = field(g.u, 14);
    g.v = field(g.v, 14);
    g.texclut.cbw = field(g.texclut.cbw, 6);
    g.texclut.cou = field(g.texclut.cou, 6);
    g.texclut.cov = field(g.texclut.cov, 10);

    GSTransferRegs& x = g.transfer;
    if (!(r.u32(x.sbp) && r.u8(x.sbw) && r.u8(x.spsm) && r.u32(x.dbp) && r.u8(x.dbw) && r.u8(x.dpsm) &&
          r.u16(x.ssax) && r.u16(x.ssay) && r.u16(x.dsax) && r.u16(x.dsay) && r.u8(x.dir) && r.u16(x.rrw) &&
          r.u16(x.rrh) && r.u32(x.xdir)))
        return false;
    x.sbp = field(x.sbp, 14);
    x.sbw = field(x.sbw, 6);
    x.spsm = field(x.spsm, 6);
    x.dbp = field(x.dbp, 14);
    x.dbw = field(x.dbw, 6);
    x.dpsm = field(x.dpsm, 6);
    x.ssax = field(x.ssax, 11);
    x.ssay = field(x.ssay, 11);
    x.dsax = field(x.dsax, 11);
    x.dsay = field(x.dsay, 11);
    x.dir = field(x.dir, 2);
    x.rrw = field(x.rrw, 12);
    x.rrh = field(x.rrh, 12);
    x.xdir = field(x.xdir, 2);

    for (GSVertex& v : g.vertexQueue)
        if (!readVertex(r, v)) return false;
    // The queue slot of the next vertex: the core keeps it below the queue's size.
    uint32_t vertexCount = 0;
    if (!r.u32(vertexCount) || vertexCount >= kGSVertexQueueSize) return false;
    g.vertexCount = static_cast<int32_t>(vertexCount);

    GSPreferredSource& p = g.preferredSource;
    uint8_t hasPreferred = 0, present = 0;
    uint32_t backendLength = 0;
    if (!(r.u32(g.kickCount) && r.u32(p.base) && r.u32(p.width) && r.u8(p.psm) && r.u32(p.reserved) &&
          r.u32(g.preferredDestFbp) && r.u8(hasPreferred) && r.u32(g.lastDisplayBaseBytes) && r.u8(present) &&
          r.u32(backendLength)))
        return false;
    p.base = field(p.base, 14);
    p.width = field(p.width, 6);
    p.psm = field(p.psm, 6);
    g.preferredDestFbp = field(g.preferredDestFbp, 9);
    g.hasPreferredSource = hasPreferred != 0;

    if (backendLength > r.remaining()) return false;
    out.backendStart = r.position();
    out.backendLength = backendLength;
    // An empty chunk is what a backend without its state wrote: nothing to restore.
    out.backendPresent = present != 0 && backendLength != 0;
    if (out.backendPresent) {
        // The nested chunk must be exactly one readable GCPU chunk, whichever backend
        // is installed, before anything is restored.
        const size_t chunkEnd = out.backendStart + backendLength;
        size_t at = out.backendStart;
        if (!GSCpuBackend::checkState(data, chunkEnd, at) || at != chunkEnd) return false;
    }
    if (!r.skip(backendLength)) return false;
    out.end = r.position();
    return true;
}

}  // namespace

void GSCore::saveState(std::vector<uint8_t>& out) {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    std::lock_guard<std::mutex> backendLock(backendMutex_);
    std::vector<uint8_t> chunk;
    if (backend_) {
        backend_->flush();
        backend_->sync(GS_SYNC_SAVE);
        if (auto* vulkan = dynamic_cast<GSVulkanStateServices*>(backend_.get())) vulkan->saveState(chunk);
        else if (auto* cpu = dynamic_cast<GSCpuBackend*>(backend_.get())) cpu->saveState(chunk);
    }
    ByteWriter w(out);
    writeRegisters(w, regs_);
    w.u8(chunk.empty() ? 0 : 1);
    w.u32(static_cast<uint32_t>(chunk.size()));
    w.bytes(chunk.data(), chunk.size());
}

bool GSCore::loadState(const uint8_t* data, size_t length, size_t& offset) {
    if (data == nullptr) return false;
    ParsedState parsed;
    if (!parseState(data, length, offset, parsed)) return false;

    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    std::lock_guard<std::mutex> backendLock(backendMutex_);
    auto* vulkan = dynamic_cast<GSVulkanStateServices*>(backend_.get());
    auto* cpu = vulkan ? nullptr : dynamic_cast<GSCpuBackend*>(backend_.get());

    bool backendRestored = false;
    if (parsed.backendPresent && (vulkan || cpu)) {
        // The chunk was checked whole above, so a refusal here (a Vulkan backend without
        // its implementation object) is the only way left to fail, and it changes nothing.
        const size_t chunkEnd = parsed.backendStart + parsed.backendLength;
        size_t at = parsed.backendStart;
        const bool ok = vulkan ? vulkan->loadState(data, chunkEnd, at) : cpu->loadState(data, chunkEnd, at);
        if (!ok) return false;
        backendRestored = true;
    }

    regs_ = parsed.regs;
    {
        std::lock_guard<std::mutex> rb(readbackMutex_);
        readback_.pixels.clear();
        readback_.width = readback_.height = 0;
        readback_.displayFbp = readback_.sourceFbp = 0;
        readback_.preferred = false;
        readback_.valid = false;
    }
    gsStateGeneration.fetch_add(1, std::memory_order_relaxed);
    if (!backendRestored) {
        // Whatever the backend derived from memory may not match the memory restored
        // beside this blob.
        if (vulkan) vulkan->invalidateAfterRestore();
        else if (cpu) cpu->invalidateAllTextures();
    }
    offset = parsed.end;
    return true;
}
