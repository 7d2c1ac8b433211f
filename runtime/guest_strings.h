#pragma once
// Guest strings read from host code (library stubs, the disc layer, memory cards) and
// the two string steps the disc layer's path keys use.

#include <cstdint>
#include <string>
#include <string_view>

class PS2Runtime;

// One guest byte by the stub address rule (runtime/stub_address.h); when the rule cannot
// translate it (no RDRAM, no scratchpad published) and a runtime is given, through
// PS2Memory's byte read, whose exception makes the byte unreadable (false).
bool readGuestByte(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint8_t& out);

// The NUL-terminated guest string at `address`, at most `limit` bytes, each byte read on
// its own with readGuestByte; it ends at a zero or unreadable byte (neither is kept) or
// at the end of the 32-bit address space. Address 0 or limit 0 gives "".
std::string cdvdReadGuestString(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t limit);

// Every byte through tolower of the C locale: only 'A'-'Z' change.
std::string cdvdLowerCase(std::string text);
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Cuts a version suffix: at the first ';' when at least one character follows and all
// that follow are decimal digits ("FILE.BIN;1" -> "FILE.BIN"); otherwise unchanged.
std::string cdvdStripVersionSuffix(std::string text);
