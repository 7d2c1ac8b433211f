// The profile record, the overlay linker's save-state extension and the simple
// replacements of guest arithmetic and input routines.
#include "runtime/game_profile.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/byte_stream.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"

namespace {

// One profile for the whole process, built with the type's defaults on first use and kept until
// setActiveGameProfile replaces its contents.
GameProfile& activeProfile() {
    static GameProfile profile;
    return profile;
}

// Each thread has its own state, so saving, checking for quiescence and loading must run on the
// thread whose state is meant.
thread_local OverlayLinkerState tOverlayLinker;

// Fills the startup slots so that each holds a callable function.
void emptyStartup() {}

// The overlay's own table entry, before any override is consulted.
GuestFunction overlayTableFunction(const char* overlayName, uint32_t pc) {
    for (const OverlayDescriptor& d : overlayRegistry()) {
        // The name is compared exactly with the normalised one in the registry, so callers must
        // pass lower case. A matching slot may itself be null.
        if (d.name != overlayName || !d.table || (pc & 3) != 0 || pc < d.codeStart || pc >= d.codeEnd) continue;
        const uint32_t index = (pc - d.codeStart) >> 2;
        if (index < d.slotCount) return d.table[index];
    }
    return nullptr;
}

void setV0(R5900Context& ctx, uint64_t value) {
    ctx.gpr[r5900::kRegV0].lo = value;
    // The upper half is cleared so that nothing of the register's previous value survives beside
    // the 64-bit result.
    ctx.gpr[r5900::kRegV0].hi = 0;
}

// Copies the bits without conversion: the guest routines take doubles in integer registers.
double gprDouble(const R5900Context& ctx, int reg) {
    double d;
    std::memcpy(&d, &ctx.gpr[reg].lo, sizeof d);
    return d;
}

void setV0Double(R5900Context& ctx, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    setV0(ctx, bits);
}

// Truncation to unsigned 64 bits with the guest routine's saturation: NaN and
// negatives give 0, 2^64 and above all ones.
uint64_t toUint64Saturating(double d) {
    constexpr double kTwo63 = 9223372036854775808.0;
    // NaN has to be caught first because it fails every later comparison and would reach the final
    // cast, which is undefined for it.
    if (std::isnan(d) || d < 0.0) return 0;
    if (d >= 2.0 * kTwo63) return std::numeric_limits<uint64_t>::max();
    // For 2^63 + 2048 the subtraction leaves exactly 2048, and the addition puts the top bit back.
    if (d >= kTwo63) return static_cast<uint64_t>(d - kTwo63) + (uint64_t{1} << 63);
    return static_cast<uint64_t>(d);
}

// Each hook ends with this; without it ctx.pc would keep its entry value and the guest would not
// continue in the caller.
void returnToCaller(R5900Context& ctx) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

}  // namespace

