// Scene 5, IOP: vu_setup ends in a jump to iop_setup, which creates the scene's
// semaphore, installs a vertical-blank handler that signals it, starts the IOP thread
// and ends in a jump to state_setup (state_scene.cpp).
// The thread (on an IOP that sound_setup reset before the first module load) loads
// cdrom0:\IOP\SAMPLE.IRX;1 from the disc over SIF, binds the module's RPC service (once
// a frame until the module's own thread has registered it) and calls it: the module,
// running on the IOP, reads \DATA\SAMPLE.BIN;1 through the IOP CD library and answers
// its size, its CRC-32 and the request's colour turned round. The thread then finds the
// same file with sceCdSearchFile, reads it by LBN with sceCdRead, takes its CRC-32 with
// the guest's own crc32 and writes one line with both to "host0:IOP.LOG". On memory card 0 it reads the save of the previous start
// and saves again with the count one higher (the card keeps the earlier version in its
// .backups), logging both. Three marks then show the results on screen every frame.
// Without the module it logs that and ends, before it touches the card.
//
// The SIF, CD, memory-card and file library functions are bound to the runtime's stubs,
// as generated code binds a replaced function. The thread keeps its bss in s1 and its
// read-only data in s2; its helpers use the caller's.

#include "guest/sample/guest_code.h"
#include "io/cdvd_stubs.h"
#include "io/fio_stubs.h"
#include "io/memcard_stubs.h"
#include "iop/sif/sif_module_registry.h"
#include "iop/sif/sif_rpc.h"
#include "iop/sif/sif_transfer.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "tools/sample_elf_layout.h"

namespace sample_guest {
namespace {

using namespace sample_elf;
using namespace r5900;

constexpr int kT2 = 10;
constexpr int kT3 = 11;
constexpr int kS1 = 17;
constexpr int kS2 = 18;

// 0x101870 iop_setup: CreateSema, AddIntcHandler, CreateThread, StartThread, each resumed
// behind its syscall, then the tail call.
void iopSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runFarThreadSceneSetup(rt, rdram, ctx, kIopThreadScene);
    // j state_setup: a tail call, so state_setup returns to our caller.
    callGuestFunction(rt, rdram, ctx, kStateSetup, kIopSetup + 0x50, 0, 0, "J");
}

// 0x1018D0 iop_vblank_handler
void iopVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runSignalSemaHandler(rt, rdram, ctx, kIopVblankHandler, kIopSceneBss + kIopSema);
}

// 0x1018F0 iop_mc_wait: sceMcSync(0, &function, &result), v0 = the result.
void iopMcWait(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t s1 = reg32(ctx, kS1);
    switch (ctx.pc) {
    default:
    case kIopMcWait: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 16);
        ctx.pc = kIopMcWait + 0x04;
        guestStore32(rt, rdram, ctx, reg32(ctx, kRegSp) + 12, reg32(ctx, kRegRa));
        reg(ctx, kRegA0) = 0;
        setReg32(ctx, kRegA1, s1 + kIopMcFunction);
        setReg32(ctx, kRegA2, s1 + kIopMcResult);  // delay slot
        if (!jalAt(rt, rdram, ctx, kLibMcSync, kIopMcWait + 0x10)) return;
    }
        [[fallthrough]];
    case kIopMcWait + 0x18: {
        ctx.pc = kIopMcWait + 0x18;
        setReg32(ctx, kRegV0, guestLoad32(rt, rdram, ctx, s1 + kIopMcResult));
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kIopMcWait + 0x1C;
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 12));
        setReg32(ctx, kRegSp, sp + 16);
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
    }
}

// 0x101920 iop_write_line(a0 = length)
void iopWriteLine(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t s1 = reg32(ctx, kS1);
    reg(ctx, kRegA2) = reg(ctx, kRegA0);
    setReg32(ctx, kRegA1, s1 + kIopLine);
    ctx.pc = kIopWriteLine + 0x08;
    setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, s1 + kIopLogFd));
    // j sceWrite: a tail call, so sceWrite returns to our caller.
    callGuestFunction(rt, rdram, ctx, kLibSceWrite, kIopWriteLine + 0x0C, 0, 0, "J");
}

