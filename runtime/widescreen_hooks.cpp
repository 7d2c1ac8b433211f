// The widescreen and HUD hooks. Every hook with a missing expected function does
// nothing; otherwise, whenever its conditions are not met, it only calls the expected
// function. Guest words are read and written in RDRAM at address & 0x1FFFFFF; an
// address of 0 or one whose value would not fit below 32 MiB is skipped.
#include "runtime/widescreen_hooks.h"

#include <cmath>
#include <cstring>

#include "runtime/game_profile.h"
#include "runtime/guest_memory_access.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace {

// Where the rectangle and text routines keep a second horizontal value of the object.
constexpr uint32_t kHudRectMOffset = 624;
// The same offset as kHudRectMOffset. The text hook does not read it; it stores the unscaled f12
// there once the guest call has returned.
constexpr uint32_t kHudTextF12Offset = 624;
// The record of the current screen mode, relative to gp, and its width field.
constexpr int32_t kScreenModeGpOffset = -29072;
constexpr uint32_t kScreenModeWidthOffset = 12;
using memory_map::kScratchpadBase;

template <typename T>
T* guestSlot(uint8_t* rdram, uint32_t address) {
    // Zero is tested before the mask is applied, so only a literal 0 counts as a null pointer;
    // 0x80100000 is masked to offset 0x00100000.
    if (!rdram || address == 0) return nullptr;
    return reinterpret_cast<T*>(guestToHostPointer(rdram, address & kGuestRdramMask, sizeof(T)));
}

// On failure `out` keeps its old value, which callers that initialise it first rely on. The memcpy
// lets the guest address have any alignment.
template <typename T>
bool readGuest(const uint8_t* rdram, uint32_t address, T& out) {
    const void* p = guestSlot<T>(const_cast<uint8_t*>(rdram), address);
    if (!p) return false;
    std::memcpy(&out, p, sizeof(T));
    return true;
}

template <typename T>
void writeGuest(uint8_t* rdram, uint32_t address, T value) {
    if (void* p = guestSlot<T>(rdram, address)) std::memcpy(p, &value, sizeof(T));
}

// Callers that must notice a failed read pass NAN, which then fails their finite() test along with
// bad guest data.
float readFloatOr(const uint8_t* rdram, uint32_t address, float fallback) {
    float v;
    return readGuest(rdram, address, v) ? v : fallback;
}
uint32_t readWordOr0(const uint8_t* rdram, uint32_t address) {
    uint32_t v;
    return readGuest(rdram, address, v) ? v : 0;
}

bool finite(float v) { return std::isfinite(v); }

// Runs `f` when the scope ends, on a return or while an exception (the scheduler's
// transfer among them) unwinds through it.
template <typename F>
struct AtScopeEnd {
    F f;
    // Destructors are noexcept by default, so `f` must not throw. The lambdas used here capture by
    // reference, so a guard has to be declared after the variables it uses.
    ~AtScopeEnd() { f(); }
};
// Lets the guard deduce the lambda's type, which has no name that could be written out.
template <typename F>
AtScopeEnd(F) -> AtScopeEnd<F>;

struct HookConditions {
    float c;
    bool projectionActs;  // c qualifies
    bool hudActs;         // c qualifies and the HUD switch is on
};

// Evaluated anew in each hook call, so a changed aspect ratio or HUD switch takes effect at the
// next hook, while a running hook keeps the factor it started with.
HookConditions conditions(const PS2Runtime& runtime) {
    const float c = widescreenCorrection(runtime.displayAspectRatio());
    const bool acts = widescreenCorrectionActs(c);
    return {c, acts, acts && runtime.hudAspectCorrection()};
}

