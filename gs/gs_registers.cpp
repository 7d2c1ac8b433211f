// GS general-register writes and primitive assembly. Everything here runs with the
// core's stateMutex held.

#include "gs/gs_registers.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/app_env.h"
#include "gs/gs_core.h"

namespace {

// Extracts count bits starting at bit lo. Count must stay below 64 for the mask shift, and at most
// 32 for the result to fit: bits(value, 14, 6) reads bits 14 to 19.
inline uint32_t bits(uint64_t v, unsigned lo, unsigned count) {
    return static_cast<uint32_t>((v >> lo) & ((uint64_t(1) << count) - 1));
}

std::once_flag gTablesOnce;

bool readProfileFlag() {
    return envOn(app_env::kProfile);
}

void buildTables() {
    using namespace GSReg;
    for (auto& info : gRegisterInfo) info = GSRegisterInfo{};
    // These values travel with each vertex or go straight to the backend, and gsBuildDrawState
    // reads none of them, so a cached draw state survives their writes. A register that
    // gsBuildDrawState does read must never join this list, or primitives would be drawn with
    // stale state.
    for (uint8_t a : {RGBAQ, ST, UV, XYZF2, XYZ2, FOG, XYZF3, XYZ3, HWREG})
        gRegisterInfo[a].bumpsGeneration = false;
    for (uint8_t a : {PRIM, TEX0_1, TEX0_2, TEX2_1, TEX2_2, XYOFFSET_1, XYOFFSET_2, TEXCLUT, TEXA,
                      SCISSOR_1, SCISSOR_2, ALPHA_1, ALPHA_2, TEST_1, TEST_2, FRAME_1, FRAME_2, ZBUF_1,
                      ZBUF_2, BITBLTBUF, TRXPOS, TRXREG, TRXDIR})
        gRegisterInfo[a].recordsHistory = true;
    gsProfileOn = readProfileFlag();
}

// The calling thread's draw state, keyed on the core and the generation it was built
// for. The record handed to drawPrimitive lives here too, so no primitive allocates.
struct ThreadDrawCache {
    const GSCore* core = nullptr;
    uint64_t generation = 0;
    GSDrawRecord record; // record.state is the cached draw state
};
// A null core never equals a live one, so a thread's first use always builds the state.
thread_local ThreadDrawCache tDrawCache;

}  // namespace

GSRegisterInfo gRegisterInfo[256];
bool gsProfileOn = false;

// A concurrent caller waits here until the tables are complete. Later calls do nothing, so
// gsProfileOn keeps what the first call read from the environment.
void gsInitTablesOnce() { std::call_once(gTablesOnce, buildTables); }

GSPrim gsDecodePrim(uint64_t value) {
    GSPrim p;
    // Three bits keep the type within 0 to 7, the range of the eight-entry kGSPrimNeed and
    // kGSPrimKeep tables.
    p.type = static_cast<uint8_t>(value & 7);
    p.iip = bits(value, 3, 1);
    p.tme = bits(value, 4, 1);
    p.fge = bits(value, 5, 1);
    p.abe = bits(value, 6, 1);
    p.aa1 = bits(value, 7, 1);
    p.fst = bits(value, 8, 1);
    p.ctxt = bits(value, 9, 1);
    p.fix = bits(value, 10, 1);
    return p;
}

GSTex0 gsDecodeTex0(uint64_t value) {
    GSTex0 t;
    t.tbp0 = bits(value, 0, 14);
    t.tbw = bits(value, 14, 6);
    t.psm = bits(value, 20, 6);
    t.tw = bits(value, 26, 4);
    t.th = bits(value, 30, 4);
    t.tcc = bits(value, 34, 1);
    t.tfx = bits(value, 35, 2);
    // The palette fields sit at the same bit positions in TEX0 and TEX2, so one function decodes
    // them for both. It also reads PSM again, from the same bits.
    gsApplyTex2(t, value);
    return t;
}

// Replaces PSM and the palette fields and leaves the texture's base, width, size and function
// alone, so a TEX2 write can be applied over an earlier TEX0.
void gsApplyTex2(GSTex0& t, uint64_t value) {
    t.psm = bits(value, 20, 6);
    t.cbp = bits(value, 37, 14);
    t.cpsm = bits(value, 51, 4);
    t.csm = bits(value, 55, 1);
    t.csa = bits(value, 56, 5);
    t.cld = bits(value, 61, 3);
}

