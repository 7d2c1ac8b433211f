/*
 * Serves the guest's console output and C library calls in host code. Each handler switches on the
 * function number, takes its arguments from gpr 4 onwards, works on guest bytes through IopMemory
 * and leaves the result in gpr 2; a number it does not serve returns false with the registers
 * untouched. Guest-given block lengths are first cut to the region that holds the address, and
 * string scans stop at fixed limits, so a huge length or a missing terminator ends in bounded
 * work. Both integer conversions share one parser and differ only in how they bring its wide
 * result into 32 bits.
 */
#include "iop/machine/iop_sysclib.h"

#include <algorithm>
#include <vector>

#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kLogLimit = 2048;
constexpr uint32_t kFormatLimit = 4096;

// Half-open: `begin` belongs to the region and `end` does not. Both are folded physical addresses.
struct Region {
    uint32_t begin, end;
};
// The mapped regions of the IOP address map, ascending.
constexpr Region kRegions[] = {
    {0, IopMemory::kRamSize},
    {IopMemory::kSifBase, IopMemory::kSifBase + IopMemory::kSifWords * 4},
    {IopMemory::kScratchBase, IopMemory::kScratchBase + IopMemory::kScratchSize},
    {IopMemory::kIoBase, IopMemory::kIoBase + IopMemory::kIoWords * 4},
    {IopMemory::kSpu2Base, IopMemory::kSpu2End},
};
// One past the highest folded address, 0x20000000; it closes the gap after the last region.
constexpr uint64_t kFoldedEnd = uint64_t{IopMemory::kAddressMask} + 1;

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
// The range from tab to carriage return covers the codes 9 to 13.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 99 lies above the highest base, 36, so a single `digitValue(c) < base` test also rejects
// characters that are no digit at all.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The C parse of an integer: sign, magnitude saturated above 2^32 - 1, characters used.
struct Parsed {
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
    size_t consumed = 0;
};

// `consumed` counts from the start of the text, with spaces, sign and prefix included: " 0x1F" in
// base 0 gives magnitude 31 and consumed 5. A base outside 0 and 2 to 36 gives the empty result.
Parsed parseInteger(std::string_view t, int base) {
    Parsed p;
    if (base < 0 || base == 1 || base > 36) return p;
    size_t i = 0;
    while (i < t.size() && isSpace(t[i])) ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) p.negative = t[i++] == '-';
    // "0x" counts only when a hexadecimal digit follows; "0xz" is the number 0.
    const bool hexPrefix = i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
                           digitValue(t[i + 2]) < 16;
    if ((base == 0 || base == 16) && hexPrefix) {
        base = 16;
        i += 2;
    } else if (base == 0) {
        // The leading 0 only selects octal and is not skipped, so a plain "0" still has a digit to
        // consume.
        base = i < t.size() && t[i] == '0' ? 8 : 10;
    }
    const size_t first = i;
    for (; i < t.size() && digitValue(t[i]) < base; ++i) {
        // The magnitude is at most 2^32 before this step, so multiplying by 36 and adding a digit
        // fits 64 bits. Once saturated it exceeds the limit again at each further digit, and the
        // remaining digits are still consumed.
        p.magnitude = p.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(t[i]));
        if (p.magnitude > 0xFFFFFFFFull) {
            p.overflow = true;
            p.magnitude = 0x100000000ull;  // stays above every 32-bit value
        }
    }
    // Without a digit, the spaces and sign already passed do not count either: "  -" gives
    // consumed 0, so the caller's end pointer goes back to the start.
    if (i == first) return Parsed{};
    p.consumed = i;
    return p;
}

}  // namespace

// ---- stdio -------------------------------------------------------------------------------

void logIopString(IopHost& host, IopMemory& memory, IopCpuState& cpu, std::string_view prefix, uint32_t address,
                  uint32_t extra) {
    const std::string text = memory.readString(address, kLogLimit);
    std::string line(prefix);
    line += text;
    host.log(kIopLogInfo, line);
    // The count covers the guest's text without the log prefix; `extra` is what the call adds to
    // it, 1 for function 7.
    cpu.gpr[2] = static_cast<uint32_t>(text.size()) + extra;
}

