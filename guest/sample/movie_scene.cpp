// Scene 7, movie: input_setup ends in a jump to movie_setup, which creates the movie
// thread's semaphore, installs a vertical-blank handler that counts frames and signals
// it, starts the movie thread and ends in a jump to movie_show_setup, which does the same
// for the show thread and ends in a jump to sound_setup (sound_scene.cpp). The
// thread opens "host0:MOVIE.LOG", finds \MOVIE\SAMPLE.PSS on the disc, sets the movie
// library up, starts the CD stream at the movie's first sector and creates a decoder
// handle, which takes what the stream start read ahead; then, until sceMpegIsEnd, it
// asks for a picture and logs the number, the CRC-32 of the picture's bytes and the
// frame count of each one it receives, and sends it to GS memory with movie_upload (a GIF
// DMA chain of IMAGE transfers). Every frame once one is there, the show thread draws it
// as a textured sprite in the frame's top-left corner; the last picture stays after the
// end. With no disc or no movie the thread logs that and ends, and nothing is drawn.
//
// The CD, movie and file library functions are bound to the runtime's stubs, as
// generated code binds a replaced function; crc32 is the guest's own code.

#include "guest/sample/guest_code.h"
#include "io/cdvd_stubs.h"
#include "io/fio_stubs.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_stubs.h"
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

// 0x1006D0 movie_vblank_handler
void movieVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kMovieVblankHandler:
        setReg32(ctx, kRegA0, kDataBase);
        ctx.pc = kMovieVblankHandler + 0x04;
        setReg32(ctx, kT0, guestLoad32(rt, rdram, ctx, kMovieVsyncCountAddr) + 1);
        ctx.pc = kMovieVblankHandler + 0x0C;
        guestStore32(rt, rdram, ctx, kMovieVsyncCountAddr, reg32(ctx, kT0));
        ctx.pc = kMovieVblankHandler + 0x10;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, kMovieSemaAddr));
        syscallAt(rt, rdram, ctx, kMovieVblankHandler + 0x1C, -0x43);  // iSignalSema
        [[fallthrough]];
    case kMovieVblankHandler + 0x1C:
        reg(ctx, kRegV0) = 0;
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

constexpr uint32_t kCrcByteLoop = kCrc32 + 0x0C;
constexpr uint32_t kCrcBitLoop = kCrc32 + 0x20;

// 0x100700 crc32(a0 = bytes, a1 = length)
void crc32(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kCrc32:
        setReg32(ctx, kRegV0, 0xFFFFFFFFu);
        setReg32(ctx, kT2, 0xEDB88320u);
        [[fallthrough]];
    case kCrcByteLoop:
        for (;;) {
            if (reg32(ctx, kRegA1) == 0) break;
            ctx.pc = kCrc32 + 0x14;
            setReg32(ctx, kT0, guestLoad8(rt, rdram, ctx, reg32(ctx, kRegA0)));
            setReg32(ctx, kRegV0, reg32(ctx, kRegV0) ^ reg32(ctx, kT0));
            setReg32(ctx, kT1, 8);
            [[fallthrough]];
    case kCrcBitLoop:
            for (;;) {
                setReg32(ctx, kT3, (0u - (reg32(ctx, kRegV0) & 1)) & reg32(ctx, kT2));
                setReg32(ctx, kRegV0, (reg32(ctx, kRegV0) >> 1) ^ reg32(ctx, kT3));
                setReg32(ctx, kT1, reg32(ctx, kT1) - 1);
                if (reg32(ctx, kT1) == 0) break;
                ctx.pc = kCrcBitLoop;
                if (chargeLoopBackEdge(rt)) return;
            }
            setReg32(ctx, kRegA0, reg32(ctx, kRegA0) + 1);
            setReg32(ctx, kRegA1, reg32(ctx, kRegA1) - 1);
            ctx.pc = kCrcByteLoop;
            if (chargeLoopBackEdge(rt)) return;
        }
        setReg32(ctx, kRegV0, ~reg32(ctx, kRegV0));
        ctx.pc = reg32(ctx, kRegRa);  // jr ra
        return;
    }
}

