// make_sample_elf <output path>
// Writes the sample guest's EE executable: a 32-bit little-endian MIPS EXEC with a
// code segment (R+X) at the boot entry point and a data segment whose bss follows its
// initialised words. The sample guest's host functions are what runs; these bytes are
// what the runtime loads, checksums and shows, so they are real R5900 code doing what
// those functions do.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/sample_elf_layout.h"

namespace {

using namespace sample_elf;

// --- a few R5900 encodings -----------------------------------------------------------

enum Reg : uint32_t {
    zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, gp = 28, sp = 29,
    ra = 31
};

uint32_t rType(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
uint32_t iType(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFFu);
}

constexpr uint32_t kNop = 0;
constexpr uint32_t kSyscall = 0x0000000C;
uint32_t addu(Reg rd, Reg rs, Reg rt) { return rType(rs, rt, rd, 0x21); }
uint32_t subu(Reg rd, Reg rs, Reg rt) { return rType(rs, rt, rd, 0x23); }
uint32_t srl(Reg rd, Reg rt, uint32_t shamt) { return rType(0, rt, rd, 0x02) | ((shamt & 31) << 6); }
uint32_t andi(Reg rt, Reg rs, uint32_t imm) { return iType(0x0C, rs, rt, static_cast<int32_t>(imm)); }
uint32_t lhu(Reg rt, int32_t offset, Reg base) { return iType(0x25, base, rt, offset); }
uint32_t lbu(Reg rt, int32_t offset, Reg base) { return iType(0x24, base, rt, offset); }
uint32_t and_(Reg rd, Reg rs, Reg rt) { return rType(rs, rt, rd, 0x24); }
uint32_t xor_(Reg rd, Reg rs, Reg rt) { return rType(rs, rt, rd, 0x26); }
uint32_t nor(Reg rd, Reg rs, Reg rt) { return rType(rs, rt, rd, 0x27); }
uint32_t jr(Reg rs) { return rType(rs, 0, 0, 0x08); }
uint32_t addiu(Reg rt, Reg rs, int32_t imm) { return iType(0x09, rs, rt, imm); }
uint32_t lui(Reg rt, uint32_t imm) { return iType(0x0F, 0, rt, static_cast<int32_t>(imm)); }
uint32_t lw(Reg rt, int32_t offset, Reg base) { return iType(0x23, base, rt, offset); }
uint32_t sw(Reg rt, int32_t offset, Reg base) { return iType(0x2B, base, rt, offset); }
uint32_t ld(Reg rt, int32_t offset, Reg base) { return iType(0x37, base, rt, offset); }
uint32_t sd(Reg rt, int32_t offset, Reg base) { return iType(0x3F, base, rt, offset); }
uint32_t ori(Reg rt, Reg rs, uint32_t imm) { return iType(0x0D, rs, rt, static_cast<int32_t>(imm)); }
uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFFu); }
uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFFu); }

// Emits code at known guest addresses; branches are resolved against the word's own pc.
class CodeWriter {
public:
    explicit CodeWriter(uint32_t base) : base_(base) {}
    uint32_t pc() const { return base_ + static_cast<uint32_t>(words_.size()) * 4; }
    void emit(uint32_t word) { words_.push_back(word); }
    // Branch offsets count words from the delay slot.
    int32_t offsetTo(uint32_t target) const { return (static_cast<int32_t>(target) - static_cast<int32_t>(pc() + 4)) / 4; }
    void beq(Reg rs, Reg rt, uint32_t target) { emit(iType(0x04, rs, rt, offsetTo(target))); }
    void bne(Reg rs, Reg rt, uint32_t target) { emit(iType(0x05, rs, rt, offsetTo(target))); }
    void bgtz(Reg rs, uint32_t target) { emit(iType(0x07, rs, 0, offsetTo(target))); }
    void bltz(Reg rs, uint32_t target) { emit(iType(0x01, rs, 0, offsetTo(target))); }
    // Pads with nops up to `address`; false when the code already passed it.
    bool padTo(uint32_t address) {
        if (pc() > address) return false;
        while (pc() < address) emit(kNop);
        return true;
    }
    const std::vector<uint32_t>& words() const { return words_; }

private:
    uint32_t base_;
    std::vector<uint32_t> words_;
};

// Syscall numbers of the EE kernel.
constexpr int32_t kSysExit = 4;
constexpr int32_t kSysAddIntcHandler = 0x10;
constexpr int32_t kSysEnableIntc = 0x14;
constexpr int32_t kSysISignalSema = -0x43;
constexpr int32_t kSysSetAlarm = 24;
constexpr int32_t kSysCreateThread = 0x20;
constexpr int32_t kSysStartThread = 0x22;
constexpr int32_t kSysExitThread = 0x23;
constexpr int32_t kSysCreateSema = 0x40;
constexpr int32_t kSysWaitSema = 0x44;
constexpr int32_t kSysCreateEventFlag = 0x50;
constexpr int32_t kSysSetEventFlag = 0x52;
constexpr int32_t kSysISetEventFlag = -0x53;
constexpr int32_t kSysWaitEventFlag = 0x56;

// The GS privileged registers and the GIF DMA channel.
constexpr uint32_t kGsPrivBase = 0x12000000;
constexpr int32_t kPmodeOffset = 0x00, kSmode2Offset = 0x20, kDispfb1Offset = 0x70, kDisplay1Offset = 0x80;
constexpr int32_t kGifChannelIndex = 2;  // the DMA library's channel number of GIF

constexpr int32_t dataOffset(uint32_t address) { return static_cast<int32_t>(address - kDataBase); }

