/*
 * Expands the header's name list into function definitions; the macro argument, turned into a
 * string, becomes the reported name.
 */
#include "stubs/sce/reporter_stubs.h"

#include "stubs/unimplemented_stub.h"

namespace ps2_stubs {
#define LQ_DEFINE_REPORTER_STUB(name) \
    void name(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { reportUnimplementedStub(#name, rdram, ctx, runtime); }
LQ_REPORTER_STUBS(LQ_DEFINE_REPORTER_STUB)
#undef LQ_DEFINE_REPORTER_STUB
}  // namespace ps2_stubs