// 0x100760 write_line(a0 = length)
void writeLine(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    reg(ctx, kRegA2) = reg(ctx, kRegA0);
    setReg32(ctx, kRegA1, gp + (kMovieLineAddr - kDataBase));
    ctx.pc = kMovieWriteLine + 0x08;
    setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, gp + (kMovieLogFdAddr - kDataBase)));
    // j sceWrite: a tail call, so sceWrite returns to our caller.
    callGuestFunction(rt, rdram, ctx, kLibSceWrite, kMovieWriteLine + 0x0C, 0, 0, "J");
}

// 0x100780 movie_setup
void movieSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runThreadSceneSetup(rt, rdram, ctx, kMovieThreadScene);
    // j movie_show_setup: a tail call, so movie_show_setup returns to our caller.
    callGuestFunction(rt, rdram, ctx, kMovieShowSetup, kMovieSetup + 0x44, 0, 0, "J");
}

constexpr uint32_t kT = kMovieThread;
constexpr uint32_t kLoop = kT + 0x6C;
constexpr uint32_t kNoPicture = kT + 0xE8;
constexpr uint32_t kEnd = kT + 0xFC;
constexpr uint32_t kNoDisc = kT + 0x128;
constexpr uint32_t kClose = kT + 0x138;
constexpr uint32_t kResumes[] = {kT + 0x0C,  kT + 0x18,  kT + 0x24,  kT + 0x40,  kT + 0x48,  kT + 0x54,
                                 kT + 0x68,  kT + 0x78,  kT + 0x94,  kT + 0xB4,  kT + 0xD0,  kT + 0xD8,
                                 kT + 0xE0,  kT + 0xF4,  kT + 0x108, kT + 0x110, kT + 0x120, kT + 0x134,
                                 kT + 0x140, kT + 0x14C, kT + 0x154};