// 0x101940 iop_set_mark(a0 = RGBAQ of vertex 0, a1 = colour)
void iopSetMark(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t at = reg32(ctx, kRegA0), colour = reg32(ctx, kRegA1);
    for (uint32_t channel = 0; channel < 3; ++channel) {
        setReg32(ctx, kT0, (colour >> (8 * channel)) & 0xFF);
        ctx.pc = kIopSetMark + 0x04 + 0x10 * channel;
        guestStore32(rt, rdram, ctx, at + 4 * channel, reg32(ctx, kT0));
        ctx.pc += 4;
        guestStore32(rt, rdram, ctx, at + 32 + 4 * channel, reg32(ctx, kT0));
    }
    ctx.pc = reg32(ctx, kRegRa);  // jr ra
}

constexpr uint32_t kC = kIopCardTransfer;
constexpr uint32_t kCardResumes[] = {kC + 0x24, kC + 0x2C, kC + 0x48, kC + 0x50, kC + 0x5C, kC + 0x64};

// 0x101970 iop_card_transfer(a0 = open mode, a1 = sceMcRead or sceMcWrite, a2 = buffer)
void iopCardTransfer(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t s1 = reg32(ctx, kS1);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    switch (ctx.pc) {
    default:
    case kC: {
        setReg32(ctx, kRegSp, reg32(ctx, kRegSp) - 32);
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kC + 0x04;
        guestStore32(rt, rdram, ctx, sp + 28, reg32(ctx, kRegRa));
        ctx.pc = kC + 0x08;
        guestStore32(rt, rdram, ctx, sp + 20, reg32(ctx, kRegA1));
        ctx.pc = kC + 0x0C;
        guestStore32(rt, rdram, ctx, sp + 24, reg32(ctx, kRegA2));
        reg(ctx, kRegA3) = reg(ctx, kRegA0);
        reg(ctx, kRegA0) = 0;
        reg(ctx, kRegA1) = 0;
        setReg32(ctx, kRegA2, reg32(ctx, kS2) + (kIopCardFileAddr - kIopRodata));  // delay slot
        if (!jal(kLibMcOpen, kC + 0x1C)) return;
    }
        [[fallthrough]];
    case kC + 0x24:
        if (!jal(kIopMcWait, kC + 0x24)) return;
        [[fallthrough]];
    case kC + 0x2C: {
        ctx.pc = kC + 0x30;
        guestStore32(rt, rdram, ctx, s1 + kIopCardFd, reg32(ctx, kRegV0));  // delay slot
        if (static_cast<int32_t>(reg32(ctx, kRegV0)) < 0) goto done;
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kC + 0x34;
        setReg32(ctx, kT0, guestLoad32(rt, rdram, ctx, sp + 20));
        reg(ctx, kRegA0) = reg(ctx, kRegV0);
        ctx.pc = kC + 0x3C;
        setReg32(ctx, kRegA1, guestLoad32(rt, rdram, ctx, sp + 24));
        setReg32(ctx, kRegA2, kIopSaveBytes);  // delay slot
        // jalr t0
        setReg32(ctx, kRegRa, kC + 0x48);
        ctx.pc = reg32(ctx, kT0);
        if (!callGuestFunction(rt, rdram, ctx, reg32(ctx, kT0), kC + 0x40, kC + 0x48, 3, "JALR")) return;
    }
        [[fallthrough]];
    case kC + 0x48:
        if (!jal(kIopMcWait, kC + 0x48)) return;
        [[fallthrough]];
    case kC + 0x50:
        ctx.pc = kC + 0x50;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, s1 + kIopCardFd));
        if (!jal(kLibMcClose, kC + 0x54)) return;
        [[fallthrough]];
    case kC + 0x5C:
        if (!jal(kIopMcWait, kC + 0x5C)) return;
        [[fallthrough]];
    case kC + 0x64:
    done: {
        const uint32_t sp = reg32(ctx, kRegSp);
        ctx.pc = kC + 0x64;
        setReg32(ctx, kRegRa, guestLoad32(rt, rdram, ctx, sp + 28));
        setReg32(ctx, kRegSp, sp + 32);
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
    }
}

