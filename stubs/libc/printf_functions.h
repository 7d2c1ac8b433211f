#pragma once
// The guest's formatted output: one host engine reads the guest format string and the
// guest's variable arguments from the caller's registers and stack.
//
// Arguments are 32-bit slots (stubs/guest_stub.h): 0-7 the low words of a0-a3 and t0-t3,
// slot n >= 8 the guest word at sp + 16 + 4 (n - 8). A 64-bit argument (a double, an
// "ll" or "j" integer) takes an even-aligned pair of slots, low word first. The "hh",
// "h", "l", "z" and "t" modifiers change nothing: such integers take one slot and print
// at full width (%hd of 0x12345 prints 74565).
//
// Each directive is rebuilt from the parts the engine parsed (never the guest's text)
// and its digits come from the host snprintf; "%p" prints sixteen upper-case hex digits.
// Width and precision are held to 4096: every stub keeps at most 2048 characters, so a
// larger field would only cost memory.
//
//   printf     a0 format, arguments from slot 1; keeps 2048 characters, v0 = that length
//              (-1 and a message for a null format); the text is dropped
//   scePrintf  the same; v0 left as it was
//   sprintf    a0 destination, a1 format, arguments from slot 2; writes at most 255
//              characters and a terminator; v0 = the length written, -1 on failure

#include <cstdint>
#include <string>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

struct GuestVarArgCursor {
    const uint8_t* rdram = nullptr;
    const R5900Context* ctx = nullptr;
    PS2Runtime* runtime = nullptr;
    uint32_t stackBase = 0;  // the caller's sp + 16
    uint32_t slot = 0;       // the next slot
};

uint32_t nextGuestVarArg32(GuestVarArgCursor& cursor);
uint64_t nextGuestVarArg64(GuestVarArgCursor& cursor);

std::string formatGuestPrintf(const std::string& format, GuestVarArgCursor& cursor);

void printf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void scePrintf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sprintf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
