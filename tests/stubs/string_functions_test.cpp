// Guest string functions: in-region results against glibc, the scratchpad and alias
// addresses of matches, the bad-pointer lines, and strings that reach a region end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "stubs/libc/string_functions.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

class StringFunctions : public StubTest {
protected:
    // Copies the terminator too, so the string ends properly over old contents.
    void put(uint32_t offset, const std::string& s) { std::memcpy(rdram_ + offset, s.c_str(), s.size() + 1); }
    const char* at(uint32_t offset) const { return reinterpret_cast<const char*>(rdram_ + offset); }
    // Gives 0 to 23 letters from a, b and c. The small alphabet makes shared prefixes and
    // substring hits common, and two such strings joined need at most 47 bytes, which fits the
    // 64-byte twin.
    std::string randomString(std::mt19937& gen) {
        std::string s(gen() % 24, 'a');
        for (char& c : s) c = static_cast<char>('a' + gen() % 3);
        return s;
    }
    // The C standard fixes only the sign of a comparison result, so the magnitudes are not
    // compared.
    static int sign(int64_t v) { return (v > 0) - (v < 0); }
};

TEST_F(StringFunctions, InRegionResultsMatchTheHostLibrary) {
    // The fixed seed gives the same 300 rounds on every run, so a failure can be repeated.
    std::mt19937 gen(11);
    constexpr uint32_t A = 0x100000, B = 0x101000, D = 0x102000, E = 0x104000;
    for (int round = 0; round < 300; ++round) {
        const std::string s1 = randomString(gen), s2 = randomString(gen);
        put(A, s1);
        put(B, s2);
        // From 0 to 29, so the count falls below, on and beyond string lengths, which reach 23 at
        // most.
        const uint32_t n = gen() % 30;
        EXPECT_EQ(call(ps2_stubs::strlen, {A}).lo, s1.size());
        EXPECT_EQ(sign(callS(ps2_stubs::strcmp, {A, B})), sign(std::strcmp(at(A), at(B)))) << s1 << " " << s2;
        EXPECT_EQ(sign(callS(ps2_stubs::strncmp, {A, B, n})), sign(std::strncmp(at(A), at(B), n)));
        // The range includes 'd', which randomString does not produce, so misses are covered as
        // well.
        const char c = static_cast<char>('a' + gen() % 4);
        const char* hc = std::strchr(at(A), c);
        // The search goes through an alias, and the match must keep it, sign-extended: a hit at
        // index 2 gives 0xFFFFFFFF80100002.
        EXPECT_EQ(call(ps2_stubs::strchr, {0x80000000u | A, static_cast<uint32_t>(c)}).lo,
                  hc ? 0xFFFFFFFF80000000ull + A + static_cast<uint32_t>(hc - at(A)) : 0);
        const char* hs = std::strstr(at(A), at(B));
        EXPECT_EQ(call(ps2_stubs::strstr, {A, B}).lo, hs ? A + static_cast<uint32_t>(hs - at(A)) : 0);

        // Copies against the same calls on a host twin of the destination.
        char twin[64];
        // Filling both sides and comparing all 64 bytes also catches a write beyond the
        // terminator.
        std::memset(twin, 0x7E, sizeof twin);
        std::memset(rdram_ + D, 0x7E, sizeof twin);
        std::memset(rdram_ + E, 0x7E, sizeof twin);
        std::strcpy(twin, s1.c_str());
        call(ps2_stubs::strcpy, {D, A});
        EXPECT_EQ(std::memcmp(twin, rdram_ + D, sizeof twin), 0);
        std::strcat(twin, s2.c_str());
        // Appends to the result of the strcpy above, so these two steps must stay in this order.
        call(ps2_stubs::strcat, {D, B});
        EXPECT_EQ(std::memcmp(twin, rdram_ + D, sizeof twin), 0);
        std::memset(twin, 0x7E, sizeof twin);
        // A count above the length pads with zeros up to n; a count no larger than the length
        // leaves no terminator. The filler makes both visible.
        std::strncpy(twin, s1.c_str(), n);
        call(ps2_stubs::strncpy, {E, A, n});
        EXPECT_EQ(std::memcmp(twin, rdram_ + E, sizeof twin), 0);
    }
}

TEST_F(StringFunctions, MatchesInTheScratchpadKeepTheirGuestAddress) {
    // 15 characters and the terminator: 'n' first occurs at index 2, "needle" at 9, and the
    // terminator is at 15.
    std::memcpy(scratchpad_ + 0x100, "find the needle", 16);
    std::memcpy(scratchpad_ + 0x200, "needle", 7);
    EXPECT_EQ(call(ps2_stubs::strchr, {0x70000100, 'n'}).lo, 0x70000102u);
    EXPECT_EQ(call(ps2_stubs::strstr, {0x70000100, 0x70000200}).lo, 0x70000109u);
    EXPECT_EQ(call(ps2_stubs::strstr, {0xF0000100, 0x70000200}).lo, 0xFFFFFFFFF0000109ull);
    EXPECT_EQ(call(ps2_stubs::strchr, {0x70000100, 0}).lo, 0x7000010Fu);  // the terminator
    EXPECT_EQ(call(ps2_stubs::strchr, {0x70000100, 'z'}).lo, 0u);
}

