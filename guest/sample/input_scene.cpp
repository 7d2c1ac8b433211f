// Scene 7, input: library_scene ends in a jump to input_setup, which creates the input
// thread's semaphore, installs a second vertical-blank handler that signals it, and
// starts the input thread. The thread opens pad port 0 through the pad library and,
// every frame, reads it and redraws a strip of sixteen marks, one per button in reply
// bit order: a pressed button's mark turns red, a released one has the background's
// colour. With the automated-test input script the marks follow the scripted buttons.
// input_setup ends in a jump to the movie scene's set-up (movie_scene.cpp).
//
// The three pad-library entry points are bound to the runtime's stubs, as generated
// code binds a replaced function.

#include "guest/sample/guest_code.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "stubs/sce/pad_stubs.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr int kT2 = 10;
constexpr int kT3 = 11;

// 0x1003B8 input_setup
void inputSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runThreadSceneSetup(rt, rdram, ctx, kInputThreadScene);
    // j movie_setup: a tail call, so movie_setup returns to our caller.
    callGuestFunction(rt, rdram, ctx, kMovieSetup, kInputSetup + 0x44, 0, 0, "J");
}

// 0x100410 input_vblank_handler
void inputVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runSignalSemaHandler(rt, rdram, ctx, kInputVblankHandler, kInputSemaAddr);
}

constexpr uint32_t kLoop = kInputThread + 0x18;
constexpr uint32_t kAfterWait = kInputThread + 0x24;
constexpr uint32_t kAfterRead = kInputThread + 0x34;
constexpr uint32_t kMarksStart = kInputThread + 0x44;
constexpr uint32_t kAfterDraw = kMarksStart + 4 + 16 * 7 * 4 + 12;

// 0x100430 input_thread
void inputThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kInputThread:
        if (!jal(kLibPadInit, kInputThread)) return;
        [[fallthrough]];
    case kInputThread + 0x08:
        reg(ctx, kRegA0) = 0;
        reg(ctx, kRegA1) = 0;
        setReg32(ctx, kRegA2, gp + (kPadDmaBufferAddr - kDataBase));  // delay slot
        if (!jal(kLibPadPortOpen, kInputThread + 0x10)) return;
        [[fallthrough]];
    case kLoop:
        for (;;) {
            ctx.pc = kLoop;
            setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, gp + (kInputSemaAddr - kDataBase)));
            syscallAt(rt, rdram, ctx, kAfterWait, 0x44);  // WaitSema
            [[fallthrough]];
    case kAfterWait:
            reg(ctx, kRegA0) = 0;
            reg(ctx, kRegA1) = 0;
            setReg32(ctx, kRegA2, gp + (kPadReplyAddr - kDataBase));  // delay slot
            if (!jal(kLibPadRead, kInputThread + 0x2C)) return;
            [[fallthrough]];
    case kAfterRead: {
            setReg32(ctx, kT0, 0xFFFF);  // no reply: nothing pressed
            if (reg(ctx, kRegV0) != 0) {
                ctx.pc = kInputThread + 0x40;
                setReg32(ctx, kT0, guestLoad16(rt, rdram, ctx, gp + (kPadReplyAddr + 2 - kDataBase)));
            }
            setReg32(ctx, kT3, kInputMarkRed);
            uint32_t pc = kMarksStart + 4;
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t released = (reg32(ctx, kT0) >> i) & 1;
                setReg32(ctx, kT1, (0u - released) & (kInputMarkRed - kInputBackgroundRed));
                setReg32(ctx, kT2, reg32(ctx, kT3) - reg32(ctx, kT1));
                ctx.pc = pc + 5 * 4;
                guestStore32(rt, rdram, ctx, gp + (inputMarkRedAddr(i, 0) - kDataBase), reg32(ctx, kT2));
                ctx.pc = pc + 6 * 4;
                guestStore32(rt, rdram, ctx, gp + (inputMarkRedAddr(i, 1) - kDataBase), reg32(ctx, kT2));
                pc += 7 * 4;
            }
            setReg32(ctx, kRegA0, gp + (kInputPacketAddr - kDataBase));
            setReg32(ctx, kRegA1, kInputPacketQwc);  // delay slot
            if (!jal(kDrawPacket, kAfterDraw - 8)) return;
        }
            [[fallthrough]];
    case kAfterDraw:
            ctx.pc = kLoop;  // b loop
            if (chargeLoopBackEdge(rt)) return;
        }
    }
}

struct Register {
    Register() {
        bind(kInputSetup, inputSetup);
        for (uint32_t offset : kThreadSceneResumes) bind(kInputSetup + offset, inputSetup);
        for (uint32_t pc : {kInputVblankHandler, kInputVblankHandler + 0x10}) bind(pc, inputVblankHandler);
        for (uint32_t pc : {kInputThread, kInputThread + 0x08, kLoop, kAfterWait, kAfterRead, kAfterDraw})
            bind(pc, inputThread);
        bind(kLibPadInit, ps2_stubs::stubWrapper<&ps2_stubs::scePadInit>);
        bind(kLibPadPortOpen, ps2_stubs::stubWrapper<&ps2_stubs::scePadPortOpen>);
        bind(kLibPadRead, ps2_stubs::stubWrapper<&ps2_stubs::scePadRead>);
    }
} registerScene7;

}  // namespace
}  // namespace sample_guest