constexpr uint32_t kT = kIopThread;
constexpr uint32_t kBindLoop = kT + 0x4C, kBound = kT + 0x88, kDiscDone = kT + 0x114, kNoSave = kT + 0x1AC,
                   kSave = kT + 0x1B8, kSaved = kT + 0x1FC, kMark1 = kT + 0x248, kMark2 = kT + 0x270,
                   kCloseLog = kT + 0x288, kDrawLoop = kT + 0x294, kNoModule = kT + 0x2B4, kHang = kT + 0x2DC;
constexpr uint32_t kResumes[] = {kT + 0x1C,  kT + 0x28,  kT + 0x30,  kT + 0x40,  kT + 0x60,  kT + 0x80,
                                 kT + 0xA4,  kT + 0xCC,  kT + 0xD4,  kT + 0xE0,  kT + 0x100, kT + 0x110,
                                 kT + 0x138, kT + 0x140, kT + 0x148, kT + 0x158, kT + 0x160, kT + 0x174,
                                 kT + 0x1A4, kT + 0x1C0, kT + 0x214, kT + 0x21C, kT + 0x22C, kT + 0x2A0,
                                 kT + 0x2AC, kT + 0x2C0, kT + 0x2C8, kT + 0x2D4};

// 0x1019E0 iop_thread
void iopThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    auto load = [&](uint32_t pc, uint32_t offset) {
        ctx.pc = pc;
        return guestLoad32(rt, rdram, ctx, reg32(ctx, kS1) + offset);
    };
    auto store = [&](uint32_t pc, uint32_t offset, uint32_t value) {
        ctx.pc = pc;
        guestStore32(rt, rdram, ctx, reg32(ctx, kS1) + offset, value);
    };
    auto bss = [&](uint32_t offset) { return reg32(ctx, kS1) + offset; };
    auto ro = [&](uint32_t address) { return reg32(ctx, kS2) + (address - kIopRodata); };
    switch (ctx.pc) {
    default:
    case kT:
        setReg32(ctx, kS1, kIopSceneBss);
        setReg32(ctx, kS2, kIopRodata);
        setReg32(ctx, kRegA0, ro(kIopLogPathAddr));
        setReg32(ctx, kRegA1, kIopLogFlags);  // delay slot
        if (!jal(kLibSceOpen, kT + 0x14)) return;
        [[fallthrough]];
    case kT + 0x1C:
        store(kT + 0x1C, kIopLogFd, reg32(ctx, kRegV0));
        reg(ctx, kRegA0) = 0;  // delay slot
        if (!jal(kLibSifInitRpc, kT + 0x20)) return;
        [[fallthrough]];
    case kT + 0x28:  // two nops: sound_setup reset the IOP before the first module load
    case kT + 0x30:
        setReg32(ctx, kRegA0, ro(kIopModulePathAddr));
        reg(ctx, kRegA1) = 0;
        reg(ctx, kRegA2) = 0;  // delay slot
        if (!jal(kLibSifLoadModule, kT + 0x38)) return;
        [[fallthrough]];
    case kT + 0x40:
        store(kT + 0x40, kIopModuleId, reg32(ctx, kRegV0));
        setReg32(ctx, kS0, kIopBindTries);  // delay slot of bltz
        if (static_cast<int32_t>(reg32(ctx, kRegV0)) < 0) goto noModule;
        [[fallthrough]];
    case kBindLoop:
        for (;;) {
            setReg32(ctx, kRegA0, bss(kIopClient));
            setReg32(ctx, kRegA1, SAMPLE_RPC_SID);
            reg(ctx, kRegA2) = 0;  // delay slot
            if (!jal(kLibSifBindRpc, kT + 0x58)) return;
            [[fallthrough]];
    case kT + 0x60:
            setReg32(ctx, kT0, load(kT + 0x60, kIopClient + 36));
            setReg32(ctx, kS0, reg32(ctx, kS0) - 1);  // delay slot
            if (reg32(ctx, kT0) != 0) goto bound;
            if (reg32(ctx, kS0) == 0) goto noModule;
            setReg32(ctx, kRegA0, load(kT + 0x74, kIopSema));
            syscallAt(rt, rdram, ctx, kT + 0x80, 0x44);  // WaitSema
            [[fallthrough]];
    case kT + 0x80:
            ctx.pc = kBindLoop;  // b bind_loop
            if (chargeLoopBackEdge(rt)) return;
        }
    case kBound:
    bound:
        setReg32(ctx, kT0, kIopRequestColour);
        store(kT + 0x90, kIopRequest, reg32(ctx, kT0));
        setReg32(ctx, kRegA0, bss(kIopRequest + SAMPLE_RPC_PATH_OFFSET));
        setReg32(ctx, kRegA1, ro(kIopDataPathAddr));
        setReg32(ctx, kRegA2, sizeof(kIopDataPath));  // delay slot
        if (!jal(kLibMemcpy, kT + 0x9C)) return;
        [[fallthrough]];
    case kT + 0xA4:
        setReg32(ctx, kRegA0, bss(kIopClient));
        setReg32(ctx, kRegA1, SAMPLE_RPC_READ_FILE);
        reg(ctx, kRegA2) = 0;
        setReg32(ctx, kRegA3, bss(kIopRequest));
        setReg32(ctx, kT0, SAMPLE_RPC_REQUEST_BYTES);
        setReg32(ctx, kT1, bss(kIopReply));
        setReg32(ctx, kT2, SAMPLE_RPC_REPLY_BYTES);
        reg(ctx, kT3) = 0;
        ctx.pc = kT + 0xC8;
        guestStore32(rt, rdram, ctx, reg32(ctx, kRegSp), 0);  // delay slot
        if (!jal(kLibSifCallRpc, kT + 0xC4)) return;
        [[fallthrough]];
    case kT + 0xCC:
        reg(ctx, kRegA0) = 0;  // delay slot
        if (!jal(kLibCdInit, kT + 0xCC)) return;
        [[fallthrough]];
    case kT + 0xD4:
        setReg32(ctx, kRegA0, bss(kIopFileRecord));
        setReg32(ctx, kRegA1, ro(kIopDataPathAddr));  // delay slot
        if (!jal(kLibCdSearchFile, kT + 0xD8)) return;
        [[fallthrough]];
    case kT + 0xE0:
        store(kT + 0xE4, kIopEeCrc, 0);  // delay slot
        if (reg(ctx, kRegV0) == 0) goto discDone;
        setReg32(ctx, kRegA0, load(kT + 0xE8, kIopFileRecord));
        setReg32(ctx, kRegA1, load(kT + 0xEC, kIopFileRecord + 4));
        setReg32(ctx, kRegA2, bss(kIopSectors));
        setReg32(ctx, kRegA1, reg32(ctx, kRegA1) + 2047);
        setReg32(ctx, kRegA1, reg32(ctx, kRegA1) >> 11);  // delay slot
        if (!jal(kLibCdRead, kT + 0xF8)) return;
        [[fallthrough]];
    case kT + 0x100:
        setReg32(ctx, kRegA0, bss(kIopSectors));  // delay slot
        if (reg(ctx, kRegV0) == 0) goto discDone;
        setReg32(ctx, kRegA1, load(kT + 0x10C, kIopFileRecord + 4));  // delay slot
        if (!jal(kCrc32, kT + 0x108)) return;
        [[fallthrough]];
    case kT + 0x110:
        store(kT + 0x110, kIopEeCrc, reg32(ctx, kRegV0));
        [[fallthrough]];
    case kDiscDone:
    discDone:
        setReg32(ctx, kRegA0, bss(kIopLine));
        setReg32(ctx, kRegA1, ro(kIopLineFormatAddr));
        setReg32(ctx, kRegA2, load(kT + 0x11C, kIopModuleId));
        setReg32(ctx, kRegA3, load(kT + 0x120, kIopReply));
        setReg32(ctx, kT0, load(kT + 0x124, kIopReply + 4));
        setReg32(ctx, kT1, load(kT + 0x128, kIopReply + 8));
        setReg32(ctx, kT2, load(kT + 0x12C, kIopFileRecord + 4));
        setReg32(ctx, kT3, load(kT + 0x134, kIopEeCrc));  // delay slot
        if (!jal(kLibSprintf, kT + 0x130)) return;
        [[fallthrough]];
    case kT + 0x138:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot
        if (!jal(kIopWriteLine, kT + 0x138)) return;
        [[fallthrough]];
    case kT + 0x140:
        if (!jal(kLibMcInit, kT + 0x140)) return;
        [[fallthrough]];
    case kT + 0x148:
        reg(ctx, kRegA0) = 0;
        reg(ctx, kRegA1) = 0;
        setReg32(ctx, kRegA2, ro(kIopCardDirAddr));  // delay slot
        if (!jal(kLibMcMkdir, kT + 0x150)) return;
        [[fallthrough]];
    case kT + 0x158:
        if (!jal(kIopMcWait, kT + 0x158)) return;
        [[fallthrough]];
    case kT + 0x160:
        setReg32(ctx, kRegA0, kIopCardOpenRead);
        setReg32(ctx, kRegA1, kLibMcRead);
        setReg32(ctx, kRegA2, bss(kIopCardBuffer));  // delay slot
        if (!jal(kIopCardTransfer, kT + 0x16C)) return;
        [[fallthrough]];
    case kT + 0x174:
        setReg32(ctx, kT0, load(kT + 0x178, kIopCardBuffer));  // delay slot
        if (static_cast<int32_t>(reg32(ctx, kRegV0)) < 0) goto noSave;
        setReg32(ctx, kT1, kIopSaveMagic);
        if (reg32(ctx, kT0) != reg32(ctx, kT1)) goto noSave;
        setReg32(ctx, kT0, load(kT + 0x18C, kIopCardBuffer + 4));
        store(kT + 0x190, kIopLoadedCount, reg32(ctx, kT0));
        setReg32(ctx, kRegA0, bss(kIopLine));
        setReg32(ctx, kRegA1, ro(kIopLoadedFormatAddr));
        reg(ctx, kRegA2) = reg(ctx, kT0);  // delay slot
        if (!jal(kLibSprintf, kT + 0x19C)) return;
        [[fallthrough]];
    case kT + 0x1A4:
        goto save;  // b save
    case kNoSave:
    noSave:
        setReg32(ctx, kRegA0, bss(kIopLine));
        setReg32(ctx, kRegA1, ro(kIopNoSaveTextAddr));  // delay slot
        if (!jal(kLibSprintf, kT + 0x1B0)) return;
        [[fallthrough]];
    case kSave:
    save:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot
        if (!jal(kIopWriteLine, kSave)) return;
        [[fallthrough]];
    case kT + 0x1C0:
        setReg32(ctx, kT0, kIopSaveMagic);
        store(kT + 0x1C8, kIopSaveRecord, reg32(ctx, kT0));
        setReg32(ctx, kT0, load(kT + 0x1CC, kIopLoadedCount) + 1);
        store(kT + 0x1D4, kIopSaveRecord + 4, reg32(ctx, kT0));
        setReg32(ctx, kT0, load(kT + 0x1D8, kIopEeCrc));
        store(kT + 0x1DC, kIopSaveRecord + 8, reg32(ctx, kT0));
        setReg32(ctx, kT0, load(kT + 0x1E0, kIopReply));
        store(kT + 0x1E4, kIopSaveRecord + 12, reg32(ctx, kT0));
        setReg32(ctx, kRegA0, kIopCardOpenSave);
        setReg32(ctx, kRegA1, kLibMcWrite);
        setReg32(ctx, kRegA2, bss(kIopSaveRecord));  // delay slot
        if (!jal(kIopCardTransfer, kT + 0x1F4)) return;
        [[fallthrough]];
    case kSaved:
        store(kSaved, kIopCardResult, reg32(ctx, kRegV0));
        setReg32(ctx, kRegA0, bss(kIopLine));
        setReg32(ctx, kRegA1, ro(kIopSavedFormatAddr));
        setReg32(ctx, kRegA2, load(kT + 0x208, kIopSaveRecord + 4));
        reg(ctx, kRegA3) = reg(ctx, kRegV0);  // delay slot
        if (!jal(kLibSprintf, kT + 0x20C)) return;
        [[fallthrough]];
    case kT + 0x214:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot
        if (!jal(kIopWriteLine, kT + 0x214)) return;
        [[fallthrough]];
    case kT + 0x21C:
        setReg32(ctx, kRegA0, bss(kIopPacket));
        setReg32(ctx, kRegA1, ro(kIopPacketTemplateAddr));
        setReg32(ctx, kRegA2, kIopPacketBytes);  // delay slot
        if (!jal(kLibMemcpy, kT + 0x224)) return;
        [[fallthrough]];
    case kT + 0x22C:
        setReg32(ctx, kT0, load(kT + 0x22C, kIopReply + 12));
        setReg32(ctx, kT1, SAMPLE_RPC_MAGIC);
        setReg32(ctx, kRegA1, load(kT + 0x23C, kIopReply));  // delay slot
        if (reg32(ctx, kT0) != reg32(ctx, kT1)) goto mark1;
        setReg32(ctx, kRegA0, bss(kIopPacket + iopMarkColourOffset(0)));  // delay slot
        if (!jal(kIopSetMark, kT + 0x240)) return;
        [[fallthrough]];
    case kMark1:
    mark1:
        setReg32(ctx, kT0, load(kMark1, kIopEeCrc));
        setReg32(ctx, kT1, kIopDataCrc);
        setReg32(ctx, kT2, load(kT + 0x258, kIopReply + 8));  // delay slot
        if (reg32(ctx, kT0) != reg32(ctx, kT1)) goto mark2;
        setReg32(ctx, kRegA1, kIopGreen & 0xFFFF0000u);  // delay slot
        if (reg32(ctx, kT2) != reg32(ctx, kT1)) goto mark2;
        setReg32(ctx, kRegA1, kIopGreen);
        setReg32(ctx, kRegA0, bss(kIopPacket + iopMarkColourOffset(1)));  // delay slot
        if (!jal(kIopSetMark, kT + 0x268)) return;
        [[fallthrough]];
    case kMark2:
    mark2:
        setReg32(ctx, kT0, load(kMark2, kIopCardResult));
        setReg32(ctx, kRegA1, kIopGreen & 0xFFFF0000u);  // delay slot
        if (reg32(ctx, kT0) != 0) goto closeLog;
        setReg32(ctx, kRegA1, kIopGreen);
        setReg32(ctx, kRegA0, bss(kIopPacket + iopMarkColourOffset(2)));  // delay slot
        if (!jal(kIopSetMark, kT + 0x280)) return;
        [[fallthrough]];
    case kCloseLog:
    closeLog:
        setReg32(ctx, kRegA0, load(kCloseLog, kIopLogFd));
        if (!jal(kLibSceClose, kT + 0x28C)) return;
        [[fallthrough]];
    case kDrawLoop:
        for (;;) {
            setReg32(ctx, kRegA0, load(kDrawLoop, kIopSema));
            syscallAt(rt, rdram, ctx, kT + 0x2A0, 0x44);  // WaitSema
            [[fallthrough]];
    case kT + 0x2A0:
            setReg32(ctx, kRegA0, bss(kIopPacket));
            setReg32(ctx, kRegA1, kIopPacketQwc);  // delay slot
            if (!jal(kDrawPacket, kT + 0x2A4)) return;
            [[fallthrough]];
    case kT + 0x2AC:
            ctx.pc = kDrawLoop;  // b draw_loop
            if (chargeLoopBackEdge(rt)) return;
        }
    case kNoModule:
    noModule:
        setReg32(ctx, kRegA0, bss(kIopLine));
        setReg32(ctx, kRegA1, ro(kIopNoModuleTextAddr));  // delay slot
        if (!jal(kLibSprintf, kT + 0x2B8)) return;
        [[fallthrough]];
    case kT + 0x2C0:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot
        if (!jal(kIopWriteLine, kT + 0x2C0)) return;
        [[fallthrough]];
    case kT + 0x2C8:
        setReg32(ctx, kRegA0, load(kT + 0x2C8, kIopLogFd));
        if (!jal(kLibSceClose, kT + 0x2CC)) return;
        [[fallthrough]];
    case kT + 0x2D4:
        syscallAt(rt, rdram, ctx, kHang, 0x23);  // ExitThread
        [[fallthrough]];
    case kHang:
        // b . : ExitThread does not return.
        ctx.pc = kHang;
        chargeLoopBackEdge(rt);
        return;
    }
}