// Functions 9 and 14 carry their string in a1; 4, 7 and 12 carry it in a0.
bool iopPrintf(IopHost& host, IopMemory& memory, uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4: logIopString(host, memory, cpu, "[IOP printf] ", a0, 0); return true;
        case 5:
        case 10: v0 = 0xFFFFFFFFu; return true;
        case 6: {
            const char c = static_cast<char>(a0 & 0xFF);
            host.log(kIopLogInfo, std::string("[IOP putchar] ") + c);
            v0 = a0 & 0xFF;
            return true;
        }
        case 7: logIopString(host, memory, cpu, "[IOP puts] ", a0, 1); return true;
        case 8:
        case 13: v0 = 0; return true;
        case 9: logIopString(host, memory, cpu, "[IOP fdprintf] ", a1, 0); return true;
        case 11: v0 = a0 & 0xFF; return true;
        case 12: logIopString(host, memory, cpu, "[IOP fdputs] ", a0, 0); return true;
        case 14: logIopString(host, memory, cpu, "[IOP vfdprintf] ", a1, 0); return true;
        default: return false;
    }
}

// ---- regions and conversions ------------------------------------------------------------

uint64_t iopRegionEnd(uint32_t phys) {
    phys &= IopMemory::kAddressMask;
    uint64_t next = kFoldedEnd;
    for (const Region& r : kRegions) {
        if (phys >= r.begin && phys < r.end) return r.end;
        if (r.begin > phys) next = std::min<uint64_t>(next, r.begin);
    }
    // Unmapped: the sparse store keeps whole words, at most kMaxOtherRegisters of them.
    return std::min<uint64_t>(next, uint64_t{phys} + 4 * IopMemory::kMaxOtherRegisters);
}

// The end always lies above the address, so a non-zero length stays at least 1. For 0x801FFFF0 and
// length 0x100, the folded address is 0x1FFFF0 and 0x10 bytes remain. Callers with two ranges nest
// the call to get the shorter of both.
uint64_t iopBoundToRegion(uint32_t address, uint64_t n) {
    const uint32_t phys = address & IopMemory::kAddressMask;
    return std::min<uint64_t>(n, iopRegionEnd(phys) - phys);
}

int32_t iopStrtol(std::string_view text, int base, size_t& consumed) {
    const Parsed p = parseInteger(text, base);
    consumed = p.consumed;
    // A magnitude of exactly 0x80000000 is still in range when negative: "-2147483648" passes the
    // test and converts to INT32_MIN without clamping.
    if (p.negative) return p.magnitude > 0x80000000ull ? INT32_MIN : static_cast<int32_t>(0 - p.magnitude);
    return p.magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(p.magnitude);
}

uint32_t iopStrtoul(std::string_view text, int base, size_t& consumed) {
    const Parsed p = parseInteger(text, base);
    consumed = p.consumed;
    // Overflow is tested before the sign, so "-4294967296" gives 0xFFFFFFFF. A magnitude that fits
    // is negated modulo 2^32: "-5" gives 0xFFFFFFFB.
    if (p.overflow) return 0xFFFFFFFFu;
    const auto value = static_cast<uint32_t>(p.magnitude);
    return p.negative ? 0u - value : value;
}

// ---- sysclib -----------------------------------------------------------------------------

uint32_t SysclibHle::stringLength(uint32_t s, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && memory_.read8(s + n) != 0) ++n;
    return n;
}

// A forward byte copy: an overlapping destination above the source repeats the pattern,
// as the guest's own loop would.
void SysclibHle::copyForward(uint32_t d, uint32_t s, uint64_t n) {
    // With bytes A B C D at s, d = s + 1 and n = 3, each pass reads what the one before wrote, and
    // memory ends as A A A A.
    n = iopBoundToRegion(s, iopBoundToRegion(d, n));
    for (uint64_t i = 0; i < n; ++i) {
        const auto k = static_cast<uint32_t>(i);
        memory_.write8(d + k, memory_.read8(s + k));
    }
}

void SysclibHle::fill(uint32_t d, uint8_t value, uint64_t n) {
    n = iopBoundToRegion(d, n);
    for (uint64_t i = 0; i < n; ++i) memory_.write8(d + static_cast<uint32_t>(i), value);
}

// `limit` counts source bytes, and the terminator comes on top of it: appending "cdef" to "ab"
// with limit 2 gives "abcd" and a 0, three bytes written. With limit 0 only the terminator is
// written again.
uint32_t SysclibHle::append(uint32_t d, uint32_t s, uint64_t limit) {
    const uint32_t end = d + stringLength(d, kScanLimit);
    uint32_t i = 0;
    bool terminated = false;
    while (i < limit && i < kScanLimit) {
        const uint8_t c = memory_.read8(s + i);
        memory_.write8(end + i, c);
        ++i;
        if (c == 0) {
            terminated = true;
            break;
        }
    }
    if (!terminated) memory_.write8(end + i, 0);
    return d;
}

