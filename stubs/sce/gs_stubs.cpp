/*
 * Carries out guest graphics-library calls, either by building records in guest memory or by
 * applying them to the GS. The SetDef calls fill display, draw, double-buffer and image records;
 * the Put, Swap and Exec calls read those layouts back, so builder and reader offsets must change
 * together. Private display registers are written directly, while drawing state goes in as
 * address-plus-data (A+D) pairs and uploads as GIF packets. sceGsResetGraph sets the shared video
 * setting, which later shapes the double-buffer records and the vertical-sync wait; it is also
 * published in the scratchpad, where zbufAddr reads it.
 */
#include "stubs/sce/gs_stubs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/app_env.h"
#include "gs/gs_core.h"
#include "runtime/gs_priv_regs.h"
#include "kernel/ee_scheduler.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

// The double-buffer record is two 40-byte display environments, then two 240-byte halves of GIF
// tag (16), draw environment (128) and clear packet (96): 80 + 480 = 560.
constexpr uint32_t kDisplayEnvBytes = 40, kDrawEnvBytes = 128, kClearBytes = 96, kDBuffBytes = 560,
                   kLoadImageBytes = 12;
// Guest address and host offset of the same scratchpad word; change them together.
constexpr uint32_t kGParamAddress = 0x70000100, kGParamOffset = 0x100;
constexpr uint32_t kVif1Chcr = 0x10009000, kGifChcr = 0x1000A000, kVif1Stat = 0x10003C00, kGifStat = 0x10003020;

// GS register numbers as A+D addresses.
enum : uint8_t {
    kPrim = 0x00, kRgbaq = 0x01, kXyz2 = 0x05, kXyOffset1 = 0x18, kPrModeCont = 0x1A, kScissor1 = 0x40,
    kDthe = 0x45, kColClamp = 0x46, kTest1 = 0x47, kFrame1 = 0x4C, kZbuf1 = 0x4E, kBitBltBuf = 0x50,
    kTrxPos = 0x51, kTrxReg = 0x52, kTrxDir = 0x53, kDispFb1 = 0x59, kDisplay1 = 0x5A, kDispFb2 = 0x5B,
    kDisplay2 = 0x5C, kBgColor = 0x5F,
};

std::mutex gSettingMutex;
GsSettingRecord gSetting;
// Numbers the calls in the log lines; it advances even when logging is off.
std::atomic<uint32_t> gDBuffCalls{0};

uint64_t loadU64(const uint8_t* p) {
    uint64_t v;
    // memcpy because guest records need not be aligned for a 64-bit access.
    std::memcpy(&v, p, 8);
    return v;
}
void storeU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void storeU16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// One A+D pair: the value in the low 8 bytes, the register number in the high 8.
void putPair(uint8_t* p, uint64_t value, uint64_t reg) {
    storeU64(p, value);
    storeU64(p + 8, reg);
}
uint32_t settingWord(const GsSettingRecord& r) {
    // One byte per field, lowest first; this is the word the guest finds in the scratchpad.
    return uint32_t{r.interlace} | uint32_t{r.videoMode} << 8 | uint32_t{r.fieldMode} << 16 | uint32_t{r.spare} << 24;
}

bool verboseLogs() {
    // The environment is read on the first call only, so a later change has no effect.
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

// The depth test is left enabled in every case. Mode 0 becomes "always pass" (0x30000), the same
// value as mode 1, and mode 2 gives 0x50000.
uint32_t testValue(uint32_t ztest) { return (ztest & 3) == 0 ? 0x30000u : ((ztest & 3) << 17) | 0x10000u; }

// Two frame buffers (one when the published setting says so) of w x h, in pages.
int32_t zbufAddr(uint32_t psm, uint32_t width, uint32_t height) {
    // Sizes are cut to signed 16 bits before any arithmetic.
    const int32_t w = static_cast<int16_t>(width), h = static_cast<int16_t>(height);
    const int32_t f = (w + 63) / 64;
    // A page is 64 pixels wide and 32 lines high, or 64 lines when psm bit 1 marks a 16-bit
    // format. 640 x 448 in 32-bit colour takes 10 * 14 = 140 pages, so two buffers put the depth
    // buffer at page 280.
    const int32_t g = (psm & 2) ? (h + 63) / 64 : (h + 31) / 32;
    int32_t k = 2;
    if (const uint8_t* sp = scratchpadHostPointer()) {
        if ((loadU64(sp + kGParamOffset) & 0xFFFF0000FFFFull) == 1) k = 1;
    }
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(k * f * g)));
}