// The start of a scene with a thread of its own: CreateSema, AddIntcHandler on the
// vertical blank, CreateThread and StartThread; the caller emits the return.
// A vertical-blank handler that signals a semaphore: iSignalSema(it); returns 0. It
// runs in interrupt context, so it takes the data address itself instead of trusting gp.
void emitSceneSignalHandler(CodeWriter& c, uint32_t semaAddr) {
    c.emit(lui(a0, kDataBase >> 16));
    c.emit(lw(a0, dataOffset(semaAddr), a0));
    c.emit(addiu(v1, zero, kSysISignalSema));
    c.emit(kSyscall);
    c.emit(addu(v0, zero, zero));
    c.emit(jr(ra));
    c.emit(kNop);
}

void emitThreadSceneSetup(CodeWriter& c, const ThreadScene& s) {
    c.emit(addiu(a0, gp, dataOffset(s.semaParam)));
    c.emit(addiu(v1, zero, kSysCreateSema));
    c.emit(kSyscall);
    c.emit(sw(v0, dataOffset(s.sema), gp));
    c.emit(addiu(a0, zero, static_cast<int32_t>(kVblankStartCause)));
    c.emit(lui(a1, s.handler >> 16));
    c.emit(addiu(a1, a1, static_cast<int32_t>(s.handler & 0xFFFF)));
    c.emit(addu(a2, zero, zero));
    c.emit(addiu(v1, zero, kSysAddIntcHandler));
    c.emit(kSyscall);
    c.emit(addiu(a0, gp, dataOffset(s.threadParam)));
    c.emit(addiu(v1, zero, kSysCreateThread));
    c.emit(kSyscall);
    c.emit(addu(a0, v0, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(addiu(v1, zero, kSysStartThread));
    c.emit(kSyscall);
}

// Scene 7, movie: the CD, movie and file library functions (replaced by stubs), the
// frame-counting handler, crc32, write_line, movie_setup and movie_thread.
bool assembleMovieScene(CodeWriter& c) {
    for (uint32_t fn : {kLibCdInit, kLibCdSearchFile, kLibCdStInit, kLibCdStStart, kLibCdStStop, kLibMpegInit,
                        kLibMpegCreate, kLibMpegGetPicture, kLibMpegIsEnd, kLibMpegDelete, kLibSceOpen, kLibSceWrite,
                        kLibSceClose}) {
        if (!c.padTo(fn)) return false;
        c.emit(jr(ra));
        c.emit(kNop);
    }

    // movie_vblank_handler: one more frame counted, iSignalSema(movie semaphore).
    if (!c.padTo(kMovieVblankHandler)) return false;
    c.emit(lui(a0, kDataBase >> 16));
    c.emit(lw(t0, dataOffset(kMovieVsyncCountAddr), a0));
    c.emit(addiu(t0, t0, 1));
    c.emit(sw(t0, dataOffset(kMovieVsyncCountAddr), a0));
    c.emit(lw(a0, dataOffset(kMovieSemaAddr), a0));
    c.emit(addiu(v1, zero, kSysISignalSema));
    c.emit(kSyscall);
    c.emit(addu(v0, zero, zero));
    c.emit(jr(ra));
    c.emit(kNop);

    // crc32(a0 = bytes, a1 = length): the reflected CRC-32 (polynomial 0xEDB88320), a bit
    // at a time.
    if (!c.padTo(kCrc32)) return false;
    c.emit(addiu(v0, zero, -1));
    c.emit(lui(t2, 0xEDB8));
    c.emit(ori(t2, t2, 0x8320));
    const uint32_t byteLoop = c.pc();
    const uint32_t crcDone = kCrc32 + 0x50;
    c.beq(a1, zero, crcDone);
    c.emit(kNop);
    c.emit(lbu(t0, 0, a0));
    c.emit(xor_(v0, v0, t0));
    c.emit(addiu(t1, zero, 8));
    const uint32_t bitLoop = c.pc();
    c.emit(andi(t3, v0, 1));
    c.emit(subu(t3, zero, t3));
    c.emit(and_(t3, t3, t2));
    c.emit(srl(v0, v0, 1));
    c.emit(xor_(v0, v0, t3));
    c.emit(addiu(t1, t1, -1));
    c.bne(t1, zero, bitLoop);
    c.emit(kNop);
    c.emit(addiu(a0, a0, 1));
    c.emit(addiu(a1, a1, -1));
    c.beq(zero, zero, byteLoop);
    c.emit(kNop);
    if (c.pc() != crcDone) return false;
    c.emit(nor(v0, v0, zero));
    c.emit(jr(ra));
    c.emit(kNop);

    // write_line(a0 = length): sceWrite(log, line, length), as a tail call.
    if (!c.padTo(kMovieWriteLine)) return false;
    c.emit(addu(a2, a0, zero));
    c.emit(addiu(a1, gp, dataOffset(kMovieLineAddr)));
    c.emit(lw(a0, dataOffset(kMovieLogFdAddr), gp));
    c.emit(j(kLibSceWrite));
    c.emit(kNop);

    // movie_setup: the movie semaphore, its vertical-blank handler, the movie thread.
    if (!c.padTo(kMovieSetup)) return false;
    emitThreadSceneSetup(c, kMovieThreadScene);
    c.emit(j(kStateSetup));  // a tail call: state_setup returns to our caller
    c.emit(kNop);

    // movie_thread: the log opened; the movie found, the movie library set up, the
    // stream started (its first piece waits for the handle created next); then, until the movie ends, a picture asked for, and a line logged for each
    // one that came (a written picture's alpha is never 0, so a cleared first word tells
    // that none did: the thread then waits for the next frame). Finally the handle and
    // the stream closed, the count logged, the log closed.
    const uint32_t t = kMovieThread;
    const uint32_t loop = t + 0x6C, noPicture = t + 0xE0, end = t + 0xF4, noDisc = t + 0x120, close = t + 0x130;
    if (!c.padTo(t)) return false;
    c.emit(addiu(a0, gp, dataOffset(kMovieLogPathAddr)));
    c.emit(jal(kLibSceOpen));
    c.emit(ori(a1, zero, kMovieLogFlags));  // delay slot
    c.emit(sw(v0, dataOffset(kMovieLogFdAddr), gp));
    c.emit(jal(kLibCdInit));
    c.emit(addu(a0, zero, zero));  // delay slot
    c.emit(addiu(a0, gp, dataOffset(kMovieFileRecordAddr)));
    c.emit(jal(kLibCdSearchFile));
    c.emit(addiu(a1, gp, dataOffset(kMoviePathAddr)));  // delay slot
    c.beq(v0, zero, noDisc);
    c.emit(kNop);
    c.emit(addiu(a0, zero, static_cast<int32_t>(kMovieStreamSectors)));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kMovieStreamBanks)));
    c.emit(lui(a2, kMovieIopBuffer >> 16));
    c.emit(jal(kLibCdStInit));
    c.emit(kNop);
    c.emit(jal(kLibMpegInit));
    c.emit(kNop);
    c.emit(lw(a0, dataOffset(kMovieFileRecordAddr), gp));
    c.emit(jal(kLibCdStStart));
    c.emit(addiu(a1, gp, dataOffset(kMovieStreamModeAddr)));  // delay slot
    c.emit(addiu(a0, gp, dataOffset(kMpegHandleAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMpegWorkAddr)));
    c.emit(addiu(a2, zero, static_cast<int32_t>(kMpegWorkSize)));
    c.emit(jal(kLibMpegCreate));
    c.emit(kNop);
    c.emit(addu(s0, zero, zero));
    if (c.pc() != loop) return false;
    c.emit(addiu(a0, gp, dataOffset(kMpegHandleAddr)));
    c.emit(jal(kLibMpegIsEnd));
    c.emit(kNop);
    c.bne(v0, zero, end);
    c.emit(kNop);
    c.emit(sw(zero, dataOffset(kMovieImageAddr), gp));
    c.emit(addiu(a0, gp, dataOffset(kMpegHandleAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMovieImageAddr)));
    c.emit(jal(kLibMpegGetPicture));
    c.emit(addiu(a2, zero, static_cast<int32_t>(kMovieMacroblocks)));  // delay slot
    c.bltz(v0, end);
    c.emit(kNop);
    c.emit(lbu(t0, dataOffset(kMovieImageAddr + 3), gp));
    c.beq(t0, zero, noPicture);
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kMovieImageAddr)));
    c.emit(jal(kCrc32));
    c.emit(ori(a1, zero, kMovieImageBytes));  // delay slot
    c.emit(addu(a3, v0, zero));
    c.emit(addiu(a0, gp, dataOffset(kMovieLineAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMoviePictureFormatAddr)));
    c.emit(lw(a2, dataOffset(kMpegHandleAddr + 8), gp));
    c.emit(lw(t0, dataOffset(kMovieVsyncCountAddr), gp));
    c.emit(jal(kLibSprintf));
    c.emit(addiu(s0, s0, 1));  // delay slot
    c.emit(jal(kMovieWriteLine));
    c.emit(addu(a0, v0, zero));  // delay slot
    c.beq(zero, zero, loop);
    c.emit(kNop);
    if (c.pc() != noPicture) return false;
    c.emit(lw(a0, dataOffset(kMovieSemaAddr), gp));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.beq(zero, zero, loop);
    c.emit(kNop);
    if (c.pc() != end) return false;
    c.emit(addiu(a0, gp, dataOffset(kMpegHandleAddr)));
    c.emit(jal(kLibMpegDelete));
    c.emit(kNop);
    c.emit(jal(kLibCdStStop));
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kMovieLineAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMovieDoneFormatAddr)));
    c.emit(jal(kLibSprintf));
    c.emit(addu(a2, s0, zero));  // delay slot
    c.beq(zero, zero, close);
    c.emit(addu(a0, v0, zero));  // delay slot
    if (c.pc() != noDisc) return false;
    c.emit(addiu(a0, gp, dataOffset(kMovieLineAddr)));
    c.emit(jal(kLibSprintf));
    c.emit(addiu(a1, gp, dataOffset(kMovieNoDiscTextAddr)));  // delay slot
    c.emit(addu(a0, v0, zero));
    if (c.pc() != close) return false;
    c.emit(jal(kMovieWriteLine));
    c.emit(kNop);
    c.emit(lw(a0, dataOffset(kMovieLogFdAddr), gp));
    c.emit(jal(kLibSceClose));
    c.emit(kNop);
    c.emit(addiu(v1, zero, kSysExitThread));
    c.emit(kSyscall);
    const uint32_t hang = c.pc();
    c.beq(zero, zero, hang);
    c.emit(kNop);
    return true;
}