// The expected functions are read from the tables at the moment of the call. Overlays must
// therefore be registered already, or their entries come out null, and overrides must not yet have
// been applied to the boot table, or a replacement is captured as the expected function.
GameProfile makeQuorvelleProfile() {
    GameProfile p;
    p.gameName = "QUORVELLE";
    for (auto& f : p.startup) f = emptyStartup;
    p.hudVirtualWidthAddress = 0x246A68;
    p.projectionPc = 0x102180;
    p.projectionExpected = mainTableFunction(0x102180);
    p.stickAnglePc = 0x1025D0;
    p.freeIopHeapPc[0] = 0x11EE00;
    p.freeIopHeapPc[1] = 0x11EE78;
    p.doubleAddPc = 0x128AB0;
    p.doubleSubtractPc = 0x128B08;
    p.doubleToU64Pc = 0x1282B0;
    p.floatToU64Pc = 0x1283C8;
    p.hudRectLo = 0x104D80;
    p.hudRectHi = 0x1051C0;
    p.hudRectExpected = mainTableFunction(0x104D80);
    p.hudTextLo = 0x1053F0;
    p.hudTextHi = 0x105620;
    p.hudTextExpected = mainTableFunction(0x1053F0);
    p.hudSpriteLo = 0x15A610;
    p.hudSpriteHi = 0x15B810;
    p.hudSpriteExpected = mainTableFunction(0x15A610);
    p.spriteRecordGpOffset = -29080;
    p.spriteCallerRaStackOffset = 128;
    p.spriteNestedCaller = 0x15A5F4;
    p.spriteOuterRaStackOffsetEntry = 0;
    p.spriteOuterRaStackOffsetInside = 144;
    p.spriteNeverScaledOuter[0] = 0x430DB4;
    p.spriteNeverScaledOuter[1] = 0x4CC544;
    p.spriteOwnXCaller[0] = 0x42DF7C;
    p.spriteOwnXCaller[1] = 0x15C5A4;
    p.spriteOwnXStackWord = 0x42DF5C;
    p.spriteOwnXStackOffsetEntry = 16;
    p.spriteOwnXStackOffsetInside = 160;
    const char* overlay = "gcmn.prg";
    p.cursorALo = 0x42D7E0;
    p.cursorAHi = 0x42D920;
    // Read from the overlay's table directly, so a registered overlay override does not affect the
    // value.
    p.cursorAExpected = overlayTableFunction(overlay, 0x42D7E0);
    p.cursorBLo = 0x42D690;
    // Equal to the start of the other cursor range: with exclusive ends the two meet without
    // sharing an address.
    p.cursorBHi = 0x42D7E0;
    p.cursorBExpected = overlayTableFunction(overlay, 0x42D690);
    p.cursorBRegEntry = 5;
    p.cursorBRegInside = 20;
    p.cursorAAnchorCaller = 0x433BB8;
    p.spriteAnchorAOuter[0] = 0x433ECC;
    p.spriteAnchorAOuter[1] = 0x433F30;
    p.cursorBAnchorCaller = 0x4320EC;
    const uint32_t anchorB[4] = {0x432204, 0x432238, 0x43226C, 0x43229C};
    // Copies all four addresses, so the destination array needs room for at least four.
    std::memcpy(p.spriteAnchorBOuter, anchorB, sizeof anchorB);
    p.spriteOwnXOuter[0] = 0x4323BC;
    p.spriteOwnXOuter[1] = 0x432480;
    p.spriteOwnXOuter[2] = 0x432620;
    p.spritePlus25Caller = 0x434174;
    p.spritePlus33Outer = 0x434228;
    p.unusedOverlayAddress = 0x42DAE0;
    p.overlayDepthExpected = overlayTableFunction(overlay, 0x42DBE0);
    p.pointerPc = 0x42E500;
    p.pointerExpected = overlayTableFunction(overlay, 0x42E500);
    p.pointerXOffset = 708;
    p.hudObjectFloat[0] = 560;
    p.hudObjectFloat[1] = 568;
    p.hudObjectFloat[2] = 576;
    p.hudObjectFloat[3] = 584;
    p.spriteElementScaleOffset = 400;
    p.spriteElementOffsetOffset = 448;
    p.spriteFlagsOffset = 4;
    p.spriteMOffset = 52;
    p.spriteROffset = 64;
    p.spriteUOffset = 72;
    p.spriteSizeOffset[0] = 80;
    p.spriteSizeOffset[1] = 84;
    p.spriteRecordOffset = 168;
    p.spriteTextureOffset = 176;
    p.spriteElementPointerOffset = 44;
    p.cursorARegEntry = 5;
    p.cursorARegInside = 16;
    p.spriteObjectReg = 21;
    p.spriteRecordReg = 19;
    return p;
}

const GameProfile& gameProfile() { return activeProfile(); }

// Copies into the existing object, so references from gameProfile() stay valid and see the new
// values. There is no lock.
void setActiveGameProfile(const GameProfile& profile) { activeProfile() = profile; }

// --- overlay-linker state ---------------------------------------------------------------------

OverlayLinkerState& overlayLinkerState() { return tOverlayLinker; }

// Active entries are not part of the saved record and loading clears them, so a state saved while
// this is false loses them.
bool overlayLinkerIsQuiescent() {
    for (const auto& e : tOverlayLinker.text)
        if (e.active) return false;
    for (const auto& e : tOverlayLinker.rect)
        if (e.active) return false;
    return true;
}

void saveOverlayLinkerState(std::vector<uint8_t>& out) {
    const OverlayLinkerState& s = tOverlayLinker;
    ByteWriter w(out);
    // Record version. The reader accepts only 1 and 2 and takes fields in exactly this order, so a
    // layout change needs a new number and a matching branch there.
    w.u32(2);
    w.i32(s.depth);
    w.f32(s.anchorA);
    w.u8(s.anchorASet ? 1 : 0);
    w.f32(s.anchorB);
    w.u8(s.anchorBSet ? 1 : 0);
}

namespace {

// The saved part of the linker's state, read whole before any of it is used.
struct SavedOverlayLinker {
    int32_t depth = 0;
    float anchorA = 0.0f;
    float anchorB = 256.0f;  // version 1 has no anchor B: it reads 256.0, not set
    uint8_t anchorASet = 0, anchorBSet = 0;
};

bool readOverlayLinkerRecord(ByteReader& r, SavedOverlayLinker& out) {
    uint32_t version = 0;
    if (!r.u32(version) || (version != 1 && version != 2)) return false;
    // A flag byte above 1 marks the record as damaged and is refused instead of being taken as
    // set.
    if (!r.i32(out.depth) || !r.f32(out.anchorA) || !r.u8(out.anchorASet) || out.anchorASet > 1) return false;
    // Version 1 ends before these fields, so both keep their initial values.
    if (version == 2 && (!r.f32(out.anchorB) || !r.u8(out.anchorBSet) || out.anchorBSet > 1)) return false;
    return true;
}

}  // namespace

