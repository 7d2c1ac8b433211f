#pragma once
// x86-64 code held against the GNU disassembler: a table of forms, each written by a JIT
// byte writer into one buffer one after another, decoded by one objdump run, and every
// form checked to come back as exactly one instruction with the expected Intel text.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace lqtest {

// objdump's register names by hardware number, and its condition-code suffixes.
extern const char* const kX64Reg64[16];
extern const char* const kX64Reg32[16];
extern const char* const kX64Reg16[16];
extern const char* const kX64Reg8[16];  // 4-7 are spl, bpl, sil, dil
extern const char* const kX64Cond[16];

// "0x1f": objdump's form of an immediate or displacement.
std::string x64Hex(int64_t v);
// objdump's Intel form of [base + index * 2^scale + disp] (index < 0: none).
std::string x64MemText(int base, int32_t disp, int index = -1, int scale = 0);

// Offset -> instruction text (objdump -M intel, runs of blanks collapsed to one space),
// one entry per decoded instruction. Offsets start at 0 for the first byte.
std::map<uint64_t, std::string> objdumpDecodeX64(const uint8_t* code, size_t size);

template <class Writer>
struct X64Form {
    std::string expected;  // objdump -M intel, spaces collapsed
    std::function<void(Writer&)> emit;
};

namespace detail {
// One failure per form (at most 20) whose bytes at spans[n] are not one instruction with
// the expected text; also expects exactly as many instructions as forms.
void expectFormsDecoded(const std::vector<std::string>& expected, const std::vector<std::pair<uint64_t, uint64_t>>& spans,
                        const std::map<uint64_t, std::string>& decoded, uint64_t end);
}  // namespace detail

// Writes every form through one Writer(buffer, capacity) and checks them as above. The
// answer is the bytes written, for a second decoder.
template <class Writer>
std::vector<uint8_t> expectFormsDecodeAsIntended(const std::vector<X64Form<Writer>>& forms) {
    std::vector<uint8_t> code(1 << 20);
    Writer w(code.data(), code.size());
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    std::vector<std::string> expected;
    for (const auto& f : forms) {
        const uint64_t start = w.position;
        f.emit(w);
        spans.push_back({start, w.position});
        expected.push_back(f.expected);
    }
    EXPECT_FALSE(w.overflowed());
    if (w.overflowed()) return {};
    code.resize(w.position);
    detail::expectFormsDecoded(expected, spans, objdumpDecodeX64(code.data(), code.size()), code.size());
    return code;
}

// A rule the decoded text does not show (that the shortest form was chosen): the exact
// bytes one call writes into a fresh writer. Printed by its name in test listings.
template <class Writer>
struct X64BytesCase {
    const char* name;
    std::function<void(Writer&)> emit;
    std::vector<uint8_t> bytes;
};

template <class Writer>
void PrintTo(const X64BytesCase<Writer>& c, std::ostream* os) {
    *os << c.name;
}

template <class Writer>
std::vector<uint8_t> x64BytesOf(const X64BytesCase<Writer>& c) {
    uint8_t buf[32] = {};
    Writer w(buf, sizeof buf);
    c.emit(w);
    return std::vector<uint8_t>(buf, buf + (w.position < sizeof buf ? w.position : sizeof buf));
}

}  // namespace lqtest