GSTexClut gsDecodeTexClut(uint64_t value) {
    GSTexClut c;
    c.cbw = bits(value, 0, 6);
    c.cou = bits(value, 6, 6);
    c.cov = static_cast<uint16_t>(bits(value, 12, 10));
    return c;
}

void gsCopyPrimAttributes(GSPrim& to, const GSPrim& from) {
    // The struct assignment below overwrites type as well, so it has to be saved first.
    const uint8_t type = to.type;
    to = from;
    to.type = type;
}

uint8_t gsBilinear(uint64_t tex1) {
    const uint32_t mmag = bits(tex1, 5, 1);
    const uint32_t mmin = bits(tex1, 6, 3);
    // For example, 0x40 holds MMIN 1 and gives 1, while 0x80 holds MMIN 2 with MMAG clear and
    // gives 0.
    return (mmag == 1 || mmin == 1 || mmin >= 4) ? 1 : 0;
}

void gsBuildDrawState(const GSRegisterFile& r, GSDrawState& out) {
    out = GSDrawState{};
    // CTXT selects which of the two contexts the primitive uses; the other never reaches the
    // record.
    out.context = r.contexts[r.prim.ctxt ? 1 : 0];
    out.prim = r.prim;
    out.ta0 = r.texa.ta0;
    out.aem = r.texa.aem ? 1 : 0;
    out.ta1 = r.texa.ta1;
    out.texclut = r.texclut;
    out.pabe = r.pabe ? 1 : 0;
    out.scanmsk = r.scanmsk;
    out.dimx = r.dimx;
    out.dthe = r.dthe;
    out.colclamp = r.colclamp;
    std::copy(r.fogcol, r.fogcol + 3, out.fogcol);
    // TW and TH are base-2 logarithms from four-bit fields that can hold up to 15. The cap limits
    // a side to 1024 texels: TW 8 gives 256, TW 12 gives 1024.
    out.texWidth = static_cast<uint16_t>(1u << std::min<uint32_t>(out.context.tex0.tw, 10));
    out.texHeight = static_cast<uint16_t>(1u << std::min<uint32_t>(out.context.tex0.th, 10));
    out.bilinear = gsBilinear(out.context.tex1);
}

// The kept vertices no longer count towards a primitive, because vertexCount returns to 0 with the
// rest. Nothing here advances gsStateGeneration, so a caller resetting a live core must do so, or
// threadDrawRecord may go on returning the state from before the reset.
void gsResetRegisters(GSRegisterFile& r) {
    GSVertex queue[kGSVertexQueueSize];
    std::copy(r.vertexQueue, r.vertexQueue + kGSVertexQueueSize, queue);
    const uint32_t lastDisplayBaseBytes = r.lastDisplayBaseBytes;
    r = GSRegisterFile{};
    std::copy(queue, queue + kGSVertexQueueSize, r.vertexQueue);
    r.lastDisplayBaseBytes = lastDisplayBaseBytes;
    r.transfer.xdir = 3;
    for (GSDrawContext& c : r.contexts) {
        // FBW counts 64-pixel units, so 10 means 640 pixels. The scissor limits are inclusive,
        // which makes the default area 640 by 448.
        c.fbw = 10;
        c.scax0 = 0;
        c.scax1 = 639;
        c.scay0 = 0;
        c.scay1 = 447;
        c.ofx = 0;
        c.ofy = 0;
    }
}

// ---------------------------------------------------------------------------------

