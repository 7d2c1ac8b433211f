#pragma once
// Everything that ties the runtime to this one game: the profile record built before
// main, its installation (crash report, unbuffered streams, start-up callbacks, the
// called hooks in the override registries, the save-state extension), the per-thread
// state of the HUD hooks and the simple arithmetic and input hooks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/r5900_context.h"

// A field that is 0 or null disables what uses it. Addresses are EE addresses in the
// boot executable (0x1xxxxx) or in the overlay "gcmn.prg" (0x42xxxx-0x43xxxx); an
// expected function is the generated function of the guest function at that address.
struct GameProfile {
    const char* gameName = nullptr;
    void (*startup[4])() = {nullptr, nullptr, nullptr, nullptr};
    uint32_t hudVirtualWidthAddress = 0;
    uint32_t projectionPc = 0;
    GuestFunction projectionExpected = nullptr;
    uint32_t stickAnglePc = 0;
    uint32_t freeIopHeapPc[2] = {0, 0};
    uint32_t doubleAddPc = 0;
    uint32_t doubleSubtractPc = 0;
    uint32_t doubleToU64Pc = 0;
    uint32_t floatToU64Pc = 0;
    uint32_t hudRectLo = 0, hudRectHi = 0;
    GuestFunction hudRectExpected = nullptr;
    uint32_t hudTextLo = 0, hudTextHi = 0;
    GuestFunction hudTextExpected = nullptr;
    uint32_t hudSpriteLo = 0, hudSpriteHi = 0;
    GuestFunction hudSpriteExpected = nullptr;
    int32_t spriteRecordGpOffset = 0;
    uint32_t spriteCallerRaStackOffset = 0;
    uint32_t spriteNestedCaller = 0;
    uint32_t spriteOuterRaStackOffsetEntry = 0, spriteOuterRaStackOffsetInside = 0;
    uint32_t spriteNeverScaledOuter[2] = {0, 0};
    uint32_t spriteOwnXCaller[2] = {0, 0};  // direct; with the stack word below
    uint32_t spriteOwnXStackWord = 0;
    uint32_t spriteOwnXStackOffsetEntry = 0, spriteOwnXStackOffsetInside = 0;
    uint32_t cursorALo = 0, cursorAHi = 0;
    GuestFunction cursorAExpected = nullptr;
    uint32_t cursorBLo = 0, cursorBHi = 0;
    GuestFunction cursorBExpected = nullptr;
    uint32_t cursorBRegEntry = 0, cursorBRegInside = 0;
    uint32_t cursorAAnchorCaller = 0;
    uint32_t spriteAnchorAOuter[2] = {0, 0};
    uint32_t cursorBAnchorCaller = 0;
    uint32_t spriteAnchorBOuter[4] = {0, 0, 0, 0};
    uint32_t spriteOwnXOuter[3] = {0, 0, 0};
    uint32_t spritePlus25Caller = 0, spritePlus33Outer = 0;
    uint32_t unusedOverlayAddress = 0;
    GuestFunction overlayDepthExpected = nullptr;
    uint32_t pointerPc = 0;
    GuestFunction pointerExpected = nullptr;
    uint32_t pointerXOffset = 0;
    uint32_t hudObjectFloat[4] = {0, 0, 0, 0};
    uint32_t spriteElementScaleOffset = 0, spriteElementOffsetOffset = 0;
    uint32_t spriteFlagsOffset = 0, spriteMOffset = 0, spriteROffset = 0, spriteUOffset = 0;
    uint32_t spriteSizeOffset[2] = {0, 0};
    uint32_t spriteRecordOffset = 0, spriteTextureOffset = 0, spriteElementPointerOffset = 0;
    uint32_t cursorARegEntry = 0, cursorARegInside = 0;
    uint32_t spriteObjectReg = 0, spriteRecordReg = 0;
};

// This game's values. Expected functions come from the linked generated code (the main
// table and the registered "gcmn.prg" overlay); an address without one leaves its
// hook off. Call after the generated code's initialisers have filled the tables.
GameProfile makeQuorvelleProfile();

// Once per process (later calls change nothing and answer false): copies the profile,
// makes stdout and stderr unbuffered, installs the crash report, runs the start-up
// callbacks, registers the hooks and the "lumbrel.overlay_linker" extension.
bool installGameProfile(const GameProfile& profile);
// The installed profile (all zero before installation).
const GameProfile& gameProfile();
// The parts of installation that tests drive alone: the process-wide copy the hooks
// read, and the registrations into the override and extension registries.
void setActiveGameProfile(const GameProfile& profile);
void registerGameProfileHooks(const GameProfile& profile);

constexpr const char* kOverlayLinkerExtensionName = "lumbrel.overlay_linker";

// Per host thread, zero-initialised; only the game thread's is used and saved.
struct OverlayLinkerState {
    int32_t depth = 0;
    float anchorA = 0.0f;
    bool anchorASet = false;
    float anchorB = 0.0f;
    bool anchorBSet = false;
    bool spriteRecursion = false;
    struct TextEntry {
        bool active = false;
        uint32_t object = 0, ra = 0, sp = 0;
        float s = 0.0f, f12 = 0.0f;
    } text[8];
    struct RectEntry {
        bool active = false;
        uint32_t object = 0, ra = 0, sp = 0;
        float f12 = 0.0f, f14 = 0.0f, f16 = 0.0f, f18 = 0.0f;
        float m = 0.0f;
        bool mValid = false;
    } rect[8];
};
OverlayLinkerState& overlayLinkerState();

bool overlayLinkerIsQuiescent();
// Appends the 18-byte version-2 record.
void saveOverlayLinkerState(std::vector<uint8_t>& out);
// Version 1 (13 bytes, anchor B 256.0 not set) or 2; a short record or a flag byte
// above 1 answers false with the state untouched.
bool loadOverlayLinkerState(const uint8_t* data, size_t size, size_t* position);
// Whether loadOverlayLinkerState would take the record (from its first byte); changes nothing.
bool checkOverlayLinkerState(const uint8_t* data, size_t size);

// Replacements of whole guest functions; each returns to the caller (pc := ra) and does
// nothing without a context.
void hookDoubleAdd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookDoubleSubtract(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookDoubleToUint64(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookFloatToUint64(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 float result, a1 byte result, a2 stick y, a3 stick x; v0 1 when centred.
void hookStickAngle(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookFreeIopHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
