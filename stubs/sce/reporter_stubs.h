#pragma once
// SDK entry points that have no replacement: each only calls reportUnimplementedStub
// with its own name. Bind them like any stub (stubWrapper<&ps2_stubs::sceTtyInit>).

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

#define LQ_REPORTER_STUBS(X)                                                                            \
    X(sceSifCmdIntrHdlr)                                                                                \
    X(sceDmaPause) X(sceDmaRecv) X(sceDmaRecvI) X(sceDmaRecvN) X(sceDmaWatch)                           \
    X(sceRpcFreePacket) X(sceRpcGetFPacket2) X(sceRpcGetFPacket)                                        \
    X(sceDeci2Close) X(sceDeci2ExLock) X(sceDeci2ExRecv) X(sceDeci2ExReqSend) X(sceDeci2ExSend)         \
    X(sceDeci2ExUnLock) X(sceDeci2Open) X(sceDeci2Poll) X(sceDeci2ReqSend)                              \
    X(sceTtyHandler) X(sceTtyInit) X(sceTtyRead) X(sceTtyWrite)                                         \
    X(sceSetBrokenLink) X(sceSetPtm)

namespace ps2_stubs {
#define LQ_DECLARE_REPORTER_STUB(name) void name(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
LQ_REPORTER_STUBS(LQ_DECLARE_REPORTER_STUB)
#undef LQ_DECLARE_REPORTER_STUB
}  // namespace ps2_stubs
