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
#include <initializer_list>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tools/sample_elf_layout.h"
#include "tools/vu_encoder.h"

namespace {

using namespace sample_elf;

// --- a few R5900 encodings -----------------------------------------------------------

enum Reg : uint32_t {
    zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, s1 = 17, s2 = 18,
    gp = 28, sp = 29,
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
uint32_t jalr(Reg rs) { return rType(rs, 0, ra, 0x09); }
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
constexpr int32_t kVif1ChannelIndex = 1;

constexpr int32_t dataOffset(uint32_t address) { return static_cast<int32_t>(address - kDataBase); }

// lui/addiu halves of an absolute address (addiu sign-extends its immediate).
uint32_t hiOf(uint32_t address) { return (address + 0x8000u) >> 16; }
int32_t loOf(uint32_t address) { return static_cast<int16_t>(address & 0xFFFFu); }

// The entries of library functions that the runtime's stubs replace: only the return at
// each address, so the bytes stay valid code.
bool emitLibraryEntries(CodeWriter& c, std::initializer_list<uint32_t> addresses) {
    for (uint32_t fn : addresses) {
        if (!c.padTo(fn)) return false;
        c.emit(jr(ra));
        c.emit(kNop);
    }
    return true;
}

// An interrupt handler that signals one semaphore and returns 0. It runs in interrupt
// context, so it builds the semaphore's address itself instead of trusting gp.
void emitSignalSemaHandler(CodeWriter& c, uint32_t semaAddr) {
    c.emit(lui(a0, hiOf(semaAddr)));
    c.emit(lw(a0, loOf(semaAddr), a0));
    c.emit(addiu(v1, zero, kSysISignalSema));
    c.emit(kSyscall);
    c.emit(addu(v0, zero, zero));
    c.emit(jr(ra));
    c.emit(kNop);
}

// The start of a scene with a thread of its own: CreateSema, AddIntcHandler on the
// vertical blank, CreateThread and StartThread; the caller emits the return.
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

// The same set-up for a scene whose data lies beyond gp's reach: every address is built
// with lui, and the syscalls are resumed at setup + 0x10, 0x30, 0x40 and 0x50; the caller
// emits the return.
void emitFarThreadSceneSetup(CodeWriter& c, const ThreadScene& s) {
    c.emit(lui(a0, hiOf(s.semaParam)));
    c.emit(addiu(a0, a0, loOf(s.semaParam)));
    c.emit(addiu(v1, zero, kSysCreateSema));
    c.emit(kSyscall);
    c.emit(lui(t0, hiOf(s.sema)));
    c.emit(sw(v0, loOf(s.sema), t0));
    c.emit(addiu(a0, zero, static_cast<int32_t>(kVblankStartCause)));
    c.emit(lui(a1, hiOf(s.handler)));
    c.emit(addiu(a1, a1, loOf(s.handler)));
    c.emit(addu(a2, zero, zero));
    c.emit(addiu(v1, zero, kSysAddIntcHandler));
    c.emit(kSyscall);
    c.emit(lui(a0, hiOf(s.threadParam)));
    c.emit(addiu(a0, a0, loOf(s.threadParam)));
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
    if (!emitLibraryEntries(c, {kLibCdInit, kLibCdSearchFile, kLibCdStInit, kLibCdStStart, kLibCdStStop,
                                kLibMpegInit, kLibMpegCreate, kLibMpegGetPicture, kLibMpegIsEnd, kLibMpegDelete,
                                kLibSceOpen, kLibSceWrite, kLibSceClose}))
        return false;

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

    // movie_setup: the movie semaphore, its vertical-blank handler, the movie thread; then
    // the show thread's (movie_show_setup).
    if (!c.padTo(kMovieSetup)) return false;
    emitThreadSceneSetup(c, kMovieThreadScene);
    c.emit(j(kMovieShowSetup));  // a tail call: movie_show_setup returns to our caller
    c.emit(kNop);

    // movie_thread: the log opened; the movie found, the movie library set up, the
    // stream started (its first piece waits for the handle created next); then, until the
    // movie ends, a picture asked for, and a line logged and the picture shown for each
    // one that came (a written picture's alpha is never 0, so a cleared first word tells
    // that none did: the thread then waits for the next frame). Finally the handle and
    // the stream closed, the count logged, the log closed.
    const uint32_t t = kMovieThread;
    const uint32_t loop = t + 0x6C, noPicture = t + 0xE8, end = t + 0xFC, noDisc = t + 0x128, close = t + 0x138;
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
    c.emit(jal(kMovieUpload));
    c.emit(kNop);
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

// Scene 7, sound: sceSifLoadModule (replaced by a stub) and sound_setup, which loads
// the sound library and, when that worked, the tone module.
bool assembleSoundScene(CodeWriter& c) {
    if (!emitLibraryEntries(c, {kLibSifLoadModule})) return false;
    if (!c.padTo(kSoundSetup)) return false;
    const uint32_t done = kSoundSetup + 0x34;
    c.emit(addiu(sp, sp, -16));
    c.emit(sw(ra, 12, sp));
    c.emit(jal(kLibSifResetIop));  // once, before the first module goes onto the IOP
    c.emit(kNop);
    c.emit(addiu(a0, gp, dataOffset(kSoundLibsdPathAddr)));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibSifLoadModule));
    c.emit(addu(a2, zero, zero));  // delay slot
    c.bltz(v0, done);
    c.emit(addu(a1, zero, zero));  // delay slot
    c.emit(addiu(a0, gp, dataOffset(kSoundTonePathAddr)));
    c.emit(jal(kLibSifLoadModule));
    c.emit(addu(a2, zero, zero));  // delay slot
    if (c.pc() != done) return false;
    c.emit(lw(ra, 12, sp));
    c.emit(addiu(sp, sp, 16));
    c.emit(j(kVuSetup));  // a tail call: vu_setup returns to our caller
    c.emit(kNop);
    return true;
}

// Scene 6, VU: sceDmaSend (replaced by its stub), vu_setup, the handler and vu_thread.
// Their data lies outside gp's reach, so every address is built with lui.
bool assembleVuScene(CodeWriter& c) {
    if (!emitLibraryEntries(c, {kLibDmaSend})) return false;

    // vu_setup: the VU semaphore, its vertical-blank handler, the VU thread.
    if (!c.padTo(kVuSetup)) return false;
    emitFarThreadSceneSetup(c, kVuThreadScene);
    c.emit(j(kIopSetup));  // a tail call: iop_setup returns to our caller
    c.emit(kNop);

    if (!c.padTo(kVuVblankHandler)) return false;
    emitSignalSemaHandler(c, kVuSemaAddr);

    // vu_thread: every frame, WaitSema(VU semaphore), then sceDmaSend(VIF1, chain).
    if (!c.padTo(kVuThread)) return false;
    const uint32_t loop = c.pc();
    c.emit(lui(t0, hiOf(kVuSemaAddr)));
    c.emit(lw(a0, loOf(kVuSemaAddr), t0));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(addiu(a0, zero, kVif1ChannelIndex));
    c.emit(lui(a1, hiOf(kVuChainAddr)));
    c.emit(jal(kLibDmaSend));
    c.emit(addiu(a1, a1, loOf(kVuChainAddr)));  // delay slot
    c.beq(zero, zero, loop);
    c.emit(kNop);
    return true;
}

// Scene 5, IOP: the SIF, CD and memory-card library functions (replaced by stubs), the
// set-up, the frame handler, the helpers and iop_thread. The code reaches its data
// through s1 (the scene's bss) and s2 (its read-only data); the helpers use the caller's.
constexpr uint32_t hi16(uint32_t v) { return v >> 16; }
constexpr uint32_t lo16(uint32_t v) { return v & 0xFFFF; }
constexpr int32_t ro(uint32_t address) { return static_cast<int32_t>(address - kIopRodata); }
constexpr int32_t bss(uint32_t offset) { return static_cast<int32_t>(offset); }

bool assembleIopScene(CodeWriter& c) {
    if (!emitLibraryEntries(c, {kLibSifInitRpc, kLibSifResetIop, kLibSifBindRpc, kLibSifCallRpc, kLibCdRead,
                                kLibMcInit, kLibMcMkdir, kLibMcOpen, kLibMcRead, kLibMcWrite, kLibMcClose,
                                kLibMcSync}))
        return false;

    // iop_setup: the scene's semaphore, its vertical-blank handler, the IOP thread.
    if (!c.padTo(kIopSetup)) return false;
    emitFarThreadSceneSetup(c, kIopThreadScene);
    c.emit(j(kStateSetup));  // a tail call: state_setup returns to our caller
    c.emit(kNop);

    // iop_vblank_handler: iSignalSema(the scene's semaphore).
    if (!c.padTo(kIopVblankHandler)) return false;
    emitSignalSemaHandler(c, kIopSceneBss + kIopSema);

    // iop_mc_wait: sceMcSync(0, &function, &result), v0 = result.
    if (!c.padTo(kIopMcWait)) return false;
    c.emit(addiu(sp, sp, -16));
    c.emit(sw(ra, 12, sp));
    c.emit(addu(a0, zero, zero));
    c.emit(addiu(a1, s1, bss(kIopMcFunction)));
    c.emit(jal(kLibMcSync));
    c.emit(addiu(a2, s1, bss(kIopMcResult)));  // delay slot
    c.emit(lw(v0, bss(kIopMcResult), s1));
    c.emit(lw(ra, 12, sp));
    c.emit(jr(ra));
    c.emit(addiu(sp, sp, 16));  // delay slot

    // iop_write_line(a0 = length): sceWrite(log, line, length) as a tail call.
    if (!c.padTo(kIopWriteLine)) return false;
    c.emit(addu(a2, a0, zero));
    c.emit(addiu(a1, s1, bss(kIopLine)));
    c.emit(lw(a0, bss(kIopLogFd), s1));
    c.emit(j(kLibSceWrite));
    c.emit(kNop);

    // iop_set_mark(a0 = RGBAQ of vertex 0, a1 = colour): R, G and B of both vertices.
    if (!c.padTo(kIopSetMark)) return false;
    c.emit(andi(t0, a1, 0xFF));
    c.emit(sw(t0, 0, a0));
    c.emit(sw(t0, 32, a0));
    c.emit(srl(t0, a1, 8));
    c.emit(andi(t0, t0, 0xFF));
    c.emit(sw(t0, 4, a0));
    c.emit(sw(t0, 36, a0));
    c.emit(srl(t0, a1, 16));
    c.emit(andi(t0, t0, 0xFF));
    c.emit(sw(t0, 8, a0));
    c.emit(jr(ra));
    c.emit(sw(t0, 40, a0));  // delay slot

    // iop_card_transfer(a0 = open mode, a1 = transfer function, a2 = buffer).
    if (!c.padTo(kIopCardTransfer)) return false;
    const uint32_t cardDone = kIopCardTransfer + 0x64;
    c.emit(addiu(sp, sp, -32));
    c.emit(sw(ra, 28, sp));
    c.emit(sw(a1, 20, sp));
    c.emit(sw(a2, 24, sp));
    c.emit(addu(a3, a0, zero));
    c.emit(addu(a0, zero, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibMcOpen));
    c.emit(addiu(a2, s2, ro(kIopCardFileAddr)));  // delay slot
    c.emit(jal(kIopMcWait));
    c.emit(kNop);
    c.bltz(v0, cardDone);
    c.emit(sw(v0, bss(kIopCardFd), s1));  // delay slot
    c.emit(lw(t0, 20, sp));
    c.emit(addu(a0, v0, zero));
    c.emit(lw(a1, 24, sp));
    c.emit(jalr(t0));
    c.emit(ori(a2, zero, kIopSaveBytes));  // delay slot
    c.emit(jal(kIopMcWait));
    c.emit(kNop);
    c.emit(lw(a0, bss(kIopCardFd), s1));
    c.emit(jal(kLibMcClose));
    c.emit(kNop);
    c.emit(jal(kIopMcWait));
    c.emit(kNop);
    if (c.pc() != cardDone) return false;
    c.emit(lw(ra, 28, sp));
    c.emit(jr(ra));
    c.emit(addiu(sp, sp, 32));  // delay slot

    // iop_thread.
    const uint32_t t = kIopThread;
    const uint32_t bindLoop = t + 0x4C, bound = t + 0x88, discDone = t + 0x114, noSave = t + 0x1AC, save = t + 0x1B8,
                   saved = t + 0x1FC, mark1 = t + 0x248, mark2 = t + 0x270, closeLog = t + 0x288,
                   drawLoop = t + 0x294, noModule = t + 0x2B4, hang = t + 0x2DC;
    if (!c.padTo(t)) return false;
    c.emit(lui(s1, hi16(kIopSceneBss)));
    c.emit(ori(s1, s1, lo16(kIopSceneBss)));
    c.emit(lui(s2, hi16(kIopRodata)));
    c.emit(ori(s2, s2, lo16(kIopRodata)));
    c.emit(addiu(a0, s2, ro(kIopLogPathAddr)));
    c.emit(jal(kLibSceOpen));
    c.emit(ori(a1, zero, kIopLogFlags));  // delay slot
    c.emit(sw(v0, bss(kIopLogFd), s1));
    // Reset the IOP and load the module from the disc.
    c.emit(jal(kLibSifInitRpc));
    c.emit(addu(a0, zero, zero));  // delay slot
    // The IOP was reset before the first module load (sound_setup): the slot of that call
    // stays, so the addresses behind it do not move.
    c.emit(kNop);
    c.emit(kNop);
    c.emit(addiu(a0, s2, ro(kIopModulePathAddr)));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibSifLoadModule));
    c.emit(addu(a2, zero, zero));  // delay slot
    c.emit(sw(v0, bss(kIopModuleId), s1));
    c.bltz(v0, noModule);
    c.emit(ori(s0, zero, kIopBindTries));  // delay slot
    // Bind, once a frame until the module's thread has registered the service.
    if (c.pc() != bindLoop) return false;
    c.emit(addiu(a0, s1, bss(kIopClient)));
    c.emit(lui(a1, hi16(SAMPLE_RPC_SID)));
    c.emit(ori(a1, a1, lo16(SAMPLE_RPC_SID)));
    c.emit(jal(kLibSifBindRpc));
    c.emit(addu(a2, zero, zero));  // delay slot
    c.emit(lw(t0, bss(kIopClient + 36), s1));
    c.bne(t0, zero, bound);
    c.emit(addiu(s0, s0, -1));  // delay slot
    c.beq(s0, zero, noModule);
    c.emit(kNop);
    c.emit(lw(a0, bss(kIopSema), s1));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.beq(zero, zero, bindLoop);
    c.emit(kNop);
    // The call: the colour and the data file's path out, the module's reply back.
    if (c.pc() != bound) return false;
    c.emit(lui(t0, hi16(kIopRequestColour)));
    c.emit(ori(t0, t0, lo16(kIopRequestColour)));
    c.emit(sw(t0, bss(kIopRequest), s1));
    c.emit(addiu(a0, s1, bss(kIopRequest + SAMPLE_RPC_PATH_OFFSET)));
    c.emit(addiu(a1, s2, ro(kIopDataPathAddr)));
    c.emit(jal(kLibMemcpy));
    c.emit(ori(a2, zero, sizeof(kIopDataPath)));  // delay slot
    c.emit(addiu(a0, s1, bss(kIopClient)));
    c.emit(ori(a1, zero, SAMPLE_RPC_READ_FILE));
    c.emit(addu(a2, zero, zero));
    c.emit(addiu(a3, s1, bss(kIopRequest)));
    c.emit(ori(t0, zero, SAMPLE_RPC_REQUEST_BYTES));
    c.emit(addiu(t1, s1, bss(kIopReply)));
    c.emit(ori(t2, zero, SAMPLE_RPC_REPLY_BYTES));
    c.emit(addu(t3, zero, zero));
    c.emit(jal(kLibSifCallRpc));
    c.emit(sw(zero, 0, sp));  // delay slot: no end-function parameter
    // The same file from the EE: searched, read by LBN, its CRC-32 taken here.
    c.emit(jal(kLibCdInit));
    c.emit(addu(a0, zero, zero));  // delay slot
    c.emit(addiu(a0, s1, bss(kIopFileRecord)));
    c.emit(jal(kLibCdSearchFile));
    c.emit(addiu(a1, s2, ro(kIopDataPathAddr)));  // delay slot
    c.beq(v0, zero, discDone);
    c.emit(sw(zero, bss(kIopEeCrc), s1));  // delay slot
    c.emit(lw(a0, bss(kIopFileRecord), s1));
    c.emit(lw(a1, bss(kIopFileRecord + 4), s1));
    c.emit(addiu(a2, s1, bss(kIopSectors)));
    c.emit(addiu(a1, a1, 2047));
    c.emit(jal(kLibCdRead));
    c.emit(srl(a1, a1, 11));  // delay slot
    c.beq(v0, zero, discDone);
    c.emit(addiu(a0, s1, bss(kIopSectors)));  // delay slot
    c.emit(jal(kCrc32));
    c.emit(lw(a1, bss(kIopFileRecord + 4), s1));  // delay slot
    c.emit(sw(v0, bss(kIopEeCrc), s1));
    if (c.pc() != discDone) return false;
    c.emit(addiu(a0, s1, bss(kIopLine)));
    c.emit(addiu(a1, s2, ro(kIopLineFormatAddr)));
    c.emit(lw(a2, bss(kIopModuleId), s1));
    c.emit(lw(a3, bss(kIopReply), s1));
    c.emit(lw(t0, bss(kIopReply + 4), s1));
    c.emit(lw(t1, bss(kIopReply + 8), s1));
    c.emit(lw(t2, bss(kIopFileRecord + 4), s1));
    c.emit(jal(kLibSprintf));
    c.emit(lw(t3, bss(kIopEeCrc), s1));  // delay slot
    c.emit(jal(kIopWriteLine));
    c.emit(addu(a0, v0, zero));  // delay slot
    // Memory card 0: the earlier save, if there is one.
    c.emit(jal(kLibMcInit));
    c.emit(kNop);
    c.emit(addu(a0, zero, zero));
    c.emit(addu(a1, zero, zero));
    c.emit(jal(kLibMcMkdir));
    c.emit(addiu(a2, s2, ro(kIopCardDirAddr)));  // delay slot
    c.emit(jal(kIopMcWait));
    c.emit(kNop);
    c.emit(ori(a0, zero, kIopCardOpenRead));
    c.emit(lui(a1, hi16(kLibMcRead)));
    c.emit(ori(a1, a1, lo16(kLibMcRead)));
    c.emit(jal(kIopCardTransfer));
    c.emit(addiu(a2, s1, bss(kIopCardBuffer)));  // delay slot
    c.bltz(v0, noSave);
    c.emit(lw(t0, bss(kIopCardBuffer), s1));  // delay slot
    c.emit(lui(t1, hi16(kIopSaveMagic)));
    c.emit(ori(t1, t1, lo16(kIopSaveMagic)));
    c.bne(t0, t1, noSave);
    c.emit(kNop);
    c.emit(lw(t0, bss(kIopCardBuffer + 4), s1));
    c.emit(sw(t0, bss(kIopLoadedCount), s1));
    c.emit(addiu(a0, s1, bss(kIopLine)));
    c.emit(addiu(a1, s2, ro(kIopLoadedFormatAddr)));
    c.emit(jal(kLibSprintf));
    c.emit(addu(a2, t0, zero));  // delay slot
    c.beq(zero, zero, save);
    c.emit(kNop);
    if (c.pc() != noSave) return false;
    c.emit(addiu(a0, s1, bss(kIopLine)));
    c.emit(jal(kLibSprintf));
    c.emit(addiu(a1, s2, ro(kIopNoSaveTextAddr)));  // delay slot
    // The new save: the count one higher, the disc's CRC-32 and the answered colour.
    if (c.pc() != save) return false;
    c.emit(jal(kIopWriteLine));
    c.emit(addu(a0, v0, zero));  // delay slot
    c.emit(lui(t0, hi16(kIopSaveMagic)));
    c.emit(ori(t0, t0, lo16(kIopSaveMagic)));
    c.emit(sw(t0, bss(kIopSaveRecord), s1));
    c.emit(lw(t0, bss(kIopLoadedCount), s1));
    c.emit(addiu(t0, t0, 1));
    c.emit(sw(t0, bss(kIopSaveRecord + 4), s1));
    c.emit(lw(t0, bss(kIopEeCrc), s1));
    c.emit(sw(t0, bss(kIopSaveRecord + 8), s1));
    c.emit(lw(t0, bss(kIopReply), s1));
    c.emit(sw(t0, bss(kIopSaveRecord + 12), s1));
    c.emit(ori(a0, zero, kIopCardOpenSave));
    c.emit(lui(a1, hi16(kLibMcWrite)));
    c.emit(ori(a1, a1, lo16(kLibMcWrite)));
    c.emit(jal(kIopCardTransfer));
    c.emit(addiu(a2, s1, bss(kIopSaveRecord)));  // delay slot
    if (c.pc() != saved) return false;
    c.emit(sw(v0, bss(kIopCardResult), s1));
    c.emit(addiu(a0, s1, bss(kIopLine)));
    c.emit(addiu(a1, s2, ro(kIopSavedFormatAddr)));
    c.emit(lw(a2, bss(kIopSaveRecord + 4), s1));
    c.emit(jal(kLibSprintf));
    c.emit(addu(a3, v0, zero));  // delay slot
    c.emit(jal(kIopWriteLine));
    c.emit(addu(a0, v0, zero));  // delay slot
    // The marks: the module's colour once it answered; green for the disc and the card.
    c.emit(addiu(a0, s1, bss(kIopPacket)));
    c.emit(addiu(a1, s2, ro(kIopPacketTemplateAddr)));
    c.emit(jal(kLibMemcpy));
    c.emit(ori(a2, zero, kIopPacketBytes));  // delay slot
    c.emit(lw(t0, bss(kIopReply + 12), s1));
    c.emit(lui(t1, hi16(SAMPLE_RPC_MAGIC)));
    c.emit(ori(t1, t1, lo16(SAMPLE_RPC_MAGIC)));
    c.bne(t0, t1, mark1);
    c.emit(lw(a1, bss(kIopReply), s1));  // delay slot
    c.emit(jal(kIopSetMark));
    c.emit(addiu(a0, s1, bss(kIopPacket + iopMarkColourOffset(0))));  // delay slot
    if (c.pc() != mark1) return false;
    c.emit(lw(t0, bss(kIopEeCrc), s1));
    c.emit(lui(t1, hi16(kIopDataCrc)));
    c.emit(ori(t1, t1, lo16(kIopDataCrc)));
    c.bne(t0, t1, mark2);
    c.emit(lw(t2, bss(kIopReply + 8), s1));  // delay slot
    c.bne(t2, t1, mark2);
    c.emit(lui(a1, hi16(kIopGreen)));  // delay slot
    c.emit(ori(a1, a1, lo16(kIopGreen)));
    c.emit(jal(kIopSetMark));
    c.emit(addiu(a0, s1, bss(kIopPacket + iopMarkColourOffset(1))));  // delay slot
    if (c.pc() != mark2) return false;
    c.emit(lw(t0, bss(kIopCardResult), s1));
    c.bne(t0, zero, closeLog);
    c.emit(lui(a1, hi16(kIopGreen)));  // delay slot
    c.emit(ori(a1, a1, lo16(kIopGreen)));
    c.emit(jal(kIopSetMark));
    c.emit(addiu(a0, s1, bss(kIopPacket + iopMarkColourOffset(2))));  // delay slot
    if (c.pc() != closeLog) return false;
    c.emit(lw(a0, bss(kIopLogFd), s1));
    c.emit(jal(kLibSceClose));
    c.emit(kNop);
    // Every frame from now on: the marks over the picture.
    if (c.pc() != drawLoop) return false;
    c.emit(lw(a0, bss(kIopSema), s1));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(addiu(a0, s1, bss(kIopPacket)));
    c.emit(jal(kDrawPacket));
    c.emit(ori(a1, zero, kIopPacketQwc));  // delay slot
    c.beq(zero, zero, drawLoop);
    c.emit(kNop);
    // No module, or it never served: say so and end, leaving the card alone.
    if (c.pc() != noModule) return false;
    c.emit(addiu(a0, s1, bss(kIopLine)));
    c.emit(jal(kLibSprintf));
    c.emit(addiu(a1, s2, ro(kIopNoModuleTextAddr)));  // delay slot
    c.emit(jal(kIopWriteLine));
    c.emit(addu(a0, v0, zero));  // delay slot
    c.emit(lw(a0, bss(kIopLogFd), s1));
    c.emit(jal(kLibSceClose));
    c.emit(kNop);
    c.emit(addiu(v1, zero, kSysExitThread));
    c.emit(kSyscall);
    if (c.pc() != hang) return false;
    c.beq(zero, zero, hang);
    c.emit(kNop);
    return c.pc() <= kIopThreadEnd;
}