void applyDisplayEnv(PS2Runtime& runtime, const uint8_t* env) {
    GSPrivRegs& r = runtime.memory().gsRegisters();
    r[GSPrivRegs::PMODE] = loadU64(env);
    r[GSPrivRegs::SMODE2] = loadU64(env + 8);
    // The record holds one frame-buffer word and one display word; both read circuits get the same
    // pair.
    r[GSPrivRegs::DISPFB1] = loadU64(env + 16);
    r[GSPrivRegs::DISPFB2] = loadU64(env + 16);
    r[GSPrivRegs::DISPLAY1] = loadU64(env + 24);
    r[GSPrivRegs::DISPLAY2] = loadU64(env + 24);
    r[GSPrivRegs::BGCOLOR] = loadU64(env + 32);
}

void applyDrawEnv(PS2Runtime& runtime, const uint8_t* env) {
    // Eight A+D pairs written in record order; each takes its register number from the record
    // itself.
    for (uint32_t i = 0; i < 8; ++i)
        runtime.gsCore().writeRegisterLocked(static_cast<uint8_t>(loadU64(env + 16 * i + 8)), loadU64(env + 16 * i));
}

}  // namespace

GsSettingRecord gsSettingRecord() {
    std::lock_guard<std::mutex> lock(gSettingMutex);
    return gSetting;
}
void gsSetSettingRecord(const GsSettingRecord& record) {
    std::lock_guard<std::mutex> lock(gSettingMutex);
    gSetting = record;
}

void gsBuildDrawEnv(uint8_t* out, int32_t w, int32_t h, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t zbp,
                    uint32_t zpsm, uint32_t ztest, uint32_t dither) {
    // Centres the picture in the 4096-wide drawing space: width 640 starts at 2048 - 320 = 1728.
    // The later shift by 4 turns pixels into the GS's sixteenths.
    const uint64_t xo = static_cast<uint16_t>(2048 - (w >> 1)), yo = static_cast<uint16_t>(2048 - (h >> 1));
    putPair(out + 0x00, (fbp & 0x1FF) | uint64_t{fbw & 0x3F} << 16 | uint64_t{psm & 0x3F} << 24, kFrame1);
    // Bit 32 masks depth writes, so ztest 0 neither rejects pixels by depth nor changes the
    // buffer.
    putPair(out + 0x10, (zbp & 0x1FF) | uint64_t{zpsm & 0xF} << 24 | ((ztest & 3) == 0 ? 1ull << 32 : 0), kZbuf1);
    putPair(out + 0x20, (xo | yo << 32) << 4, kXyOffset1);
    // Scissor limits are inclusive, hence w - 1 and h - 1; the low corner stays at 0.
    putPair(out + 0x30,
            uint64_t{static_cast<uint32_t>(w - 1) & 0x7FF} << 16 | uint64_t{static_cast<uint32_t>(h - 1) & 0x7FF} << 48,
            kScissor1);
    putPair(out + 0x40, 1, kPrModeCont);
    putPair(out + 0x50, 1, kColClamp);
    putPair(out + 0x60, dither & 0xFF, kDthe);
    putPair(out + 0x70, testValue(ztest), kTest1);
}

// Clears by drawing one sprite over the whole picture, with the depth test at "always" before it
// and the caller's test put back after it. c picks the drawing context, both in the PRIM bit and
// in the TEST register number.
void gsBuildClearPacket(uint8_t* out, int32_t w, int32_t h, uint32_t colour, uint32_t ztest, uint32_t c) {
    // The corners use the same centring as the draw environment's offset: width 640 runs from 1728
    // to 2368, or 0x6C00 to 0x9400 in sixteenths.
    const uint64_t x0 = static_cast<uint16_t>((2048 - (w >> 1)) << 4);
    const uint64_t y0 = static_cast<uint16_t>((2048 - (h >> 1)) << 4);
    const uint64_t x1 = static_cast<uint16_t>((2048 - (w >> 1) + w) << 4);
    const uint64_t y1 = static_cast<uint16_t>((2048 - (h >> 1) + h) << 4);
    putPair(out + 0x00, 0x30000, kTest1 + c);
    putPair(out + 0x10, 6 | uint64_t{c} << 9, kPrim);
    putPair(out + 0x20, colour, kRgbaq);
    putPair(out + 0x30, x0 | y0 << 16, kXyz2);
    putPair(out + 0x40, x1 | y1 << 16, kXyz2);
    putPair(out + 0x50, testValue(ztest), kTest1 + c);
}

