// The guest printf engine, read back through sprintf's buffer: digits against glibc's
// snprintf, the slot walk over registers and stack, the directives copied as text, and
// the stubs' cuts and results.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stubs/libc/printf_functions.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

constexpr uint32_t kDest = 0x100000, kFormat = 0x101000, kStrings = 0x102000, kSp = 0x180000;

class GuestPrintf : public StubTest {
protected:
    void put(uint32_t offset, const std::string& s) { std::memcpy(rdram_ + offset, s.c_str(), s.size() + 1); }
    // Places the 32-bit argument slots from `first` on: registers up to t3, then the
    // stack words at sp + 16, sp + 20, ...
    void args(int first, const std::vector<uint32_t>& slots) {
        ctx_.gpr[r5900::kRegSp].lo = kSp;
        int slot = first;
        for (uint32_t v : slots) {
            if (slot < 8) ctx_.gpr[r5900::kRegA0 + slot].lo = v;
            else std::memcpy(rdram_ + kSp + 16 + 4 * (slot - 8), &v, 4);
            ++slot;
        }
    }
    std::string sprintf(const std::string& format, const std::vector<uint32_t>& slots, int64_t* v0 = nullptr) {
        put(kFormat, format);
        std::memset(rdram_ + kDest, 0x7E, 600);
        args(2, slots);
        ctx_.gpr[r5900::kRegA0].lo = kDest;
        ctx_.gpr[r5900::kRegA1].lo = kFormat;
        ps2_stubs::sprintf(rdram_, ctx_, *runtime_);
        if (v0) *v0 = static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo);
        return reinterpret_cast<const char*>(rdram_ + kDest);
    }
    static std::vector<uint32_t> dbl(double d) {
        const uint64_t b = std::bit_cast<uint64_t>(d);
        return {static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32)};
    }
    template <typename T>
    static std::string host(const char* spec, T v) {
        char buf[512];
        std::snprintf(buf, sizeof buf, spec, v);
        return buf;
    }
};

struct IntCase {
    const char* guest;
    const char* host;  // the same directive with the host's 64-bit length
    uint32_t value;
    long long hostValue;
};

TEST_F(GuestPrintf, IntegerDigitsAreTheHostLibrarys) {
    const IntCase cases[] = {
        {"%d", "%lld", 0xFFFFFFFBu, -5},        {"%+08d", "%+08lld", 42, 42},
        {"%-6i|", "%-6lli|", 7, 7},             {"% d", "% lld", 9, 9},
        {"%x", "%llx", 0xDEADBEEFu, 0xDEADBEEFll}, {"%#X", "%#llX", 0xBEEF, 0xBEEF},
        {"%#o", "%#llo", 8, 8},                 {"%u", "%llu", 0xFFFFFFFFu, 0xFFFFFFFFll},
        {"%.5d", "%.5lld", 12, 12},             {"%hd", "%lld", 0x12345, 0x12345},
        {"%hhx", "%llx", 0x1FF, 0x1FF},         {"%lu", "%llu", 0x80000000u, 0x80000000ll},
        {"%zd", "%lld", 0xFFFFFFFFu, -1},
    };
    for (const IntCase& c : cases) EXPECT_EQ(sprintf(c.guest, {c.value}), host(c.host, c.hostValue)) << c.guest;
    // A 64-bit integer skips to an even slot pair: a3 is skipped, t0/t1 carry it.
    EXPECT_EQ(sprintf("%d %lld", {1, 0xAAAA, 0x00000002u, 0x80000000u}), "1 -9223372036854775806");
    EXPECT_EQ(sprintf("%jx", {0x89ABCDEFu, 0x01234567u}), "123456789abcdef");
}

TEST_F(GuestPrintf, FloatingDigitsAreTheHostLibrarys) {
    for (const char* spec : {"%f", "%.3e", "%E", "%g", "%G", "%a", "%A", "%10.2f", "%-12.4g|", "%+F", "%#.0f"}) {
        for (double v : {0.0, -1.5, 3.14159265358979, 1e300, -2.5e-310, 1.0 / 3.0}) {
            auto d = dbl(v);
            // a2/a3 hold the double: the first variable argument is in slot 2 already.
            EXPECT_EQ(sprintf(spec, {d[0], d[1]}), host(spec, v).substr(0, 255)) << spec << " " << v;
        }
    }
    // "L" keeps the value a double: the digits of the double's own directive, also in the
    // hexadecimal forms, where a long double's would differ ("0x8p-3" for 1.0).
    for (const auto& [guest, plain] : {std::pair{"%.12Lf", "%.12f"}, {"%La", "%a"}, {"%LA", "%A"}, {"%.3La", "%.3a"},
                                       {"%Le", "%e"}, {"%Lg", "%g"}}) {
        for (double v : {2.0 / 3.0, 1.0, -0.1}) {
            auto d = dbl(v);
            EXPECT_EQ(sprintf(guest, {d[0], d[1]}), host(plain, v)) << guest << " " << v;
        }
    }
}

