#pragma once
// Internals shared by the kernel's object operations and call handlers: id allocation
// for the object tables (semaphores, event flags, alarms) and the v0 result form.
// Ids are probed upward from the table's counter and wrap from 0x7FFFFFFF to 1, so an
// id is not handed out again until the counter has gone all the way round.

#include <cstdint>

#include "runtime/r5900_context.h"

namespace ee_kernel_detail {

// The first free id at or above the counter, or -1 when every id is taken. On success
// the counter moves past the taken id.
template <typename Table>
int32_t allocateObjectId(int32_t& counter, const Table& table) {
    const int32_t first = counter < 2 ? 1 : counter;
    int32_t id = first;
    while (table.count(id) != 0) {
        id = id == 0x7FFFFFFF ? 1 : id + 1;
        if (id == first) return -1;
    }
    counter = id == 0x7FFFFFFF ? 1 : id + 1;
    return id;
}

inline uint64_t signExtend32(uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }

// A kernel result in v0: the 32-bit value sign-extended, the upper 64 bits zero.
inline void setResult(R5900Context& ctx, int32_t value) {
    ctx.gpr[r5900::kRegV0].lo = static_cast<uint64_t>(static_cast<int64_t>(value));
    ctx.gpr[r5900::kRegV0].hi = 0;
}

}  // namespace ee_kernel_detail
