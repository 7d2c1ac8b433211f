/*
 * Carries names, buffers and result values between guest memory and the host, resolving guest
 * addresses through the stub address helpers.
 */
#include "io/memcard_guest.h"

#include <algorithm>
#include <cstring>

#include "runtime/guest_strings.h"
#include "runtime/stub_address.h"

std::string memcardGuestName(const uint8_t* rdram, PS2Runtime& runtime, uint32_t address) {
    return cdvdReadGuestString(rdram, &runtime, address, kMemcardNameLimit);
}

uint8_t* memcardGuestRange(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t& length) {
    const StubAddress s = stubAddress(address);
    length = std::min(size, s.run);
    // A size of 0 still asks for one byte, so the address is translated as for a real buffer while
    // length reports 0.
    return stubHostPointer(rdram, s, std::max(length, 1u));
}

void memcardWriteGuestS32(uint8_t* rdram, uint32_t address, int32_t value) {
    if (address == 0) return;
    uint8_t* p = stubHostPointer(rdram, address, 4);
    if (!p) return;
    const uint32_t v = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(p, bytes, 4);
}
