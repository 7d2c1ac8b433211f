// Scene 6, VU: sound_setup ends in a jump to vu_setup, which creates the VU thread's
// semaphore, installs a vertical-blank handler that signals it, starts the VU thread and
// ends in a jump to iop_setup (iop_scene.cpp).
// Every frame the thread sends one VIF1 DMA chain (tools/make_sample_elf writes it into
// the read-only data): MPG loads the VU1 program, whose words the VU encoder made at
// build time; UNPACK V4-32 loads the matrix and the GIF tag; STCYCL CL 2 WL 1 spreads the
// V4-8 colours over every other quadword of the packet; STROW with STMOD 1 gives the
// V2-16 positions their offset, z and w; MSCAL starts VU1, whose program transforms the
// six vertices into XYZ2 and XGKICKs two triangles to the GS. The same program goes up
// every frame, so its compare keeps VU1's decoded program.
//
// sceDmaSend is bound to the runtime's stub, as generated code binds a replaced function.

#include "guest/sample/guest_code.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "stubs/sce/dma_stubs.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr uint32_t kVif1ChannelIndex = 1;

// 0x100D48 vu_setup: CreateSema, AddIntcHandler, CreateThread, StartThread, each resumed
// behind its syscall, then the tail call.
void vuSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runFarThreadSceneSetup(rt, rdram, ctx, kVuThreadScene);
    // j iop_setup: a tail call, so iop_setup returns to our caller.
    callGuestFunction(rt, rdram, ctx, kIopSetup, kVuSetup + 0x50, 0, 0, "J");
}

// 0x100DA0 vu_vblank_handler
void vuVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runSignalSemaHandler(rt, rdram, ctx, kVuVblankHandler, kVuSemaAddr);
}

constexpr uint32_t kAfterWait = kVuThread + 0x10;
constexpr uint32_t kAfterSend = kVuThread + 0x20;

// 0x100DC0 vu_thread
void vuThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kVuThread:
        for (;;) {
            setReg32(ctx, kT0, kVuSemaAddr & 0xFFFF0000u);
            ctx.pc = kVuThread + 0x04;
            setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, kVuSemaAddr));
            syscallAt(rt, rdram, ctx, kAfterWait, 0x44);  // WaitSema
            [[fallthrough]];
    case kAfterWait:
            setReg32(ctx, kRegA0, kVif1ChannelIndex);
            setReg32(ctx, kRegA1, kVuChainAddr);  // lui and the delay slot's addiu
            if (!jalAt(rt, rdram, ctx, kLibDmaSend, kVuThread + 0x18)) return;
            [[fallthrough]];
    case kAfterSend:
            ctx.pc = kVuThread;  // b loop
            if (chargeLoopBackEdge(rt)) return;
        }
    }
}

struct Register {
    Register() {
        bind(kVuSetup, vuSetup);
        for (uint32_t offset : kFarThreadSceneResumes) bind(kVuSetup + offset, vuSetup);
        for (uint32_t pc : {kVuVblankHandler, kVuVblankHandler + 0x10}) bind(pc, vuVblankHandler);
        for (uint32_t pc : {kVuThread, kAfterWait, kAfterSend}) bind(pc, vuThread);
        bind(kLibDmaSend, ps2_stubs::stubWrapper<&ps2_stubs::sceDmaSend>);
    }
} registerScene6;

}  // namespace
}  // namespace sample_guest
