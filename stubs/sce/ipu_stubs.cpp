/*
 * Puts the image decoder into its starting state by writing its control and command registers and
 * pushing ten quadwords of table data into the input FIFO. sceIpuInit checks for guest memory and
 * running core subsystems, then either performs the register sequence at once or enters a guest
 * routine whose completion performs it. Both ways end in ipuResetAndLoadTables, which puts 0 in
 * v0. Table data is fed ahead of the commands that take it, so the order of feeds and commands
 * matters.
 */
#include "stubs/sce/ipu_stubs.h"

#include <atomic>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kIpuCtrl = 0x10002010, kIpuCmd = 0x10002000, kIpuInFifo = 0x10007010;
constexpr uint32_t kReset = 0x40000000;
constexpr uint32_t kGameRoutine = 0x126428;
constexpr uint32_t kIntraMatrix = 0x1721E0, kNonIntraQuad = 0x172220, kVqClut = 0x172230;
constexpr uint8_t kFrameIpuInit = 6;

std::atomic<IpuFifoObserver> fifoObserver{nullptr};

// The observer is called after the FIFO write, so a quadword whose write throws is never reported.
void feedQuad(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address) {
    uint8_t q[16];
    busRead128(runtime, rdram, ctx, address, q);
    runtime.memory().write128OrThrow(kIpuInFifo, q);
    if (const IpuFifoObserver observe = fifoObserver.load(std::memory_order_acquire)) observe(q);
}

}  // namespace

void setIpuFifoObserverForTest(IpuFifoObserver observer) { fifoObserver.store(observer, std::memory_order_release); }

void ipuResetAndLoadTables(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    PS2Memory& m = runtime.memory();
    m.write32OrThrow(kIpuCtrl, kReset);
    m.write32OrThrow(kIpuCmd, 0);  // bit-stream clear
    // The intra matrix fills four quadwords, 0x1721E0 to 0x17221F. The fifth feed reads 0x172220,
    // which is kNonIntraQuad, so with the three repeats below the non-intra matrix also gets its
    // 64 bytes.
    for (uint32_t i = 0; i < 5; ++i) feedQuad(runtime, rdram, ctx, kIntraMatrix + 16 * i);
    for (int i = 0; i < 3; ++i) feedQuad(runtime, rdram, ctx, kNonIntraQuad);
    m.write32OrThrow(kIpuCmd, 0x50000000);  // set quantiser matrix, intra
    m.write32OrThrow(kIpuCmd, 0x58000000);  // set quantiser matrix, non-intra
    feedQuad(runtime, rdram, ctx, kVqClut);
    feedQuad(runtime, rdram, ctx, kVqClut + 16);
    m.write32OrThrow(kIpuCmd, 0x60000000);  // set vector-quantisation look-up table
    m.write32OrThrow(kIpuCmd, 0x90000000);  // set thresholds, both 0
    m.write32OrThrow(kIpuCtrl, kReset);
    m.write32OrThrow(kIpuCmd, 0);
    ctx.gpr[r5900::kRegV0] = GuestQuad{0, 0};
}

void sceIpuInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    if (!runtime.memory().getRDRAM() && !runtime.memory().initialize(PS2Memory::kRdramSize)) {
        ctx.gpr[r5900::kRegV0] = GuestQuad{~uint64_t{0}, 0};
        return;
    }
    if (!runtime.syncCoreSubsystems()) {
        ctx.gpr[r5900::kRegV0] = GuestQuad{~uint64_t{0}, 0};
        return;
    }
    if (!tryLookupRecompiledFunction(runtime, kGameRoutine)) return ipuResetAndLoadTables(rdram, ctx, runtime);

    EeScheduler& scheduler = ps2_syscalls::kernelScheduler(rdram, ctx, runtime);
    EeInvocationFrame frame;
    frame.kind = kFrameIpuInit;
    // The frame works on a copy, so the argument, stack and return registers set here leave the
    // caller's own untouched.
    frame.context = ctx;
    frame.context.pc = kGameRoutine;
    frame.context.gpr[r5900::kRegA0].lo = 1;
    frame.context.gpr[r5900::kRegSp].lo = 0;  // a stack of the scheduler's own
    frame.context.gpr[r5900::kRegRa].lo = 0;
    PS2Runtime* rt = &runtime;
    // Runs against the caller's context and ignores the routine's final registers, so v0 comes
    // from the table load.
    frame.completion = [rdram, rt](const R5900Context&, R5900Context& caller) {
        ipuResetAndLoadTables(rdram, caller, *rt);
    };
    scheduler.enterInvocation(std::move(frame));
}

}  // namespace ps2_stubs
