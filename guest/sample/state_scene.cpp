// Scene 8, save states: iop_setup ends in a jump to state_setup, which creates the
// state thread's semaphore, installs a vertical-blank handler that signals it, and starts
// the thread. Every frame the thread counts the frame. Once the input scene's pad reply
// shows START and SELECT held together it sets a latch in guest memory, and from then on
// draws a sprite whose green steps with the count. Nothing but guest memory remembers the
// latch, so a run that loads a state taken after the press draws the sprite only if the
// state carried that memory back.

#include "guest/sample/guest_code.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr int kT2 = 10;

// 0x100A00 state_setup
void stateSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runThreadSceneSetup(rt, rdram, ctx, kStateThreadScene);
    ctx.pc = reg32(ctx, kRegRa);  // jr ra
}

// 0x100990 state_vblank_handler
void stateVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runSignalSemaHandler(rt, rdram, ctx, kStateVblankHandler, kStateSemaAddr);
}

constexpr uint32_t kLoop = kStateThread;
constexpr uint32_t kAfterWait = kStateThread + 0x0C;
constexpr uint32_t kLatched = kStateThread + 0x48;
constexpr uint32_t kAfterDraw = kStateThread + 0x80;

// 0x1009B0 state_thread
void stateThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto data = [&](uint32_t address) { return gp + (address - kDataBase); };
    switch (ctx.pc) {
    default:
    case kLoop:
        for (;;) {
            ctx.pc = kLoop;
            setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, data(kStateSemaAddr)));
            syscallAt(rt, rdram, ctx, kAfterWait, 0x44);  // WaitSema
            [[fallthrough]];
    case kAfterWait:
            ctx.pc = kAfterWait;
            setReg32(ctx, kT0, guestLoad32(rt, rdram, ctx, data(kStateCounterAddr)) + 1);
            ctx.pc = kStateThread + 0x14;
            guestStore32(rt, rdram, ctx, data(kStateCounterAddr), reg32(ctx, kT0));
            ctx.pc = kStateThread + 0x18;
            setReg32(ctx, kT1, guestLoad32(rt, rdram, ctx, data(kStateLatchAddr)));
            if (reg32(ctx, kT1) == 0) {
                ctx.pc = kStateThread + 0x24;
                setReg32(ctx, kT2, guestLoad8(rt, rdram, ctx, data(kPadReplyAddr + 1)));
                bool pressed = false;
                if (reg32(ctx, kT2) != 0) {
                    ctx.pc = kStateThread + 0x30;
                    setReg32(ctx, kT2, guestLoad16(rt, rdram, ctx, data(kPadReplyAddr + 2)) & kStateLatchButtons);
                    pressed = reg32(ctx, kT2) == 0;
                }
                if (!pressed) {
                    ctx.pc = kLoop;  // b loop
                    if (chargeLoopBackEdge(rt)) return;
                    continue;
                }
                setReg32(ctx, kT1, 1);
                ctx.pc = kStateThread + 0x44;
                guestStore32(rt, rdram, ctx, data(kStateLatchAddr), 1);
            }
            // kLatched: green = ((count + 8) >> 4 & 7) * 32 | low bits.
            setReg32(ctx, kT2, stateSpriteGreen(reg32(ctx, kT0)));
            ctx.pc = kLatched + 0x24;
            guestStore32(rt, rdram, ctx, data(stateSpriteGreenAddr(0)), reg32(ctx, kT2));
            ctx.pc = kLatched + 0x28;
            guestStore32(rt, rdram, ctx, data(stateSpriteGreenAddr(1)), reg32(ctx, kT2));
            setReg32(ctx, kRegA0, data(kStatePacketAddr));
            setReg32(ctx, kRegA1, kStatePacketQwc);  // delay slot
            if (!jalAt(rt, rdram, ctx, kDrawPacket, kAfterDraw - 8)) return;
            [[fallthrough]];
    case kAfterDraw:
            ctx.pc = kLoop;  // b loop
            if (chargeLoopBackEdge(rt)) return;
        }
    }
}

struct Register {
    Register() {
        bind(kStateSetup, stateSetup);
        for (uint32_t offset : kThreadSceneResumes) bind(kStateSetup + offset, stateSetup);
        for (uint32_t pc : {kStateVblankHandler, kStateVblankHandler + 0x10}) bind(pc, stateVblankHandler);
        for (uint32_t pc : {kLoop, kAfterWait, kAfterDraw}) bind(pc, stateThread);
    }
} registerScene8;

}  // namespace
}  // namespace sample_guest
