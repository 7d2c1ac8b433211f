/*
 * Runs a VU0 microprogram for EE code in three steps that must keep their order: load the vector
 * unit from the context, start the program, copy the results back. The context is the EE's view of
 * VU0, so anything a program leaves behind reaches EE code only through the copy back. A call that
 * cannot run skips all three steps and only resets flags in the context. With profiling on,
 * completed calls are also counted in shared atomic counters.
 */
#include "runtime/vu0_macro.h"

#include <cstring>

#include "runtime/ps2_runtime.h"

namespace {
constexpr uint32_t kVu0MemorySize = 4096;
constexpr uint32_t kVu0StepBudget = 4096;

bool profileVu0Calls() {
    static const bool on = profilingEnabled();
    return on;
}

// Used when the program cannot run. The vf, vi and accumulator values stay as they were; only Q,
// R, the flags and the status words change.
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
    VectorUnit::Registers& v = vu0.regs();
    std::memcpy(v.vf, ctx.vf, sizeof(v.vf));
    // 0xFFFF in the context arrives as -1; the uint16_t cast in copyVu0ToContext turns it back
    // into 0xFFFF.
    for (int n = 0; n < 16; ++n) v.vi[n] = static_cast<int16_t>(ctx.vi[n]);
    std::memcpy(v.acc, ctx.acc, sizeof(v.acc));
    v.q = ctx.q;
    v.p = ctx.p;
    v.i = ctx.i;
    uint32_t rBits;
    std::memcpy(&rBits, &ctx.r[0], sizeof(rBits));
    // Keeps the 23 mantissa bits and forces the exponent of 1.0: raw bits 0x00400000 become
    // 0x3FC00000, which is 1.5. Only lane 0 is read, while the copy back fills all four lanes.
    rBits = (rBits & 0x7FFFFFu) | 0x3F800000u;
    std::memcpy(&v.r, &rBits, sizeof(rBits));
    v.tpc = ctx.vuPc;
    v.macFlag = ctx.macFlag;
    v.clipFlag = ctx.clipFlag;
    v.statusFlag = ctx.statusFlag & 0xFFFFu;
    v.top = ctx.vuTop;
    v.dBitEnable = (ctx.fbrst >> 2) & 1;
    v.tBitEnable = (ctx.fbrst >> 3) & 1;
    v.vf[0][0] = v.vf[0][1] = v.vf[0][2] = 0.0f;
    v.vf[0][3] = 1.0f;
    v.vi[0] = 0;
    v.stoppedOnD = 0;
    v.stoppedOnT = 0;
}

void copyVu0ToContext(const VectorUnit& vu0, R5900Context& ctx) {
    const VectorUnit::Registers& v = vu0.regs();
    std::memcpy(ctx.vf, v.vf, sizeof(ctx.vf));
    for (int n = 0; n < 16; ++n) ctx.vi[n] = static_cast<uint16_t>(v.vi[n]);
    std::memcpy(ctx.acc, v.acc, sizeof(ctx.acc));
    ctx.q = v.q;
    ctx.p = v.p;
    ctx.i = v.i;
    for (float& lane : ctx.r) lane = v.r;
    ctx.macFlag = v.macFlag;
    ctx.clipFlag = v.clipFlag;
    ctx.clipFlagCopy = v.clipFlag;
    ctx.statusFlag = (ctx.statusFlag & 0xFFFF0000u) | (v.statusFlag & 0xFFFFu);  // a 16-bit write
    ctx.vuTop = v.top;
    ctx.vuPc = v.tpc;
    ctx.tpc = v.tpc;
    // The low byte is rebuilt from the stop flags alone: 0x0301 after a T stop becomes 0x0304.
    ctx.vpuStat = (ctx.vpuStat & 0xFF00u) | (v.stoppedOnT ? 4u : 0u) | (v.stoppedOnD ? 2u : 0u);
    ctx.vpuStatAux = 0;
    ctx.vf[0][0] = ctx.vf[0][1] = ctx.vf[0][2] = 0.0f;
    ctx.vf[0][3] = 1.0f;
    ctx.vi[0] = 0;
}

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
    // Programs start on an 8-byte boundary: 0xFFD becomes 0xFF8, the last start that fits, while
    // 0x1000 was refused above.
    address &= ~7u;
    VectorUnit& vu0 = runtime.vu0();
    if (ctx) syncVu0FromContext(*ctx, vu0);
    // Without a context the unit runs on the registers it already holds, including its own TOP.
    vu0.startProgram(micro, kVu0MemorySize, data, kVu0MemorySize, &runtime.gsCore(), &runtime, address, 0,
                     ctx ? ctx->vuTop : vu0.regs().top, kVu0StepBudget);
    if (ctx) copyVu0ToContext(vu0, *ctx);
    if (profileVu0Calls()) {
        Vu0CallCounters& c = vu0CallCounters();
        c.calls.fetch_add(1, std::memory_order_relaxed);
        const bool idle = vu0.regs().stoppedOnD == 0 && vu0.regs().stoppedOnT == 0;
        (idle ? c.idleAfter : c.busyAfter).fetch_add(1, std::memory_order_relaxed);
    }
}

void PS2Runtime::vu0CallMicroProgramFromGuest(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx,
                                               uint32_t address) {
    vu0CallMicroProgram(runtime, rdram, ctx, address);
}