bool oneOf(uint32_t v, const uint32_t* list, size_t n) {
    // B in hookHudSprite is 0 when no outer caller was looked up; this keeps it from matching a
    // list entry that is 0.
    if (v == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (list[i] == v) return true;
    return false;
}

uint32_t gpr(const R5900Context& ctx, uint32_t reg) { return guestGpr32(ctx, reg); }

// Moves x away from the centre of a virtual width W by 1 / c: the inverse of the HUD
// shrink, for positions the game reads back.
float widenAboutCentre(float x, float W, float c) { return W / 2.0f + (x - W / 2.0f) / c; }

// Projection values may sit behind the memory bus; everything else is plain RDRAM.
float busFloat(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a) {
    // A plain address that cannot be read gives 0.0. The matching busSetFloat then writes nothing,
    // because both go through guestSlot with the same size.
    uint32_t bits = isSlowPathAddress(a) ? busRead32(rt, rdram, ctx, a) : readWordOr0(rdram, a);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
void busSetFloat(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if (isSlowPathAddress(a))
        busWrite32(rt, rdram, ctx, a, bits);
    else
        writeGuest(rdram, a, bits);
}

// The whole table is searched for the object before a free slot is taken, so an object already
// present is overwritten rather than entered twice. Null means the table is full, and the caller
// then has nowhere to keep the original values.
template <typename Entry, size_t N>
Entry* entryFor(Entry (&table)[N], uint32_t object) {
    for (Entry& e : table)
        if (e.active && e.object == object) return &e;
    for (Entry& e : table)
        if (!e.active) return &e;
    return nullptr;
}

// A guest call has returned when pc is at its recorded return address and sp is back at its
// recorded value. The address alone would also match a nested call made from the same place with a
// deeper stack.
template <typename Entry, size_t N>
Entry* returningEntry(Entry (&table)[N], const R5900Context& ctx) {
    const uint32_t sp = gpr(ctx, r5900::kRegSp);
    for (Entry& e : table)
        if (e.active && e.ra == ctx.pc && e.sp == sp) return &e;
    return nullptr;
}

}  // namespace

// 16:9 gives 1.3333334 / 1.7777778, about 0.75. The threshold lies 0.01 above 4:3, so rounding in
// the ratio still yields exactly 1; a NaN aspect fails the comparison and gives 1 too.
float widescreenCorrection(float aspect) { return aspect > 1.3433334f ? 1.3333334f / aspect : 1.0f; }

// The result is always within 64 to 4096, which matters because hookHudSprite divides by it. A
// missing or unreadable value becomes NAN and so ends up as 512.
float hudVirtualWidth(const uint8_t* rdram) {
    const float w = readFloatOr(rdram, gameProfile().hudVirtualWidthAddress, NAN);
    return finite(w) && w >= 64.0f && w <= 4096.0f ? w : 512.0f;
}

// Scales the f13 argument before the call and corrects two results after it. With c = 0.75, a
// result of 2.0 at a1 becomes 1.5 and one of 3.0 at a2 becomes 4.0.
void hookProjection(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GuestFunction call = gameProfile().projectionExpected;
    if (!call) return;
    const HookConditions k = conditions(runtime);
    if (!k.projectionActs) {
        call(rdram, ctx, runtime);
        return;
    }
    // Both pointers are taken now because the callee is free to overwrite its argument registers.
    const uint32_t a1 = gpr(ctx, r5900::kRegA1);
    const uint32_t a2 = gpr(ctx, r5900::kRegA2);
    ctx.fpr[13] *= k.c;
    call(rdram, ctx, runtime);
    if (!rdram) return;
    if (a1 != 0) busSetFloat(runtime, rdram, ctx, a1, busFloat(runtime, rdram, ctx, a1) * k.c);
    if (a2 != 0) busSetFloat(runtime, rdram, ctx, a2, busFloat(runtime, rdram, ctx, a2) / k.c);
}

// Draws with shrunken arguments, then puts the unscaled ones into the object's fields. The
// originals live in the shared table rather than in locals, because an unwind through this frame
// would lose locals before the guest routine has returned.
void hookHudRect(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GameProfile& p = gameProfile();
    const GuestFunction call = p.hudRectExpected;
    if (!call) return;
    OverlayLinkerState& st = overlayLinkerState();
    const HookConditions k = conditions(runtime);
    const uint32_t o = gpr(ctx, r5900::kRegA0);
    bool called = false;
    // Only a fresh entry scales. A resume arrives with pc inside the routine, where the argument
    // registers may hold something else.
    if (rdram && ctx.pc == p.hudRectLo && k.hudActs && o != 0) {
        const float W = hudVirtualWidth(rdram);
        const float f12 = ctx.fpr[12], f14 = ctx.fpr[14], f16 = ctx.fpr[16], f18 = ctx.fpr[18];
        // For W = 512, f14 must lie between 4 and 508, both excluded; anything else is drawn
        // unscaled.
        if (finite(f12) && finite(f14) && finite(f16) && finite(f18) && f14 > 4.0f && f14 < W - 4.0f) {
            // With a full table the call goes ahead unscaled, since nothing could be restored
            // afterwards.
            if (OverlayLinkerState::RectEntry* e = entryFor(st.rect, o)) {
                float m = 0.0f;
                const bool mValid = readGuest(rdram, o + kHudRectMOffset, m) && finite(m) && m != 0.0f;
                *e = {true, o, gpr(ctx, r5900::kRegRa), gpr(ctx, r5900::kRegSp), f12, f14, f16, f18, m, mValid};
                // This value is read from guest memory, not passed in a register, so it has to be
                // scaled in place. A zero or unreadable one is neither changed nor restored.
                if (mValid) writeGuest(rdram, o + kHudRectMOffset, m * k.c);
                ctx.fpr[14] = f14 * k.c;
                ctx.fpr[18] = f18 * k.c;
                ctx.fpr[16] = f16 * k.c;
                // A position shrinks about the centre instead of about 0: with W = 512 and c =
                // 0.75, 100 becomes 0.75 * (100 - 256) + 256 = 139, and 256 stays put.
                ctx.fpr[12] = k.c * (f12 - W / 2.0f) + W / 2.0f;
            }
            call(rdram, ctx, runtime);
            called = true;
        }
    }
    if (!called) call(rdram, ctx, runtime);
    if (!rdram) return;
    // Also a resume after an unwind: the entry stays until its own return.
    if (OverlayLinkerState::RectEntry* e = returningEntry(st.rect, ctx)) {
        // The fields receive what the caller passed, so later readers of the object do not see
        // shrunken values and a redraw does not shrink them again.
        writeGuest(rdram, e->object + p.hudObjectFloat[2], e->f12);
        writeGuest(rdram, e->object + p.hudObjectFloat[3], e->f14);
        writeGuest(rdram, e->object + p.hudObjectFloat[1], e->f16);
        writeGuest(rdram, e->object + p.hudObjectFloat[0], e->f18);
        if (e->mValid) writeGuest(rdram, e->object + kHudRectMOffset, e->m);
        e->active = false;
    }
}

// Works like hookHudRect with its own table, but scales one field in guest memory and f12. The
// value x only decides whether to scale and is not changed itself.
void hookHudText(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GameProfile& p = gameProfile();
    const GuestFunction call = p.hudTextExpected;
    if (!call) return;
    OverlayLinkerState& st = overlayLinkerState();
    const HookConditions k = conditions(runtime);
    const uint32_t o = gpr(ctx, r5900::kRegA0);
    bool called = false;
    if (rdram && ctx.pc == p.hudTextLo && k.hudActs && o != 0) {
        const float W = hudVirtualWidth(rdram);
        const float x = readFloatOr(rdram, o + p.hudObjectFloat[3], NAN);
        const float s = readFloatOr(rdram, o + p.hudObjectFloat[0], NAN);
        const float f12 = ctx.fpr[12];
        if (finite(x) && finite(s) && finite(f12) && x > 4.0f && x < W - 4.0f) {
            if (OverlayLinkerState::TextEntry* e = entryFor(st.text, o)) {
                *e = {true, o, gpr(ctx, r5900::kRegRa), gpr(ctx, r5900::kRegSp), s, f12};
                writeGuest(rdram, o + p.hudObjectFloat[0], s * k.c);
                ctx.fpr[12] = f12 * k.c;
            }
            call(rdram, ctx, runtime);
            called = true;
        }
    }
    if (!called) call(rdram, ctx, runtime);
    if (!rdram) return;
    // After an unwind this is reached by a later hook call that resumes the routine; that call has
    // a different pc at entry, so it does not scale again.
    if (OverlayLinkerState::TextEntry* e = returningEntry(st.text, ctx)) {
        writeGuest(rdram, e->object + p.hudObjectFloat[0], e->s);
        writeGuest(rdram, e->object + kHudTextF12Offset, e->f12);
        e->active = false;
    }
}

// Passes a sprite through, preceded by a rectangle draw in one case, or temporarily changes the
// element's scale and offset around the call. Those changes are undone on an unwind too, so each
// resume works everything out again from the original values. That is why most lookups have an
// entry form and an inside form.
void hookHudSprite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GameProfile& p = gameProfile();
    const GuestFunction call = p.hudSpriteExpected;
    if (!call) return;
    if (!rdram) {
        call(rdram, ctx, runtime);
        return;
    }
    OverlayLinkerState& st = overlayLinkerState();
    const bool atEntry = ctx.pc == p.hudSpriteLo;
    const uint32_t sp = gpr(ctx, r5900::kRegSp);
    const uint32_t gp = gpr(ctx, r5900::kRegGp);
    uint32_t o, e;
    if (atEntry) {
        o = gpr(ctx, r5900::kRegA0);
        // The object's own record comes first; the gp-relative one serves when that is zero or
        // unreadable.
        e = o ? readWordOr0(rdram, o + p.spriteRecordOffset) : 0;
        if (e == 0) e = readWordOr0(rdram, gp + static_cast<uint32_t>(p.spriteRecordGpOffset));
    } else {
        // Past the entry a0 may have been reused, so the registers in which the routine keeps both
        // pointers are read instead.
        o = gpr(ctx, p.spriteObjectReg);
        e = gpr(ctx, p.spriteRecordReg);
    }
    const uint32_t el = (o && e) ? readWordOr0(rdram, e + p.spriteElementPointerOffset) : 0;
    if (el == 0) {
        call(rdram, ctx, runtime);
        return;
    }
    const HookConditions k = conditions(runtime);
    const float W = hudVirtualWidth(rdram);
    const float x = readFloatOr(rdram, el + p.hudObjectFloat[3], NAN);

    if (finite(x) && x > 4.0f && x < W - 4.0f) {
        // An element drawn as a sprite whose horizontal scale disagrees with its width
        // goes through the rectangle hook once, on a scratch copy of the caller's state.
        if (atEntry && !st.spriteRecursion && p.hudRectLo != 0 && p.hudRectExpected) {
            // Three of these are used below: v[0] from offset 560, v[7] from 400 and v[8] from
            // 620. The others only have to be readable and finite.
            const uint32_t offs[9] = {560, 564, 568, 572, 576, 580, 588, 400, 620};
            float v[9];
            bool ok = true;
            for (int i = 0; i < 9 && ok; ++i) ok = readGuest(rdram, el + offs[i], v[i]) && finite(v[i]);
            if (ok && std::fabs(v[0]) >= 0.0001f && std::fabs(v[8]) <= 0.0001f) {
                uint16_t modeWidth = 0;
                const uint32_t mode = readWordOr0(rdram, gp + static_cast<uint32_t>(kScreenModeGpOffset));
                const bool modeOk = mode != 0 && readGuest(rdram, mode + kScreenModeWidthOffset, modeWidth) &&
                                    modeWidth >= 64 && modeWidth <= 4096;
                // Without a usable mode record F equals W, so the two cancel out in the comparison
                // below.
                const float F = modeOk ? static_cast<float>(modeWidth) : W;
                const float cp = k.hudActs ? k.c : 1.0f;
                // With cp = 0.75, F = 640, W = 512 and v[0] = 1, the expected v[7] is 0.75 * 640 *
                // 16 / 512 = 15; a difference above 0.05 triggers the rectangle draw. The lower
                // bound on sp keeps the subtraction below from wrapping.
                if (std::fabs(v[7] - cp * F * 16.0f / W * v[0]) > 0.05f && sp >= 0x1000) {
                    // Stops a sprite call made during the rectangle draw from starting another
                    // one. The guard clears the flag on an unwind as well.
                    st.spriteRecursion = true;
                    AtScopeEnd clear{[&] { st.spriteRecursion = false; }};
                    R5900Context copy = ctx;
                    copy.pc = p.hudRectLo;
                    copy.inDelaySlot = 0;
                    copy.gpr[r5900::kRegA0] = {el, 0};
                    // The draw gets stack space below the caller's live frame, aligned to 16
                    // bytes: sp 0x1FF8 becomes 0x1EF0.
                    copy.gpr[r5900::kRegSp] = {(sp - 256u) & ~15u, 0};
                    // A marker return address. When the routine returns to it with sp restored,
                    // returningEntry in hookHudRect matches and closes the table entry.
                    copy.gpr[r5900::kRegRa] = {0xFFFFFFFCu, 0};
                    const uint32_t regs[8] = {576, 580, 584, 588, 568, 572, 560, 564};
                    // The offsets are in register order, so f12 comes from 576, f14 from 584, f16
                    // from 568 and f18 from 560, the registers hookHudRect scales.
                    for (int i = 0; i < 8; ++i) copy.fpr[12 + i] = readFloatOr(rdram, el + regs[i], 0.0f);
                    hookHudRect(rdram, copy, runtime);
                }
            }
        }
        // The original sprite call still follows, with the caller's registers untouched because
        // the draw used a copy.
        call(rdram, ctx, runtime);
        return;
    }

    if (!k.hudActs) {
        call(rdram, ctx, runtime);
        return;
    }
    const uint32_t L = readWordOr0(rdram, o + p.spriteFlagsOffset);
    const float m = readFloatOr(rdram, o + p.spriteMOffset, 0.0f);
    const float r = readFloatOr(rdram, o + p.spriteROffset, 0.0f);
    const float u = readFloatOr(rdram, o + p.spriteUOffset, 0.0f);
    // At entry the caller's return address is still in ra; later it is read from the routine's
    // stack frame.
    const uint32_t w = atEntry ? gpr(ctx, r5900::kRegRa) : readWordOr0(rdram, sp + p.spriteCallerRaStackOffset);
    // The return address one level further out is looked up only for the one caller whose stack
    // layout the profile describes; otherwise B is 0 and the tests on it fail.
    const uint32_t B = (w != 0 && w == p.spriteNestedCaller)
                           ? readWordOr0(rdram, sp + (atEntry ? p.spriteOuterRaStackOffsetEntry
                                                              : p.spriteOuterRaStackOffsetInside))
                           : 0;
    if (oneOf(B, p.spriteNeverScaledOuter, 2)) {
        call(rdram, ctx, runtime);
        return;
    }
    const float left = r + m;
    // For W = 512, left = 0 with u = 512 counts as full width. Left = -20 with u = 510 does not,
    // because it ends at 490, short of 508.
    if (finite(left) && finite(u) && left <= 4.0f && u >= W - 4.0f && left + u >= W - 4.0f) {
        // Full-width: only a textured, sized element is a HUD panel; a plain full-width
        // fill (a fade, a letterbox) stays full width.
        uint64_t tex = 0;
        // Bits 26-29 and 30-33 are where the GS TEX0 register keeps the base-2 logarithms of
        // texture width and height, so 4 means 16 texels.
        const bool texSmall = readGuest(rdram, o + p.spriteTextureOffset, tex) && ((tex >> 26) & 0xF) <= 4 &&
                              ((tex >> 30) & 0xF) <= 4;
        uint32_t w0 = 0, w1 = 0;
        const bool sizeSmall = readGuest(rdram, o + p.spriteSizeOffset[0], w0) &&
                               readGuest(rdram, o + p.spriteSizeOffset[1], w1) && w0 <= 32 && w1 <= 32;
        if ((L & 1) == 0 || texSmall || sizeSmall) {
            call(rdram, ctx, runtime);
            return;
        }
    }
    float S = 0.0f, T = 0.0f;
    const uint32_t sAddr = el + p.spriteElementScaleOffset, tAddr = el + p.spriteElementOffsetOffset;
    // Both originals must be known before anything is written, since the guard below puts them
    // back.
    if (!readGuest(rdram, sAddr, S) || !readGuest(rdram, tAddr, T) || !finite(S) || !finite(T)) {
        call(rdram, ctx, runtime);
        return;
    }
    // g is the horizontal point that stays fixed while the element shrinks: the centre unless a
    // case below picks another. The first matching case wins, and a non-finite r leaves the centre
    // in place.
    float g = W / 2.0f;
    // The anchors come from earlier cursorHook calls; until one has been recorded, the later cases
    // are tried.
    if (st.anchorASet && oneOf(B, p.spriteAnchorAOuter, 2)) {
        g = st.anchorA;
    } else if (st.anchorBSet && oneOf(B, p.spriteAnchorBOuter, 4)) {
        g = st.anchorB;
    } else if (w != 0 && w == p.spritePlus25Caller) {
        if (finite(r)) g = r + 25.0f;
    } else if (B != 0 && B == p.spritePlus33Outer) {
        if (finite(r)) g = r + 33.0f;
    } else if (oneOf(B, p.spriteOwnXOuter, 3)) {
        if (finite(r)) g = r;
    } else if (st.depth >= 1 || (w != 0 && w == p.spriteOwnXCaller[0]) ||
               (w != 0 && w == p.spriteOwnXCaller[1] &&
                readWordOr0(rdram, sp + (atEntry ? p.spriteOwnXStackOffsetEntry : p.spriteOwnXStackOffsetInside)) ==
                    p.spriteOwnXStackWord)) {
        // Applies while a hookOverlayDepth call is active, for one caller outright, and for a
        // second only if its stack also holds the expected word.
        if (finite(r)) g = r;
    }
    writeGuest(rdram, sAddr, S * k.c);
    // With x mapped to x * S + T, the added term keeps g in place. For S = 1, T = 0, c = 0.75 and
    // g = 256 the new offset is 64: 256 stays at 256, while 0 moves to 64 and 512 to 448.
    writeGuest(rdram, tAddr, T + g * S * (1.0f - k.c));
    AtScopeEnd restore{[&] {
        writeGuest(rdram, sAddr, S);
        writeGuest(rdram, tAddr, T);
    }};
    call(rdram, ctx, runtime);
}