// 0x1007D0 movie_thread
void movieThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t gp = reg32(ctx, kRegGp);
    auto jal = [&](uint32_t target, uint32_t jalPc) { return jalAt(rt, rdram, ctx, target, jalPc); };
    auto data = [&](uint32_t address) { return gp + (address - kDataBase); };
    switch (ctx.pc) {
    default:
    case kT:
        setReg32(ctx, kRegA0, data(kMovieLogPathAddr));
        setReg32(ctx, kRegA1, kMovieLogFlags);  // delay slot
        if (!jal(kLibSceOpen, kT + 0x04)) return;
        [[fallthrough]];
    case kT + 0x0C:
        ctx.pc = kT + 0x0C;
        guestStore32(rt, rdram, ctx, data(kMovieLogFdAddr), reg32(ctx, kRegV0));
        reg(ctx, kRegA0) = 0;  // delay slot
        if (!jal(kLibCdInit, kT + 0x10)) return;
        [[fallthrough]];
    case kT + 0x18:
        setReg32(ctx, kRegA0, data(kMovieFileRecordAddr));
        setReg32(ctx, kRegA1, data(kMoviePathAddr));  // delay slot
        if (!jal(kLibCdSearchFile, kT + 0x1C)) return;
        [[fallthrough]];
    case kT + 0x24:
        if (reg(ctx, kRegV0) == 0) goto noDisc;  // beq v0, zero, no_disc
        setReg32(ctx, kRegA0, kMovieStreamSectors);
        setReg32(ctx, kRegA1, kMovieStreamBanks);
        setReg32(ctx, kRegA2, kMovieIopBuffer);
        if (!jal(kLibCdStInit, kT + 0x38)) return;
        [[fallthrough]];
    case kT + 0x40:
        if (!jal(kLibMpegInit, kT + 0x40)) return;
        [[fallthrough]];
    case kT + 0x48:
        ctx.pc = kT + 0x48;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, data(kMovieFileRecordAddr)));
        setReg32(ctx, kRegA1, data(kMovieStreamModeAddr));  // delay slot
        if (!jal(kLibCdStStart, kT + 0x4C)) return;
        [[fallthrough]];
    case kT + 0x54:
        setReg32(ctx, kRegA0, data(kMpegHandleAddr));
        setReg32(ctx, kRegA1, data(kMpegWorkAddr));
        setReg32(ctx, kRegA2, kMpegWorkSize);
        if (!jal(kLibMpegCreate, kT + 0x60)) return;
        [[fallthrough]];
    case kT + 0x68:
        reg(ctx, kS0) = 0;
        [[fallthrough]];
    case kLoop:
        for (;;) {
            setReg32(ctx, kRegA0, data(kMpegHandleAddr));
            if (!jal(kLibMpegIsEnd, kT + 0x70)) return;
            [[fallthrough]];
    case kT + 0x78:
            if (reg(ctx, kRegV0) != 0) goto end;  // bne v0, zero, end
            ctx.pc = kT + 0x80;
            guestStore32(rt, rdram, ctx, data(kMovieImageAddr), 0);
            setReg32(ctx, kRegA0, data(kMpegHandleAddr));
            setReg32(ctx, kRegA1, data(kMovieImageAddr));
            setReg32(ctx, kRegA2, kMovieMacroblocks);  // delay slot
            if (!jal(kLibMpegGetPicture, kT + 0x8C)) return;
            [[fallthrough]];
    case kT + 0x94:
            if (static_cast<int32_t>(reg32(ctx, kRegV0)) < 0) goto end;  // bltz v0, end
            ctx.pc = kT + 0x9C;
            setReg32(ctx, kT0, guestLoad8(rt, rdram, ctx, data(kMovieImageAddr + 3)));
            if (reg(ctx, kT0) == 0) goto noPicture;  // beq t0, zero, no_picture
            setReg32(ctx, kRegA0, data(kMovieImageAddr));
            setReg32(ctx, kRegA1, kMovieImageBytes);  // delay slot
            if (!jal(kCrc32, kT + 0xAC)) return;
            [[fallthrough]];
    case kT + 0xB4:
            reg(ctx, kRegA3) = reg(ctx, kRegV0);
            setReg32(ctx, kRegA0, data(kMovieLineAddr));
            setReg32(ctx, kRegA1, data(kMoviePictureFormatAddr));
            ctx.pc = kT + 0xC0;
            setReg32(ctx, kRegA2, guestLoad32(rt, rdram, ctx, data(kMpegHandleAddr + 8)));
            ctx.pc = kT + 0xC4;
            setReg32(ctx, kT0, guestLoad32(rt, rdram, ctx, data(kMovieVsyncCountAddr)));
            setReg32(ctx, kS0, reg32(ctx, kS0) + 1);  // delay slot
            if (!jal(kLibSprintf, kT + 0xC8)) return;
            [[fallthrough]];
    case kT + 0xD0:
            reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot
            if (!jal(kMovieWriteLine, kT + 0xD0)) return;
            [[fallthrough]];
    case kT + 0xD8:
            if (!jal(kMovieUpload, kT + 0xD8)) return;
            [[fallthrough]];
    case kT + 0xE0:
            ctx.pc = kLoop;  // b loop
            if (chargeLoopBackEdge(rt)) return;
            continue;
    case kNoPicture:
    noPicture:
            ctx.pc = kNoPicture;
            setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, data(kMovieSemaAddr)));
            syscallAt(rt, rdram, ctx, kT + 0xF4, 0x44);  // WaitSema
            [[fallthrough]];
    case kT + 0xF4:
            ctx.pc = kLoop;  // b loop
            if (chargeLoopBackEdge(rt)) return;
        }
    case kEnd:
    end:
        setReg32(ctx, kRegA0, data(kMpegHandleAddr));
        if (!jal(kLibMpegDelete, kT + 0x100)) return;
        [[fallthrough]];
    case kT + 0x108:
        if (!jal(kLibCdStStop, kT + 0x108)) return;
        [[fallthrough]];
    case kT + 0x110:
        setReg32(ctx, kRegA0, data(kMovieLineAddr));
        setReg32(ctx, kRegA1, data(kMovieDoneFormatAddr));
        reg(ctx, kRegA2) = reg(ctx, kS0);  // delay slot
        if (!jal(kLibSprintf, kT + 0x118)) return;
        [[fallthrough]];
    case kT + 0x120:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);  // delay slot of b close
        goto close;
    case kNoDisc:
    noDisc:
        setReg32(ctx, kRegA0, data(kMovieLineAddr));
        setReg32(ctx, kRegA1, data(kMovieNoDiscTextAddr));  // delay slot
        if (!jal(kLibSprintf, kT + 0x12C)) return;
        [[fallthrough]];
    case kT + 0x134:
        reg(ctx, kRegA0) = reg(ctx, kRegV0);
        [[fallthrough]];
    case kClose:
    close:
        if (!jal(kMovieWriteLine, kClose)) return;
        [[fallthrough]];
    case kT + 0x140:
        ctx.pc = kT + 0x140;
        setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, data(kMovieLogFdAddr)));
        if (!jal(kLibSceClose, kT + 0x144)) return;
        [[fallthrough]];
    case kT + 0x14C:
        syscallAt(rt, rdram, ctx, kT + 0x154, 0x23);  // ExitThread
        [[fallthrough]];
    case kT + 0x154:
        // b . : ExitThread does not return.
        ctx.pc = kT + 0x154;
        chargeLoopBackEdge(rt);
        return;
    }
}

