// Scene 7, sound: movie_setup ends in a jump to sound_setup, which resets the IOP (once,
// before the first module goes onto it, as a game does at boot), loads the sample's
// own sound library (\SOUND\LIBSD.IRX, the "libsd" export table) and then, when that
// worked, the tone module (\SOUND\TONE.IRX) from the disc onto the IOP, and ends in a
// jump to vu_setup (vu_scene.cpp). The tone module's thread does the rest on the IOP
// through the library: a looping VAG tone into sound RAM by DMA, pitch, envelope and
// volumes, key-on, a pitch change, key-off (guest/sample/irx/tone.c).
//
// sceSifLoadModule is bound to the runtime's stub, as generated code binds a replaced
// function.

#include "guest/sample/guest_code.h"
#include "iop/sif/sif_module_registry.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_stub.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr uint32_t kAfterReset = kSoundSetup + 0x10;
constexpr uint32_t kAfterLibrary = kSoundSetup + 0x20;
constexpr uint32_t kDone = kSoundSetup + 0x34;

// 0x100948 sound_setup
void soundSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kSoundSetup: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 16);
        ctx.pc = kSoundSetup + 0x04;
        guestStore32(rt, rdram, ctx, reg32(ctx, kRegSp) + 12, reg32(ctx, kRegRa));
        if (!jal(kLibSifResetIop, kSoundSetup + 0x08)) return;
    }
        [[fallthrough]];
    case kAfterReset:
        setReg32(ctx, kRegA0, gp + (kSoundLibsdPathAddr - kDataBase));
        reg(ctx, kRegA1) = 0;
        reg(ctx, kRegA2) = 0;  // delay slot
        if (!jal(kLibSifLoadModule, kSoundSetup + 0x18)) return;
        [[fallthrough]];
    case kAfterLibrary:
        reg(ctx, kRegA1) = 0;  // delay slot of the branch
        if (static_cast<int32_t>(reg32(ctx, kRegV0)) >= 0) {  // bltz v0, done
            setReg32(ctx, kRegA0, gp + (kSoundTonePathAddr - kDataBase));
            reg(ctx, kRegA2) = 0;  // delay slot
            if (!jal(kLibSifLoadModule, kSoundSetup + 0x2C)) return;
        }
        [[fallthrough]];
    case kDone: {
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kDone;
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 12));
        setReg32(ctx, kRegSp, sp + 16);
        // j vu_setup: a tail call, so vu_setup returns to our caller.
        callGuestFunction(rt, rdram, ctx, kVuSetup, kDone + 0x08, 0, 0, "J");
        return;
    }
    }
}

struct Register {
    Register() {
        for (uint32_t pc : {kSoundSetup, kAfterReset, kAfterLibrary, kDone}) bind(pc, soundSetup);
        bind(kLibSifLoadModule, ps2_stubs::stubWrapper<&ps2_stubs::sceSifLoadModuleStub>);
    }
} registerScene7Sound;

}  // namespace
}  // namespace sample_guest