TEST_F(StringFunctions, BadPointersAreReportedEveryTime) {
    // Without a published scratchpad, 0x7000xxxx addresses stop translating while RDRAM addresses
    // still work, so each case can choose which pointer is bad.
    unpublishScratchpad();
    put(0x100, "abc");
    // A bad pointer makes the copies return their destination and the searches 0. The comparisons
    // give 1 if the first string is bad, even when both are, and -1 if only the second is. A null
    // line asks for any message at all.
    struct Case {
        GuestStub stub;
        uint32_t a0, a1;
        int64_t v0;
        const char* line;
    } cases[] = {
        {&ps2_stubs::strlen, 0x70000000, 0, 0, "strlen error: Invalid address provided: 0x70000000\n"},
        {&ps2_stubs::strchr, 0x70000010, 'a', 0, "strchr error: Invalid address provided: 0x70000010\n"},
        {&ps2_stubs::strcpy, 0x70000000, 0x100, 0x70000000,
         "strcpy error: Invalid address provided. Dest: 0x70000000 (host ptr valid: 0), Src: 0x100 (host ptr valid: 1)\n"},
        {&ps2_stubs::strcat, 0x100, 0xF0000000, 0x100,
         "strcat error: Invalid address provided. Dest: 0x100 (host ptr valid: 1), Src: 0xf0000000 (host ptr valid: 0)\n"},
        {&ps2_stubs::strcmp, 0x70000000, 0x100, 1,
         "strcmp error: Invalid address provided. Str1: 0x70000000 (host ptr valid: 0), Str2: 0x100 (host ptr valid: 1)\n"},
        {&ps2_stubs::strcmp, 0x100, 0x70000000, -1, nullptr},
        {&ps2_stubs::strcmp, 0x70000000, 0x70000000, 1, nullptr},
        {&ps2_stubs::strncmp, 0x100, 0x70000000, -1, nullptr},
        {&ps2_stubs::strstr, 0x100, 0x70000000, 0,
         "strstr error: Invalid address provided. Haystack: 0x100 (host ptr valid: 1), Needle: 0x70000000 (host ptr valid: 0)\n"},
    };
    for (const Case& c : cases) {
        // The count for strncmp; the cases pass only a0 and a1, so it is set directly.
        ctx_.gpr[r5900::kRegA2].lo = 3;
        testing::internal::CaptureStderr();
        EXPECT_EQ(callS(c.stub, {c.a0, c.a1}), c.v0) << std::hex << c.a0;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.line) EXPECT_EQ(err, c.line);
        else EXPECT_FALSE(err.empty());
    }
    // The refused strcat must leave its valid destination unchanged.
    EXPECT_EQ(std::string(at(0x100)), "abc");
}

TEST_F(StringFunctions, StringsEndAtTheirRegionEnd) {
    std::memset(scratchpad_ + 0x3FF0, 'x', 0x10);  // no terminator before the end
    rdram_[0] = 'y';                               // what 0x70004000 would be
    EXPECT_EQ(call(ps2_stubs::strlen, {0x70003FF0}).lo, 0x10u);
    // A search that ran on into RDRAM would find the 'y' placed there.
    EXPECT_EQ(call(ps2_stubs::strchr, {0x70003FF0, 'y'}).lo, 0u);
    EXPECT_EQ(call(ps2_stubs::strchr, {0x70003FF0, 0}).lo, 0u);
    // The cut string compares as if it ended at the region end.
    put(0x100, std::string(0x10, 'x'));
    EXPECT_EQ(callS(ps2_stubs::strcmp, {0x70003FF0, 0x100}), 0);
    // One more character than the cut string's 16, so the cut string is now the smaller one.
    put(0x100, std::string(0x11, 'x'));
    EXPECT_LT(callS(ps2_stubs::strcmp, {0x70003FF0, 0x100}), 0);
    EXPECT_GT(callS(ps2_stubs::strcmp, {0x100, 0x70003FF0}), 0);
    // A count of 16 stops before the extra character, so the two are equal again.
    EXPECT_EQ(callS(ps2_stubs::strncmp, {0x100, 0x70003FF0, 0x10}), 0);
    // A copy towards the end of RDRAM stops there (the guards stay intact).
    put(0x200, std::string(40, 'z'));
    // Only 16 bytes are left, so 16 of the 40 characters are written and the last byte is 'z',
    // with no terminator.
    call(ps2_stubs::strcpy, {0x01FFFFF0, 0x200});
    EXPECT_EQ(rdram_[0x1FFFFFF], 'z');
    // The source is empty, so this is all zero padding; 8 of the 100 bytes fit, and the last one
    // turns from 'z' to 0.
    call(ps2_stubs::strncpy, {0x01FFFFF8, 0x300, 100});
    EXPECT_EQ(rdram_[0x1FFFFFF], 0);
    call(ps2_stubs::strcat, {0x01FFFFF0, 0x200});  // no terminator left: nothing to append
    EXPECT_TRUE(guardsIntact());
}

}  // namespace