constexpr uint32_t kGifChannelIndex = 2;  // the DMA library's channel number of GIF

// 0x100B00 movie_upload: the shown flag raised, then sceDmaSend(GIF, the picture's
// chain) as a tail call, so the library returns to our caller. The chain's REF tags send
// the picture's columns of macroblocks straight from where sceMpegGetPicture wrote them.
void movieUpload(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    setReg32(ctx, kT0, (kMovieShownAddr + 0x8000u) & 0xFFFF0000u);
    setReg32(ctx, kT1, 1);
    ctx.pc = kMovieUpload + 0x08;
    guestStore32(rt, rdram, ctx, kMovieShownAddr, reg32(ctx, kT1));
    setReg32(ctx, kRegA1, kMovieShowChainAddr);  // lui, addiu
    setReg32(ctx, kRegA0, kGifChannelIndex);      // the delay slot
    callGuestFunction(rt, rdram, ctx, kLibDmaSend, kMovieUpload + 0x14, 0, 0, "J");
}

// 0x100B20 movie_show_setup: CreateSema, AddIntcHandler, CreateThread, StartThread, each
// resumed behind its syscall, then the tail call.
void movieShowSetup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runFarThreadSceneSetup(rt, rdram, ctx, kMovieShowThreadScene);
    // j sound_setup: a tail call, so sound_setup returns to our caller.
    callGuestFunction(rt, rdram, ctx, kSoundSetup, kMovieShowSetup + 0x50, 0, 0, "J");
}

// 0x100B80 movie_show_vblank_handler
void movieShowVblankHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    runSignalSemaHandler(rt, rdram, ctx, kMovieShowVblankHandler, kMovieShowSemaAddr);
}

constexpr uint32_t kShowAfterWait = kMovieShowThread + 0x10;
constexpr uint32_t kShowAfterDraw = kMovieShowThread + 0x30;