// Scene 8, save states: state_setup, state_vblank_handler and state_thread.
bool assembleStateScene(CodeWriter& c) {
    if (!c.padTo(kStateSetup)) return false;
    emitThreadSceneSetup(c, kStateThreadScene);
    c.emit(jr(ra));
    c.emit(kNop);

    if (!c.padTo(kStateVblankHandler)) return false;
    emitSceneSignalHandler(c, kStateSemaAddr);

    // state_thread: every frame the count; the latch once the pad reply is valid (its
    // type byte set) with START and SELECT down; while latched the sprite's green from
    // the count and the sprite drawn.
    const uint32_t t = kStateThread;
    const uint32_t loop = t, latched = t + 0x48;
    if (!c.padTo(t)) return false;
    c.emit(lw(a0, dataOffset(kStateSemaAddr), gp));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(lw(t0, dataOffset(kStateCounterAddr), gp));
    c.emit(addiu(t0, t0, 1));
    c.emit(sw(t0, dataOffset(kStateCounterAddr), gp));
    c.emit(lw(t1, dataOffset(kStateLatchAddr), gp));
    c.bne(t1, zero, latched);
    c.emit(kNop);
    c.emit(lbu(t2, dataOffset(kPadReplyAddr + 1), gp));
    c.beq(t2, zero, loop);
    c.emit(kNop);
    c.emit(lhu(t2, dataOffset(kPadReplyAddr + 2), gp));
    c.emit(andi(t2, t2, kStateLatchButtons));
    c.bne(t2, zero, loop);
    c.emit(kNop);
    c.emit(addiu(t1, zero, 1));
    c.emit(sw(t1, dataOffset(kStateLatchAddr), gp));
    if (c.pc() != latched) return false;
    c.emit(addiu(t2, t0, 8));
    c.emit(srl(t2, t2, 4));
    c.emit(andi(t2, t2, 7));
    for (int i = 0; i < 5; ++i) c.emit(addu(t2, t2, t2));  // times 32
    c.emit(ori(t2, t2, kStateGreenLow));
    c.emit(sw(t2, dataOffset(stateSpriteGreenAddr(0)), gp));
    c.emit(sw(t2, dataOffset(stateSpriteGreenAddr(1)), gp));
    c.emit(addiu(a0, gp, dataOffset(kStatePacketAddr)));
    c.emit(jal(kDrawPacket));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kStatePacketQwc)));  // delay slot
    c.beq(zero, zero, loop);
    c.emit(kNop);
    return c.pc() == t + 0x88;
}