bool emitIopRodata(CodeWriter& c);

// Scene 8, save states: state_setup, state_vblank_handler and state_thread.
bool assembleStateScene(CodeWriter& c) {
    if (!c.padTo(kStateSetup)) return false;
    emitThreadSceneSetup(c, kStateThreadScene);
    c.emit(jr(ra));
    c.emit(kNop);

    if (!c.padTo(kStateVblankHandler)) return false;
    emitSignalSemaHandler(c, kStateSemaAddr);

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

// Scene 7, the movie on screen: movie_upload, movie_show_setup, the show thread's
// handler and the show thread. Their data lies beyond gp's reach, so every address is
// built with lui.
bool assembleMovieShow(CodeWriter& c) {
    // movie_upload: the shown flag raised, then sceDmaSend(GIF, the picture's chain) as
    // a tail call.
    if (!c.padTo(kMovieUpload)) return false;
    c.emit(lui(t0, hiOf(kMovieShownAddr)));
    c.emit(addiu(t1, zero, 1));
    c.emit(sw(t1, loOf(kMovieShownAddr), t0));
    c.emit(lui(a1, hiOf(kMovieShowChainAddr)));
    c.emit(addiu(a1, a1, loOf(kMovieShowChainAddr)));
    c.emit(j(kLibDmaSend));
    c.emit(addiu(a0, zero, kGifChannelIndex));  // delay slot

    // movie_show_setup: the show semaphore, its vertical-blank handler, the show thread.
    if (!c.padTo(kMovieShowSetup)) return false;
    emitFarThreadSceneSetup(c, kMovieShowThreadScene);
    c.emit(j(kSoundSetup));  // a tail call: sound_setup returns to our caller
    c.emit(kNop);

    if (!c.padTo(kMovieShowVblankHandler)) return false;
    emitSignalSemaHandler(c, kMovieShowSemaAddr);

    // movie_show_thread: every frame, WaitSema(show semaphore), then, once a picture was
    // uploaded, draw_packet(the sprite).
    if (!c.padTo(kMovieShowThread)) return false;
    const uint32_t loop = c.pc();
    c.emit(lui(t0, hiOf(kMovieShowSemaAddr)));
    c.emit(lw(a0, loOf(kMovieShowSemaAddr), t0));
    c.emit(addiu(v1, zero, kSysWaitSema));
    c.emit(kSyscall);
    c.emit(lui(t0, hiOf(kMovieShownAddr)));
    c.emit(lw(t1, loOf(kMovieShownAddr), t0));
    c.beq(t1, zero, loop);
    c.emit(kNop);
    c.emit(lui(a0, hiOf(kMovieSpritePacketAddr)));
    c.emit(addiu(a0, a0, loOf(kMovieSpritePacketAddr)));
    c.emit(jal(kDrawPacket));
    c.emit(addiu(a1, zero, static_cast<int32_t>(kMovieSpritePacketQwc)));  // delay slot
    c.beq(zero, zero, loop);
    c.emit(kNop);
    return c.pc() == kMovieShowThread + 0x38;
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

    // vblank_handler: iSignalSema(vertical-blank semaphore); returns 0. It runs in
    // interrupt context, so it takes the data address itself instead of trusting gp.
    if (!c.padTo(kVblankHandler)) return false;
    emitSignalSemaHandler(c, kVblankSemaAddr);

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
    if (!emitLibraryEntries(c, {kLibStrcpy, kLibStrcmp, kLibStrlen, kLibMemcpy, kLibSprintf, kLibDmaSendN,
                                kLibGsPutDispEnv}))
        return false;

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
    if (!emitLibraryEntries(c, {kLibPadInit, kLibPadPortOpen, kLibPadRead})) return false;

    // input_setup: the input semaphore, its vertical-blank handler, the input thread.
    if (!c.padTo(kInputSetup)) return false;
    emitThreadSceneSetup(c, kInputThreadScene);
    c.emit(j(kMovieSetup));  // a tail call: movie_setup returns to our caller
    c.emit(kNop);

    // input_vblank_handler: iSignalSema(input semaphore); interrupt context, so no gp.
    if (!c.padTo(kInputVblankHandler)) return false;
    emitSignalSemaHandler(c, kInputSemaAddr);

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
    if (!assembleSoundScene(c)) return false;
    if (!assembleStateScene(c)) return false;
    if (!assembleMovieShow(c)) return false;
    if (!assembleVuScene(c)) return false;
    if (!assembleIopScene(c)) return false;
    if (!emitIopRodata(c)) return false;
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
                 const SamplePrimitive (&prims)[NP], bool withTexture, uint32_t base = kDataBase) {
    uint32_t at = address;
    auto quad = [&](uint64_t lo, uint64_t hi) {
        for (int i = 0; i < 8; ++i) {
            data[at - base + i] = static_cast<uint8_t>(lo >> (8 * i));
            data[at - base + 8 + i] = static_cast<uint8_t>(hi >> (8 * i));
        }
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

// Scene 5's read-only data, in the code segment after its code: the semaphore and thread
// parameters, the paths and texts, and the marks packet the thread copies and patches.
bool emitIopRodata(CodeWriter& c) {
    if (!c.padTo(kIopRodata)) return false;
    std::vector<uint8_t> ro(kCodeEnd - kIopRodata, 0);
    auto put = [&](uint32_t address, uint32_t value) {
        for (int i = 0; i < 4; ++i) ro[address - kIopRodata + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // Semaphore: count 0, max count 1. Thread: entry, stack, stack size, gp, priority.
    put(kIopSemaParamAddr + 4, 1);
    put(kIopThreadParamAddr + 4, kIopThread);
    put(kIopThreadParamAddr + 8, kIopSceneBss + kIopStack);
    put(kIopThreadParamAddr + 12, kIopStackSize);
    put(kIopThreadParamAddr + 16, kDataBase);
    put(kIopThreadParamAddr + 20, kIopPriority);
    for (const auto& [address, text, size] :
         {std::tuple{kIopModulePathAddr, kIopModulePath, sizeof(kIopModulePath)},
          std::tuple{kIopDataPathAddr, kIopDataPath, sizeof(kIopDataPath)},
          std::tuple{kIopLogPathAddr, kIopLogPath, sizeof(kIopLogPath)},
          std::tuple{kIopCardDirAddr, kIopCardDir, sizeof(kIopCardDir)},
          std::tuple{kIopCardFileAddr, kIopCardFile, sizeof(kIopCardFile)},
          std::tuple{kIopLineFormatAddr, kIopLineFormat, sizeof(kIopLineFormat)},
          std::tuple{kIopLoadedFormatAddr, kIopLoadedFormat, sizeof(kIopLoadedFormat)},
          std::tuple{kIopNoSaveTextAddr, kIopNoSaveText, sizeof(kIopNoSaveText)},
          std::tuple{kIopSavedFormatAddr, kIopSavedFormat, sizeof(kIopSavedFormat)},
          std::tuple{kIopNoModuleTextAddr, kIopNoModuleText, sizeof(kIopNoModuleText)}})
        std::memcpy(ro.data() + (address - kIopRodata), text, size);
    writePacket(ro, kIopPacketTemplateAddr, kInputSetupWrites, kIopMarks.p, false, kIopRodata);
    for (size_t i = 0; i < ro.size(); i += 4)
        c.emit(uint32_t(ro[i]) | uint32_t(ro[i + 1]) << 8 | uint32_t(ro[i + 2]) << 16 | uint32_t(ro[i + 3]) << 24);
    return true;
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
          std::tuple{kMovieNoDiscTextAddr, kMovieNoDiscText, sizeof(kMovieNoDiscText)},
          std::tuple{kSoundLibsdPathAddr, kSoundLibsdPath, sizeof(kSoundLibsdPath)},
          std::tuple{kSoundTonePathAddr, kSoundTonePath, sizeof(kSoundTonePath)}})
        std::memcpy(data.data() + (address - kDataBase), text, size);
    // Scene 8: the semaphore and thread like scene 7's; count and latch 0; the sprite.
    putSemaphore(kStateSemaAddr, kStateSemaParamAddr);
    putThread(kStateThreadParamAddr, kStateThread, kStateStackAddr, kStateStackSize, kStatePriority);
    writePacket(data, kStatePacketAddr, kInputSetupWrites, kStatePrimitives, false);
    return data;
}

// --- scene 6: the VU1 program and the VIF1 chain --------------------------------------

// The VU1 program, as (lower, upper) pairs: loads the matrix columns, then for each
// vertex converts the position to float, multiplies it by the matrix into ACC and vf06,
// converts that to 12.4 fixed point and stores it as the vertex's XYZ2 behind its RGBAQ;
// finally XGKICKs the packet and ends (E bit; the pair behind it is the delay slot).
std::vector<std::pair<uint32_t, uint32_t>> vuProgram() {
    using namespace vuenc;
    constexpr uint32_t vi01 = 1, vi02 = 2, vi03 = 3, vi04 = 4;
    constexpr uint32_t x = 0, y = 1, z = 2, w = 3;
    std::vector<std::pair<uint32_t, uint32_t>> p = {
        {iaddiu(vi01, 0, kVuVertexCount), kUNop},
        {iaddiu(vi02, 0, kVuPositionsQw), kUNop},
        {iaddiu(vi03, 0, kVuPacketQw + 2), kUNop},  // the first XYZ2
        {lq(XYZW, 1, 0, kVuMatrixQw + 0), kUNop},
        {lq(XYZW, 2, 0, kVuMatrixQw + 1), kUNop},
        {lq(XYZW, 3, 0, kVuMatrixQw + 2), kUNop},
        {lq(XYZW, 4, 0, kVuMatrixQw + 3), kUNop},
    };
    const int32_t loop = static_cast<int32_t>(p.size());
    p.push_back({lqi(XYZW, 5, vi02), kUNop});
    p.push_back({kLNop, itof0(XYZW, 5, 5)});
    p.push_back({kLNop, mulabc(x, XYZW, 1, 5)});
    p.push_back({kLNop, maddabc(y, XYZW, 2, 5)});
    p.push_back({kLNop, maddabc(z, XYZW, 3, 5)});
    p.push_back({kLNop, maddbc(w, XYZW, 6, 4, 5)});
    p.push_back({isubiu(vi01, vi01, 1), ftoi4(XYZW, 6, 6)});
    p.push_back({sq(XYZW, 6, vi03, 0), kUNop});
    // Branch offsets count pairs from the delay slot.
    p.push_back({ibne(vi01, 0, loop - static_cast<int32_t>(p.size() + 1)), kUNop});
    p.push_back({iaddiu(vi03, vi03, 2), kUNop});  // delay slot: the next XYZ2
    p.push_back({iaddiu(vi04, 0, kVuPacketQw), kUNop});
    p.push_back({xgkick(vi04), kUNop | kE});
    p.push_back({kLNop, kUNop});
    if (p.size() % 2) p.push_back({kLNop, kUNop});  // MPG moves whole quadwords here
    return p;
}

// VIF codes.
constexpr uint32_t kVifNop = 0, kVifFlush = 0x11000000u, kVifStrow = 0x30000000u;
constexpr uint32_t vifStcycl(uint32_t cl, uint32_t wl) { return 0x01000000u | (wl << 8) | cl; }
constexpr uint32_t vifStmod(uint32_t mode) { return 0x05000000u | mode; }
constexpr uint32_t vifMpg(uint32_t pairs, uint32_t address) { return 0x4A000000u | ((pairs & 0xFF) << 16) | address / 8; }
constexpr uint32_t vifMscal(uint32_t address) { return 0x14000000u | address / 8; }
constexpr uint32_t kUnpackV4_32 = 0x6C, kUnpackV4_8 = 0x6E, kUnpackV2_16 = 0x65;
constexpr uint32_t vifUnpack(uint32_t format, uint32_t num, uint32_t qw, bool unsignedData) {
    return (format << 24) | ((num & 0xFF) << 16) | (unsignedData ? 0x4000u : 0u) | (qw & 0x3FF);
}
// DMA tags: CNT (data follows, then the next tag) and END; the upper half carries two
// VIF codes, which the VIF channel passes on before the tag's data.
constexpr uint64_t kDmaCnt = uint64_t(1) << 28, kDmaEnd = uint64_t(7) << 28;

// The read-only data: the VU thread's semaphore and thread parameters, then the chain.
bool vuRodata(std::vector<uint8_t>& out) {
    std::vector<uint8_t> r(kRodataEnd - kRodataBase, 0);
    size_t at = 0;
    auto u32At = [&](uint32_t address, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[address - kRodataBase + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    u32At(kVuSemaParamAddr + 4, 1);  // max count 1
    u32At(kVuThreadParamAddr + 4, kVuThread);
    u32At(kVuThreadParamAddr + 8, kVuStackAddr);
    u32At(kVuThreadParamAddr + 12, kVuStackSize);
    u32At(kVuThreadParamAddr + 16, kDataBase);
    u32At(kVuThreadParamAddr + 20, kVuThreadPriority);

    at = kVuChainAddr - kRodataBase;
    bool fits = true;
    auto bytes = [&](const void* p, size_t n) {
        if (at + n > r.size()) {
            fits = false;
            return;
        }
        std::memcpy(r.data() + at, p, n);
        at += n;
    };
    auto word = [&](uint32_t v) { bytes(&v, 4); };
    auto f32 = [&](float v) { bytes(&v, 4); };
    // qwc counts the data behind the tag; each tag's data must end on a quadword.
    auto tag = [&](uint64_t id, uint32_t qwc, uint32_t vif0, uint32_t vif1) {
        const uint64_t lo = id | qwc;
        bytes(&lo, 8);
        word(vif0);
        word(vif1);
    };

    const auto program = vuProgram();
    const uint32_t programQwc = static_cast<uint32_t>(program.size() / 2);
    tag(kDmaCnt, programQwc, kVifNop, vifMpg(static_cast<uint32_t>(program.size()), 0));
    for (const auto& [lower, upper] : program) {
        word(lower);
        word(upper);
    }
    // The matrix columns and the packet's GIF tag.
    tag(kDmaCnt, 5, vifStcycl(1, 1), vifUnpack(kUnpackV4_32, 5, kVuMatrixQw, false));
    for (const auto& column : kVuMatrix)
        for (float v : column) f32(v);
    bytes(&kVuGifTag, 8);
    bytes(&kVuGifRegs, 8);
    // The colours into every other quadword of the packet, unsigned bytes, alpha 0x80.
    tag(kDmaCnt, 2, vifStcycl(2, 1), vifUnpack(kUnpackV4_8, kVuVertexCount, kVuPacketQw + 1, true));
    for (const VuVertex& v : kVuVertices) {
        const uint8_t rgba[4] = {v.r, v.g, v.b, 0x80};
        bytes(rgba, 4);
    }
    word(vifStcycl(1, 1));
    word(vifStmod(1));
    // ROW, the positions (signed 16-bit) with ROW added, then the addition mode back off.
    tag(kDmaCnt, 3, kVifNop, kVifStrow);
    for (int32_t v : kVuRow) word(static_cast<uint32_t>(v));
    word(vifUnpack(kUnpackV2_16, kVuVertexCount, kVuPositionsQw, false));
    for (const VuVertex& v : kVuVertices) {
        const int16_t xy[2] = {v.x, v.y};
        bytes(xy, 4);
    }
    word(vifStmod(0));
    tag(kDmaEnd, 0, kVifFlush, vifMscal(0));
    if (!fits || (at - (kVuChainAddr - kRodataBase)) % 16 != 0) return false;
    out = std::move(r);
    return true;
}

// Scene 7's read-only data: the GIF DMA chain (see kMovieShowChainQwc) that sends the
// picture's columns of macroblocks side by side into a texture, each by REF from where
// sceMpegGetPicture wrote it; the sprite that draws the texture; the show thread's
// semaphore and thread parameters.
void writeMovieShowRodata(std::vector<uint8_t>& rodata) {
    constexpr uint64_t kDmaRef = uint64_t(3) << 28;
    uint32_t at = kMovieShowChainAddr;
    auto quad = [&](uint64_t lo, uint64_t hi) {
        for (int i = 0; i < 8; ++i) {
            rodata[at - kRodataBase + i] = static_cast<uint8_t>(lo >> (8 * i));
            rodata[at - kRodataBase + 8 + i] = static_cast<uint8_t>(hi >> (8 * i));
        }
        at += 16;
    };
    for (uint32_t column = 0; column < kMovieColumns; ++column) {
        const uint32_t writes = column == 0 ? 4 : 2;
        quad(kDmaCnt | (writes + 2), 0);
        quad(tagNloop(writes) | tagNreg(1), kRegsAd);
        if (column == 0) {
            quad(kMovieBitbltbuf, kGsBitbltbuf);
            quad(kMovieTrxreg, kGsTrxreg);
        }
        quad(movieTrxpos(column), kGsTrxpos);
        quad(0, kGsTrxdir);  // host to GS memory: the IMAGE data follows
        quad(tagNloop(kMovieColumnQwc) | kTagImage, 0);
        quad(kDmaRef | kMovieColumnQwc | (uint64_t(kMovieImageAddr + column * kMovieColumnQwc * 16) << 32), 0);
    }
    quad(kDmaEnd, 0);
    writePacket(rodata, kMovieSpritePacketAddr, kMovieSpriteSetup, kMovieSprite, false, kRodataBase);
    auto u32At = [&](uint32_t address, uint32_t v) {
        for (int i = 0; i < 4; ++i) rodata[address - kRodataBase + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    u32At(kMovieShowSemaParamAddr + 4, 1);  // max count 1
    u32At(kMovieShowThreadParamAddr + 4, kMovieShowThread);
    u32At(kMovieShowThreadParamAddr + 8, kMovieShowStackAddr);
    u32At(kMovieShowThreadParamAddr + 12, kMovieShowStackSize);
    u32At(kMovieShowThreadParamAddr + 16, kDataBase);
    u32At(kMovieShowThreadParamAddr + 20, kMovieShowPriority);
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
constexpr uint16_t kSectionCount = 6;  // null, .text, .rodata, .data, .bss, .shstrtab
constexpr uint32_t kShtProgbits = 1, kShtStrtab = 3, kShtNobits = 8;
constexpr uint32_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;

bool buildElf(std::vector<uint8_t>& out) {
    std::vector<uint32_t> code;
    if (!assembleCode(code)) return false;
    const uint32_t codeSize = static_cast<uint32_t>(code.size() * 4);
    std::vector<uint8_t> rodata;
    if (codeSize != kRodataBase - kCodeBase || !vuRodata(rodata)) return false;
    writeMovieShowRodata(rodata);
    const uint32_t segmentSize = kRodataEnd - kCodeBase;  // the code, then the read-only data
    const std::vector<uint8_t> data = dataImage();
    static_assert(kCodeFileOffset % kSegmentAlign == kCodeBase % kSegmentAlign);
    static_assert(kDataFileOffset % kSegmentAlign == kDataBase % kSegmentAlign);
    if (kCodeFileOffset + segmentSize > kDataFileOffset) return false;

    const char shstrtab[] = "\0.text\0.data\0.bss\0.shstrtab\0.rodata";
    const uint32_t nameText = 1, nameData = 7, nameBss = 13, nameShstrtab = 18, nameRodata = 28;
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
    programHeader(kCodeFileOffset, kCodeBase, segmentSize, segmentSize, kPfR | kPfX);
    programHeader(kDataFileOffset, kDataBase, kDataFileSize, kDataMemSize, kPfR | kPfW);

    f.padTo(kCodeFileOffset);
    for (uint32_t word : code) f.u32(word);
    f.raw(rodata.data(), rodata.size());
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
    sectionHeader(nameRodata, kShtProgbits, kShfAlloc, kRodataBase, kCodeFileOffset + codeSize,
                  static_cast<uint32_t>(rodata.size()), 16);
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
