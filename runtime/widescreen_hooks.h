#pragma once
// Widescreen and HUD hooks. With a display wider than 4:3 the projection hook widens the
// 3D view, and the HUD hooks keep 2D elements at 4:3 proportions: each shrinks an
// element's horizontal coordinates for the duration of one call of the guest routine
// and puts the game's own values back afterwards, so the game never keeps a scaled
// value. Addresses, offsets and registers come from the installed GameProfile.

#include <cstdint>

#include "runtime/r5900_context.h"

// 1.3333334 / aspect when the aspect is wider than 1.3433334, else 1.
float widescreenCorrection(float aspect);
// The hooks act only for a factor strictly inside (0.1, 0.999).
inline bool widescreenCorrectionActs(float c) { return c > 0.1f && c < 0.999f; }
// The game's HUD virtual width at the profile's address, or 512 when it is not a finite
// value in 64..4096 (or cannot be read).
float hudVirtualWidth(const uint8_t* rdram);

void hookProjection(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookHudRect(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookHudText(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookHudSprite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookCursorA(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookCursorB(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookOverlayDepth(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void hookPointerX(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