void GSCore::writeRegister(uint8_t address, uint64_t value) {
    using namespace GSReg;
    GSRegisterFile& r = regs_;
    GSRasterBackend* backend = backend_.get();
    // Paired registers have consecutive addresses, so the distance from the _1 address is the
    // context index: TEST_2 is 0x48, and 0x48 - 0x47 gives 1. Always pass the _1 address.
    auto ctx = [&](uint8_t first) -> GSDrawContext& { return r.contexts[address - first]; };

    switch (address) {
    case PRIM:
        r.primReg = gsDecodePrim(value);
        // While PRMODE supplies the attributes, a PRIM write changes only the effective type. The
        // full value stays in primReg for a later PRMODECONT switch.
        if (r.prmodeContinuous) r.prim = r.primReg;
        else r.prim.type = r.primReg.type;
        // A new PRIM drops any partly gathered primitive. The queue needs no clearing, since only
        // the count says which slots are in use.
        r.vertexCount = 0;
        r.kickCount = 0;
        break;
    case RGBAQ:
        r.rgba[0] = bits(value, 0, 8);
        r.rgba[1] = bits(value, 8, 8);
        r.rgba[2] = bits(value, 16, 8);
        r.rgba[3] = bits(value, 24, 8);
        r.q = gsFixQ(static_cast<uint32_t>(value >> 32));
        break;
    case ST:
        r.s = gsBitsToFloat(static_cast<uint32_t>(value));
        r.t = gsBitsToFloat(static_cast<uint32_t>(value >> 32));
        break;
    case UV:
        r.u = static_cast<uint16_t>(bits(value, 0, 14));
        r.v = static_cast<uint16_t>(bits(value, 16, 14));
        break;
    case XYZF2:
    case XYZF3:
        // X and Y are unsigned fixed point with four fraction bits, hence the 1/16 factor: 0x0018
        // becomes 1.5 and 0xFFFF becomes 4095.9375. The store must precede the kick, which copies
        // the queue into the draw record.
        storeVertex(bits(value, 0, 16) * 0.0625f, bits(value, 16, 16) * 0.0625f,
                    static_cast<double>(bits(value, 32, 24)), static_cast<uint8_t>(value >> 56));
        kickVertex(address == XYZF2);
        break;
    case XYZ2:
    case XYZ3:
        // A double holds all 32 bits of Z exactly. This format has no fog of its own, so the
        // vertex takes the last value in r.fog.
        storeVertex(bits(value, 0, 16) * 0.0625f, bits(value, 16, 16) * 0.0625f,
                    static_cast<double>(static_cast<uint32_t>(value >> 32)), r.fog);
        kickVertex(address == XYZ2);
        break;
    case TEX0_1:
    case TEX0_2: {
        GSDrawContext& c = ctx(TEX0_1);
        c.tex0 = gsDecodeTex0(value);
        // The load uses TEXCLUT as it stands now. A later TEXCLUT write only stores its value and
        // takes effect at the next TEX0 or TEX2 write.
        if (backend) backend->loadClut(c.tex0, r.texclut);
        break;
    }
    case CLAMP_1:
    case CLAMP_2: ctx(CLAMP_1).clamp = value; break;
    case FOG: r.fog = static_cast<uint8_t>(value >> 56); break;
    case TEX1_1:
    case TEX1_2: ctx(TEX1_1).tex1 = value; break;
    case TEX2_1:
    case TEX2_2: {
        GSDrawContext& c = ctx(TEX2_1);
        gsApplyTex2(c.tex0, value);
        if (backend) backend->loadClut(c.tex0, r.texclut);
        break;
    }
    case XYOFFSET_1:
    case XYOFFSET_2: {
        GSDrawContext& c = ctx(XYOFFSET_1);
        c.ofx = static_cast<uint16_t>(bits(value, 0, 16));
        c.ofy = static_cast<uint16_t>(bits(value, 32, 16));
        break;
    }
    case PRMODECONT:
        r.prmodeContinuous = (value & 1) != 0;
        // The switch takes effect at once, using whichever of the two stored values now applies.
        // The type comes from PRIM in both modes.
        gsCopyPrimAttributes(r.prim, r.prmodeContinuous ? r.primReg : r.prmodeReg);
        r.prim.type = r.primReg.type;
        break;
    case PRMODE:
        // Stored even while PRIM supplies the attributes, so that a later PRMODECONT write can
        // bring it into effect.
        r.prmodeReg = gsDecodePrim(value);
        if (!r.prmodeContinuous) {
            gsCopyPrimAttributes(r.prim, r.prmodeReg);
            r.prim.type = r.primReg.type;
        }
        break;
    case TEXCLUT: r.texclut = gsDecodeTexClut(value); break;
    case SCANMSK: r.scanmsk = value; break;
    case MIPTBP1_1:
    case MIPTBP1_2: ctx(MIPTBP1_1).miptbp1 = value; break;
    case MIPTBP2_1:
    case MIPTBP2_2: ctx(MIPTBP2_1).miptbp2 = value; break;
    case TEXA:
        r.texa.ta0 = bits(value, 0, 8);
        r.texa.aem = bits(value, 15, 1) != 0;
        r.texa.ta1 = bits(value, 32, 8);
        break;
    case FOGCOL:
        r.fogcol[0] = bits(value, 0, 8);
        r.fogcol[1] = bits(value, 8, 8);
        r.fogcol[2] = bits(value, 16, 8);
        break;
    case TEXFLUSH:
        if (backend) backend->textureFlush();
        break;
    case SCISSOR_1:
    case SCISSOR_2: {
        GSDrawContext& c = ctx(SCISSOR_1);
        c.scax0 = static_cast<uint16_t>(bits(value, 0, 11));
        c.scax1 = static_cast<uint16_t>(bits(value, 16, 11));
        c.scay0 = static_cast<uint16_t>(bits(value, 32, 11));
        c.scay1 = static_cast<uint16_t>(bits(value, 48, 11));
        break;
    }
    case ALPHA_1:
    case ALPHA_2: ctx(ALPHA_1).alpha = value; break;
    case DIMX: r.dimx = value; break;
    case DTHE: r.dthe = value; break;
    case COLCLAMP: r.colclamp = value; break;
    case TEST_1:
    case TEST_2: ctx(TEST_1).test = value; break;
    case PABE: r.pabe = (value & 1) != 0; break;
    case FBA_1:
    case FBA_2: ctx(FBA_1).fba = value; break;
    case FRAME_1:
    case FRAME_2: {
        GSDrawContext& c = ctx(FRAME_1);
        c.fbp = bits(value, 0, 9);
        c.fbw = bits(value, 16, 6);
        c.psm = bits(value, 24, 6);
        c.fbmsk = static_cast<uint32_t>(value >> 32);
        break;
    }
    case ZBUF_1:
    case ZBUF_2: {
        GSDrawContext& c = ctx(ZBUF_1);
        c.zbp = bits(value, 0, 9);
        // ZBUF carries only the low four bits of the depth format; setting bits 4 and 5 gives the
        // full code, so 0x1 becomes 0x31.
        c.zpsm = static_cast<uint8_t>(bits(value, 24, 4) | 0x30);
        c.zmsk = bits(value, 32, 1);
        break;
    }
    case BITBLTBUF: {
        GSTransferRegs& t = r.transfer;
        t.sbp = bits(value, 0, 14);
        t.sbw = bits(value, 16, 6);
        t.spsm = bits(value, 24, 6);
        t.dbp = bits(value, 32, 14);
        t.dbw = bits(value, 48, 6);
        t.dpsm = bits(value, 56, 6);
        break;
    }
    case TRXPOS: {
        GSTransferRegs& t = r.transfer;
        t.ssax = static_cast<uint16_t>(bits(value, 0, 11));
        t.ssay = static_cast<uint16_t>(bits(value, 16, 11));
        t.dsax = static_cast<uint16_t>(bits(value, 32, 11));
        t.dsay = static_cast<uint16_t>(bits(value, 48, 11));
        t.dir = bits(value, 59, 2);
        break;
    }
    case TRXREG:
        r.transfer.rrw = static_cast<uint16_t>(bits(value, 0, 12));
        r.transfer.rrh = static_cast<uint16_t>(bits(value, 32, 12));
        break;
    case TRXDIR:
        r.transfer.xdir = bits(value, 0, 2);
        // This write starts the transfer, so BITBLTBUF, TRXPOS and TRXREG must already be set;
        // their own writes only store fields.
        if (backend) backend->beginTransfer(r.transfer);
        if (historyCapturing()) recordTransferHistory();
        break;
    case HWREG:
        if (backend) {
            uint8_t bytes[8];
            // Lowest byte first, the order of guest memory: 0x0807060504030201 becomes 1, 2, 3 and
            // so on up to 8.
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
            backend->writeTransferData(bytes, 8);
        }
        break;
    case DISPFB1:
        if (privRegs_) (*privRegs_)[GSPrivRegs::DISPFB1] = value;
        break;
    case DISPLAY1:
        if (privRegs_) (*privRegs_)[GSPrivRegs::DISPLAY1] = value;
        break;
    case DISPFB2:
        if (privRegs_) (*privRegs_)[GSPrivRegs::DISPFB2] = value;
        break;
    case DISPLAY2:
        if (privRegs_) (*privRegs_)[GSPrivRegs::DISPLAY2] = value;
        break;
    case BGCOLOR:
        if (privRegs_) (*privRegs_)[GSPrivRegs::BGCOLOR] = value;
        break;
    case SIGNAL:
        if (privRegs_) {
            const uint64_t id = value & 0xFFFFFFFFu, mask = value >> 32;
            (*privRegs_)[GSPrivRegs::SIGLBLID].merge(mask, id);
            privRegs_->orCsr(1);
        }
        break;
    case FINISH:
        if (backend) {
            // The backend is flushed and synced before the CSR bit goes up, so a guest polling for
            // FINISH does not see it ahead of that work.
            backend->flush();
            backend->sync(GS_SYNC_FINISH);
        }
        if (privRegs_) privRegs_->orCsr(2);
        break;
    case LABEL:
        if (privRegs_) {
            // LABEL uses the upper half of SIGLBLID and SIGNAL the lower. Shifting both id and
            // mask up leaves the SIGNAL half outside the mask.
            const uint64_t id = (value & 0xFFFFFFFFu) << 32, mask = (value >> 32) << 32;
            (*privRegs_)[GSPrivRegs::SIGLBLID].merge(mask, id);
        }
        break;
    default: break;
    }

    const GSRegisterInfo& info = gRegisterInfo[address];
    // Bumped after the switch, once the registers hold their new values. Relaxed order is enough
    // because stateMutex already orders the register accesses. Unhandled addresses bump too, which
    // costs only a rebuild.
    if (info.bumpsGeneration) gsStateGeneration.fetch_add(1, std::memory_order_relaxed);
    if (info.recordsHistory && historyCapturing()) recordRegisterHistory(address, value);
}

