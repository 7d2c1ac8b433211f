// Scene 4, library calls: the guest's C library and SDK functions bound to the runtime's
// stubs. picture_setup ends in a jump here; library_scene copies the message with
// strcpy, checks the copy with strcmp and strlen and, when both agree, calls
// library_text, which formats the caption with sprintf, checks its length and text,
// sets the display through sceGsPutDispEnv and only then copies the scene's GIF packet
// with memcpy to where the frame loop draws it from (draw_packet sends it with
// sceDmaSendN). A stub that gets any of it wrong leaves the picture undrawn.
// library_scene ends in a jump to the input scene's set-up.
//
// The library entry points are bound the way generated code binds a replaced function:
// the slot of the guest address holds ps2_stubs::stubWrapper<&stub>.

#include "guest/sample/guest_code.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "stubs/libc/memory_functions.h"
#include "stubs/libc/printf_functions.h"
#include "stubs/libc/string_functions.h"
#include "stubs/sce/dma_stubs.h"
#include "stubs/sce/gs_stubs.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr uint32_t kDone = kLibraryScene + 0x5C;

// 0x100260 library_scene
void libraryScene(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kLibraryScene: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 16);
        ctx.pc = kLibraryScene + 0x04;
        guestStore32(rt, rdram, ctx, reg32(ctx, kRegSp) + 12, reg32(ctx, kRegRa));
        setReg32(ctx, kRegA0, gp + (kMessageCopyAddr - kDataBase));
        setReg32(ctx, kRegA1, gp + (kMessageAddr - kDataBase));
        if (!jal(kLibStrcpy, kLibraryScene + 0x10)) return;
    }
        [[fallthrough]];
    case kLibraryScene + 0x18:
        setReg32(ctx, kRegA0, gp + (kMessageCopyAddr - kDataBase));
        setReg32(ctx, kRegA1, gp + (kMessageAddr - kDataBase));
        if (!jal(kLibStrcmp, kLibraryScene + 0x20)) return;
        [[fallthrough]];
    case kLibraryScene + 0x28:
        if (reg(ctx, kRegV0) != 0) goto done;  // bne v0, zero, done
        setReg32(ctx, kRegA0, gp + (kMessageCopyAddr - kDataBase));
        if (!jal(kLibStrlen, kLibraryScene + 0x34)) return;
        [[fallthrough]];
    case kLibraryScene + 0x3C:
        setReg32(ctx, kT0, sizeof(kMessage) - 1);
        if (reg(ctx, kRegV0) != reg(ctx, kT0)) goto done;  // bne v0, t0, done
        setReg32(ctx, kRegA0, gp + (kScenePacketCopyAddr - kDataBase));
        setReg32(ctx, kRegA1, gp + (kScenePacketAddr - kDataBase));
        setReg32(ctx, kRegA2, kScenePacketQwc * 16);
        if (!jal(kLibraryText, kLibraryScene + 0x54)) return;
        [[fallthrough]];
    case kDone:
    done: {
        ctx.pc = kDone;
        const uint32_t sp = reg32(ctx, kRegSp);
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 12));
        setReg32(ctx, kRegSp, sp + 16);  // delay slot of the jump
        // j input_setup: a tail call, so input_setup returns to our caller.
        callGuestFunction(rt, rdram, ctx, kInputSetup, kDone + 4, 0, 0, "J");
        return;
    }
    }
}

constexpr uint32_t kTextDone = kLibraryText + 0x78;

// library_text(a0 = dest, a1 = src, a2 = bytes)
void libraryText(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kLibraryText: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 32);
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kLibraryText + 0x04;
        guestStore32(rt, rdram, ctx, sp + 28, reg32(ctx, kRegRa));
        ctx.pc = kLibraryText + 0x08;
        guestStore32(rt, rdram, ctx, sp + 16, reg32(ctx, kRegA0));
        ctx.pc = kLibraryText + 0x0C;
        guestStore32(rt, rdram, ctx, sp + 20, reg32(ctx, kRegA1));
        ctx.pc = kLibraryText + 0x10;
        guestStore32(rt, rdram, ctx, sp + 24, reg32(ctx, kRegA2));
        setReg32(ctx, kRegA0, gp + (kCaptionAddr - kDataBase));
        setReg32(ctx, kRegA1, gp + (kCaptionFormatAddr - kDataBase));
        setReg32(ctx, kRegA2, gp + (kMessageCopyAddr - kDataBase));
        setReg32(ctx, kRegA3, kSceneNumber);
        if (!jal(kLibSprintf, kLibraryText + 0x24)) return;
    }
        [[fallthrough]];
    case kLibraryText + 0x2C:
        setReg32(ctx, kT0, sizeof(kCaption) - 1);
        if (reg(ctx, kRegV0) != reg(ctx, kT0)) goto done;  // bne v0, t0, done
        setReg32(ctx, kRegA0, gp + (kCaptionAddr - kDataBase));
        setReg32(ctx, kRegA1, gp + (kCaptionTextAddr - kDataBase));
        if (!jal(kLibStrcmp, kLibraryText + 0x40)) return;
        [[fallthrough]];
    case kLibraryText + 0x48:
        if (reg(ctx, kRegV0) != 0) goto done;  // bne v0, zero, done
        setReg32(ctx, kRegA0, gp + (kDispEnvAddr - kDataBase));
        if (!jal(kLibGsPutDispEnv, kLibraryText + 0x54)) return;
        [[fallthrough]];
    case kLibraryText + 0x5C: {
        if (reg(ctx, kRegV0) != 0) goto done;  // bne v0, zero, done
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kLibraryText + 0x64;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, sp + 16));
        ctx.pc = kLibraryText + 0x68;
        setReg32(ctx, kRegA1, guestLoad32(rt, rdram, ctx, sp + 20));
        ctx.pc = kLibraryText + 0x6C;
        setReg32(ctx, kRegA2, guestLoad32(rt, rdram, ctx, sp + 24));
        if (!jal(kLibMemcpy, kLibraryText + 0x70)) return;
    }
        [[fallthrough]];
    case kTextDone:
    done: {
        ctx.pc = kTextDone;
        const uint32_t sp = reg32(ctx, kRegSp);
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 28));
        setReg32(ctx, kRegSp, sp + 32);
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
    }
}

struct Register {
    Register() {
        for (uint32_t pc : {kLibraryScene, kLibraryScene + 0x18, kLibraryScene + 0x28, kLibraryScene + 0x3C, kDone})
            bind(pc, libraryScene);
        for (uint32_t pc : {kLibraryText, kLibraryText + 0x2C, kLibraryText + 0x48, kLibraryText + 0x5C, kTextDone})
            bind(pc, libraryText);
        bind(kLibSprintf, ps2_stubs::stubWrapper<&ps2_stubs::sprintf>);
        bind(kLibDmaSendN, ps2_stubs::stubWrapper<&ps2_stubs::sceDmaSendN>);
        bind(kLibGsPutDispEnv, ps2_stubs::stubWrapper<&ps2_stubs::sceGsPutDispEnv>);
        bind(kLibStrcpy, ps2_stubs::stubWrapper<&ps2_stubs::strcpy>);
        bind(kLibStrcmp, ps2_stubs::stubWrapper<&ps2_stubs::strcmp>);
        bind(kLibStrlen, ps2_stubs::stubWrapper<&ps2_stubs::strlen>);
        bind(kLibMemcpy, ps2_stubs::stubWrapper<&ps2_stubs::memcpy>);
    }
} registerScene4;

}  // namespace
}  // namespace sample_guest
