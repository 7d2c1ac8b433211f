#pragma once
// The guest EE CPU state shared with the generated guest code.
// Its layout is a stored format (scheduler save-state chunk) and is reached by the
// generated code at constant offsets: every field has a fixed offset, checked below.

#include <cstddef>
#include <cstdint>
#include <cstring>

class PS2Runtime;
struct R5900Context;

// Host signature of every generated guest function and of every host routine bound
// in its place. All results travel in the context; where to go next is `pc`.
using GuestFunction = void (*)(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// Kinds of guest control transfer.
enum class GuestBranchKind : int32_t {
    DirectJump = 0,    // J
    DirectCall = 1,    // JAL
    IndirectJump = 2,  // JR
    IndirectCall = 3,  // JALR
    Return = 4,
};
const char* guestBranchKindName(int32_t kind);

struct alignas(16) GuestQuad {
    uint64_t lo;
    uint64_t hi;
};

struct R5900Context {
    GuestQuad gpr[32];            // 0x000; r0 always reads zero
    uint32_t pc;                  // 0x200
    uint8_t reserved204[12];
    uint64_t hi;                  // 0x210
    uint64_t lo;                  // 0x218
    uint64_t hi1;                 // 0x220
    uint64_t lo1;                 // 0x228
    uint32_t sa;                  // 0x230 shift amount in bits
    uint8_t reserved234[12];
    float vf[32][4];              // 0x240 x, y, z, w; vf0 reads (0, 0, 0, 1)
    uint16_t vi[16];              // 0x440
    float q;                      // 0x460
    float p;                      // 0x464
    float i;                      // 0x468
    uint8_t reserved46C[4];
    float r[4];                   // 0x470 same value in all lanes
    float acc[4];                 // 0x480
    uint32_t statusFlag;          // 0x490
    uint32_t macFlag;             // 0x494
    uint32_t clipFlag;            // 0x498
    uint32_t clipFlagCopy;        // 0x49C
    uint32_t cmsar0;              // 0x4A0
    uint8_t reserved4A4[12];
    uint32_t vpuStat;             // 0x4B0
    uint32_t vpuStatAux;          // 0x4B4
    uint8_t reserved4B8[8];
    uint32_t tpc;                 // 0x4C0
    uint8_t reserved4C4[4];
    uint32_t fbrst;               // 0x4C8 guest writes keep only 0x0C0C
    uint8_t reserved4CC[12];
    uint32_t vuTop;               // 0x4D8: the ITOP a VU0 call hands over and gets back
    uint8_t reserved4DC[12];
    uint32_t vuPc;                // 0x4E8
    uint8_t reserved4EC[16];
    // COP0, one word each.
    uint32_t index;               // 0x4FC
    uint32_t random;              // 0x500
    uint32_t entryLo0;
    uint32_t entryLo1;
    uint32_t context;
    uint32_t pageMask;
    uint32_t wired;
    uint32_t badVAddr;
    uint32_t count;
    uint32_t entryHi;
    uint32_t compare;
    uint32_t status;              // 0x528
    uint32_t cause;               // 0x52C
    uint32_t epc;                 // 0x530
    uint32_t prid;                // 0x534
    uint32_t config;
    uint32_t badPAddr;
    uint32_t debug;
    uint32_t perf;
    uint32_t tagLo;
    uint32_t tagHi;
    uint32_t errorEpc;            // 0x550
    uint8_t clearedByEret[8];     // 0x554 64 bits, unaligned in the stored layout
    uint8_t inDelaySlot;          // 0x55C
    uint8_t reserved55D[3];
    uint32_t branchPc;            // 0x560
    uint8_t reserved564[128];
    float fpr[32];                // 0x5E4
    float fpuAcc;                 // 0x664
    uint32_t fcr31;               // 0x668 bit 23 is the compare condition C
    uint8_t reserved66C[4];

    // Zero everything, then the values a fresh EE has.
    void reset();
};

// The context of a kernel-made invocation or pseudo-thread: all zero, then Q 1.0,
// Random 47, Status 0x10001, PRId 0x2E20.
R5900Context makeKernelDefaultContext();

namespace r5900 {
constexpr uint32_t kStatusIE = 0x1;
constexpr uint32_t kStatusEXL = 0x2;
constexpr uint32_t kStatusERL = 0x4;
constexpr uint32_t kStatusEIE = 0x10000;
constexpr uint32_t kStatusBEV = 0x400000;
constexpr uint32_t kCauseBD = 0x80000000u;
constexpr uint32_t kFcr31Condition = 0x800000;
constexpr int kRegV0 = 2, kRegV1 = 3, kRegA0 = 4, kRegA1 = 5, kRegA2 = 6, kRegA3 = 7;
constexpr int kRegT0 = 8, kRegGp = 28, kRegSp = 29, kRegFp = 30, kRegRa = 31;
}  // namespace r5900

// Low 32 bits of a general register; 0 for r0 and for numbers above 31.
inline uint32_t guestGpr32(const R5900Context& ctx, uint32_t reg) {
    if (reg == 0 || reg > 31) return 0;
    return static_cast<uint32_t>(ctx.gpr[reg].lo);
}

static_assert(sizeof(R5900Context) == 1648, "R5900Context is a stored format");
static_assert(offsetof(R5900Context, gpr) == 0x000);
static_assert(offsetof(R5900Context, pc) == 0x200);
static_assert(offsetof(R5900Context, reserved204) == 0x204);
static_assert(offsetof(R5900Context, hi) == 0x210);
static_assert(offsetof(R5900Context, lo) == 0x218);
static_assert(offsetof(R5900Context, hi1) == 0x220);
static_assert(offsetof(R5900Context, lo1) == 0x228);
static_assert(offsetof(R5900Context, sa) == 0x230);
static_assert(offsetof(R5900Context, reserved234) == 0x234);
static_assert(offsetof(R5900Context, vf) == 0x240);
static_assert(offsetof(R5900Context, vi) == 0x440);
static_assert(offsetof(R5900Context, q) == 0x460);
static_assert(offsetof(R5900Context, p) == 0x464);
static_assert(offsetof(R5900Context, i) == 0x468);
static_assert(offsetof(R5900Context, reserved46C) == 0x46C);
static_assert(offsetof(R5900Context, r) == 0x470);
static_assert(offsetof(R5900Context, acc) == 0x480);
static_assert(offsetof(R5900Context, statusFlag) == 0x490);
static_assert(offsetof(R5900Context, macFlag) == 0x494);
static_assert(offsetof(R5900Context, clipFlag) == 0x498);
static_assert(offsetof(R5900Context, clipFlagCopy) == 0x49C);
static_assert(offsetof(R5900Context, cmsar0) == 0x4A0);
static_assert(offsetof(R5900Context, reserved4A4) == 0x4A4);
static_assert(offsetof(R5900Context, vpuStat) == 0x4B0);
static_assert(offsetof(R5900Context, vpuStatAux) == 0x4B4);
static_assert(offsetof(R5900Context, reserved4B8) == 0x4B8);
static_assert(offsetof(R5900Context, tpc) == 0x4C0);
static_assert(offsetof(R5900Context, reserved4C4) == 0x4C4);
static_assert(offsetof(R5900Context, fbrst) == 0x4C8);
static_assert(offsetof(R5900Context, reserved4CC) == 0x4CC);
static_assert(offsetof(R5900Context, vuTop) == 0x4D8);
static_assert(offsetof(R5900Context, reserved4DC) == 0x4DC);
static_assert(offsetof(R5900Context, vuPc) == 0x4E8);
static_assert(offsetof(R5900Context, reserved4EC) == 0x4EC);
static_assert(offsetof(R5900Context, index) == 0x4FC);
static_assert(offsetof(R5900Context, random) == 0x500);
static_assert(offsetof(R5900Context, entryLo0) == 0x504);
static_assert(offsetof(R5900Context, entryLo1) == 0x508);
static_assert(offsetof(R5900Context, context) == 0x50C);
static_assert(offsetof(R5900Context, pageMask) == 0x510);
static_assert(offsetof(R5900Context, wired) == 0x514);
static_assert(offsetof(R5900Context, badVAddr) == 0x518);
static_assert(offsetof(R5900Context, count) == 0x51C);
static_assert(offsetof(R5900Context, entryHi) == 0x520);
static_assert(offsetof(R5900Context, compare) == 0x524);
static_assert(offsetof(R5900Context, status) == 0x528);
static_assert(offsetof(R5900Context, cause) == 0x52C);
static_assert(offsetof(R5900Context, epc) == 0x530);
static_assert(offsetof(R5900Context, prid) == 0x534);
static_assert(offsetof(R5900Context, config) == 0x538);
static_assert(offsetof(R5900Context, badPAddr) == 0x53C);
static_assert(offsetof(R5900Context, debug) == 0x540);
static_assert(offsetof(R5900Context, perf) == 0x544);
static_assert(offsetof(R5900Context, tagLo) == 0x548);
static_assert(offsetof(R5900Context, tagHi) == 0x54C);
static_assert(offsetof(R5900Context, errorEpc) == 0x550);
static_assert(offsetof(R5900Context, clearedByEret) == 0x554);
static_assert(offsetof(R5900Context, inDelaySlot) == 0x55C);
static_assert(offsetof(R5900Context, reserved55D) == 0x55D);
static_assert(offsetof(R5900Context, branchPc) == 0x560);
static_assert(offsetof(R5900Context, reserved564) == 0x564);
static_assert(offsetof(R5900Context, fpr) == 0x5E4);
static_assert(offsetof(R5900Context, fpuAcc) == 0x664);
static_assert(offsetof(R5900Context, fcr31) == 0x668);
static_assert(offsetof(R5900Context, reserved66C) == 0x66C);
