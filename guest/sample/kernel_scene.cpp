// Scene 2, kernel: an event flag the two threads meet at, and an alarm. guest_main
// creates the flag and sets the alarm before it starts the worker; the worker sets its
// bit when its frames are done, the alarm's handler sets the other from interrupt
// context about ten frames in; after its own frames guest_main waits for both bits and
// keeps what it saw in the data segment, then draws the done mark in context 2.

#include "guest/sample/guest_code.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

// 0x100180 kernel_scene_start
void kernelSceneStart(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    switch (ctx.pc) {
    default:
    case kKernelSceneStart:
        setReg32(ctx, kRegA0, gp + (kEventFlagParamAddr - kDataBase));
        syscallAt(rt, rdram, ctx, kKernelSceneStart + 0x0C, 0x50);  // CreateEventFlag
        [[fallthrough]];
    case kKernelSceneStart + 0x0C:
        ctx.pc = kKernelSceneStart + 0x0C;
        guestStore32(rt, rdram, ctx, gp + (kEventFlagIdAddr - kDataBase), reg32(ctx, kRegV0));
        setReg32(ctx, kRegA0, kAlarmTicks);
        setReg32(ctx, kRegA1, kAlarmHandler);
        reg(ctx, kRegA2) = 0;
        syscallAt(rt, rdram, ctx, kKernelSceneStart + 0x28, 24);  // SetAlarm
        [[fallthrough]];
    case kKernelSceneStart + 0x28:
        ctx.pc = kKernelSceneStart + 0x28;
        guestStore32(rt, rdram, ctx, gp + (kAlarmIdAddr - kDataBase), reg32(ctx, kRegV0));
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

// 0x1001C0 kernel_scene_finish
void kernelSceneFinish(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kKernelSceneFinish:
        ctx.pc = kKernelSceneFinish;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, reg32(ctx, kRegGp) + (kEventFlagIdAddr - kDataBase)));
        setReg32(ctx, kRegA1, kAllKernelBits);
        reg(ctx, kRegA2) = 0;  // AND, no clear
        setReg32(ctx, kRegA3, reg32(ctx, kRegGp) + (kEventBitsAddr - kDataBase));
        syscallAt(rt, rdram, ctx, kKernelSceneFinish + 0x18, 0x56);  // WaitEventFlag
        [[fallthrough]];
    case kKernelSceneFinish + 0x18:
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

// 0x1001E0 alarm_handler: runs in interrupt context, so it takes the data address
// itself instead of trusting gp.
void alarmHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kAlarmHandler:
        ctx.pc = kAlarmHandler + 0x04;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, kDataBase + (kEventFlagIdAddr - kDataBase)));
        setReg32(ctx, kRegA1, kAlarmBit);
        syscallAt(rt, rdram, ctx, kAlarmHandler + 0x14, -0x53);  // iSetEventFlag
        [[fallthrough]];
    case kAlarmHandler + 0x14:
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

struct Register {
    Register() {
        for (uint32_t pc : {kKernelSceneStart, kKernelSceneStart + 0x0C, kKernelSceneStart + 0x28})
            bind(pc, kernelSceneStart);
        for (uint32_t pc : {kKernelSceneFinish, kKernelSceneFinish + 0x18}) bind(pc, kernelSceneFinish);
        for (uint32_t pc : {kAlarmHandler, kAlarmHandler + 0x14}) bind(pc, alarmHandler);
    }
} registerScene2;

}  // namespace
}  // namespace sample_guest