namespace {

enum class CursorKind { A, B };

// Lets the guest routine finish, then looks at the integer it stored through a pointer argument.
// Some callers' results are remembered as anchors for hookHudSprite; for other callers, kind A
// widens the stored value.
void cursorHook(CursorKind kind, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GameProfile& p = gameProfile();
    const bool isA = kind == CursorKind::A;
    const GuestFunction call = isA ? p.cursorAExpected : p.cursorBExpected;
    if (!call) return;
    const uint32_t lo = isA ? p.cursorALo : p.cursorBLo;
    const uint32_t hi = isA ? p.cursorAHi : p.cursorBHi;
    const bool atEntry = ctx.pc == lo;
    const uint32_t reg = atEntry ? (isA ? p.cursorARegEntry : p.cursorBRegEntry)
                                 : (isA ? p.cursorARegInside : p.cursorBRegInside);
    // The pointer is taken before the call because its register may not survive it.
    const uint32_t q = gpr(ctx, reg);
    call(rdram, ctx, runtime);

    const uint32_t ra = gpr(ctx, r5900::kRegRa);
    // If ra or pc still lies inside the routine, it has not returned to its caller and the result
    // may not be there yet.
    if (!rdram || q == 0 || (ra >= lo && ra < hi) || (ctx.pc >= lo && ctx.pc < hi)) return;
    const uint32_t v0 = gpr(ctx, r5900::kRegV0);
    // Kind A reports a usable result with exactly 1, kind B with any nonzero value.
    if (isA ? v0 != 1 : v0 == 0) return;
    const HookConditions k = conditions(runtime);
    // The unsigned subtraction tests both ends at once, as addresses below the base wrap to huge
    // values. Scratchpad pointers are left out because guestSlot would mask them into RDRAM.
    if (!k.hudActs || q - kScratchpadBase < memory_map::kScratchpadSize) return;
    int32_t z = 0;
    if (!readGuest(rdram, q, z)) return;
    if (isA) {
        if (ra == p.cursorAAnchorCaller) {
            // Only the remembered copy is clamped, to 26 through 486; the guest's own value is
            // left as it is.
            overlayLinkerState().anchorA = static_cast<float>(z < 26 ? 26 : (z > 486 ? 486 : z));
            overlayLinkerState().anchorASet = true;
        } else {
            const float W = hudVirtualWidth(rdram);
            // Undoes the HUD shrink for the game's own use: with W = 512 and c = 0.75, 139 becomes
            // 256 - 117 / 0.75 = 100.
            writeGuest(rdram, q, static_cast<int32_t>(std::lround(widenAboutCentre(static_cast<float>(z), W, k.c))));
        }
    } else if (ra == p.cursorBAnchorCaller) {
        overlayLinkerState().anchorB = static_cast<float>(z < 16 ? 16 : (z > 496 ? 496 : z));
        overlayLinkerState().anchorBSet = true;
    }
}

}  // namespace

