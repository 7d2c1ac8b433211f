// The VU1 and VU0 kicks bound into PS2Memory.
#include <atomic>
#include <chrono>

#include "app/app_env.h"
#include "gs/gs_core.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_profile.h"
#include "runtime/vu0_macro.h"
#include "vu/vector_unit.h"

namespace {

bool vu1ProfilingOn() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

}  // namespace

std::atomic<uint64_t>& vu1TimeCounterMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

// VIF1's MSCAL and MSCNT. The FBRST and VPU-STAT images live in the guest context
// that is running, so the D/T enables come from there and the stop bits go back there.
static R5900Context& kickContext(PS2Runtime& rt) {
    EeScheduler* s = rt.eeScheduler();
    if (s && s->currentGuestContext()) return *s->currentGuestContext();
    return rt.bootContext();
}

static void runVu1Kick(PS2Runtime& rt, bool start, uint32_t startAddress, uint32_t itop, uint32_t top) {
    R5900Context& ctx = kickContext(rt);
    VectorUnit& vu1 = rt.vu1();
    vu1.regs().dBitEnable = (ctx.fbrst >> 10) & 1;
    vu1.regs().tBitEnable = (ctx.fbrst >> 11) & 1;
    PS2Memory& mem = rt.memory();
    const bool profile = vu1ProfilingOn();
    const auto t0 = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (start)
        vu1.startProgram(mem.getVU1Code(), 0x4000, mem.getVU1Data(), 0x4000, &rt.gsCore(), &mem, startAddress, top,
                         itop, 0x10000);
    else
        vu1.continueProgram(mem.getVU1Code(), 0x4000, mem.getVU1Data(), 0x4000, &rt.gsCore(), &mem, top, itop,
                            0x10000);
    if (profile) vu1TimeCounterMicros().fetch_add(profileMicrosSince(t0), std::memory_order_relaxed);
    ctx.vpuStat = (ctx.vpuStat & ~((1u << 9) | (1u << 10))) | (static_cast<uint32_t>(vu1.regs().stoppedByD & 1) << 9) |
                  (static_cast<uint32_t>(vu1.regs().stoppedByT & 1) << 10);
}

void PS2Runtime::vu1StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top) {
    runVu1Kick(*this, true, startAddress, itop, top);
}

void PS2Runtime::vu1ContinueFromVif(uint32_t itop, uint32_t top) { runVu1Kick(*this, false, 0, itop, top); }

// VIF0's MSCAL and MSCNT. VU0's registers are the COP2 registers of the running guest
// context, so the run starts from them and leaves its results there, as VCALLMS does.
static void runVu0Kick(PS2Runtime& rt, bool start, uint32_t startAddress, uint32_t itop, uint32_t top) {
    PS2Memory& mem = rt.memory();
    if (!mem.getVU0Code() || !mem.getVU0Data()) return;
    R5900Context& ctx = kickContext(rt);
    VectorUnit& vu0 = rt.vu0();
    syncVu0FromContext(ctx, vu0);
    if (start)
        vu0.startProgram(mem.getVU0Code(), PS2Memory::kVu0MemSize, mem.getVU0Data(), PS2Memory::kVu0MemSize,
                         &rt.gsCore(), &mem, startAddress, top, itop, 0x10000);
    else
        vu0.continueProgram(mem.getVU0Code(), PS2Memory::kVu0MemSize, mem.getVU0Data(), PS2Memory::kVu0MemSize,
                            &rt.gsCore(), &mem, top, itop, 0x10000);
    copyVu0ToContext(vu0, ctx);
}

void PS2Runtime::vu0StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top) {
    runVu0Kick(*this, true, startAddress, itop, top);
}

void PS2Runtime::vu0ContinueFromVif(uint32_t itop, uint32_t top) { runVu0Kick(*this, false, 0, itop, top); }