TEST_F(GuestPrintf, ArgumentsWalkRegistersThenTheStack) {
    // printf-style: integer from slot 2, then a double realigned to the pair t0/t1.
    auto d = dbl(0.5);
    EXPECT_EQ(sprintf("%d %f", {7, 0xAAAA, d[0], d[1]}), "7 0.500000");
    // Nine integers: a2, a3, t0-t3, then sp + 16, sp + 20, sp + 24.
    EXPECT_EQ(sprintf("%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}), "123456789");
}

TEST_F(GuestPrintf, StringsCharsAndPointers) {
    put(kStrings, "ab");
    EXPECT_EQ(sprintf("%d %s", {0xFFFFFFFBu, kStrings}), "-5 ab");
    EXPECT_EQ(sprintf("[%5s|%-4s|%.1s]", {kStrings, kStrings, kStrings}), "[   ab|ab  |a]");
    EXPECT_EQ(sprintf("%s", {0}), "(null)");
    EXPECT_EQ(sprintf("%c%c", {0x141, 'z'}), "Az");
    EXPECT_EQ(sprintf("%p", {0x1234ABCD}), "000000001234ABCD");
    EXPECT_EQ(sprintf("[%20p]", {0xF}), "[    000000000000000F]");
    EXPECT_EQ(sprintf("[%-18p]", {0xF}), "[000000000000000F  ]");
    // A 600-character guest string prints its first 512.
    put(kStrings, std::string(600, 'q'));
    EXPECT_EQ(sprintf("%s", {kStrings}), std::string(255, 'q'));
    int64_t v0 = 0;
    put(kFormat + 0x800, "%.*s");
    EXPECT_EQ(sprintf("%.300s%s", {kStrings, kStrings}, &v0).size(), 255u);
    EXPECT_EQ(v0, 255);
}

TEST_F(GuestPrintf, StarWidthsAndPrecisions) {
    EXPECT_EQ(sprintf("[%-*d]", {static_cast<uint32_t>(-6), 3}), "[3     ]");
    EXPECT_EQ(sprintf("[%*d]", {static_cast<uint32_t>(-6), 3}), "[3     ]");
    EXPECT_EQ(sprintf("[%*d]", {4, 3}), "[   3]");
    put(kStrings, "abc");
    EXPECT_EQ(sprintf("[%.*s]", {static_cast<uint32_t>(-1), kStrings}), "[]");
    EXPECT_EQ(sprintf("[%.*s]", {2, kStrings}), "[ab]");
    // A huge field is held to the bound instead of allocating gigabytes.
    int64_t v0 = 0;
    EXPECT_EQ(sprintf("%2147483647d", {1}, &v0), std::string(255, ' '));
    EXPECT_EQ(v0, 255);
}

TEST_F(GuestPrintf, BadDirectivesAreCopiedAsText) {
    EXPECT_EQ(sprintf("a%5%b", {}), "a%5%b");
    EXPECT_EQ(sprintf("50%", {}), "50%");
    EXPECT_EQ(sprintf("x%-08.3l", {}), "x%-08.3l");
    EXPECT_EQ(sprintf("%k%d", {12}), "%k12");
    EXPECT_EQ(sprintf("100%%", {}), "100%");
    EXPECT_EQ(sprintf("%n%d", {0x1000, 5}), "5");
}

TEST_F(GuestPrintf, StubResults) {
    int64_t v0 = 0;
    EXPECT_EQ(sprintf(std::string(300, 'z'), {}, &v0), std::string(255, 'z'));
    EXPECT_EQ(v0, 255);
    EXPECT_EQ(rdram_[kDest + 255], 0);
    EXPECT_EQ(rdram_[kDest + 256], 0x7E);

    put(kFormat, "%d %s");
    put(kStrings, "ab");
    args(1, {0xFFFFFFFBu, kStrings});
    ctx_.gpr[r5900::kRegA0].lo = kFormat;
    ps2_stubs::printf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 5u);

    // A "%s" argument is read up to 512 characters, which printf's longer cut shows.
    put(kFormat, "%s|");
    put(kStrings, std::string(600, 'q'));
    args(1, {kStrings});
    ps2_stubs::printf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 513u);

    put(kFormat, std::string(3000, 'p'));
    ps2_stubs::printf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 1024u);  // the format itself is read up to 1024
    put(kFormat, "%3000d");
    args(1, {1});
    ps2_stubs::printf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 2048u);

    ctx_.gpr[r5900::kRegA0].lo = 0;
    ps2_stubs::printf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo), -1);

    ctx_.gpr[r5900::kRegV0] = GuestQuad{0x1234, 0x5678};
    ctx_.gpr[r5900::kRegA0].lo = kFormat;
    ps2_stubs::scePrintf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0x1234u);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0x5678u);

    ctx_.gpr[r5900::kRegA1].lo = 0;
    ctx_.gpr[r5900::kRegA0].lo = kDest;
    ps2_stubs::sprintf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo), -1);
}

}  // namespace