GsArgs3 gsFetchArgs3(const uint8_t* rdram, const R5900Context& ctx) {
    const GsArgs3 regs{argU32(ctx, 4), argU32(ctx, 5), argU32(ctx, 6)};
    // Callers may pass these in registers or on the stack. One nonzero register is enough to
    // choose the registers for all three.
    if (regs.a || regs.b || regs.c) return regs;
    const GsArgs3 stack{argStackU32(rdram, ctx, 8), argStackU32(rdram, ctx, 9), argStackU32(rdram, ctx, 10)};
    return stack;  // all zero when the stack words are, which equals the registers
}

GsArgs3 gsFetchArgs2(const uint8_t* rdram, const R5900Context& ctx) {
    if (argU32(ctx, 4) || argU32(ctx, 5)) return {argU32(ctx, 4), argU32(ctx, 5), 0};
    return {argStackU32(rdram, ctx, 8), argStackU32(rdram, ctx, 9), 0};
}

// Saturates instead of wrapping for huge widths, and 4-bit rows round up, so 5 pixels take 3
// bytes. The result is 0 only for width 0, which sceGsExecLoadImage rejects.
uint32_t gsImageRowBytes(uint32_t psm, uint32_t w) {
    switch (psm & 0xFF) {
    case 0x02: case 0x0A: return (w & 0x80000000u) ? 0xFFFFFFFFu : 2 * w;
    case 0x13: return w;
    case 0x14: return static_cast<uint32_t>((uint64_t{w} + 1) >> 1);
    default: return w >= 0x40000000u ? 0xFFFFFFFFu : 4 * w;
    }
}

void gsStubStateSave(std::vector<uint8_t>& out) {
    const GsSettingRecord r = gsSettingRecord();
    // The first four bytes are a little-endian version 1, then the four setting bytes.
    out.insert(out.end(), {1, 0, 0, 0, r.interlace, r.videoMode, r.fieldMode, r.spare});
}

bool gsStubStateRestore(const uint8_t* data, uint64_t length, uint64_t& cursor, StateCommits* later) {
    if (!data || cursor > length || length - cursor < 8) return false;
    const uint8_t* p = data + cursor;
    if (p[0] != 1 || p[1] != 0 || p[2] != 0 || p[3] != 0) return false;
    const GsSettingRecord record{p[4], p[5], p[6], p[7]};
    // Restores the host-side record only; the scratchpad word is written by sceGsGetGParam and
    // sceGsResetGraph.
    commitStatePiece(later, [record] { gsSetSettingRecord(record); });
    cursor += 8;
    return true;
}

void sceGsGetGParam(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint8_t* sp = scratchpadHostPointer();
    if (!sp) return setResultU32(ctx, 0);
    // Republished on each call, so the guest reads the current setting even if it overwrote that
    // word.
    const uint32_t word = settingWord(gsSettingRecord());
    std::memcpy(sp + kGParamOffset, &word, 4);
    setResultU32(ctx, kGParamAddress);
}

void sceGsPutDispEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* env = guestToHostPointer(rdram, argU32(ctx, 0), kDisplayEnvBytes);
    if (!env) return setResultS32(ctx, -1);
    // Only an untranslatable record is an error; if the subsystems do not sync, nothing is applied
    // and the call still returns 0.
    if (runtime.syncCoreSubsystems()) applyDisplayEnv(runtime, env);
    setResultS32(ctx, 0);
}

void sceGsPutDrawEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* env = guestToHostPointer(rdram, argU32(ctx, 0), kDrawEnvBytes);
    if (!env) return setResultS32(ctx, -1);
    uint8_t copy[kDrawEnvBytes];
    // The register writes work from a snapshot rather than from live guest memory.
    std::memcpy(copy, env, sizeof copy);
    if (runtime.syncCoreSubsystems()) applyDrawEnv(runtime, copy);
    setResultS32(ctx, 0);
}

void sceGsSetDefDispEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t psm = argU32(ctx, 1), w = argU32(ctx, 2), h = argU32(ctx, 3);
    const GsArgs3 d = gsFetchArgs2(rdram, ctx);
    if (uint8_t* env = guestToHostPointer(rdram, argU32(ctx, 0), kDisplayEnvBytes)) {
        // Width rounds up to a multiple of 64, then shifts so that width / 64 lands at bit 9: 640
        // << 3 equals 10 << 9. A zero width uses 703, which is 640 + 63.
        const uint64_t dispfb = uint64_t{((w ? w + 63 : 703) & 0xFC0) | (psm & 0x1F) << 12} << 3;
        const uint64_t display = (d.a & 0xFFF) | uint64_t{d.b & 0x7FF} << 12 |
                                 uint64_t{(w ? w - 1 : 639) & 0xFFF} << 32 | uint64_t{(h ? h - 1 : 447) & 0x7FF} << 44;
        // Only these two words are written; the record's other three keep what the guest put
        // there.
        storeU64(env + 16, dispfb);
        storeU64(env + 24, display);
    }
    setResultS32(ctx, 0);
}

void sceGsSetDefDrawEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t psm = argU32(ctx, 1);
    int32_t w = static_cast<int16_t>(argU32(ctx, 2)), h = static_cast<int16_t>(argU32(ctx, 3));
    const GsArgs3 z = gsFetchArgs2(rdram, ctx);
    // Sizes of zero or below, after the cut to 16 bits, fall back to 640 x 448.
    if (w < 1) w = 640;
    if (h < 1) h = 448;
    const int32_t zbp = zbufAddr(psm, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    uint8_t env[kDrawEnvBytes];
    // The frame buffer starts at page 0, and dithering is on when psm bit 1 marks a 16-bit format.
    gsBuildDrawEnv(env, w, h, 0, static_cast<uint32_t>((w + 63) >> 6) & 0x3F, psm & 0xF, static_cast<uint32_t>(zbp),
                   z.b & 0xF, z.a & 3, (psm >> 1) & 1);
    if (uint8_t* p = guestToHostPointer(rdram, argU32(ctx, 0), kDrawEnvBytes)) std::memcpy(p, env, sizeof env);
    // The number of A+D pairs in the environment, returned even if the pointer did not translate.
    setResultS32(ctx, 8);
}

void sceGsSetDefDBuff(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t a0 = argU32(ctx, 0), psm = argU32(ctx, 1);
    const GsArgs3 args = gsFetchArgs3(rdram, ctx);
    const uint32_t ztest = args.a, zpsm = args.b, clear = args.c;
    const bool log = verboseLogs();
    if (log)
        std::fprintf(stderr,
                     "[sceGsSetDefDBuff] env=%08x psm=%u w=%u h=%u ztest=%u zpsm=%u clear=%u t0=%08x t1=%08x t2=%08x\n",
                     a0, psm, argU32(ctx, 2), argU32(ctx, 3), ztest, zpsm, clear, argU32(ctx, 4), argU32(ctx, 5),
                     argU32(ctx, 6));
    const uint32_t n = gDBuffCalls.fetch_add(1) + 1;
    if (log) {
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=after-entry-log\n", n);
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=before-zbuf\n", n);
    }
    const uint32_t w = argU32(ctx, 2) ? argU32(ctx, 2) : 640, h = argU32(ctx, 3) ? argU32(ctx, 3) : 448;
    // Buffer width in units of 64 pixels, at least 1, times the page rows below gives one frame's
    // size; the second buffer starts right after the first.
    const uint32_t t = std::max<uint32_t>(1, (w + 63) >> 6);
    const uint32_t v = (psm & 2) ? (h + 63) >> 6 : (h + 31) >> 5;
    const uint32_t pages = t * v;
    const int32_t zbp = zbufAddr(psm, w, h);
    if (log) {
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=after-zbuf zbuf=0x%08x\n", n,
                     static_cast<uint32_t>(zbp));
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=before-write env=0x%08x\n", n, a0);
    }

    // Zeroed so that, when no clear is asked for, the clear slot's register numbers are 0 and
    // sceGsSwapDBuff skips it.
    uint8_t rec[kDBuffBytes] = {};
    const GsSettingRecord s = gsSettingRecord();
    const uint64_t display = 0x2027Cull | uint64_t{(w - 1) & 0xFFF} << 32 | uint64_t{(h - 1) & 0x7FF} << 44;
    const uint64_t dispfbRest = uint64_t{t & 0x3F} << 9 | uint64_t{psm & 0x1F} << 15;
    for (uint32_t b = 0; b < 2; ++b) {
        uint8_t* env = rec + b * kDisplayEnvBytes;
        storeU64(env, 0x8007);
        storeU64(env + 8, uint64_t{s.fieldMode & 1u} << 1 | (s.interlace & 1u));
        // Display b shows the buffer that half b does not draw into: with 140 pages per frame,
        // display 0 reads page 140 while half 0 draws at page 0.
        storeU64(env + 16, (b == 0 ? pages & 0x1FF : 0) | dispfbRest);
        storeU64(env + 24, display);
        storeU64(env + 32, 0);
        uint8_t* half = rec + 0x50 + b * 0xF0;
        // The tag's loop count must match the pairs that follow: 14 with the clear packet (8 + 6),
        // otherwise 8. Register code 0xE in the next word selects A+D.
        storeU64(half, clear ? 0x100000000000800Eull : 0x1000000000008008ull);
        storeU64(half + 8, 0xE);
        gsBuildDrawEnv(half + 0x10, static_cast<int32_t>(w), static_cast<int32_t>(h), b == 0 ? 0 : pages, t, psm,
                       static_cast<uint32_t>(zbp), zpsm, ztest, 0);
        if (clear) gsBuildClearPacket(half + 0x90, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, ztest, 0);
    }
    uint8_t* p = guestToHostPointer(rdram, a0, kDBuffBytes);
    // The record is built in full first, so a failed translation leaves guest memory untouched.
    if (!p) {
        if (log) std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=write-failed\n", n);
        return setResultS32(ctx, -1);
    }
    std::memcpy(p, rec, sizeof rec);
    if (log) {
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=after-write\n", n);
        std::fprintf(stderr, "[lumbrel:boot102-dbuff] call=%u stage=return result=0\n", n);
    }
    setResultS32(ctx, 0);
}