void GSCore::writePackedRegister(uint32_t descriptor, uint64_t low, uint64_t high) {
    GSRegisterFile& r = regs_;
    switch (descriptor & 0xF) {
    case GSDesc::PRIM: writeRegister(GSReg::PRIM, low & 0x7FF); break;
    // Packed colour has one component per 32-bit lane and no Q. Q keeps its last value, normally
    // the one the packed ST below latched.
    case GSDesc::RGBAQ:
        r.rgba[0] = bits(low, 0, 8);
        r.rgba[1] = bits(low, 32, 8);
        r.rgba[2] = bits(high, 0, 8);
        r.rgba[3] = bits(high, 32, 8);
        break;
    case GSDesc::ST:
        r.s = gsBitsToFloat(static_cast<uint32_t>(low));
        r.t = gsBitsToFloat(static_cast<uint32_t>(low >> 32));
        r.q = gsFixQ(static_cast<uint32_t>(high));
        break;
    case GSDesc::UV:
        r.u = static_cast<uint16_t>(bits(low, 0, 14));
        r.v = static_cast<uint16_t>(bits(low, 32, 14));
        break;
    case GSDesc::XYZF2:
    case GSDesc::XYZF3:
        storeVertex(bits(low, 0, 16) * 0.0625f, bits(low, 32, 16) * 0.0625f,
                    gsZThroughFloat(bits(high, 4, 24)), static_cast<uint8_t>(bits(high, 36, 8)));
        // Bit 47 of the high half, bit 111 of the quadword, suppresses drawing: the vertex still
        // enters the queue and advances the primitive.
        kickVertex(descriptor == GSDesc::XYZF2 && bits(high, 47, 1) == 0);
        break;
    case GSDesc::XYZ2:
    case GSDesc::XYZ3:
        storeVertex(bits(low, 0, 16) * 0.0625f, bits(low, 32, 16) * 0.0625f,
                    gsZThroughFloat(static_cast<uint32_t>(high)), r.fog);
        kickVertex(descriptor == GSDesc::XYZ2 && bits(high, 47, 1) == 0);
        break;
    case GSDesc::FOG: r.fog = static_cast<uint8_t>(bits(high, 36, 8)); break;
    case GSDesc::AD: writeRegister(static_cast<uint8_t>(high), low); break;
    case GSDesc::NOP: break;
    // These descriptors equal the register addresses they stand for, so the value passes straight
    // through.
    default: writeRegister(static_cast<uint8_t>(descriptor), low); break; // TEX0, CLAMP, 0xB
    }
}

