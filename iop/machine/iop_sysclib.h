#pragma once
// The IOP kernel's console output ("stdio") and C-library functions ("sysclib"), served
// on the host directly on IOP memory. Every byte goes through the IOP address map, so a
// store into RAM marks the written map and tests the code words exactly as a store by IOP code.
//
// Console output does not format: the raw format string is logged (at the info level),
// so IOP messages appear with their placeholders unexpanded.
//
// Every loop is bounded. String scans stop after 0x100000 bytes (sets and formats after
// 4096, logged strings after 2048). Byte and word operations with a count (memcpy,
// memmove, memset, memchr, memcmp, bcopy, bzero, strncpy, the word copy and fill) never
// run past the end of the memory region in which one of their ranges starts (RAM, the
// scratchpad, a register window; an unmapped start reaches no further than the sparse
// register store can hold), so a wild count neither hangs the host nor fills the store.

#include <cstdint>
#include <string>
#include <string_view>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;

// The string at `address` (at most 2048 bytes) logged as prefix + string; v0 = its
// length + extra.
void logIopString(IopHost& host, IopMemory& memory, IopCpuState& cpu, std::string_view prefix, uint32_t address,
                  uint32_t extra);
// The stdio handler: functions 4 to 14.
bool iopPrintf(IopHost& host, IopMemory& memory, uint16_t function, IopCpuState& cpu);

// The end (exclusive, physical) of the region that holds physical address `phys`.
uint64_t iopRegionEnd(uint32_t phys);
// `n` cut so that [address, address + n) stays inside address's region.
uint64_t iopBoundToRegion(uint32_t address, uint64_t n);

// C conversions with the guest's 32-bit long: out-of-range values clamp to
// 0x7FFFFFFF / 0x80000000 (strtol) and 0xFFFFFFFF (strtoul); a negative strtoul value
// wraps modulo 2^32 as the C rule says ("-4294967295" is 1). `consumed` is the number
// of characters used (0 when no number was found).
int32_t iopStrtol(std::string_view text, int base, size_t& consumed);
uint32_t iopStrtoul(std::string_view text, int base, size_t& consumed);

class SysclibHle {
public:
    static constexpr uint32_t kScanLimit = 0x100000;
    static constexpr uint32_t kSetLimit = 4096;

    explicit SysclibHle(IopMemory& memory) : memory_(memory) {}
    // Functions 4 to 43 except 39.
    bool handle(uint16_t function, IopCpuState& cpu);

private:
    uint32_t stringLength(uint32_t s, uint32_t limit);
    void copyForward(uint32_t d, uint32_t s, uint64_t n);
    void fill(uint32_t d, uint8_t value, uint64_t n);
    uint32_t append(uint32_t d, uint32_t s, uint64_t limit);

    IopMemory& memory_;
};

}  // namespace qorv::iop::detail
