/*
 * Drives the guest C library handler and the console print handler the way guest code would:
 * arguments go into the argument registers, strings and buffers lie in emulated memory, and the
 * answer comes back in register 2. The string functions and the conversions are checked against
 * the host's own C library, with host pointers turned into guest addresses first. Where a 64-bit
 * host cannot serve as the oracle, a table gives the 32-bit result. The remaining tests fix what a
 * real library leaves open: oversized counts, strings without an end, written and code marks, and
 * function numbers that are not served.
 */
#include "iop/machine/iop_sysclib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_iop_host.h"
#include "iop/machine/iop_memory.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

// The four slots lie 0x2000 bytes apart, so the short strings of these tests never run into each
// other.
constexpr uint32_t A = 0x1000;  // first string
constexpr uint32_t B = 0x3000;  // second string / set
constexpr uint32_t D = 0x5000;  // destination
constexpr uint32_t E = 0x7000;  // end-pointer slot

// The handler works on the same memory object that the helpers read and write, so mem has to be
// declared, and thus constructed, before lib. The registers in cpu survive from one call to the
// next within a test.
struct SysclibTest : ::testing::Test {
    IopMemory mem;
    SysclibHle lib{mem};
    IopCpuState cpu;
    // Writes all three argument registers each time, so an argument left out is 0 and not a
    // leftover of the previous call.
    uint32_t call(uint16_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        EXPECT_TRUE(lib.handle(fn, cpu)) << fn;
        return cpu.gpr[2];
    }
    // Stores the terminator too; without it a shorter string would run on into the tail of the one
    // before it.
    void put(uint32_t at, const std::string& s) { mem.writeBlock(at, s.c_str(), s.size() + 1); }
    // Reads a fixed number of bytes and does not stop at a NUL, so padding and untouched bytes can
    // be compared as well.
    std::string bytes(uint32_t at, size_t n) {
        std::string out(n, '\0');
        mem.readBlock(at, out.data(), n);
        return out;
    }
};

// Each string function against glibc on the same bytes: results as offsets.
struct Pair {
    // The string that is searched, compared or copied; b is the other operand, the needle or the
    // character set.
    const char* a;
    const char* b;
};
// The pair with bytes 0x80 and 0x7F has to compare as unsigned: 128 is above 127, while signed
// chars would give -128 and the opposite sign.
const Pair kPairs[] = {
    {"", ""},          {"abc", "abc"},      {"abc", "abd"},     {"abd", "abc"},   {"ab", "abc"},
    {"hello world", "o w"}, {"hello world", "xyz"}, {"aaaa", "a"}, {"\x80\xff", "\x7f"}, {"mississippi", "ssi"},
    {"key=value", "="},    {"  x", " "},         {"abc", ""},
};

// The C standard fixes only the sign of a comparison result, so both sides are reduced to -1, 0 or
// 1 before they are compared.
int sign(long v) { return (v > 0) - (v < 0); }

