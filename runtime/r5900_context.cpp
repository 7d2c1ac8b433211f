/*
 * Builds two starting CPU states, a full reset and a barer kernel default, and names branch kinds.
 */
#include "runtime/r5900_context.h"

void R5900Context::reset() {
    // Must come first, since it wipes the whole struct, reserved bytes included.
    std::memset(this, 0, sizeof(*this));
    random = 47;
    status = 0x10001;
    prid = 0x2E20;
    q = 1.0f;
    for (float& lane : r) lane = 1.0f;
    vf[0][3] = 1.0f;
    inDelaySlot = 0;
    branchPc = 0;
}

R5900Context makeKernelDefaultContext() {
    R5900Context ctx;
    // Unlike reset, this leaves r and the w lane of vf0 at zero.
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.q = 1.0f;
    ctx.random = 47;
    ctx.status = 0x10001;
    ctx.prid = 0x2E20;
    return ctx;
}

const char* guestBranchKindName(int32_t kind) {
    switch (kind) {
    case 0: return "DirectJump";
    case 1: return "DirectCall";
    case 2: return "IndirectJump";
    case 3: return "IndirectCall";
    case 4: return "Return";
    default: return "Unknown";
    }
}
