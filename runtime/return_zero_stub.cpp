/*
 * Clears both 64-bit halves of v0, using neither rdram nor the runtime.
 */
#include "runtime/return_zero_stub.h"

namespace ps2_stubs {

void returnZeroStub(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.gpr[r5900::kRegV0] = GuestQuad{0, 0}; }

}  // namespace ps2_stubs