// Reads from offset 0 and changes no state, so data can be tested before a load. Bytes after the
// record are ignored.
bool checkOverlayLinkerState(const uint8_t* data, size_t size) {
    ByteReader r(data, size);
    SavedOverlayLinker saved;
    return readOverlayLinkerRecord(r, saved);
}

bool loadOverlayLinkerState(const uint8_t* data, size_t size, size_t* position) {
    if (!position) return false;
    ByteReader r(data, size, *position);
    SavedOverlayLinker saved;
    // Everything is read into a local first, so a failure leaves both the linker state and
    // *position unchanged.
    if (!readOverlayLinkerRecord(r, saved)) return false;
    OverlayLinkerState& s = tOverlayLinker;
    s.depth = saved.depth;
    s.anchorA = saved.anchorA;
    s.anchorASet = saved.anchorASet != 0;
    s.anchorB = saved.anchorB;
    s.anchorBSet = saved.anchorBSet != 0;
    // These entries belong to the run being replaced, and the record has nothing to restore them
    // from.
    for (auto& e : s.text) e.active = false;
    for (auto& e : s.rect) e.active = false;
    *position = r.position();
    return true;
}

// --- simple hooks ---------------------------------------------------------------------------

void hookDoubleAdd(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    // Plain host double arithmetic on the operands' raw bits.
    setV0Double(ctx, gprDouble(ctx, r5900::kRegA0) + gprDouble(ctx, r5900::kRegA1));
    returnToCaller(ctx);
}

void hookDoubleSubtract(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setV0Double(ctx, gprDouble(ctx, r5900::kRegA0) - gprDouble(ctx, r5900::kRegA1));
    returnToCaller(ctx);
}

void hookDoubleToUint64(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setV0(ctx, toUint64Saturating(gprDouble(ctx, r5900::kRegA0)));
    returnToCaller(ctx);
}

void hookFloatToUint64(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    // Register 12 carries the first float argument. Widening to double is exact, so the saturation
    // limits hold unchanged.
    setV0(ctx, toUint64Saturating(static_cast<double>(ctx.fpr[12])));
    returnToCaller(ctx);
}

void hookStickAngle(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    // Only the low byte counts, with 128 as the centre: 0 becomes -128 and 255 becomes 127.
    const int y = static_cast<int>(guestGpr32(ctx, r5900::kRegA2) & 0xFF) - 128;
    const int x = static_cast<int>(guestGpr32(ctx, r5900::kRegA3) & 0xFF) - 128;
    // The factor is about 1/127, so 127 maps to 1.0 and -128 to slightly beyond -1.0.
    const float fy = static_cast<float>(y) * 0.007874016f;
    const float fx = static_cast<float>(x) * 0.007874016f;
    const float m = std::sqrt(fy * fy + fx * fx);
    float angle = 0.0f;
    uint8_t magnitude = 0;
    bool centred = true;
    if (m > 0.015f && !(x == 0 && y == 0)) {
        // Stretches what lies beyond the dead zone back to 0..1, the factor being 1 / 0.985. A
        // full diagonal has m near 1.41 and is clamped to 1.
        float scaled = (m - 0.015f) * 1.0152284f;
        scaled = scaled < 0.0f ? 0.0f : (scaled > 1.0f ? 1.0f : scaled);
        const long n = std::lround(scaled * 255.0f);
        // Rounding widens the dead zone a little: an offset of 2 on one axis passes the 0.015 test
        // but scales to about 0.19 and still counts as centred, while 3 gives magnitude 2.
        if (n > 0) {
            // Negating y makes byte 0 with x centred come out as plus pi/2.
            angle = std::atan2(static_cast<float>(-y), static_cast<float>(x));
            magnitude = static_cast<uint8_t>(n > 255 ? 255 : n);
            centred = false;
        }
    }
    if (rdram) {
        const uint32_t a0 = guestGpr32(ctx, r5900::kRegA0);
        const uint32_t a1 = guestGpr32(ctx, r5900::kRegA1);
        // Both outputs are optional: a zero address or a failed translation skips that write,
        // while v0 is still set. A centred stick writes zeros.
        if (a0 != 0)
            if (uint8_t* p = guestToHostPointer(rdram, a0 & kGuestRdramMask, 4)) std::memcpy(p, &angle, 4);
        if (a1 != 0)
            if (uint8_t* p = guestToHostPointer(rdram, a1 & kGuestRdramMask, 1)) *p = magnitude;
    }
    setV0(ctx, centred ? 1 : 0);
    returnToCaller(ctx);
}
