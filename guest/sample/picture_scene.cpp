// Scene 3, picture: guest_main sets the display up through the GS privileged registers
// (64-bit stores from values in the data segment), then every frame sends the scene's
// GIF packet on PATH3 with a normal-mode DMA of the GIF channel (the DMA library's
// sceDmaSendN, bound to its stub): register setup by A+D, a background sprite, a flat
// and a Gouraud triangle, a line and points, all in context 1. Once the kernel scene is done a second packet draws a mark in context 2.
// The frame loop draws the copy that the library scene made of the packet.

#include "guest/sample/guest_code.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr uint32_t kGsPrivBase = 0x12000000;
constexpr uint32_t kGifChannelIndex = 2;  // the DMA library's channel number of GIF

// 0x100200 picture_setup
void pictureSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    setReg32(ctx, kT0, kGsPrivBase);
    struct Store {
        uint32_t valueAddr, regOffset;
    };
    // ld t1, value(gp); sd t1, offset(t0), for PMODE, SMODE2, DISPFB1, DISPLAY1.
    constexpr Store kStores[] = {
        {kPmodeValueAddr, 0x00}, {kSmode2ValueAddr, 0x20}, {kDispfb1ValueAddr, 0x70}, {kDisplay1ValueAddr, 0x80}};
    uint32_t pc = kPictureSetup + 0x04;
    for (const Store& s : kStores) {
        ctx.pc = pc;
        reg(ctx, kT1) = guestLoad64(rt, rdram, ctx, gp + (s.valueAddr - kDataBase));
        ctx.pc = pc + 4;
        guestStore64(rt, rdram, ctx, reg32(ctx, kT0) + s.regOffset, reg(ctx, kT1));
        pc += 8;
    }
    // j library_scene: a tail call, so library_scene returns to our caller.
    callGuestFunction(rt, rdram, ctx, kLibraryScene, kPictureSetup + 0x24, 0, 0, "J");
}

// 0x100240 draw_packet(a0 = packet, a1 = quadwords): sceDmaSendN(GIF, packet,
// quadwords) as a tail call, so the library returns to our caller.
void drawPacket(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    setReg32(ctx, kRegA2, reg32(ctx, kRegA1));
    setReg32(ctx, kRegA1, reg32(ctx, kRegA0));
    setReg32(ctx, kRegA0, kGifChannelIndex);  // the delay slot
    callGuestFunction(rt, rdram, ctx, kLibDmaSendN, kDrawPacket + 0x08, 0, 0, "J");
}

struct Register {
    Register() {
        bind(kPictureSetup, pictureSetup);
        bind(kDrawPacket, drawPacket);
    }
} registerScene3;

}  // namespace
}  // namespace sample_guest