bool assembleCode(std::vector<uint32_t>& out) {
    CodeWriter c(kCodeBase);
    // _start: gp = data, v0 = main(message), Exit(v0).
    if (!c.padTo(kEntry)) return false;
    c.emit(lui(gp, kDataBase >> 16));
    c.emit(lui(a0, kMessageAddr >> 16));
    c.emit(addiu(a0, a0, static_cast<int32_t>(kMessageAddr & 0xFFFF)));
    c.emit(jal(kGuestMain));
    c.emit(kNop);
    c.emit(addu(a0, v0, zero));
    c.emit(addiu(v1, zero, kSysExit));
    c.emit(kSyscall);
    const uint32_t hang = c.pc();
    c.beq(zero, zero, hang);
    c.emit(kNop);

    // guest_main: the vertical-blank semaphore, the kernel scene, the worker thread, the
    // display; then a frame loop drawing the picture; then the flag, and the done mark.
    if (!c.padTo(kGuestMain)) return false;
    c.emit(addiu(sp, sp, -32));
    c.emit(sw(ra, 28, sp));
    c.emit(sw(s0, 24, sp));
    c.emit(addiu(a0, gp, dataOffset(kSemaParamAddr)));
    c.emit(addiu(v1, zero, kSysCreateSema));
    c.emit(kSyscall);
    c.emit(sw(v0, dataOffset(kVblankSemaAddr), gp));
    c.emit(jal(kKernelSceneStart));
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kThreadParamAddr)));
    c.emit(addiu(v1, zero, kSysCreateThread));
    c.emit(kSyscall);
    c.emit(addu(a0, v0, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(addiu(v1, zero, kSysStartThread));
    c.emit(kSyscall);
    // The vertical-blank-start interrupt signals the semaphore once a frame.
    c.emit(addiu(a0, zero, static_cast<int32_t>(kVblankStartCause)));
    c.emit(lui(a1, kVblankHandler >> 16));
    c.emit(addiu(a1, a1, static_cast<int32_t>(kVblankHandler & 0xFFFF)));
    c.emit(addu(a2, zero, zero));
    c.emit(addu(a3, zero, zero));
    c.emit(addiu(v1, zero, kSysAddIntcHandler));
    c.emit(kSyscall);
    c.emit(addiu(a0, zero, static_cast<int32_t>(kVblankStartCause)));
    c.emit(addiu(v1, zero, kSysEnableIntc));
    c.emit(kSyscall);
    c.emit(jal(kPictureSetup));
    c.emit(kNop);
    c.emit(lw(s0, dataOffset(kFrameCountAddr), gp));
    const uint32_t mainLoop = c.pc();
    c.emit(addiu(a0, gp, dataOffset(kScenePacketCopyAddr)));
    c.emit(jal(kDrawPacket));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kScenePacketQwc)));  // delay slot
    c.emit(jal(kWaitVblank));
    c.emit(kNop);
    c.emit(addiu(s0, s0, -1));
    c.bgtz(s0, mainLoop);
    c.emit(kNop);
    c.emit(jal(kKernelSceneFinish));
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kDonePacketAddr)));
    c.emit(jal(kDrawPacket));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kDonePacketQwc)));  // delay slot
    c.emit(lw(v0, dataOffset(kExitCodeAddr), gp));
    c.emit(lw(s0, 24, sp));
    c.emit(lw(ra, 28, sp));
    c.emit(jr(ra));
    c.emit(addiu(sp, sp, 32));

    // worker_thread: its own frame waits, its bit of the event flag, then ExitThread.
    if (!c.padTo(kWorkerThread)) return false;
    c.emit(lw(s0, dataOffset(kWorkerFrameCountAddr), gp));
    const uint32_t workerLoop = c.pc();
    c.emit(jal(kWaitVblank));
    c.emit(kNop);
    c.emit(addiu(s0, s0, -1));
    c.bgtz(s0, workerLoop);
    c.emit(kNop);
    c.emit(lw(a0, dataOffset(kEventFlagIdAddr), gp));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kWorkerDoneBit)));
    c.emit(addiu(v1, zero, kSysSetEventFlag));
    c.emit(kSyscall);
    c.emit(addiu(v1, zero, kSysExitThread));
    c.emit(kSyscall);
    const uint32_t workerHang = c.pc();
    c.beq(zero, zero, workerHang);
    c.emit(kNop);

    // wait_vblank: WaitSema(vertical-blank semaphore).
    if (!c.padTo(kWaitVblank)) return false;
    c.emit(lw(a0, dataOffset(kVblankSemaAddr), gp));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(jr(ra));
    c.emit(kNop);

    // vblank_handler: iSignalSema(vertical-blank semaphore); returns 0.
    if (!c.padTo(kVblankHandler)) return false;
    emitSceneSignalHandler(c, kVblankSemaAddr);

    // kernel_scene_start: the event flag, and an alarm that sets one of its bits.
    if (!c.padTo(kKernelSceneStart)) return false;
    c.emit(addiu(a0, gp, dataOffset(kEventFlagParamAddr)));
    c.emit(addiu(v1, zero, kSysCreateEventFlag));
    c.emit(kSyscall);
    c.emit(sw(v0, dataOffset(kEventFlagIdAddr), gp));
    c.emit(addiu(a0, zero, static_cast<int32_t>(kAlarmTicks)));
    c.emit(lui(a1, kAlarmHandler >> 16));
    c.emit(addiu(a1, a1, static_cast<int32_t>(kAlarmHandler & 0xFFFF)));
    c.emit(addu(a2, zero, zero));
    c.emit(addiu(v1, zero, kSysSetAlarm));
    c.emit(kSyscall);
    c.emit(sw(v0, dataOffset(kAlarmIdAddr), gp));
    c.emit(jr(ra));
    c.emit(kNop);

    // kernel_scene_finish: WaitEventFlag(flag, every bit, AND, &bits).
    if (!c.padTo(kKernelSceneFinish)) return false;
    c.emit(lw(a0, dataOffset(kEventFlagIdAddr), gp));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kAllKernelBits)));
    c.emit(addu(a2, zero, zero));
    c.emit(addiu(a3, gp, dataOffset(kEventBitsAddr)));
    c.emit(addiu(v1, zero, kSysWaitEventFlag));
    c.emit(kSyscall);
    c.emit(jr(ra));
    c.emit(kNop);

    // alarm_handler: iSetEventFlag(flag, alarm bit); interrupt context, so no gp.
    if (!c.padTo(kAlarmHandler)) return false;
    c.emit(lui(a0, kDataBase >> 16));
    c.emit(lw(a0, dataOffset(kEventFlagIdAddr), a0));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kAlarmBit)));
    c.emit(addiu(v1, zero, kSysISetEventFlag));
    c.emit(kSyscall);
    c.emit(jr(ra));
    c.emit(kNop);

    // picture_setup: the display registers, 64-bit stores from the data segment.
    if (!c.padTo(kPictureSetup)) return false;
    c.emit(lui(t0, kGsPrivBase >> 16));
    c.emit(ld(t1, dataOffset(kPmodeValueAddr), gp));
    c.emit(sd(t1, kPmodeOffset, t0));
    c.emit(ld(t1, dataOffset(kSmode2ValueAddr), gp));
    c.emit(sd(t1, kSmode2Offset, t0));
    c.emit(ld(t1, dataOffset(kDispfb1ValueAddr), gp));
    c.emit(sd(t1, kDispfb1Offset, t0));
    c.emit(ld(t1, dataOffset(kDisplay1ValueAddr), gp));
    c.emit(sd(t1, kDisplay1Offset, t0));
    c.emit(j(kLibraryScene));  // a tail call: library_scene returns to our caller
    c.emit(kNop);

    // draw_packet(a0 = packet, a1 = quadwords): a normal-mode GIF channel transfer,
    // sceDmaSendN(channel 2, packet, quadwords) as a tail call.
    if (!c.padTo(kDrawPacket)) return false;
    c.emit(addu(a2, a1, zero));
    c.emit(addu(a1, a0, zero));
    c.emit(j(kLibDmaSendN));
    c.emit(addiu(a0, zero, kGifChannelIndex));  // delay slot

    // library_scene: strcpy the message, strcmp and strlen the copy, and when both agree
    // memcpy the scene packet to the copy the frame loop draws.
    if (!c.padTo(kLibraryScene)) return false;
    const uint32_t libraryDone = kLibraryScene + 0x5C;
    c.emit(addiu(sp, sp, -16));
    c.emit(sw(ra, 12, sp));
    c.emit(addiu(a0, gp, dataOffset(kMessageCopyAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMessageAddr)));
    c.emit(jal(kLibStrcpy));
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kMessageCopyAddr)));
    c.emit(addiu(a1, gp, dataOffset(kMessageAddr)));
    c.emit(jal(kLibStrcmp));
    c.emit(kNop);
    c.bne(v0, zero, libraryDone);
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kMessageCopyAddr)));
    c.emit(jal(kLibStrlen));
    c.emit(kNop);
    c.emit(addiu(t0, zero, static_cast<int32_t>(sizeof(kMessage) - 1)));
    c.bne(v0, t0, libraryDone);
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kScenePacketCopyAddr)));
    c.emit(addiu(a1, gp, dataOffset(kScenePacketAddr)));
    c.emit(addiu(a2, zero, static_cast<int32_t>(kScenePacketQwc * 16)));
    c.emit(jal(kLibraryText));
    c.emit(kNop);
    if (c.pc() != libraryDone) return false;
    c.emit(lw(ra, 12, sp));
    c.emit(j(kInputSetup));      // a tail call: input_setup returns to our caller
    c.emit(addiu(sp, sp, 16));  // delay slot

    // The library functions' own code, which the runtime's stubs replace: here only the
    // return, so the bytes stay valid code.
    for (uint32_t fn : {kLibStrcpy, kLibStrcmp, kLibStrlen, kLibMemcpy, kLibSprintf, kLibDmaSendN, kLibGsPutDispEnv}) {
        if (!c.padTo(fn)) return false;
        c.emit(jr(ra));
        c.emit(kNop);
    }

    // library_text(a0 = dest, a1 = src, a2 = bytes): the caption by sprintf, checked by
    // length and by strcmp, the display by sceGsPutDispEnv, then memcpy(a0, a1, a2).
    if (!c.padTo(kLibraryText)) return false;
    const uint32_t textDone = kLibraryText + 0x78;
    c.emit(addiu(sp, sp, -32));
    c.emit(sw(ra, 28, sp));
    c.emit(sw(a0, 16, sp));
    c.emit(sw(a1, 20, sp));
    c.emit(sw(a2, 24, sp));
    c.emit(addiu(a0, gp, dataOffset(kCaptionAddr)));
    c.emit(addiu(a1, gp, dataOffset(kCaptionFormatAddr)));
    c.emit(addiu(a2, gp, dataOffset(kMessageCopyAddr)));
    c.emit(addiu(a3, zero, static_cast<int32_t>(kSceneNumber)));
    c.emit(jal(kLibSprintf));
    c.emit(kNop);
    c.emit(addiu(t0, zero, static_cast<int32_t>(sizeof(kCaption) - 1)));
    c.bne(v0, t0, textDone);
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kCaptionAddr)));
    c.emit(addiu(a1, gp, dataOffset(kCaptionTextAddr)));
    c.emit(jal(kLibStrcmp));
    c.emit(kNop);
    c.bne(v0, zero, textDone);
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kDispEnvAddr)));
    c.emit(jal(kLibGsPutDispEnv));
    c.emit(kNop);
    c.bne(v0, zero, textDone);
    c.emit(kNop);
    c.emit(lw(a0, 16, sp));
    c.emit(lw(a1, 20, sp));
    c.emit(lw(a2, 24, sp));
    c.emit(jal(kLibMemcpy));
    c.emit(kNop);
    if (c.pc() != textDone) return false;
    c.emit(lw(ra, 28, sp));
    c.emit(addiu(sp, sp, 32));
    c.emit(jr(ra));
    c.emit(kNop);

    // The pad library's own code, replaced by the runtime's stubs like the functions above.
    for (uint32_t fn : {kLibPadInit, kLibPadPortOpen, kLibPadRead}) {
        if (!c.padTo(fn)) return false;
        c.emit(jr(ra));
        c.emit(kNop);
    }

    // input_setup: the input semaphore, its vertical-blank handler, the input thread.
    if (!c.padTo(kInputSetup)) return false;
    emitThreadSceneSetup(c, kInputThreadScene);
    c.emit(j(kMovieSetup));  // a tail call: movie_setup returns to our caller
    c.emit(kNop);

    // input_vblank_handler: iSignalSema(input semaphore); interrupt context, so no gp.
    if (!c.padTo(kInputVblankHandler)) return false;
    emitSceneSignalHandler(c, kInputSemaAddr);

    // input_thread: scePadInit, scePadPortOpen(0, 0, dma buffer); then every frame
    // scePadRead(0, 0, reply), one mark a button (red 0xFF pressed, the background's
    // 0x20 released, computed without branches) and the marks packet drawn.
    if (!c.padTo(kInputThread)) return false;
    c.emit(jal(kLibPadInit));
    c.emit(kNop);
    c.emit(addu(a0, zero, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibPadPortOpen));
    c.emit(addiu(a2, gp, dataOffset(kPadDmaBufferAddr)));  // delay slot
    const uint32_t inputLoop = c.pc();
    c.emit(lw(a0, dataOffset(kInputSemaAddr), gp));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(addu(a0, zero, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibPadRead));
    c.emit(addiu(a2, gp, dataOffset(kPadReplyAddr)));  // delay slot
    c.emit(ori(t0, zero, 0xFFFF));                     // no reply: nothing pressed
    const uint32_t skipLoad = c.pc() + 12;
    c.beq(v0, zero, skipLoad);
    c.emit(kNop);
    c.emit(lhu(t0, dataOffset(kPadReplyAddr + 2), gp));
    if (c.pc() != skipLoad) return false;
    c.emit(addiu(t3, zero, kInputMarkRed));
    for (uint32_t i = 0; i < 16; ++i) {
        c.emit(srl(t1, t0, i));
        c.emit(andi(t1, t1, 1));                                  // 1: released
        c.emit(subu(t1, zero, t1));                               // all ones when released
        c.emit(andi(t1, t1, kInputMarkRed - kInputBackgroundRed));
        c.emit(subu(t2, t3, t1));
        c.emit(sw(t2, dataOffset(inputMarkRedAddr(i, 0)), gp));
        c.emit(sw(t2, dataOffset(inputMarkRedAddr(i, 1)), gp));
    }
    c.emit(addiu(a0, gp, dataOffset(kInputPacketAddr)));
    c.emit(jal(kDrawPacket));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kInputPacketQwc)));  // delay slot
    c.beq(zero, zero, inputLoop);
    c.emit(kNop);

    if (!assembleMovieScene(c)) return false;
    if (!assembleStateScene(c)) return false;
    if (!c.padTo(kCodeEnd)) return false;
    out = c.words();
    return true;
}