void sceGsSwapDBuff(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // Only the low bit of a1 picks the half; v0 is the other index, ready for the next swap.
    const uint32_t a1 = argU32(ctx, 1), b = a1 & 1;
    const uint8_t* p = guestToHostPointer(rdram, argU32(ctx, 0), kDBuffBytes);
    if (!p) return setResultS32(ctx, -1);
    uint8_t rec[kDBuffBytes];
    std::memcpy(rec, p, sizeof rec);
    const bool bound = runtime.syncCoreSubsystems();
    if (bound) {
        applyDisplayEnv(runtime, rec + b * kDisplayEnvBytes);
        // 0x60 skips the display environments (0x50) and the half's GIF tag (0x10), since the
        // pairs are written directly rather than sent as a packet.
        applyDrawEnv(runtime, rec + 0x60 + b * 0xF0);
    }
    const uint8_t* clear = rec + 0xE0 + b * 0xF0;
    auto reg = [&](int pair) { return loadU64(clear + 16 * pair + 8); };
    auto val = [&](int pair) { return loadU64(clear + 16 * pair); };
    // The clear packet is recognised by the registers of its colour and two corner pairs.
    if (reg(2) == kRgbaq && reg(3) == kXyz2 && reg(4) == kXyz2) {
        runtime.gsCore().fastClear(false, static_cast<uint32_t>(val(2)));
        if (bound) {
            GSCore& gs = runtime.gsCore();
            gs.writeRegisterLocked(kTest1, val(0));
            gs.writeRegisterLocked(kPrim, val(1));
            gs.writeRegisterLocked(kRgbaq, val(2));
            gs.writeRegisterLocked(kXyz2, val(3));
            gs.writeRegisterLocked(kXyz2, val(4));
            // Last, so the caller's depth test replaces the clear's "always" once the sprite is
            // drawn.
            gs.writeRegisterLocked(static_cast<uint8_t>(reg(5)), val(5));
        }
    }
    setResultS32(ctx, static_cast<int32_t>(~a1 & 1));
}

void sceGsZbufAddr(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setResultS32(ctx, zbufAddr(argU32(ctx, 0), argU32(ctx, 2), argU32(ctx, 3)));
}

