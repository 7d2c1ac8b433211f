#pragma once
// The routines stubs share to reach guest memory, by the stub address rule
// (runtime/stub_address.h): every guest address folds somewhere into RDRAM or the
// scratchpad, so a stub never raises an address error.

#include <cstdint>

#include "runtime/stub_address.h"

class PS2Runtime;

namespace ps2_stubs {

// Bytes from `a` to the end of its region (scratchpad or RDRAM); 0x2000000 for the
// segments that fold to offset 0.
constexpr uint32_t guestRegionBytesLeft(uint32_t a) { return stubAddress(a).regionLeft; }

// readGuestWordDirect, else four PS2Memory byte reads (any exception there: false).
bool readGuestWord(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t& out);
// Byte k to address + k, each translated by the rule. A null source writes nothing and
// succeeds. When a byte does not translate, everything is written again from the first
// byte through PS2Memory (false without a runtime or when that throws). A byte address
// past 0xFFFFFFFF fails at once (the bytes before it stay written).
bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const void* bytes, uint32_t length);
// The RDRAM offset of a host pointer; 0 (with a warning on standard error) for a pointer
// outside RDRAM, the scratchpad included. Null gives 0 silently.
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host);

}  // namespace ps2_stubs
