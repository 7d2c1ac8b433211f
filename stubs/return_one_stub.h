#pragma once
// The guest-library stub that answers 1 and does nothing else.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// v0 = 1 (upper 64 bits 0); nothing else changes, pc included.
void returnOneStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