void put64(std::vector<uint8_t>& data, uint32_t address, uint64_t value) {
    const uint32_t at = address - kDataBase;
    for (int i = 0; i < 8; ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// GIF tag fields.
constexpr uint64_t kTagEop = uint64_t(1) << 15;
constexpr uint64_t kTagPre = uint64_t(1) << 46;
constexpr uint64_t tagNloop(uint32_t n) { return n & 0x7FFF; }
constexpr uint64_t tagPrim(uint32_t prim) { return uint64_t(prim & 0x7FF) << 47; }
constexpr uint64_t tagNreg(uint32_t n) { return uint64_t(n & 0xF) << 60; }  // FLG 0: PACKED
constexpr uint64_t kRegsAd = 0xE;
constexpr uint64_t kTagImage = uint64_t(2) << 58;
constexpr uint64_t kRegsRgbaqXyz2 = 0x1 | (0x5 << 4);
constexpr uint64_t kRegsRgbaqUvXyz2 = 0x1 | (0x3 << 4) | (0x5 << 8);

// One packet: a PACKED A+D tag with the register writes, the texture as IMAGE data
// when asked, then a PACKED tag per primitive with PRIM in the tag and RGBAQ, (UV,)
// XYZ2 for each vertex; EOP on the last.
template <size_t NS, size_t NP>
void writePacket(std::vector<uint8_t>& data, uint32_t address, const AdWrite (&setup)[NS],
                 const SamplePrimitive (&prims)[NP], bool withTexture) {
    uint32_t at = address;
    auto quad = [&](uint64_t lo, uint64_t hi) {
        put64(data, at, lo);
        put64(data, at + 8, hi);
        at += 16;
    };
    auto words = [&](uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
        quad(w0 | (uint64_t(w1) << 32), w2 | (uint64_t(w3) << 32));
    };
    quad(tagNloop(NS) | tagNreg(1), kRegsAd);
    for (const AdWrite& w : setup) quad(w.value, w.reg);
    if (withTexture) {
        quad(tagNloop(kTextureQwc) | kTagImage, 0);
        for (uint32_t y = 0; y < kTextureSize; ++y)
            for (uint32_t x = 0; x < kTextureSize; x += 4)
                words(textureTexel(x, y), textureTexel(x + 1, y), textureTexel(x + 2, y), textureTexel(x + 3, y));
    }
    for (size_t i = 0; i < NP; ++i) {
        const SamplePrimitive& p = prims[i];
        const bool textured = registersPerVertex(p) == 3;
        quad(tagNloop(p.vertexCount) | (i + 1 == NP ? kTagEop : 0) | kTagPre | tagPrim(p.prim) |
                 tagNreg(registersPerVertex(p)),
             textured ? kRegsRgbaqUvXyz2 : kRegsRgbaqXyz2);
        for (uint32_t k = 0; k < p.vertexCount; ++k) {
            const SampleVertex& v = p.v[k];
            words(v.r, v.g, v.b, v.a);
            if (textured) words(static_cast<uint32_t>(v.u) << 4, static_cast<uint32_t>(v.v) << 4, 0, 0);
            words(static_cast<uint32_t>(v.x + static_cast<int32_t>(kOffset)) << 4,
                  static_cast<uint32_t>(v.y + static_cast<int32_t>(kOffset)) << 4, 0, 0);
        }
    }
}

std::vector<uint8_t> dataImage() {
    std::vector<uint8_t> data(kDataFileSize, 0);
    auto put = [&](uint32_t address, uint32_t value) {
        const uint32_t at = address - kDataBase;
        for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // A semaphore (id unset; count 0, max count 1, initial count 0) and the parameters of
    // a thread (status, entry, stack, stack size, gp, initial priority).
    auto putSemaphore = [&](uint32_t idAddr, uint32_t paramAddr) {
        put(idAddr, 0xFFFFFFFFu);
        put(paramAddr + 4, 1);
    };
    auto putThread = [&](uint32_t paramAddr, uint32_t entry, uint32_t stack, uint32_t stackSize, uint32_t priority) {
        put(paramAddr + 4, entry);
        put(paramAddr + 8, stack);
        put(paramAddr + 12, stackSize);
        put(paramAddr + 16, kDataBase);
        put(paramAddr + 20, priority);
    };
    put(kFrameCountAddr, kFrameCount);
    put(kWorkerFrameCountAddr, kWorkerFrameCount);
    put(kExitCodeAddr, kExitCode);
    putSemaphore(kVblankSemaAddr, kSemaParamAddr);
    putThread(kThreadParamAddr, kWorkerThread, kWorkerStackAddr, kWorkerStackSize, kWorkerPriority);
    std::memcpy(data.data() + (kMessageAddr - kDataBase), kMessage, sizeof(kMessage));
    // Scene 2: ids unset; the event flag starts with no bits (attribute 0, option 0).
    put(kEventFlagIdAddr, 0xFFFFFFFFu);
    put(kAlarmIdAddr, 0xFFFFFFFFu);
    // Scene 3.
    put64(data, kPmodeValueAddr, kPmode);
    put64(data, kSmode2ValueAddr, kSmode2);
    put64(data, kDispfb1ValueAddr, kDispfb1);
    put64(data, kDisplay1ValueAddr, kDisplay1);
    // Scene 4: the display environment (PMODE, SMODE2, DISPFB, DISPLAY, BGCOLOR), the
    // caption's format and the text it must give.
    put64(data, kDispEnvAddr + 0, kPmode);
    put64(data, kDispEnvAddr + 8, kSmode2);
    put64(data, kDispEnvAddr + 16, kDispfb1);
    put64(data, kDispEnvAddr + 24, kDisplay1);
    put64(data, kDispEnvAddr + 32, 0);
    std::memcpy(data.data() + (kCaptionFormatAddr - kDataBase), kCaptionFormat, sizeof(kCaptionFormat));
    std::memcpy(data.data() + (kCaptionTextAddr - kDataBase), kCaption, sizeof(kCaption));
    writePacket(data, kScenePacketAddr, kSceneSetup, kScenePrimitives, true);
    writePacket(data, kDonePacketAddr, kDoneSetup, kDonePrimitives, false);
    // Scene 7: the input semaphore and thread, as for scene 1's; the marks packet.
    putSemaphore(kInputSemaAddr, kInputSemaParamAddr);
    putThread(kInputThreadParamAddr, kInputThread, kInputStackAddr, kInputStackSize, kInputPriority);
    writePacket(data, kInputPacketAddr, kInputSetupWrites, kInputMarks.p, false);
    // Scene 7, movie: its semaphore and thread like the input scene's; the log's
    // descriptor unset; the stream's read mode (sceCdRMode) all zero; the texts.
    putSemaphore(kMovieSemaAddr, kMovieSemaParamAddr);
    put(kMovieLogFdAddr, 0xFFFFFFFFu);
    putThread(kMovieThreadParamAddr, kMovieThread, kMovieStackAddr, kMovieStackSize, kMoviePriority);
    for (const auto& [address, text, size] :
         {std::tuple{kMoviePathAddr, kMoviePath, sizeof(kMoviePath)},
          std::tuple{kMovieLogPathAddr, kMovieLogPath, sizeof(kMovieLogPath)},
          std::tuple{kMoviePictureFormatAddr, kMoviePictureFormat, sizeof(kMoviePictureFormat)},
          std::tuple{kMovieDoneFormatAddr, kMovieDoneFormat, sizeof(kMovieDoneFormat)},
          std::tuple{kMovieNoDiscTextAddr, kMovieNoDiscText, sizeof(kMovieNoDiscText)}})
        std::memcpy(data.data() + (address - kDataBase), text, size);
    // Scene 8: the semaphore and thread like scene 7's; count and latch 0; the sprite.
    putSemaphore(kStateSemaAddr, kStateSemaParamAddr);
    putThread(kStateThreadParamAddr, kStateThread, kStateStackAddr, kStateStackSize, kStatePriority);
    writePacket(data, kStatePacketAddr, kInputSetupWrites, kStatePrimitives, false);
    return data;
}

// --- the ELF container ---------------------------------------------------------------

class Bytes {
public:
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void raw(const void* p, size_t n) {
        const auto* s = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), s, s + n);
    }
    void padTo(size_t offset) {
        if (b_.size() < offset) b_.resize(offset, 0);
    }
    size_t size() const { return b_.size(); }
    const std::vector<uint8_t>& data() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmMips = 8;
// MIPS III, R5900, noreorder: what the EE toolchain stamps on its executables.
constexpr uint32_t kEeFlags = 0x20000000u | 0x00920000u | 0x1u;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;
constexpr uint32_t kSegmentAlign = 0x1000;
constexpr uint16_t kProgramHeaderCount = 2;
constexpr uint16_t kSectionCount = 5;  // null, .text, .data, .bss, .shstrtab
constexpr uint32_t kShtProgbits = 1, kShtStrtab = 3, kShtNobits = 8;
constexpr uint32_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;

bool buildElf(std::vector<uint8_t>& out) {
    std::vector<uint32_t> code;
    if (!assembleCode(code)) return false;
    const uint32_t codeSize = static_cast<uint32_t>(code.size() * 4);
    const std::vector<uint8_t> data = dataImage();
    static_assert(kCodeFileOffset % kSegmentAlign == kCodeBase % kSegmentAlign);
    static_assert(kDataFileOffset % kSegmentAlign == kDataBase % kSegmentAlign);
    if (kCodeFileOffset + codeSize > kDataFileOffset) return false;

    const char shstrtab[] = "\0.text\0.data\0.bss\0.shstrtab";
    const uint32_t nameText = 1, nameData = 7, nameBss = 13, nameShstrtab = 18;
    const uint32_t shstrtabOffset = kDataFileOffset + kDataFileSize;
    const uint32_t shstrtabSize = sizeof(shstrtab);
    const uint32_t shoff = (shstrtabOffset + shstrtabSize + 3u) & ~3u;

    Bytes f;
    // File header.
    f.raw("\x7F" "ELF", 4);
    f.u8(1);  // 32-bit
    f.u8(1);  // little-endian
    f.u8(1);  // version
    f.padTo(16);
    f.u16(kEtExec);
    f.u16(kEmMips);
    f.u32(1);
    f.u32(kEntry);
    f.u32(52);  // program headers follow the file header
    f.u32(shoff);
    f.u32(kEeFlags);
    f.u16(52);
    f.u16(32);
    f.u16(kProgramHeaderCount);
    f.u16(40);
    f.u16(kSectionCount);
    f.u16(kSectionCount - 1);  // .shstrtab

    auto programHeader = [&](uint32_t offset, uint32_t vaddr, uint32_t filesz, uint32_t memsz, uint32_t flags) {
        f.u32(kPtLoad);
        f.u32(offset);
        f.u32(vaddr);
        f.u32(vaddr);  // paddr
        f.u32(filesz);
        f.u32(memsz);
        f.u32(flags);
        f.u32(kSegmentAlign);
    };
    programHeader(kCodeFileOffset, kCodeBase, codeSize, codeSize, kPfR | kPfX);
    programHeader(kDataFileOffset, kDataBase, kDataFileSize, kDataMemSize, kPfR | kPfW);

    f.padTo(kCodeFileOffset);
    for (uint32_t word : code) f.u32(word);
    f.padTo(kDataFileOffset);
    f.raw(data.data(), data.size());
    f.raw(shstrtab, shstrtabSize);
    f.padTo(shoff);

    auto sectionHeader = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t offset,
                             uint32_t size, uint32_t align) {
        f.u32(name);
        f.u32(type);
        f.u32(flags);
        f.u32(addr);
        f.u32(offset);
        f.u32(size);
        f.u32(0);  // link
        f.u32(0);  // info
        f.u32(align);
        f.u32(0);  // entsize
    };
    sectionHeader(0, 0, 0, 0, 0, 0, 0);
    sectionHeader(nameText, kShtProgbits, kShfAlloc | kShfExec, kCodeBase, kCodeFileOffset, codeSize, 8);
    sectionHeader(nameData, kShtProgbits, kShfAlloc | kShfWrite, kDataBase, kDataFileOffset, kDataFileSize, 16);
    sectionHeader(nameBss, kShtNobits, kShfAlloc | kShfWrite, kBssBase, kDataFileOffset + kDataFileSize,
                  kDataMemSize - kDataFileSize, 16);
    sectionHeader(nameShstrtab, kShtStrtab, 0, 0, shstrtabOffset, shstrtabSize, 1);

    out = f.data();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::cerr << "usage: make_sample_elf <output path>" << std::endl;
        return 2;
    }
    const std::string outputPath = argv[1];
    std::vector<uint8_t> elf;
    if (!buildElf(elf)) {
        std::cerr << "make_sample_elf: the sample code does not fit its layout" << std::endl;
        return 1;
    }
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "make_sample_elf: cannot create " << outputPath << std::endl;
        return 1;
    }
    out.write(reinterpret_cast<const char*>(elf.data()), static_cast<std::streamsize>(elf.size()));
    out.close();
    if (!out) {
        std::cerr << "make_sample_elf: cannot write " << outputPath << std::endl;
        return 1;
    }
    return 0;
}