bool SysclibHle::handle(uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4: case 8: case 9: case 18: case 35: case 37: case 43: v0 = 0; return true;
        case 5: v0 = a1 ? a1 : 1; return true;
        case 6: v0 = upper(static_cast<uint8_t>(a0)); return true;
        case 7: v0 = lower(static_cast<uint8_t>(a0)); return true;
        case 10: {
            // A length such as 0xFFFFFFFF is cut here before the loop. The address returned is
            // built on a0 as passed, so it keeps the guest's own segment bits.
            const uint64_t n = iopBoundToRegion(a0, a2);
            v0 = 0;
            for (uint64_t i = 0; i < n; ++i) {
                if (memory_.read8(a0 + static_cast<uint32_t>(i)) == static_cast<uint8_t>(a1)) {
                    v0 = a0 + static_cast<uint32_t>(i);
                    break;
                }
            }
            return true;
        }
        case 11:
        case 15: {
            const uint64_t n = iopBoundToRegion(a1, iopBoundToRegion(a0, a2));
            v0 = 0;
            for (uint64_t i = 0; i < n; ++i) {
                const auto k = static_cast<uint32_t>(i);
                const uint8_t x = memory_.read8(a0 + k), y = memory_.read8(a1 + k);
                if (x != y) {
                    // Bytes compare as unsigned and the difference itself is returned: 0x80
                    // against 0x7F gives 1, and 1 against 2 gives 0xFFFFFFFF.
                    v0 = static_cast<uint32_t>(int32_t{x} - int32_t{y});
                    break;
                }
            }
            return true;
        }
        case 12: copyForward(a0, a1, a2); v0 = a0; return true;
        case 13: {
            // All source bytes are read before any is written; only RAM takes the write.
            const uint64_t n = iopBoundToRegion(a1, iopBoundToRegion(a0, a2));
            // The length has been cut to a region by now, so the guest cannot ask for a buffer
            // larger than RAM.
            std::vector<uint8_t> buffer(n);
            for (uint64_t i = 0; i < n; ++i) buffer[i] = memory_.read8(a1 + static_cast<uint32_t>(i));
            memory_.writeBlock(a0, buffer.data(), n);
            v0 = a0;
            return true;
        }
        case 14: fill(a0, static_cast<uint8_t>(a1), a2); v0 = a0; return true;
        // The source comes first here, the reverse of function 12, and the result is 0 instead of
        // the destination.
        case 16: copyForward(a1, a0, a2); v0 = 0; return true;
        case 17: fill(a0, 0, a1); v0 = 0; return true;
        case 19:
        case 42: {
            const std::string format = memory_.readString(a1, kFormatLimit);
            // The bound includes format.size(), so the last pass writes the terminator. The
            // returned count leaves it out: "abc" stores four bytes and answers 3.
            for (uint32_t i = 0; i <= format.size(); ++i)
                memory_.write8(a0 + i, i < format.size() ? static_cast<uint8_t>(format[i]) : 0);
            v0 = static_cast<uint32_t>(format.size());
            return true;
        }
        case 20: v0 = append(a0, a1, kScanLimit); return true;
        case 21:
        case 25: {
            v0 = 0;
            for (uint32_t i = 0; i < kScanLimit; ++i) {
                const uint8_t c = memory_.read8(a0 + i);
                // The match is tested before the end of the string, so a search for 0 finds the
                // terminator's address.
                if (c == static_cast<uint8_t>(a1)) {
                    v0 = a0 + i;
                    break;
                }
                if (c == 0) break;
            }
            return true;
        }
        case 22:
        case 29: {
            const uint32_t limit = function == 29 ? std::min(a2, kScanLimit) : kScanLimit;
            v0 = 0;
            for (uint32_t i = 0; i < limit; ++i) {
                const uint8_t x = memory_.read8(a0 + i), y = memory_.read8(a1 + i);
                if (x != y) {
                    v0 = static_cast<uint32_t>(int32_t{x} - int32_t{y});
                    break;
                }
                // The bytes are equal at this point, so one test covers both strings ending
                // together; v0 is still 0.
                if (x == 0) break;
            }
            return true;
        }
        case 23: {
            // Bounded like every other scan, so a source with no terminator cannot run
            // the copy through the whole address space.
            for (uint32_t i = 0; i < kScanLimit; ++i) {
                const uint8_t c = memory_.read8(a1 + i);
                memory_.write8(a0 + i, c);
                if (c == 0) break;
            }
            v0 = a0;
            return true;
        }
        case 24:
        case 33: {
            const std::string set = memory_.readString(a1, kSetLimit);
            if (function == 33 && set.empty()) {
                v0 = 0;
                return true;
            }
            // One loop serves both counts: 33 runs while characters are in the set, 24 while they
            // are not. For "abc1" with the set "abc", 33 answers 3 and 24 answers 0. The
            // terminator is tested first, so it is never looked up in the set.
            const bool wantMember = function == 33;
            uint32_t n = 0;
            for (; n < kScanLimit; ++n) {
                const uint8_t c = memory_.read8(a0 + n);
                if (c == 0) break;
                if ((set.find(static_cast<char>(c)) != std::string::npos) != wantMember) break;
            }
            v0 = n;
            return true;
        }
        case 26:
        case 32: {
            v0 = 0;
            for (uint32_t i = 0; i < kScanLimit; ++i) {
                const uint8_t c = memory_.read8(a0 + i);
                // The scan goes on after a match, so v0 ends on the last one. Testing before the
                // terminator check lets a search for 0 succeed here too.
                if (c == static_cast<uint8_t>(a1)) v0 = a0 + i;
                if (c == 0) break;
            }
            return true;
        }
        case 27: v0 = stringLength(a0, kScanLimit); return true;
        case 28: v0 = append(a0, a1, a2); return true;
        case 30: {
            const uint64_t n = iopBoundToRegion(a0, a2);
            bool ended = false;
            for (uint64_t i = 0; i < n; ++i) {
                const auto k = static_cast<uint32_t>(i);
                // After the source's terminator nothing more is read from it and the rest of the
                // field is filled with zeros: "ab" with length 5 stores a, b, 0, 0, 0. A source of
                // at least n characters leaves the destination without a terminator.
                const uint8_t c = ended ? 0 : memory_.read8(a1 + k);
                if (c == 0) ended = true;
                memory_.write8(a0 + k, c);
            }
            v0 = a0;
            return true;
        }
        case 31: {
            const std::string set = memory_.readString(a1, kSetLimit);
            v0 = 0;
            // No character can match an empty set, so the scan is skipped.
            if (set.empty()) return true;
            for (uint32_t i = 0; i < kScanLimit; ++i) {
                const uint8_t c = memory_.read8(a0 + i);
                if (c == 0) break;
                if (set.find(static_cast<char>(c)) != std::string::npos) {
                    v0 = a0 + i;
                    break;
                }
            }
            return true;
        }
        case 34: {
            const std::string needle = memory_.readString(a1, kSetLimit);
            // An empty needle matches at the very start, and answering now saves reading the other
            // string.
            if (needle.empty()) {
                v0 = a0;
                return true;
            }
            const std::string haystack = memory_.readString(a0, kScanLimit);
            const size_t at = haystack.find(needle);
            v0 = at == std::string::npos ? 0 : a0 + static_cast<uint32_t>(at);
            return true;
        }
        case 36:
        case 38: {
            const std::string text = memory_.readString(a0, kSetLimit);
            size_t used = 0;
            const int base = static_cast<int32_t>(a2);
            v0 = function == 36 ? static_cast<uint32_t>(iopStrtol(text, base, used)) : iopStrtoul(text, base, used);
            // The end pointer is optional. For "42abc" in base 10 it becomes a0 + 2; when nothing
            // could be parsed it is a0 itself.
            if (a1) memory_.write32(a1, a0 + static_cast<uint32_t>(used));
            return true;
        }
        case 40: {
            // a2 counts words and is widened before the multiplication, since 0x40000000 * 4 would
            // wrap to 0 in 32 bits. Dividing after the cut drops a partial word at the region's
            // end.
            const uint64_t words = iopBoundToRegion(a1, iopBoundToRegion(a0, uint64_t{a2} * 4)) / 4;
            for (uint64_t i = 0; i < words; ++i) {
                const auto k = static_cast<uint32_t>(4 * i);
                memory_.write32(a0 + k, memory_.read32(a1 + k));
            }
            v0 = a0;
            return true;
        }
        case 41: {
            // Counted in words and cut to the region like function 40, with only the destination
            // to bound.
            const uint64_t words = iopBoundToRegion(a0, uint64_t{a2} * 4) / 4;
            for (uint64_t i = 0; i < words; ++i) memory_.write32(a0 + static_cast<uint32_t>(4 * i), a1);
            v0 = a0;
            return true;
        }
        default: return false;
    }
}

}  // namespace qorv::iop::detail