// Rebuilds the state only when the core or generation differs from the cached one. The vertices
// and vertexCount are left over from the previous primitive, so the caller must fill them in. The
// reference points to thread-local storage that this thread's next call reuses.
GSDrawRecord& GSCore::threadDrawRecord() {
    ThreadDrawCache& cache = tDrawCache;
    const uint64_t generation = gsStateGeneration.load(std::memory_order_relaxed);
    if (cache.core != this || cache.generation != generation) {
        gsBuildDrawState(regs_, cache.record.state);
        cache.core = this;
        cache.generation = generation;
    }
    return cache.record;
}

void GSCore::kickVertex(bool drawing) {
    GSRegisterFile& r = regs_;
    r.kickCount += 1;
    const uint8_t type = r.prim.type;
    if (type == GS_PRIM_RESERVED) {
        // Type 7 never draws; its vertices overwrite the queue slots in turn. The count
        // stays the slot number so a state saved now can be read back.
        r.vertexCount = (r.vertexCount + 1) % static_cast<int32_t>(kGSVertexQueueSize);
        return;
    }
    r.vertexCount += 1;
    const uint32_t need = kGSPrimNeed[type];
    if (static_cast<uint32_t>(r.vertexCount) < need) return;

    // Without drawing or a backend, control still reaches the switch below, so a strip or fan
    // advances just as if it had been drawn.
    if (drawing && backend_) {
        GSDrawRecord& record = threadDrawRecord();
        record.vertexCount = static_cast<uint8_t>(need);
        for (uint32_t i = 0; i < need; ++i) record.vertices[i] = r.vertexQueue[i];
        // Sprites can set or clear the hint. Other types can only clear it, so they matter only
        // while one exists.
        if (r.hasPreferredSource || type == GS_PRIM_SPRITE) trackPreferredSource(record);
        backend_->drawPrimitive(record);
        if (historyCapturing()) recordPrimHistory(need);
    }

    switch (kGSPrimKeep[type]) {
    case 0: r.vertexCount = 0; break;
    case 1: // LINE_STRIP
        r.vertexQueue[0] = r.vertexQueue[1];
        r.vertexCount = 1;
        break;
    default:
        // A strip shifts both of its last vertices down, while a fan keeps its centre in slot 0.
        // Slot 1 must be copied before the next line overwrites it. With the count at 2, the next
        // vertex completes another triangle.
        if (type == GS_PRIM_TRI_STRIP) r.vertexQueue[0] = r.vertexQueue[1];
        r.vertexQueue[1] = r.vertexQueue[2];
        r.vertexCount = 2;
        break;
    }
}