void sceGsResetGraph(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    // Only mode 0 resets; other modes report success and change nothing.
    if (argU32(ctx, 0) != 0) return setResultS32(ctx, 0);
    if (!runtime.syncCoreSubsystems()) return setResultS32(ctx, -1);
    const uint32_t interlace = argU32(ctx, 1) & 1, field = argU32(ctx, 3) & 1;
    const GsSettingRecord record{static_cast<uint8_t>(interlace), static_cast<uint8_t>(argU32(ctx, 2)),
                                 static_cast<uint8_t>(field), 0};
    gsSetSettingRecord(record);
    // Published at once, so zbufAddr sees the new setting without a sceGsGetGParam call in
    // between.
    if (uint8_t* sp = scratchpadHostPointer()) {
        const uint32_t word = settingWord(record);
        std::memcpy(sp + kGParamOffset, &word, 4);
    }
    GSPrivRegs& r = runtime.memory().gsRegisters();
    r[GSPrivRegs::PMODE] = 0x8005;
    r[GSPrivRegs::SMODE2] = field << 1 | interlace;
    // Transfers already pending are run before the reset packet goes in.
    runtime.memory().processPendingTransfers();
    uint8_t packet[96];
    // Five A+D pairs and end of packet: 16 + 5 * 16 = 96 bytes.
    storeU64(packet, 0x1000000000008005ull);
    storeU64(packet + 8, 0xE);
    putPair(packet + 16, 0x1400, kDispFb1);
    // Width - 1 at bit 32 and height - 1 at bit 44: 0x27F and 0x1BF are 639 and 447.
    putPair(packet + 32, 0x1BF27F00000000ull, kDisplay1);
    putPair(packet + 48, 0x1400, kDispFb2);
    putPair(packet + 64, 0x1BF27F00000000ull, kDisplay2);
    putPair(packet + 80, 0, kBgColor);
    runtime.gsCore().processGifPacket(packet, sizeof packet);
    setResultS32(ctx, 0);
}

void sceGsSetDefLoadImage(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    uint32_t v[7];
    // v is filled in record order: x, y, width, height, base, buffer width, format. A nonzero
    // width or height shows where the rectangle was passed, registers first, then the stack.
    if (argU32(ctx, 6) || argU32(ctx, 7)) {
        const uint32_t r[7] = {argU32(ctx, 4), argU32(ctx, 5), argU32(ctx, 6), argU32(ctx, 7),
                               argU32(ctx, 1), argU32(ctx, 2), argU32(ctx, 3)};
        std::copy(r, r + 7, v);
    } else if (argStackU32(rdram, ctx, 10) || argStackU32(rdram, ctx, 11)) {
        const uint32_t r[7] = {argStackU32(rdram, ctx, 8),  argStackU32(rdram, ctx, 9), argStackU32(rdram, ctx, 10),
                               argStackU32(rdram, ctx, 11), argU32(ctx, 1),             argU32(ctx, 2),
                               argU32(ctx, 3)};
        std::copy(r, r + 7, v);
    } else {
        // Neither place held a size, so a1-a3 are taken as x, y and width; height and base come
        // from the stack, or from registers where the stack word is 0.
        const uint32_t s16 = argStackU32(rdram, ctx, 8), s20 = argStackU32(rdram, ctx, 9);
        const uint32_t r[7] = {argU32(ctx, 1), argU32(ctx, 2), argU32(ctx, 3), s16 ? s16 : argU32(ctx, 4),
                               s20 ? s20 : argU32(ctx, 5), 0, 0};
        std::copy(r, r + 7, v);
    }
    if (uint8_t* p = guestToHostPointer(rdram, argU32(ctx, 0), kLoadImageBytes)) {
        for (int i = 0; i < 5; ++i) storeU16(p + 2 * i, v[i]);
        p[10] = static_cast<uint8_t>(v[5]);
        p[11] = static_cast<uint8_t>(v[6]);
    }
    setResultS32(ctx, 0);
}