TEST_F(SysclibTest, StringFunctionsAgreeWithGlibc) {
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(std::string("a='") + p.a + "' b='" + p.b + "'");
        put(A, p.a);
        put(B, p.b);
        // Turns a host pointer into p.a into the guest address of the same character, and null
        // into 0. Finding "o w" in "hello world" gives offset 4, so the guest must answer 0x1004.
        auto off = [&](const char* r) { return r ? A + static_cast<uint32_t>(r - p.a) : 0u; };
        EXPECT_EQ(sign(static_cast<int32_t>(call(22, A, B))), sign(std::strcmp(p.a, p.b)));
        // A count of 0 must always compare equal, and 100 is longer than any string here, so that
        // comparison has to end at the terminator.
        for (uint32_t n : {0u, 1u, 2u, 3u, 100u})
            EXPECT_EQ(sign(static_cast<int32_t>(call(29, A, B, n))), sign(std::strncmp(p.a, p.b, n))) << n;
        EXPECT_EQ(call(27, A), std::strlen(p.a));
        EXPECT_EQ(call(24, A, B), std::strcspn(p.a, p.b));
        // The two pairs with an empty b skip these two functions, so this test says nothing about
        // functions 33 and 31 with an empty set.
        if (*p.b) {
            EXPECT_EQ(call(33, A, B), std::strspn(p.a, p.b));
            EXPECT_EQ(call(31, A, B), off(std::strpbrk(p.a, p.b)));
        }
        EXPECT_EQ(call(34, A, B), off(std::strstr(p.a, p.b)));
        // Searching for 0 finds the terminator, so an empty string answers A itself. The value
        // 0xff must match the second byte of "\x80\xff", which is -1 where char is signed.
        for (int c : {0, int('a'), int('s'), int(' '), 0xff}) {
            EXPECT_EQ(call(21, A, c), c ? off(std::strchr(p.a, c)) : A + std::strlen(p.a)) << c;
            EXPECT_EQ(call(26, A, c), off(std::strrchr(p.a, c))) << c;
        }
        const size_t la = std::strlen(p.a), lb = std::strlen(p.b);
        // One more than the shorter length takes in that string's terminator but stays inside both
        // literals. For "ab" and "abc" n is 3, and the last byte pair is NUL against 'c'.
        const size_t n = std::min(la, lb) + 1;
        EXPECT_EQ(sign(static_cast<int32_t>(call(11, A, B, static_cast<uint32_t>(n)))),
                  sign(std::memcmp(p.a, p.b, n)));
        const void* hit = std::memchr(p.a, 's', la);
        EXPECT_EQ(call(10, A, 's', static_cast<uint32_t>(la)), off(static_cast<const char*>(hit)));
        // Copies and appends: the destination bytes, as glibc writes them.
        char want[64];
        // Host and guest buffers start with the same filler, so comparing all 64 bytes also
        // catches a write past the terminator. The four steps below build on each other in both
        // buffers and must stay in the same order on both sides.
        std::memset(want, 0x5A, sizeof want);
        mem.writeBlock(D, want, sizeof want);
        std::strcpy(want, p.a);
        EXPECT_EQ(call(23, D, A), D);
        EXPECT_EQ(bytes(D, sizeof want), std::string(want, sizeof want));
        std::strcat(want, p.b);
        call(20, D, B);
        EXPECT_EQ(bytes(D, sizeof want), std::string(want, sizeof want));
        std::strncat(want, p.a, 2);
        call(28, D, A, 2);
        EXPECT_EQ(bytes(D, sizeof want), std::string(want, sizeof want));
        // Each b has at most three characters, so at least five of the eight bytes written are
        // zero padding over the text built so far.
        std::strncpy(want, p.b, 8);
        call(30, D, B, 8);
        EXPECT_EQ(bytes(D, sizeof want), std::string(want, sizeof want));
    }
}

// Conversions: glibc (64-bit long) is the oracle wherever the value fits 32 bits.
TEST_F(SysclibTest, ConversionsAgreeWithGlibcInsideThirtyTwoBits) {
    // Several texts stop early: "0xz" in base 16 and "08" in base 0 both parse just the "0", so
    // the end pointer is one past the start. With no digits at all, as in "-", it stays at the
    // start.
    const char* texts[] = {"0", "42", "-42", "+7", "  \t\n 123abc", "0x1F", "0X1fz", "0xz", "017", "08", "z",
                           "", "-", " -0x10", "2147483647", "-2147483648", "4294967295", "-1", "1010", "zz", "0x"};
    for (const char* t : texts) {
        for (int base : {0, 2, 8, 10, 16, 36}) {
            SCOPED_TRACE(std::string("'") + t + "' base " + std::to_string(base));
            put(A, t);
            char* end = nullptr;
            errno = 0;
            const long l = std::strtol(t, &end, base);
            // Values outside the signed 32-bit range are skipped, since the host does not clamp
            // them there; the edge table below covers that limit.
            if (l >= INT32_MIN && l <= INT32_MAX) {
                EXPECT_EQ(static_cast<int32_t>(call(36, A, E, static_cast<uint32_t>(base))), l);
                // In base 10 "  \t\n 123abc" has five blanks and three digits, so the end slot
                // must hold A + 8.
                EXPECT_EQ(mem.read32(E), A + static_cast<uint32_t>(end - t));
            }
            // strtoul sets errno on failure but never clears it, so it has to be zeroed before the
            // check further down.
            errno = 0;
            const unsigned long u = std::strtoul(t, &end, base);
            // glibc negates in 64 bits: where the magnitude fits 32 bits, the low word is
            // the 32-bit result.
            const char* first = t + std::strspn(t, " \t\n\v\f\r");
            // Undoes the host's 64-bit negation to get the number as written. For "-42" u is 2^64
            // - 42, the magnitude is 42, and the low word 0xFFFFFFD6 is what the guest must
            // answer.
            const unsigned long magnitude = *first == '-' ? 0ul - u : u;
            if (errno == 0 && magnitude <= 0xFFFFFFFFul) {
                EXPECT_EQ(call(38, A, E, static_cast<uint32_t>(base)), static_cast<uint32_t>(u));
                EXPECT_EQ(mem.read32(E), A + static_cast<uint32_t>(end - t));
            }
        }
    }
}

