#pragma once
// The reporter that stands in for guest library functions without a working
// replacement. A reporter-only stub is nothing but
//     void sceFoo(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
//         reportUnimplementedStub("sceFoo", rdram, ctx, rt);
//     }
// The first eight calls of a name print the name, pc (the caller's return address, set
// by the wrapper), ra, v0 and a0-a3 on standard error and throw std::runtime_error
// "Unimplemented PS2 stub called: <name>", which ends the guest run at GameThread's
// root unless something above catches it. From the ninth call on, the stub only answers
// v0 = -1 (the ninth call prints one suppression line). Counts are per name, for the
// whole process, never reset.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr uint32_t kUnimplementedStubWarnings = 8;

// A null name counts and prints as "unknown".
void reportUnimplementedStub(const char* name, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
