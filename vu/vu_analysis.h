#pragma once
// The operand analysis of one instruction half and the kinds the block interpreters and
// the compiler dispatch on (vu_analysis.cpp). VectorUnit::decodePair and bindProgram
// are built from these.

#include <cstdint>

#include "vu/vu_types.h"

// What an upper word reads and writes (class FMAC, latency 4); `reserved` for the
// codes that are no instruction.
VuOperandInfo analyzeUpperOp(uint32_t word);
// The same for a lower word on unit 0 or 1 (MFP, XGKICK, WAITP and the EFU operations
// are reserved on VU0). The zero word and 0x8000033C are no operation.
VuOperandInfo analyzeLowerOp(uint32_t word, int unitIndex);
// Kind numbers (VuUpperKind, VuLowerKind in vu/jit/vu_jit.h).
uint8_t vuUpperKind(uint32_t word);
uint8_t vuLowerKind(uint32_t word, int unitIndex);
// The upper half produces MAC and status flags: a non-zero dest and a kind of the add
// or multiply-add families.
bool upperKindSetsFlags(uint8_t kind, uint8_t destMask);