// An unsigned text with a minus is negated in 32 bits if its magnitude fits: "-4294967295" gives
// 2^32 - 4294967295 = 1. One more and the magnitude overflows, so the answer is the plain maximum
// 0xFFFFFFFF with no negation.
struct Edge {
    const char* text;
    int base;
    bool isUnsigned;
    // The raw register bits, so the lowest signed value is written as 0x80000000.
    uint32_t value;
    // Counts blanks, sign and prefix along with the digits: "  0x1Fz" uses two blanks and four
    // characters, so 6.
    uint32_t consumed;
};
// Where a clamped 64-bit result is no oracle: the guest's long has 32 bits.
const Edge kEdges[] = {
    {"-4294967295", 10, true, 1, 11},
    {"4294967296", 10, true, 0xFFFFFFFF, 10},
    {"4294967295", 10, true, 0xFFFFFFFF, 10},
    {"-4294967296", 10, true, 0xFFFFFFFF, 11},
    {"-1", 10, true, 0xFFFFFFFF, 2},
    {"0x100000000", 0, true, 0xFFFFFFFF, 11},
    {"99999999999999999999", 10, true, 0xFFFFFFFF, 20},
    {"2147483648", 10, false, 0x7FFFFFFF, 10},
    {"-2147483648", 10, false, 0x80000000, 11},
    {"-2147483649", 10, false, 0x80000000, 11},
    {"0xFFFFFFFF", 16, false, 0x7FFFFFFF, 10},
    {"-99999999999999999999", 10, false, 0x80000000, 21},
    {"  0x1Fz", 16, false, 31, 6},
};

TEST_F(SysclibTest, ConversionsClampAtThirtyTwoBits) {
    for (const Edge& e : kEdges) {
        SCOPED_TRACE(e.text);
        put(A, e.text);
        EXPECT_EQ(call(e.isUnsigned ? 38 : 36, A, E, static_cast<uint32_t>(e.base)), e.value);
        // After an overflow the remaining digits are still consumed, so "99999999999999999999"
        // ends 20 characters on and not where the value stopped fitting.
        EXPECT_EQ(mem.read32(E), A + e.consumed);
    }
    // No end pointer: nothing is stored.
    mem.write32(0, 0x12345678);
    put(A, "5");
    // Address 0 is ordinary RAM in the guest, so a store through the missing end pointer would not
    // fault; it would silently replace the marker.
    EXPECT_EQ(call(36, A, 0, 10), 5u);
    EXPECT_EQ(mem.read32(0), 0x12345678u);
}

TEST_F(SysclibTest, SmallFunctionsAndTheUnservedOne) {
    // Function 5 answers its second argument, except that 0 becomes 1, as longjmp requires.
    EXPECT_EQ(call(5, 0, 0), 1u);
    EXPECT_EQ(call(5, 0, 9), 9u);
    // The argument is cut to its low byte before the case change: 0x161 becomes 0x61, 'a'.
    EXPECT_EQ(call(6, 0x161), static_cast<uint32_t>('A'));
    EXPECT_EQ(call(7, 'Q'), static_cast<uint32_t>('q'));
    EXPECT_EQ(call(43), 0u);
    // The marker shows that a refused call leaves the result register as it was, so the caller can
    // still deal with it.
    cpu.gpr[2] = 77;
    EXPECT_FALSE(lib.handle(39, cpu));
    EXPECT_EQ(cpu.gpr[2], 77u);
    EXPECT_FALSE(lib.handle(3, cpu));
    EXPECT_FALSE(lib.handle(44, cpu));
}

