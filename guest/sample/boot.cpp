// Scene 1, boot: the sample guest's functions as the translator would emit them from
// the code that tools/make_sample_elf writes. Thread 1 starts at _start, creates the
// vertical-blank semaphore and a worker thread, installs the vertical-blank handler
// and waits eight frames; the worker waits four and exits; _start then calls Exit.
// guest_main also runs the other scenes: the kernel scene's event flag and alarm
// (kernel_scene.cpp), the picture drawn every frame (picture_scene.cpp) and the library
// calls bound to the runtime's stubs that copy that picture's packet (library_scene.cpp).
//
// Every function follows the generated-code contract: a switch on pc over its entry
// and resume points, pc stored before every call into the runtime, calls through
// callGuestFunction, back-edges charged, memory through the fast and slow paths,
// kernel calls through handleGuestSyscall.

#include "guest/sample/guest_code.h"
#include "guest/sample/sample_guest.h"
#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

// 0x100008 _start
void guestStart(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kEntry:
        setReg32(ctx, kRegGp, kDataBase);
        setReg32(ctx, kRegA0, kMessageAddr);
        setReg32(ctx, kRegRa, kEntry + 0x14);
        ctx.pc = kGuestMain;
        if (!callGuestFunction(rt, rdram, ctx, kGuestMain, kEntry + 0x0C, kEntry + 0x14, 1, "JAL")) return;
        [[fallthrough]];
    case kEntry + 0x14:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);
        syscallAt(rt, rdram, ctx, kEntry + 0x20, 4);  // Exit(v0)
        [[fallthrough]];
    case kEntry + 0x20:
        // b . : Exit does not return; a guest that gets here spins until stopped.
        ctx.pc = kEntry + 0x20;
        if (chargeLoopBackEdge(rt)) return;
        return;
    }
}

// 0x100040 guest_main
void guestMain(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kGuestMain: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 32);
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kGuestMain + 0x04;
        guestStore32(rt, rdram, ctx, sp + 28, reg32(ctx, kRegRa));
        ctx.pc = kGuestMain + 0x08;
        guestStore32(rt, rdram, ctx, sp + 24, reg32(ctx, kS0));
        setReg32(ctx, kRegA0, gp + (kSemaParamAddr - kDataBase));
        syscallAt(rt, rdram, ctx, kGuestMain + 0x18, 0x40);  // CreateSema
    }
        [[fallthrough]];
    case kGuestMain + 0x18:
        ctx.pc = kGuestMain + 0x18;
        guestStore32(rt, rdram, ctx, gp + (kVblankSemaAddr - kDataBase), reg32(ctx, kRegV0));
        if (!jal(kKernelSceneStart, kGuestMain + 0x1C)) return;
        [[fallthrough]];
    case kGuestMain + 0x24:
        setReg32(ctx, kRegA0, gp + (kThreadParamAddr - kDataBase));
        syscallAt(rt, rdram, ctx, kGuestMain + 0x30, 0x20);  // CreateThread
        [[fallthrough]];
    case kGuestMain + 0x30:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);
        reg(ctx, kRegA1) = 0;
        syscallAt(rt, rdram, ctx, kGuestMain + 0x40, 0x22);  // StartThread
        [[fallthrough]];
    case kGuestMain + 0x40:
        setReg32(ctx, kRegA0, kVblankStartCause);
        setReg32(ctx, kRegA1, kVblankHandler);
        reg(ctx, kRegA2) = 0;
        reg(ctx, kRegA3) = 0;
        syscallAt(rt, rdram, ctx, kGuestMain + 0x5C, 0x10);  // AddIntcHandler
        [[fallthrough]];
    case kGuestMain + 0x5C:
        setReg32(ctx, kRegA0, kVblankStartCause);
        syscallAt(rt, rdram, ctx, kGuestMain + 0x68, 0x14);  // EnableIntc
        [[fallthrough]];
    case kGuestMain + 0x68:
        if (!jal(kPictureSetup, kGuestMain + 0x68)) return;
        [[fallthrough]];
    case kGuestMain + 0x70:
        ctx.pc = kGuestMain + 0x70;
        setReg32(ctx, kS0, guestLoad32(rt, rdram, ctx, gp + (kFrameCountAddr - kDataBase)));
        [[fallthrough]];
    case kGuestMain + 0x74:  // loop head: draw the picture, wait for the vertical blank
        for (;;) {
            setReg32(ctx, kRegA0, gp + (kScenePacketCopyAddr - kDataBase));
            setReg32(ctx, kRegA1, kScenePacketQwc);
            if (!jal(kDrawPacket, kGuestMain + 0x78)) return;
            [[fallthrough]];
    case kGuestMain + 0x80:
            if (!jal(kWaitVblank, kGuestMain + 0x80)) return;
            [[fallthrough]];
    case kGuestMain + 0x88:
            setReg32(ctx, kS0, reg32(ctx, kS0) - 1);
            if (static_cast<int32_t>(reg32(ctx, kS0)) <= 0) break;
            ctx.pc = kGuestMain + 0x74;
            if (chargeLoopBackEdge(rt)) return;
        }
        if (!jal(kKernelSceneFinish, kGuestMain + 0x94)) return;
        [[fallthrough]];
    case kGuestMain + 0x9C:
        setReg32(ctx, kRegA0, reg32(ctx, kRegGp) + (kDonePacketAddr - kDataBase));
        setReg32(ctx, kRegA1, kDonePacketQwc);
        if (!jal(kDrawPacket, kGuestMain + 0xA0)) return;
        [[fallthrough]];
    case kGuestMain + 0xA8: {
        ctx.pc = kGuestMain + 0xA8;
        setReg32(ctx, kRegV0, guestLoad32(rt, rdram, ctx, reg32(ctx, kRegGp) + (kExitCodeAddr - kDataBase)));
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kGuestMain + 0xAC;
        setReg32(ctx, kS0, guestLoad32(rt, rdram, ctx, sp + 24));
        ctx.pc = kGuestMain + 0xB0;
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 28));
        setReg32(ctx, kRegSp, sp + 32);
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
    }
}

