// The profile's installation: the crash report, unbuffered streams, the start-up
// callbacks and the registration of its replacements, the IOP-heap one among them.
#include <cstdio>

#include "iop/sif/sif_transfer.h"
#include "runtime/crash_report.h"
#include "runtime/function_tables.h"
#include "runtime/game_profile.h"
#include "runtime/save_state_extensions.h"
#include "runtime/widescreen_hooks.h"

// Registers the replacements the profile provides data for. A zero pc or a null expected function
// switches its entry off, so a profile can leave out whatever its game does not need.
void registerGameProfileHooks(const GameProfile& p) {
    if (p.projectionPc != 0 && p.projectionExpected) registerGuestFunctionOverride(p.projectionPc, hookProjection);
    // These are bound by address alone, with no expected function to compare. Two addresses share
    // the IOP-heap hook.
    const struct {
        uint32_t pc;
        GuestFunction hook;
    } simple[] = {
        {p.stickAnglePc, hookStickAngle},         {p.freeIopHeapPc[0], hookFreeIopHeap},
        {p.freeIopHeapPc[1], hookFreeIopHeap},    {p.doubleAddPc, hookDoubleAdd},
        {p.doubleSubtractPc, hookDoubleSubtract}, {p.doubleToU64Pc, hookDoubleToUint64},
        {p.floatToU64Pc, hookFloatToUint64},
    };
    for (const auto& s : simple)
        if (s.pc != 0) registerGuestFunctionOverride(s.pc, s.hook);

    const struct {
        uint32_t lo, hi;
        GuestFunction expected, hook;
    } ranges[] = {
        {p.hudRectLo, p.hudRectHi, p.hudRectExpected, hookHudRect},
        {p.hudTextLo, p.hudTextHi, p.hudTextExpected, hookHudText},
        {p.hudSpriteLo, p.hudSpriteHi, p.hudSpriteExpected, hookHudSprite},
    };
    // An empty or reversed range is skipped as well: lo and hi both at 0x200000 register nothing.
    for (const auto& r : ranges)
        if (r.lo != 0 && r.lo < r.hi && r.expected) registerGuestRangeOverride(r.lo, r.hi, r.expected, r.hook);

    const char* overlay = "gcmn.prg";
    // The address range only decides whether to register. The override itself is keyed by the
    // overlay name and the expected function.
    if (p.cursorALo != 0 && p.cursorALo < p.cursorAHi && p.cursorAExpected)
        registerOverlayFunctionOverride(overlay, p.cursorAExpected, hookCursorA);
    if (p.cursorBLo != 0 && p.cursorBLo < p.cursorBHi && p.cursorBExpected)
        registerOverlayFunctionOverride(overlay, p.cursorBExpected, hookCursorB);
    if (p.overlayDepthExpected) registerOverlayFunctionOverride(overlay, p.overlayDepthExpected, hookOverlayDepth);
    if (p.pointerPc != 0 && p.pointerExpected) registerOverlayFunctionOverride(overlay, p.pointerExpected, hookPointerX);

    registerSaveStateExtension({kOverlayLinkerExtensionName, overlayLinkerIsQuiescent, saveOverlayLinkerState,
                                loadOverlayLinkerState, checkOverlayLinkerState});
}

// The first call wins, and later ones return false without touching the active profile. The flag
// is set before the work, so a start-up callback that calls back in here gets false too.
bool installGameProfile(const GameProfile& profile) {
    static bool installed = false;
    if (installed) return false;
    installed = true;
    // Must come first, since the steps below read gameProfile() and not the argument.
    setActiveGameProfile(profile);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    installCrashReport(gameProfile().gameName);
    for (void (*f)() : gameProfile().startup)
        if (f) f();
    registerGameProfileHooks(gameProfile());
    return true;
}

void hookFreeIopHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_stubs::sceSifFreeIopHeap(rdram, ctx, runtime);
    // Ends the replaced guest function as its own jump to ra would, so the caller finds pc at its
    // return address.
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