TEST_F(SysclibTest, CopiesFillsAndFormats) {
    put(A, "abcdefgh");
    // Copying byte by byte upwards reads bytes it has just written, so 'a' spreads over all four
    // targets. Replacing this with a host memmove would change the guest's result.
    EXPECT_EQ(call(12, A + 1, A, 4), A + 1);  // forward copy repeats the first byte
    EXPECT_EQ(bytes(A, 8), "aaaaafgh");
    put(A, "abcdefgh");
    EXPECT_EQ(call(13, A + 1, A, 4), A + 1);  // memmove reads everything first
    EXPECT_EQ(bytes(A, 8), "aabcdfgh");
    // Here the source comes first and the destination second, the reverse of the two copies above,
    // and the answer is 0 instead of the destination.
    EXPECT_EQ(call(16, A, D, 3), 0u);
    EXPECT_EQ(bytes(D, 3), "aab");
    // The fill value is cut to its low byte, 0x7A or 'z'.
    EXPECT_EQ(call(14, D, 0x17A, 2), D);
    EXPECT_EQ(bytes(D, 3), "zzb");
    EXPECT_EQ(call(17, D, 2), 0u);
    EXPECT_EQ(bytes(D, 3), std::string("\0\0b", 3));
    put(B, "%d items\n");
    // The format is copied as it stands, without expanding %d, and the answer is its length of
    // nine; the tenth byte compared below is the terminator.
    EXPECT_EQ(call(19, D, B), 9u);
    EXPECT_EQ(bytes(D, 10), std::string("%d items\n\0", 10));
    mem.write32(A, 0x11223344);
    mem.write32(A + 4, 0x55667788);
    // The count is in 32-bit words, so 2 moves eight bytes and the word at D + 4 must arrive too.
    EXPECT_EQ(call(40, D, A, 2), D);
    EXPECT_EQ(mem.read32(D + 4), 0x55667788u);
    EXPECT_EQ(call(41, D, 0xCAFEF00D, 2), D);
    EXPECT_EQ(mem.read32(D), 0xCAFEF00Du);
    EXPECT_EQ(mem.read32(D + 4), 0xCAFEF00Du);
    // memmove into the scratchpad writes nothing and still answers a0.
    EXPECT_EQ(call(13, IopMemory::kScratchBase, A, 4), IopMemory::kScratchBase);
    // The source word is 0x11223344, so reading 0 here proves that nothing was copied.
    EXPECT_EQ(mem.read32(IopMemory::kScratchBase), 0u);
    // strncpy pads with zeros; strncat appends at most n and terminates.
    mem.writeBlock(D, "XXXXXXXXXX", 10);
    put(A, "hi");
    call(30, D, A, 8);
    EXPECT_EQ(bytes(D, 10), std::string("hi\0\0\0\0\0\0XX", 10));
    put(D, "ab");
    put(A, "cde");
    call(28, D, A, 2);
    EXPECT_EQ(bytes(D, 5), std::string("abcd\0", 5));
}

TEST_F(SysclibTest, CopiesMarkTheWrittenMapAndStaleCode) {
    mem.markCode(D, D + 4);
    // Taken just before the copy, because only the difference counts: a single byte written into
    // the four-byte code range must add exactly one stale range and clear the code mark at D.
    const uint64_t stale = mem.staleRangeCount();
    put(A, "x");
    EXPECT_FALSE(mem.isWritten(D + 0x100, 1));
    call(12, D, A, 1);
    EXPECT_EQ(mem.staleRangeCount(), stale + 1);
    EXPECT_FALSE(mem.isCode(D));
    call(14, D + 0x100, 1, 1);
    EXPECT_TRUE(mem.isWritten(D + 0x100, 1));
}

// Counts run to the end of the region where a range starts, never beyond: a wild
// count neither hangs the host nor spills into the next region or the sparse store.
TEST_F(SysclibTest, CountsStopAtTheEndOfTheirRegion) {
    const uint32_t nearEnd = IopMemory::kRamSize - 0x10;
    // Both fills that start here ask for more than the 16 bytes left before the window, so each
    // may leave just four words in the sparse store.
    const uint32_t belowSif = IopMemory::kSifBase - 0x10;  // unmapped, just below the SIF window
    constexpr uint32_t kMiB = 0x100000;
    // Holds raw register values, as the position of the destination and of the count differs
    // between the functions.
    struct Case {
        uint16_t fn;
        uint32_t a0, a1, a2;
    } cases[] = {
        {14, nearEnd, 0x55, kMiB},   // memset
        {12, nearEnd, 0x100, kMiB},  // memcpy
        {13, nearEnd, 0x100, kMiB},  // memmove
        {16, 0x100, nearEnd, kMiB},  // bcopy
        {17, nearEnd, kMiB, 0},      // bzero
        {30, nearEnd, A, kMiB},      // strncpy
        {40, nearEnd, 0x100, kMiB},  // word copy
        {41, nearEnd, 7, kMiB},      // word fill
        {14, belowSif, 0x55, 0x100},
        {41, belowSif, 7, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.fn << " at 0x" << std::hex << c.a0);
        // A new memory for each case keeps the sparse store's count at zero beforehand, so
        // whatever is counted came from this one call.
        IopMemory fresh;
        fresh.writeBlock(0x100, std::string(0x100, 'q').c_str(), 0x100);
        SysclibHle l(fresh);
        IopCpuState s;
        s.gpr[4] = c.a0;
        s.gpr[5] = c.a1;
        s.gpr[6] = c.a2;
        ASSERT_TRUE(l.handle(c.fn, s));
        if (c.a0 == belowSif) {
            EXPECT_EQ(fresh.otherRegisterCount(), 4u);
            EXPECT_EQ(fresh.read32(IopMemory::kSifBase), 0u) << "the SIF window is not touched";
        } else {
            EXPECT_EQ(fresh.otherRegisterCount(), 0u) << "nothing written past the end of RAM";
        }
    }
    // Reads stop there too: past RAM the sparse store reads as zeros, which neither the
    // bytes compared nor the byte looked for may reach.
    mem.writeBlock(0x100, std::string(0x100, 'q').c_str(), 0x100);
    // The last 16 bytes of RAM match the block at 0x100. One byte further the store reads 0, which
    // would differ from 'q' in the comparison and would be a hit in the search, so both answers
    // being 0 shows that each stopped at the end.
    mem.writeBlock(nearEnd, std::string(0x10, 'q').c_str(), 0x10);
    EXPECT_EQ(call(11, nearEnd, 0x100, 0x100), 0u) << "memcmp";
    EXPECT_EQ(call(10, nearEnd, 0, 0x100), 0u) << "memchr";
}