// 0x100BA0 movie_show_thread: every frame, once a picture is in GS memory, the sprite
// that shows it. Thread 1 redraws the whole background in its first frames, so the
// sprite is drawn every frame, not only when a picture comes.
void movieShowThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
    case kMovieShowThread:
        for (;;) {
            setReg32(ctx, kT0, (kMovieShowSemaAddr + 0x8000u) & 0xFFFF0000u);
            ctx.pc = kMovieShowThread + 0x04;
            setReg32(ctx, kRegA0, guestLoad32(rt, rdram, ctx, kMovieShowSemaAddr));
            syscallAt(rt, rdram, ctx, kShowAfterWait, 0x44);  // WaitSema
            [[fallthrough]];
    case kShowAfterWait:
            setReg32(ctx, kT0, (kMovieShownAddr + 0x8000u) & 0xFFFF0000u);
            ctx.pc = kMovieShowThread + 0x14;
            setReg32(ctx, kT1, guestLoad32(rt, rdram, ctx, kMovieShownAddr));
            if (reg(ctx, kT1) != 0) {  // beq t1, zero, loop
                setReg32(ctx, kRegA0, kMovieSpritePacketAddr);
                setReg32(ctx, kRegA1, kMovieSpritePacketQwc);  // delay slot
                if (!jalAt(rt, rdram, ctx, kDrawPacket, kMovieShowThread + 0x28)) return;
            }
            [[fallthrough]];
    case kShowAfterDraw:
            ctx.pc = kMovieShowThread;  // b loop
            if (chargeLoopBackEdge(rt)) return;
        }
    }
}

struct Register {
    Register() {
        for (uint32_t pc : {kMovieVblankHandler, kMovieVblankHandler + 0x1C}) bind(pc, movieVblankHandler);
        for (uint32_t pc : {kCrc32, kCrcByteLoop, kCrcBitLoop}) bind(pc, crc32);
        bind(kMovieWriteLine, writeLine);
        bind(kMovieUpload, movieUpload);
        bind(kMovieShowSetup, movieShowSetup);
        for (uint32_t offset : kFarThreadSceneResumes) bind(kMovieShowSetup + offset, movieShowSetup);
        for (uint32_t pc : {kMovieShowVblankHandler, kMovieShowVblankHandler + 0x10}) bind(pc, movieShowVblankHandler);
        for (uint32_t pc : {kMovieShowThread, kShowAfterWait, kShowAfterDraw}) bind(pc, movieShowThread);
        bind(kMovieSetup, movieSetup);
        for (uint32_t offset : kThreadSceneResumes) bind(kMovieSetup + offset, movieSetup);
        for (uint32_t pc : {kT, kLoop, kNoPicture, kEnd, kNoDisc, kClose}) bind(pc, movieThread);
        for (uint32_t pc : kResumes) bind(pc, movieThread);
        bind(kLibCdInit, ps2_stubs::stubWrapper<&ps2_stubs::sceCdInit>);
        bind(kLibCdSearchFile, ps2_stubs::stubWrapper<&ps2_stubs::sceCdSearchFile>);
        bind(kLibCdStInit, ps2_stubs::stubWrapper<&ps2_stubs::sceCdStInit>);
        bind(kLibCdStStart, ps2_stubs::stubWrapper<&ps2_stubs::sceCdStStart>);
        bind(kLibCdStStop, ps2_stubs::stubWrapper<&ps2_stubs::sceCdStStop>);
        bind(kLibMpegInit, ps2_stubs::stubWrapper<&ps2_stubs::sceMpegInit>);
        bind(kLibMpegCreate, ps2_stubs::stubWrapper<&ps2_stubs::sceMpegCreate>);
        bind(kLibMpegGetPicture, ps2_stubs::stubWrapper<&ps2_stubs::sceMpegGetPicture>);
        bind(kLibMpegIsEnd, ps2_stubs::stubWrapper<&ps2_stubs::sceMpegIsEnd>);
        bind(kLibMpegDelete, ps2_stubs::stubWrapper<&ps2_stubs::sceMpegDelete>);
        bind(kLibSceOpen, ps2_stubs::stubWrapper<&ps2_stubs::sceOpen>);
        bind(kLibSceWrite, ps2_stubs::stubWrapper<&ps2_stubs::sceWrite>);
        bind(kLibSceClose, ps2_stubs::stubWrapper<&ps2_stubs::sceClose>);
    }
} registerScene7Movie;

}  // namespace
}  // namespace sample_guest
