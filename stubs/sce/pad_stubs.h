#pragma once
// The guest's pad library, answered from the two pad-port records (input/pad_ports.h).
// Results are sign-extended 32-bit values except scePadGetButtonMask (zero-extended).
// A closed or invalid port, or a guest buffer that does not lie wholly in RDRAM or the
// scratchpad, gets the call's failure value and leaves the records alone.
//
// The stubs live here rather than in the pad layer because they need the guest-code
// interface (R5900Context, the checked guest pointer), which itself sits above the
// device libraries.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

#define LQ_PAD_STUBS(X)                                                                              \
    X(scePadInit) X(scePadPortOpen) X(scePadPortClose) X(scePadRead) X(scePadGetState)               \
    X(scePadGetReqState) X(scePadSetReqState) X(scePadInfoAct) X(scePadInfoMode) X(scePadSetMainMode) \
    X(scePadInfoPressMode) X(scePadEnterPressMode) X(scePadExitPressMode) X(scePadGetButtonMask)      \
    X(scePadSetButtonInfo) X(scePadSetActAlign) X(scePadSetActDirect) X(scePadGetDmaStr)              \
    X(scePadGetFrameCount) X(scePadStateIntToStr) X(scePadReturns512)

namespace ps2_stubs {
#define LQ_DECLARE_PAD_STUB(name) void name(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
LQ_PAD_STUBS(LQ_DECLARE_PAD_STUB)
#undef LQ_DECLARE_PAD_STUB
}  // namespace ps2_stubs
