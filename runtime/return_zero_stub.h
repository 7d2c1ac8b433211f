#pragma once
// The guest-library stub that answers 0 and does nothing else; also the kernel's handler
// of the calls that need no work (1, 97, 98, 120, -120, 133).

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// v0 = 0 (all 128 bits); nothing else changes, pc included.
void returnZeroStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