TEST_F(SysclibTest, StrcpyStopsAfterTheScanLimit) {
    // No terminator lies within the scan limit, and the source goes on for 16 bytes beyond it, so
    // only the limit can end the copy.
    std::vector<uint8_t> as(SysclibHle::kScanLimit + 0x10, 'A');
    mem.writeBlock(0, as.data(), as.size());
    const uint32_t dst = IopMemory::kRamSize - SysclibHle::kScanLimit + 0x20;
    call(23, dst, 0);
    // Exactly kScanLimit bytes arrive. The source holds another 'A' at the next index, so a 0
    // there means the copy had stopped.
    EXPECT_EQ(mem.read8(dst + SysclibHle::kScanLimit - 1), 'A');
    EXPECT_EQ(mem.read8(dst + SysclibHle::kScanLimit), 0u);
}

// Formats are logged without expanding their arguments, so the returned lengths are those of the
// format text.
TEST(IopStdio, LogsTheRawFormatAndAnswersItsLength) {
    test::FakeIopHost host;
    IopMemory mem;
    IopCpuState cpu;
    mem.writeBlock(0x100, "%d: %s!\n", 9);  // nine bytes with the NUL: eight characters
    mem.writeBlock(0x200, "x = %08x\n", 10);
    // The format address is in a0 for functions 4 and 12, but in a1 for 9 and 14, whose first
    // argument is another value.
    auto run = [&](uint16_t fn, uint32_t a0, uint32_t a1 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        EXPECT_TRUE(iopPrintf(host, mem, fn, cpu));
        return cpu.gpr[2];
    };
    EXPECT_EQ(run(4, 0x200), 9u);
    EXPECT_EQ(host.logs.back().text, "[IOP printf] x = %08x\n");
    EXPECT_EQ(host.logs.back().level, kIopLogInfo);
    // Nothing was written at 0x300, so the string is empty and the answer is one more than its
    // zero characters.
    EXPECT_EQ(run(7, 0x300), 1u) << "puts of an empty string";
    EXPECT_EQ(host.logs.back().text, "[IOP puts] ");
    EXPECT_EQ(run(6, 0x141), 0x41u);
    EXPECT_EQ(host.logs.back().text, "[IOP putchar] A");
    EXPECT_EQ(run(9, 1, 0x100), 8u);
    EXPECT_EQ(host.logs.back().text, "[IOP fdprintf] %d: %s!\n");
    EXPECT_EQ(run(14, 1, 0x100), 8u);
    EXPECT_EQ(run(12, 0x100), 8u);
    // The three calls that follow must answer without adding a log line; function 11 also cuts
    // 0x1FF to its low byte.
    const size_t lines = host.logs.size();
    EXPECT_EQ(run(5, 0), 0xFFFFFFFFu);
    EXPECT_EQ(run(8, 0), 0u);
    EXPECT_EQ(run(11, 0x1FF), 0xFFu);
    EXPECT_EQ(host.logs.size(), lines);
    EXPECT_FALSE(iopPrintf(host, mem, 15, cpu));
    EXPECT_FALSE(iopPrintf(host, mem, 3, cpu));
}

}  // namespace
