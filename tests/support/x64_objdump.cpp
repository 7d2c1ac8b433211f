/*
 * Holds machine code against objdump's reading of it: the caller's bytes go to a temporary file,
 * objdump lists them, and the listing becomes a map from offset to text. The name tables, x64Hex
 * and x64MemText let a caller spell the text it expects in the same style. expectFormsDecoded then
 * compares the two, given where the caller's forms start and end.
 */
#include "tests/support/x64_objdump.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_support.h"

namespace lqtest {

const char* const kX64Reg64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const kX64Reg32[16] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                   "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const kX64Reg16[16] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
                                   "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
const char* const kX64Reg8[16] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil",
                                  "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
// Index is the condition's four-bit code; where a code has synonyms, the name objdump prints
// stands here, b and not c for 2.
const char* const kX64Cond[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                  "s", "ns", "p", "np", "l", "ge", "le", "g"};

std::string x64Hex(int64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// scale is the exponent, so 3 prints *8, and an index with scale 0 still prints *1. Base 5 with
// disp 0 gives [rbp+0x0], base 0 with -128 gives [rax-0x80].
std::string x64MemText(int base, int32_t disp, int index, int scale) {
    std::string s = "[" + std::string(kX64Reg64[base]);
    if (index >= 0) s += "+" + std::string(kX64Reg64[index]) + "*" + std::to_string(1 << scale);
    // objdump shows the zero displacement that an rbp/r13 base must carry.
    if (disp > 0 || (disp == 0 && (base & 7) == 5)) s += "+" + x64Hex(disp);
    else if (disp < 0) s += "-" + x64Hex(-static_cast<int64_t>(disp));
    return s + "]";
}

namespace {
std::string collapse(const std::string& s) {
    std::string out;
    bool space = false;
    for (const char ch : s) {
        if (ch == ' ' || ch == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}
}  // namespace

std::map<uint64_t, std::string> objdumpDecodeX64(const uint8_t* code, size_t size) {
    TempDir dir;
    const auto file = dir / "code.bin";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before objdump starts.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(code), static_cast<std::streamsize>(size));
    // No x86 instruction is longer than 15 bytes, so a width of 16 keeps its bytes on one line.
    const auto r = runProcess("/usr/bin/objdump", {"-D", "-b", "binary", "-mi386:x86-64", "-M", "intel",
                                                   "--insn-width=16", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<uint64_t, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // "   1f:\t48 89 c8             \tmov    rax,rcx"
        const auto colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        const auto tab = line.find('\t', colon + 2);
        if (tab == std::string::npos) continue;
        out[std::stoull(line.substr(0, colon), nullptr, 16)] = collapse(line.substr(tab + 1));
    }
    return out;
}

namespace detail {
void expectFormsDecoded(const std::vector<std::string>& expected, const std::vector<std::pair<uint64_t, uint64_t>>& spans,
                        const std::map<uint64_t, std::string>& decoded, uint64_t end) {
    int failures = 0;
    for (size_t n = 0; n < expected.size() && failures < 20; ++n) {
        const auto it = decoded.find(spans[n].first);
        const auto next = it == decoded.end() ? it : std::next(it);
        // The form is one instruction when the next decoded offset is its own end: for a span 3 to
        // 10, an entry at 7 means it fell apart. The last entry has no successor and is held
        // against the length of the code.
        const bool single = it != decoded.end() && (next == decoded.end() ? spans[n].second == end
                                                                          : next->first == spans[n].second);
        if (it == decoded.end() || it->second != expected[n] || !single) {
            ADD_FAILURE() << "at " << spans[n].first << ": expected \"" << expected[n] << "\", objdump: \""
                          << (it == decoded.end() ? "(nothing)" : it->second) << "\""
                          << (single ? "" : " (not one instruction)");
            ++failures;
        }
    }
    EXPECT_EQ(decoded.size(), expected.size());
}
}  // namespace detail

}  // namespace lqtest
