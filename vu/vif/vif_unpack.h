#pragma once
// UNPACK (VIF opcodes 0x60-0x7F): packed 32-, 16-, 8- and 5-bit components widened to
// four 32-bit lanes per quadword of VU data memory, laid out by the write cycle
// (CL/WL) and replaced or offset per lane by the mask (STMASK with ROW and COL) and the
// addition mode (STMOD).
//
// VIF1's form has three routes that give the same memory: a straight copy loop for
// the unmasked contiguous case, one kernel per format and sign extension (21) that
// works from at most eight precomputed row masks, and a per-lane generic path for
// mode 2 (which writes ROW back) and the undefined formats (vl 3, vn 0-2).
// Destinations wrap modulo 1024 quadwords: nothing is ever written past the 16 KiB.

#include <cstdint>

#include "runtime/vif_registers.h"

struct UnpackSize {
    uint32_t writes = 0;        // quadwords written: NUM, 256 for 0
    uint32_t elements = 0;      // elements taken from the stream
    uint32_t elementBytes = 0;
    uint32_t consumed = 0;      // stream bytes behind the command word, a multiple of 4
};
// cmd is the 7-bit opcode, num the command's NUM, cycle the CYCLE register.
UnpackSize unpackSize(uint32_t cmd, uint32_t num, uint32_t cycle);

// What the VIF1 decoder hands a kernel.
struct UnpackJob {
    const uint8_t* src = nullptr;  // the first element
    bool m = false;
    uint32_t mask = 0;
    bool offsetAllowed = true;  // false for V4-5: it never adds ROW
    uint32_t mode = 0;          // 0, 1 or 3 (mode 2 takes the generic path)
    uint32_t row[4] = {};
    uint32_t col[4] = {};
    uint32_t wl = 1;
    uint32_t addr = 0;  // destination quadword, 0-1023
    uint32_t cl = 1;
    uint32_t num = 0;  // writes
    uint8_t* vuMem = nullptr;  // 16 KiB
    uint32_t elements = 0;
};

// The treatment of one mask row (0-3) for data writes or fill writes: a written lane is
// (decoded AND dataMask) + addend, OR (old AND keepMask) where hasProtected.
struct UnpackRowMasks {
    alignas(16) uint32_t dataMask[4] = {};
    alignas(16) uint32_t addend[4] = {};
    alignas(16) uint32_t keepMask[4] = {};
    bool hasProtected = false;
    bool plain = true;  // the decoded quadword is stored as it is
};
void buildUnpackRowMasks(bool m, uint32_t mask, bool offsetAllowed, uint32_t mode, const uint32_t row[4],
                         const uint32_t col[4], uint32_t rowIndex, bool dataRow, UnpackRowMasks& out);

// The kernels, one per format and sign extension (s: sign-extended, u: zero-extended);
// the 32-bit formats and V4-5 have one kernel for both USN values.
void unpackS_32(const UnpackJob& job);
void unpackV2_32(const UnpackJob& job);
void unpackV3_32(const UnpackJob& job);
void unpackV4_32(const UnpackJob& job);
void unpackS_16s(const UnpackJob& job);
void unpackS_16u(const UnpackJob& job);
void unpackV2_16s(const UnpackJob& job);
void unpackV2_16u(const UnpackJob& job);
void unpackV3_16s(const UnpackJob& job);
void unpackV3_16u(const UnpackJob& job);
void unpackV4_16s(const UnpackJob& job);
void unpackV4_16u(const UnpackJob& job);
void unpackS_8s(const UnpackJob& job);
void unpackS_8u(const UnpackJob& job);
void unpackV2_8s(const UnpackJob& job);
void unpackV2_8u(const UnpackJob& job);
void unpackV3_8s(const UnpackJob& job);
void unpackV3_8u(const UnpackJob& job);
void unpackV4_8s(const UnpackJob& job);
void unpackV4_8u(const UnpackJob& job);
void unpackV4_5(const UnpackJob& job);

using UnpackKernel = void (*)(const UnpackJob& job);
// The kernel of index ((vl * 4 + vn) * 2) + USN, null for the undefined formats (24-29).
UnpackKernel unpackKernel(uint32_t index);

// The route a VIF1 UNPACK takes. Automatic is the decoder's choice; the others force a
// route where it can serve the command (tests and benchmarks compare them): Kernel
// skips the straight loop, Generic takes the per-lane path for everything.
enum class UnpackRoute : uint8_t { Automatic, Kernel, Generic };

// VIF1 UNPACK of a command whose whole data (unpackSize(...).consumed bytes) lies at
// src, into the 16 KiB at vu1Data. Mode 2 writes the sums back into regs.r.
void unpackVif1(VifRegisters& regs, uint32_t cmd, uint32_t imm, uint32_t num, const uint8_t* src,
                uint8_t* vu1Data, UnpackRoute route = UnpackRoute::Automatic);

// VIF0's reduced UNPACK into the 4 KiB at vu0Data: 32-bit formats only, the first
// vn + 1 lanes of each data write, quadwords 0-255 (others dropped), no fills, no mask
// or mode. Other widths write nothing.
void unpackVif0(const VifRegisters& regs, uint32_t cmd, uint32_t imm, uint32_t num, const uint8_t* src,
                uint8_t* vu0Data);