// 0x100100 worker_thread
void workerThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kWorkerThread:
        ctx.pc = kWorkerThread;
        setReg32(ctx, kS0, guestLoad32(rt, rdram, ctx, reg32(ctx, kRegGp) + (kWorkerFrameCountAddr - kDataBase)));
        [[fallthrough]];
    case kWorkerThread + 0x04:  // loop head
        for (;;) {
            setReg32(ctx, kRegRa, kWorkerThread + 0x0C);
            ctx.pc = kWaitVblank;
            if (!callGuestFunction(rt, rdram, ctx, kWaitVblank, kWorkerThread + 0x04, kWorkerThread + 0x0C, 1, "JAL"))
                return;
            [[fallthrough]];
    case kWorkerThread + 0x0C:
            setReg32(ctx, kS0, reg32(ctx, kS0) - 1);
            if (static_cast<int32_t>(reg32(ctx, kS0)) <= 0) break;
            ctx.pc = kWorkerThread + 0x04;
            if (chargeLoopBackEdge(rt)) return;
        }
        ctx.pc = kWorkerThread + 0x18;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, reg32(ctx, kRegGp) + (kEventFlagIdAddr - kDataBase)));
        setReg32(ctx, kRegA1, kWorkerDoneBit);
        syscallAt(rt, rdram, ctx, kWorkerThread + 0x28, 0x52);  // SetEventFlag
        [[fallthrough]];
    case kWorkerThread + 0x28:
        syscallAt(rt, rdram, ctx, kWorkerThread + 0x30, 0x23);  // ExitThread
        [[fallthrough]];
    case kWorkerThread + 0x30:
        ctx.pc = kWorkerThread + 0x30;
        if (chargeLoopBackEdge(rt)) return;
        return;
    }
}

// 0x100140 wait_vblank
void waitVblank(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kWaitVblank:
        ctx.pc = kWaitVblank;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, reg32(ctx, kRegGp) + (kVblankSemaAddr - kDataBase)));
        syscallAt(rt, rdram, ctx, kWaitVblank + 0x0C, 0x44);  // WaitSema
        [[fallthrough]];
    case kWaitVblank + 0x0C:
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

// 0x100160 vblank_handler
void vblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kVblankHandler:
        ctx.pc = kVblankHandler + 0x04;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, kDataBase + (kVblankSemaAddr - kDataBase)));
        syscallAt(rt, rdram, ctx, kVblankHandler + 0x10, -0x43);  // iSignalSema
        [[fallthrough]];
    case kVblankHandler + 0x10:
        reg(ctx, kRegV0) = 0;
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

// Every entry and resume point gets its slot, as the translator's filler does during
// static initialisation.
struct Register {
    Register() {
        for (uint32_t pc : {kEntry, kEntry + 0x14, kEntry + 0x20}) bind(pc, guestStart);
        for (uint32_t pc : {kGuestMain, kGuestMain + 0x18, kGuestMain + 0x24, kGuestMain + 0x30, kGuestMain + 0x40,
                            kGuestMain + 0x5C, kGuestMain + 0x68, kGuestMain + 0x70, kGuestMain + 0x74,
                            kGuestMain + 0x80, kGuestMain + 0x88, kGuestMain + 0x9C, kGuestMain + 0xA8})
            bind(pc, guestMain);
        for (uint32_t pc : {kWorkerThread, kWorkerThread + 0x04, kWorkerThread + 0x0C, kWorkerThread + 0x28,
                            kWorkerThread + 0x30})
            bind(pc, workerThread);
        for (uint32_t pc : {kWaitVblank, kWaitVblank + 0x0C}) bind(pc, waitVblank);
        for (uint32_t pc : {kVblankHandler, kVblankHandler + 0x10}) bind(pc, vblankHandler);
    }
} registerScene1;

}  // namespace
}  // namespace sample_guest