void sceGsExecLoadImage(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    if (!rdram || !runtime.syncCoreSubsystems()) return setResultS32(ctx, -1);
    const uint8_t* rec = guestToHostPointer(rdram, argU32(ctx, 0), kLoadImageBytes);
    if (!rec) return setResultS32(ctx, -1);
    const uint32_t x = loadU16(rec), y = loadU16(rec + 2), width = loadU16(rec + 4), height = loadU16(rec + 6);
    const uint32_t base = loadU16(rec + 8), bufferWidth = rec[10], psm = rec[11];
    const uint32_t rowBytes = gsImageRowBytes(psm, width);
    // A zero width ends here. A zero height goes on, sends the transfer setup and no image data,
    // and returns 0.
    if (rowBytes == 0) return setResultS32(ctx, -1);
    // The image is read no further than the end of the region its address lies in.
    const uint32_t a1 = argU32(ctx, 1);
    const StubAddress where = stubAddress(a1);
    const uint8_t* data = where.folds ? nullptr : guestToHostPointer(rdram, a1, where.regionLeft);
    if (!data) return setResultS32(ctx, -1);
    // Multiplied in 64 bits so that large rows times height cannot wrap before the cap.
    const uint64_t total = std::min<uint64_t>(uint64_t{rowBytes} * height, where.regionLeft);

    runtime.memory().processPendingTransfers();
    // A buffer width of 0 is derived from the image: 640 pixels give 10.
    const uint32_t bw = bufferWidth ? bufferWidth : std::max<uint32_t>(1, (width + 63) >> 6);
    uint8_t header[80];
    storeU64(header, 0x1000000000008004ull);
    storeU64(header + 8, 0xE);
    putPair(header + 16,
            1ull << 16 | uint64_t{psm & 0x3F} << 24 | uint64_t{base & 0x3FFF} << 32 | uint64_t{bw & 0x3F} << 48 |
                uint64_t{psm & 0x3F} << 56,
            kBitBltBuf);
    putPair(header + 32, uint64_t{x & 0x7FF} << 32 | uint64_t{y & 0x7FF} << 48, kTrxPos);
    putPair(header + 48, width | uint64_t{height} << 32, kTrxReg);
    // Direction 0 is host to local memory. This write starts the transfer, so it follows the three
    // that describe it.
    putPair(header + 64, 0, kTrxDir);
    GSCore& gs = runtime.gsCore();
    gs.processGifPacket(header, sizeof header);

    const uint64_t q = (total + 15) >> 4;
    std::vector<uint8_t> packet;
    for (uint64_t o = 0; o < q;) {
        // NLOOP has 15 bits, so long images are split: 0x8000 quadwords go as 0x7FFF and then 1,
        // with end-of-packet set on the last piece only.
        const uint64_t n = std::min<uint64_t>(q - o, 0x7FFF);
        // Zero-filled, so a last partial quadword is padded: 100 bytes send 7 quadwords, the final
        // 12 bytes zero.
        packet.assign(16 + 16 * n, 0);
        storeU64(packet.data(), n | 0x0800000000000000ull | (o + n == q ? 0x8000ull : 0));
        if (16 * o < total) std::memcpy(packet.data() + 16, data + 16 * o, std::min<uint64_t>(total - 16 * o, 16 * n));
        gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
        o += n;
    }
    setResultS32(ctx, 0);
}

void sceGsSyncPath(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    PS2Memory& m = runtime.memory();
    constexpr uint32_t kStr = 1u << 8;
    // Nonzero a0 polls: each busy stage sets its own bit and the call returns at once.
    if (argU32(ctx, 0) != 0) {
        uint32_t busy = 0;
        if (m.readIoRegister(kVif1Chcr) & kStr) busy |= 1;
        if (m.readIoRegister(kGifChcr) & kStr) busy |= 2;
        if (m.readIoRegister(kVif1Stat) & 0x1F000003u) busy |= 4;
        if (m.readIoRegister(kGifStat) & 0xC00u) busy |= 16;
        return setResultU32(ctx, busy);
    }
    m.processPendingTransfers();
    // One bound across all four waits: a path that never drains ends in -1, not a hang.
    uint32_t reads = 0;
    auto waitClear = [&](uint32_t address, uint32_t mask) {
        while (m.readIoRegister(address) & mask)
            if (++reads > 0x1000000) return false;
        return true;
    };
    // Waits in order and stops at the first stage that uses up the shared read limit.
    const bool drained = waitClear(kVif1Chcr, kStr) && waitClear(kGifChcr, kStr) &&
                         waitClear(kVif1Stat, 0x1F000003u) && waitClear(kGifStat, 0xC00u);
    setResultS32(ctx, drained ? 0 : -1);
}

void sceGsSyncV(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // The shared setting picks the wait argument: -1 for interlaced video, 1 otherwise.
    ps2_syscalls::waitGuestVSync(rdram, ctx, runtime, gsSettingRecord().interlace ? -1 : 1);
}

void sceGsSyncVCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = ps2_syscalls::kernelScheduler(rdram, ctx, runtime);
    // The caller's gp is handed over with the callback address, and v0 gets whatever the scheduler
    // returns.
    setResultU32(ctx, s.setVSyncCallback(argU32(ctx, 0), static_cast<uint32_t>(ctx.gpr[r5900::kRegGp].lo)));
}

}  // namespace ps2_stubs
