/*
 * Sets both halves of v0, so no stale upper bits survive.
 */
#include "stubs/return_one_stub.h"

namespace ps2_stubs {

void returnOneStub(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.gpr[r5900::kRegV0] = GuestQuad{1, 0}; }

}  // namespace ps2_stubs
