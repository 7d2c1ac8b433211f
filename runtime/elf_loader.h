#pragma once
// Puts the guest boot executable (an EE ELF: 32-bit, little-endian, MIPS, EXEC) into
// guest memory before the run: segments copied and zero-filled, code regions, the
// boot entry point, the guest heap placement, the module record, the ROM profile and
// the ELF-load hooks. Only the program header table is read.

#include <string>

class PS2Runtime;

// True when the executable is loaded and its ROM profile configured. Every failure
// prints one line to standard error and returns false; what earlier steps wrote stays
// (segments already copied remain in memory). A segment is checked against its
// destination memory before any byte of it is written.
bool loadElf(PS2Runtime& runtime, const std::string& path);