struct Register {
    Register() {
        bind(kIopSetup, iopSetup);
        bind(kIopSetup, iopSetup);
        for (uint32_t offset : kFarThreadSceneResumes) bind(kIopSetup + offset, iopSetup);
        for (uint32_t pc : {kIopVblankHandler, kIopVblankHandler + 0x10}) bind(pc, iopVblankHandler);
        for (uint32_t pc : {kIopMcWait, kIopMcWait + 0x18}) bind(pc, iopMcWait);
        bind(kIopWriteLine, iopWriteLine);
        bind(kIopSetMark, iopSetMark);
        bind(kIopCardTransfer, iopCardTransfer);
        for (uint32_t pc : kCardResumes) bind(pc, iopCardTransfer);
        for (uint32_t pc : {kT, kBindLoop, kBound, kDiscDone, kNoSave, kSave, kSaved, kMark1, kMark2, kCloseLog,
                            kDrawLoop, kNoModule, kHang})
            bind(pc, iopThread);
        for (uint32_t pc : kResumes) bind(pc, iopThread);
        bind(kLibSifInitRpc, ps2_stubs::stubWrapper<&ps2_stubs::sceSifInitRpc>);
        bind(kLibSifResetIop, ps2_stubs::stubWrapper<&ps2_stubs::sceSifResetIop>);
        bind(kLibSifBindRpc, ps2_stubs::stubWrapper<&ps2_stubs::sceSifBindRpc>);
        bind(kLibSifCallRpc, ps2_stubs::stubWrapper<&ps2_stubs::sceSifCallRpc>);
        bind(kLibCdRead, ps2_stubs::stubWrapper<&ps2_stubs::sceCdRead>);
        bind(kLibMcInit, ps2_stubs::stubWrapper<&ps2_stubs::sceMcInit>);
        bind(kLibMcMkdir, ps2_stubs::stubWrapper<&ps2_stubs::sceMcMkdir>);
        bind(kLibMcOpen, ps2_stubs::stubWrapper<&ps2_stubs::sceMcOpen>);
        bind(kLibMcRead, ps2_stubs::stubWrapper<&ps2_stubs::sceMcRead>);
        bind(kLibMcWrite, ps2_stubs::stubWrapper<&ps2_stubs::sceMcWrite>);
        bind(kLibMcClose, ps2_stubs::stubWrapper<&ps2_stubs::sceMcClose>);
        bind(kLibMcSync, ps2_stubs::stubWrapper<&ps2_stubs::sceMcSync>);
    }
} registerScene5Iop;

}  // namespace
}  // namespace sample_guest
