/*
 * Builds a guest word from one or more separately translated runs of host bytes, so a word may
 * straddle two regions.
 */
#include "runtime/stub_address.h"

#include <cstring>

namespace ps2_stubs {

bool readGuestWordDirect(const uint8_t* rdram, uint32_t address, uint32_t& out) {
    if (!rdram || address > 0xFFFFFFFCu) return false;
    uint8_t b[4];
    for (uint32_t done = 0; done < 4;) {
        const StubAddress s = stubAddress(address + done);
        // With 2 bytes left in the run, this pass copies 2 and the next translates address + 2
        // afresh.
        const uint32_t n = s.run < 4 - done ? s.run : 4 - done;
        const uint8_t* p = stubHostPointer(const_cast<uint8_t*>(rdram), s, n);
        if (!p) return false;
        std::memcpy(b + done, p, n);
        done += n;
    }
    out = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return true;
}

}  // namespace ps2_stubs