void hookCursorA(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    cursorHook(CursorKind::A, rdram, ctx, runtime);
}
void hookCursorB(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    cursorHook(CursorKind::B, rdram, ctx, runtime);
}

// Marks the time during which hookHudSprite anchors at the element's own position. A counter keeps
// the mark through nested calls, and the guard balances it when an exception leaves the call.
void hookOverlayDepth(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GuestFunction call = gameProfile().overlayDepthExpected;
    if (!call) return;
    OverlayLinkerState& st = overlayLinkerState();
    ++st.depth;
    AtScopeEnd leave{[&] { --st.depth; }};
    call(rdram, ctx, runtime);
}

// Shows the callee a widened x for the length of one call, then puts the original back.
void hookPointerX(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const GameProfile& p = gameProfile();
    const GuestFunction call = p.pointerExpected;
    if (!call) return;
    const uint32_t a0 = gpr(ctx, r5900::kRegA0);
    int16_t v = 0;
    const HookConditions k = conditions(runtime);
    if (!rdram || ctx.pc != p.pointerPc || !k.hudActs || a0 == 0 || !readGuest(rdram, a0 + p.pointerXOffset, v)) {
        call(rdram, ctx, runtime);
        return;
    }
    const uint32_t at = a0 + p.pointerXOffset;
    long widened = std::lround(widenAboutCentre(static_cast<float>(v), hudVirtualWidth(rdram), k.c));
    // The clamp comes before the narrowing to 16 bits: with W = 512 and c = 0.75, -30000 widens to
    // -40085, which would not fit and is stored as -32000.
    widened = widened < -32000 ? -32000 : (widened > 32000 ? 32000 : widened);
    writeGuest(rdram, at, static_cast<int16_t>(widened));
    // Restoring on every exit keeps the widening from building up over repeated calls.
    AtScopeEnd restore{[&] { writeGuest(rdram, at, v); }};
    call(rdram, ctx, runtime);
}
