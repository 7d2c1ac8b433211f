#pragma once
// The register block of one VIF, as the command decoders and the VIF1 register window
// change it. 23 words (92 bytes), saved and restored whole in this order.

#include <cstdint>

struct VifRegisters {
    uint32_t stat = 0, fbrst = 0, err = 0, mark = 0, cycle = 0, mode = 0, num = 0, mask = 0, code = 0;
    uint32_t itops = 0, base = 0, ofst = 0, tops = 0, itop = 0, top = 0;
    uint32_t r[4] = {};  // ROW (STROW), x first
    uint32_t c[4] = {};  // COL (STCOL), x first
};
static_assert(sizeof(VifRegisters) == 23 * 4);

// STAT bits the decoders touch.
constexpr uint32_t kVifStatMrk = 1u << 6;   // MARK seen
constexpr uint32_t kVifStatDbf = 1u << 7;   // double-buffer flag (VIF1)
constexpr uint32_t kVifStatInt = 1u << 11;  // a command word carried the I bit
