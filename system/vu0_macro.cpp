/*
 * Runs VU0 micro programs on behalf of the guest's COP2 code. The guest context holds the
 * registers between runs: they are copied into the vector unit, the program runs, and the results
 * are copied back. The two copy functions have to stay mirror images, because a register missing
 * from one would be lost or stale after a call.
 */
#include "runtime/vu0_macro.h"

#include <cstring>

#include "gs/gs_core.h"
#include "runtime/ps2_runtime.h"
#include "vu/vector_unit.h"

namespace {
constexpr uint32_t kVu0MemorySize = 4096;
constexpr uint32_t kVu0StepBudget = 4096;

bool profileVu0Calls() {
    // Read once, on the first call; a later change of the variable has no effect.
    static const bool on = profilingEnabled();
    return on;
}

void resetVu0Flags(R5900Context& ctx) {
    ctx.q = 1.0f;
    for (float& lane : ctx.r) lane = 1.0f;
    ctx.statusFlag = 0;
    ctx.macFlag = 0;
    ctx.clipFlag = 0;
    ctx.clipFlagCopy = 0;
    ctx.vpuStat = 0;
    ctx.vpuStatAux = 0;
}
}  // namespace

Vu0CallCounters& vu0CallCounters() {
    static Vu0CallCounters counters;
    return counters;
}

void syncVu0FromContext(const R5900Context& ctx, VectorUnit& vu0) {
    VuRegisters& v = vu0.regs();
    std::memcpy(v.vf, ctx.vf, sizeof(v.vf));
    // VI registers are 16 bits wide and are sign-extended here: 0xFFFF becomes 0xFFFFFFFF, and the
    // cast in copyVu0ToContext turns it back into 0xFFFF.
    for (int n = 0; n < 16; ++n) v.vi[n] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ctx.vi[n])));
    std::memcpy(v.acc, ctx.acc, sizeof(v.acc));
    v.q = vuBitsOf(ctx.q);
    v.p = vuBitsOf(ctx.p);
    v.i = vuBitsOf(ctx.i);
    // Only the 23 mantissa bits of R are kept, under the sign and exponent of 1.0, so the value
    // lies from 1 up to 2: 3.0 (0x40400000) becomes 1.5 (0x3FC00000).
    v.r = (vuBitsOf(ctx.r[0]) & 0x7FFFFFu) | kVuOne;
    v.tpc = ctx.vuPc;
    v.macFlag = ctx.macFlag;
    v.clipFlag = ctx.clipFlag;
    v.statusFlag = ctx.statusFlag & 0xFFFFu;
    v.itop = ctx.vuTop;
    v.dBitEnable = (ctx.fbrst >> 2) & 1;
    v.tBitEnable = (ctx.fbrst >> 3) & 1;
    // VF0 is the constant (0, 0, 0, 1) and VI0 is zero, so they are set after the bulk copies,
    // which may have brought in something else.
    v.vf[0][0] = v.vf[0][1] = v.vf[0][2] = 0;
    v.vf[0][3] = kVuOne;
    v.vi[0] = 0;
    v.stoppedByD = 0;
    v.stoppedByT = 0;
}

void copyVu0ToContext(const VectorUnit& vu0, R5900Context& ctx) {
    const VuRegisters& v = vu0.regs();
    std::memcpy(ctx.vf, v.vf, sizeof(ctx.vf));
    for (int n = 0; n < 16; ++n) ctx.vi[n] = static_cast<uint16_t>(v.vi[n]);
    std::memcpy(ctx.acc, v.acc, sizeof(ctx.acc));
    ctx.q = vuFloatOf(v.q);
    ctx.p = vuFloatOf(v.p);
    ctx.i = vuFloatOf(v.i);
    for (float& lane : ctx.r) lane = vuFloatOf(v.r);
    ctx.macFlag = v.macFlag;
    ctx.clipFlag = v.clipFlag;
    ctx.clipFlagCopy = v.clipFlag;
    ctx.statusFlag = (ctx.statusFlag & 0xFFFF0000u) | (v.statusFlag & 0xFFFFu);  // a 16-bit write
    ctx.vuTop = v.itop;
    ctx.vuPc = v.tpc;
    ctx.tpc = v.tpc;
    // Bits 8 to 15 are kept because the VU1 kick writes its stop bits there. The low byte is
    // rebuilt: 0x0205 after a stop by T becomes 0x0204.
    ctx.vpuStat = (ctx.vpuStat & 0xFF00u) | (v.stoppedByT ? 4u : 0u) | (v.stoppedByD ? 2u : 0u);
    ctx.vpuStatAux = 0;
    ctx.vf[0][0] = ctx.vf[0][1] = ctx.vf[0][2] = 0.0f;
    ctx.vf[0][3] = 1.0f;
    ctx.vi[0] = 0;
}

// The address is rounded down to an 8-byte instruction pair, which must fit in the 4096 bytes:
// 0xFFF becomes 0xFF8 and is accepted, 0x1000 is refused. On refusal no program runs and only the
// flags, Q and R are reset.
void PS2Runtime::vu0CallMicroProgram(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    (void)rdram;
    PS2Memory& mem = runtime.memory();
    uint8_t* micro = mem.getVU0Code();
    uint8_t* data = mem.getVU0Data();
    // 64-bit arithmetic: an address near 4 GiB must not wrap into range.
    if (!micro || !data || (static_cast<uint64_t>(address & ~7u) + 8) > kVu0MemorySize) {
        if (ctx) resetVu0Flags(*ctx);
        return;
    }
    address &= ~7u;
    VectorUnit& vu0 = runtime.vu0();
    // Without a context the program runs on whatever the unit's registers hold, its ITOP included.
    if (ctx) syncVu0FromContext(*ctx, vu0);
    // VU0 has no double buffer: its TOP is always 0, and the context's word is the ITOP
    // that XITOP reads.
    vu0.startProgram(micro, kVu0MemorySize, data, kVu0MemorySize, &runtime.gsCore(), &mem, address, 0,
                     ctx ? ctx->vuTop : vu0.regs().itop, kVu0StepBudget);
    if (ctx) copyVu0ToContext(vu0, *ctx);
    if (profileVu0Calls()) {
        Vu0CallCounters& c = vu0CallCounters();
        c.calls.fetch_add(1, std::memory_order_relaxed);
        // A program stopped by its D or T bit is counted as busy, any other as idle.
        const bool idle = vu0.regs().stoppedByD == 0 && vu0.regs().stoppedByT == 0;
        (idle ? c.idleAfter : c.busyAfter).fetch_add(1, std::memory_order_relaxed);
    }
}

void PS2Runtime::vu0CallMicroProgramFromGuest(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx,
                                               uint32_t address) {
    vu0CallMicroProgram(runtime, rdram, ctx, address);
}