// Builds the state afresh from the registers, bypassing the thread cache, and takes at most three
// vertices, the most any primitive type needs.
void GSCore::makeDrawRecord(GSDrawRecord& record, uint32_t count) const {
    record = GSDrawRecord{};
    const uint32_t n = std::min<uint32_t>(count, 3);
    record.vertexCount = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) record.vertices[i] = regs_.vertexQueue[i];
    gsBuildDrawState(regs_, record.state);
}

void GSCore::trackPreferredSource(const GSDrawRecord& record) {
    GSRegisterFile& r = regs_;
    const GSDrawState& s = record.state;
    const GSDrawContext& c = s.context;
    // Drawing into the remembered destination makes the hint stale. The same sprite may set a new
    // one further down.
    if (r.hasPreferredSource && c.fbp == r.preferredDestFbp) r.hasPreferredSource = false;

    if (s.prim.type != GS_PRIM_SPRITE || record.vertexCount < 2) return;
    if (!(s.prim.tme && s.prim.abe && s.prim.fst && s.prim.ctxt)) return;
    if (c.tex0.tbp0 == c.fbp) return;
    // This selects (Cs - Cd) * FIX + Cd, a blend by a constant. FIX 0x80 stands for 1.0, so the
    // two accepted values are weights of 0.75 and 1.0.
    if ((c.alpha & 0xFF) != 0x64) return;
    const uint32_t fix = bits(c.alpha, 32, 8);
    if (fix != 0x60 && fix != 0x80) return;

    // The offsets have four fraction bits, so 0x8000 becomes 2048 and a vertex at x 2048 lands on
    // pixel 0.
    const int32_t ox = c.ofx >> 4, oy = c.ofy >> 4;
    const int32_t x0 = static_cast<int32_t>(record.vertices[0].x) - ox;
    const int32_t x1 = static_cast<int32_t>(record.vertices[1].x) - ox;
    const int32_t y0 = static_cast<int32_t>(record.vertices[0].y) - oy;
    const int32_t y1 = static_cast<int32_t>(record.vertices[1].y) - oy;
    const int32_t minX = std::min(x0, x1), maxX = std::max(x0, x1);
    const int32_t minY = std::min(y0, y1), maxY = std::max(y0, y1);
    if (minX > 0 || minY > 0) return;
    // The far edge is exclusive: a sprite from 0 to 640 ends at pixel 639 and passes, while one
    // ending at 639 stops at 638 and fails. The inner max counts a zero-width sprite as one pixel.
    if (minX + std::max(maxX - minX, 1) - 1 < 639) return;
    if (minY + std::max(maxY - minY, 1) - 1 < 447) return;

    r.preferredSource = GSPreferredSource{c.tex0.tbp0, c.tex0.tbw, c.tex0.psm, 0};
    r.preferredDestFbp = c.fbp;
    r.hasPreferredSource = true;
}
