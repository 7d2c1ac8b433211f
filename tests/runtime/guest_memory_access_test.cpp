// Guest memory paths: the slow-path test, the wrapping byte-wise helpers, the bus
// routines with their address errors and DMA-completion delivery, and both forms of
// the host-side guest pointer.
#include "runtime/guest_memory_access.h"

#include <gtest/gtest.h>

#include "runtime/ps2_memory.h"
#include "tests/runtime/guest_interface_fixture.h"

namespace {
using namespace gci_test;

// Pins down how guest addresses reach host memory, from the test that picks the slow path to the
// bus routines and the host pointers. Direct helpers wrap at the end of the 32 MiB RDRAM, bus
// accesses go through the runtime's memory and can raise exceptions in the context, and the
// checked pointer refuses a range that leaves its region. The tests using the fixture share its
// RDRAM pointer, context and recording kernel hooks, which are set up afresh for each test.
TEST(SlowPathAddress, Windows) {
    // The rows sit on both sides of the window edges, such as 0x1000FFFF (slow) and 0x10010000
    // (fast). 0xB0000000 and 0x9FC00000 are the KSEG1 and KSEG0 aliases of physical 0x10000000 and
    // 0x1FC00000, so they must be classed like those.
    const struct {
        uint32_t a;
        bool slow;
    } cases[] = {
        {0x00000000, false}, {0x0FFFFFFF, false}, {0x10000000, true},  {0x1000FFFF, true},  {0x10010000, false},
        {0x11000000, false}, {0x11003FFF, false}, {0x11004000, true},  {0x1100BFFF, true},  {0x1100C000, false},
        {0x12000000, true},  {0x12001FFF, true},  {0x12002000, false}, {0x1FBFFFFF, false}, {0x1FC00000, true},
        {0x1FFFFFFF, true},  {0x20100000, false}, {0x3FFFFFFF, false}, {0x50000000, false}, {0x70000000, true},
        {0x70003FFF, true},  {0x70004000, false}, {0x80100000, false}, {0xA0100000, false}, {0xB0000000, true},
        {0x9FC00000, true},  {0xBFC00000, true},  {0xB2000000, true},  {0xF0000000, true},  {0xC0000000, true},
        {0xFFFFFFFF, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isSlowPathAddress(c.a), c.slow) << std::hex << c.a;
}

// A range may end exactly at 0x2000000 but not one byte later. In the last case address plus size
// wraps to 0 in 32 bits, which a plain comparison of the sum would accept.
TEST(FitsInRdram, UnsignedBound) {
    EXPECT_TRUE(fitsInRdram(0x2000000 - 16, 16));
    EXPECT_FALSE(fitsInRdram(0x2000000 - 15, 16));
    EXPECT_TRUE(fitsInRdram(0, 1));
    EXPECT_FALSE(fitsInRdram(0xFFFFFFFF, 1));
}

class GuestMemory : public GuestInterfaceTest {};

TEST_F(GuestMemory, ByteWiseHelpersWrapAtThirtyTwoMebibytes) {
    for (uint32_t k = 0; k < 8; ++k) rdram_[0x1FFFFF8 + k] = static_cast<uint8_t>(0xA0 + k);
    for (uint32_t k = 0; k < 8; ++k) rdram_[k] = static_cast<uint8_t>(0x10 + k);
    // Two bytes come from the end (A6, A7) and two from offset 0 (10, 11). Little-endian order
    // makes that 0x1110A7A6.
    EXPECT_EQ(readGuestU32(rdram_, 0x1FFFFFE), 0x1110A7A6u);
    EXPECT_EQ(readGuestU16(rdram_, 0x1FFFFFF), 0x10A7u);
    EXPECT_EQ(readGuestU64(rdram_, 0x1FFFFFC), 0x13121110A7A6A5A4ull);
    const GuestQuad q = readGuestU128(rdram_, 0x1FFFFF8);
    EXPECT_EQ(q.lo, 0xA7A6A5A4A3A2A1A0ull);
    EXPECT_EQ(q.hi, 0x1716151413121110ull);
    // Four of the 16 bytes fit before the end, so the fifth lands at offset 0 and the last, 0x10,
    // at offset 11.
    writeGuestU128(rdram_, 0x1FFFFFC, GuestQuad{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull});
    EXPECT_EQ(rdram_[0x1FFFFFF], 0x04);
    EXPECT_EQ(rdram_[0], 0x05);
    EXPECT_EQ(rdram_[11], 0x10);
    writeGuestU16(rdram_, 0x1FFFFFF, 0xBBAA);
    EXPECT_EQ(rdram_[0x1FFFFFF], 0xAA);
    EXPECT_EQ(rdram_[0], 0xBB);
}

TEST_F(GuestMemory, AStoreAcrossTheEndOfRdramGoesByteWise) {
    // The address itself is within RDRAM but only two of the four bytes are, so the other two must
    // land at offsets 0 and 1.
    guestStore32(*rt_, rdram_, ctx_, 0x01FFFFFE, 0x44332211);
    EXPECT_EQ(rdram_[0x1FFFFFE], 0x11);
    EXPECT_EQ(rdram_[0x1FFFFFF], 0x22);
    EXPECT_EQ(rdram_[0], 0x33);
    EXPECT_EQ(rdram_[1], 0x44);
    EXPECT_EQ(guestLoad32(*rt_, rdram_, ctx_, 0x81FFFFFE), 0x44332211u);  // KSEG0 alias, fast path
    guestStore64(*rt_, rdram_, ctx_, 0x20100003, 0x1122334455667788ull);   // mirror, unaligned
    EXPECT_EQ(readGuestU64(rdram_, 0x100003), 0x1122334455667788ull);
}

TEST_F(GuestMemory, BusAccessesReachPS2Memory) {
    busWrite32(*rt_, rdram_, ctx_, 0x70000010, 0xCAFEF00D);  // scratchpad
    // 0x7 and 0xF segment addresses reach the same scratchpad bytes. The narrower reads then pick
    // single parts of the little-endian word 0D F0 FE CA.
    EXPECT_EQ(busRead32(*rt_, rdram_, ctx_, 0xF0000010), 0xCAFEF00Du);
    EXPECT_EQ(busRead8(*rt_, rdram_, ctx_, 0x70000011), 0xF0u);
    EXPECT_EQ(busRead16(*rt_, rdram_, ctx_, 0x70000012), 0xCAFEu);
    busWrite64(*rt_, rdram_, ctx_, 0x11004008, 0x0102030405060708ull);  // VU0 data memory
    EXPECT_EQ(busRead64(*rt_, rdram_, ctx_, 0x11004008), 0x0102030405060708ull);
    uint8_t in[16], out[16];
    for (int k = 0; k < 16; ++k) in[k] = static_cast<uint8_t>(k * 3);
    busWrite128(*rt_, rdram_, ctx_, 0x70000100, in);
    // The call returns the buffer it was given, and that pointer is checked along with the
    // contents.
    EXPECT_EQ(busRead128(*rt_, rdram_, ctx_, 0x70000100, out), out);
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
    busWrite8(*rt_, rdram_, ctx_, 0x70000200, 0x5A);
    busWrite16(*rt_, rdram_, ctx_, 0x70000202, 0x1234);
    // Byte 0x201 is written by neither store, so the expected word also relies on the scratchpad
    // being zero there.
    EXPECT_EQ(busRead32(*rt_, rdram_, ctx_, 0x70000200), 0x1234005Au);
    EXPECT_EQ(ctx_.status & r5900::kStatusEXL, 0u);  // nothing raised
}

// Loads must report exception code 4 and stores code 5, the MIPS address errors. The rows labelled
// as TLB misses expect these same codes, not the separate TLB codes 2 and 3.
TEST_F(GuestMemory, RefusedAccessesRaiseAddressErrorsAndYieldZero) {
    const struct {
        const char* what;
        uint32_t code;
        void (*access)(PS2Runtime&, uint8_t*, R5900Context&);
    } cases[] = {
        {"read32 unaligned EE register", 4,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { EXPECT_EQ(busRead32(rt, m, c, 0x10000001), 0u); }},
        {"read16 unaligned", 4,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { EXPECT_EQ(busRead16(rt, m, c, 0x70000001), 0u); }},
        {"read64 TLB miss", 4,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { EXPECT_EQ(busRead64(rt, m, c, 0xC0000000), 0u); }},
        {"read128 unaligned", 4,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) {
             uint8_t out[16];
             // The non-zero fill shows that a refused 128-bit read clears the caller's buffer and
             // does not leave it untouched.
             std::memset(out, 0xEE, 16);
             busRead128(rt, m, c, 0x70000008, out);
             for (uint8_t b : out) EXPECT_EQ(b, 0);
         }},
        {"read8 TLB miss", 4,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { EXPECT_EQ(busRead8(rt, m, c, 0xD0000000), 0u); }},
        {"write32 unaligned", 5, [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { busWrite32(rt, m, c, 0x10000002, 1); }},
        {"write8 TLB miss", 5, [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { busWrite8(rt, m, c, 0xC0001000, 1); }},
        {"write16 unaligned", 5, [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { busWrite16(rt, m, c, 0x70000001, 1); }},
        {"write64 unaligned", 5, [](PS2Runtime& rt, uint8_t* m, R5900Context& c) { busWrite64(rt, m, c, 0x70000004, 1); }},
        {"write128 unaligned", 5,
         [](PS2Runtime& rt, uint8_t* m, R5900Context& c) {
             const uint8_t in[16] = {};
             busWrite128(rt, m, c, 0x70000004, in);
         }},
    };
    for (const auto& c : cases) {
        // A fresh context for each row keeps the cause, epc and pc of an earlier exception from
        // satisfying the checks.
        ctx_.reset();
        ctx_.pc = 0x123450;
        c.access(*rt_, rdram_, ctx_);
        // The exception code sits in bits 2 to 6 of the cause register. epc must hold the pc set
        // above, while pc moves to the general exception vector.
        EXPECT_EQ((ctx_.cause >> 2) & 0x1F, c.code) << c.what;
        EXPECT_EQ(ctx_.epc, 0x123450u) << c.what;
        EXPECT_EQ(ctx_.pc, 0x80000180u) << c.what;
    }
}

// Delivery hangs on the width of the store and not on its target: the address here is plain
// scratchpad. The queue is emptied by the first 32-bit store, so the last one must not raise
// causes 3 and 9 again.
TEST_F(GuestMemory, A32BitBusStoreDeliversQueuedDmaCompletionsInOrder) {
    rt_->memory().queueDmaCompletion(3);
    rt_->memory().queueDmaCompletion(9);
    busWrite16(*rt_, rdram_, ctx_, 0x70000000, 1);  // only the 32-bit store delivers
    EXPECT_TRUE(record().dmacCauses.empty());
    busWrite32(*rt_, rdram_, ctx_, 0x70000000, 1);
    EXPECT_EQ(record().dmacCauses, (std::vector<uint32_t>{3, 9}));
    EXPECT_FALSE(rt_->memory().dmaCompletionPending());
    busWrite32(*rt_, rdram_, ctx_, 0x70000000, 1);
    EXPECT_EQ(record().dmacCauses.size(), 2u);
}

// A host-side call that forgets the length must not compile: the unchecked rule has a
// name of its own, so no two-argument form of the checked name exists.
template <typename Rdram>
concept HostPointerWithoutLength = requires(Rdram rdram, uint32_t address) { guestToHostPointer(rdram, address); };
static_assert(!HostPointerWithoutLength<uint8_t*>);
// The counterpart with a length must compile; otherwise the assertion above could hold merely
// because the name cannot be called at all.
static_assert(requires(uint8_t* rdram) { guestToHostPointer(rdram, 0u, 4u); });

// This rule gives a pointer even for addresses outside RDRAM: 0x02000010 wraps to offset 16, and
// 0x50000000, 0xC0000000 and 0x10000000 all give the start of RDRAM. A non-null result therefore
// says nothing about whether the guest address was valid.
TEST_F(GuestMemory, UncheckedHostPointerRule) {
    uint8_t* sp = scratchpadHostPointer();
    ASSERT_NE(sp, nullptr);
    const struct {
        uint32_t a;
        uint8_t* expected;
    } cases[] = {
        {0x80100000, rdram_ + 0x100000}, {0x20100000, rdram_ + 0x100000}, {0x50000000, rdram_},
        {0xF0000010, sp + 16},           {0x70003FFF, sp + 0x3FFF},       {0x02000010, rdram_ + 16},
        {0xC0000000, rdram_},            {0x10000000, rdram_},            {0xBFFFFFFF, rdram_ + 0x1FFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(guestToHostPointerUnchecked(rdram_, c.a), c.expected) << std::hex << c.a;
    EXPECT_EQ(guestToHostPointerUnchecked(nullptr, 0x100000), nullptr);
}

// Both ends of the range must lie in the same region. For 0x10 + 0xFFFFFFF8 the 32-bit sum is 8,
// which looks in range, so the length has to be checked without wrapping. A length of 0 still
// gives a pointer.
TEST_F(GuestMemory, CheckedHostPointerNeedsTheWholeRangeInOneRegion) {
    uint8_t* sp = scratchpadHostPointer();
    const struct {
        uint32_t a, length;
        uint8_t* expected;
    } cases[] = {
        {0x00100000, 64, rdram_ + 0x100000},
        {0x01FFFFF0, 16, rdram_ + 0x1FFFFF0},
        {0x01FFFFF0, 17, nullptr},             // runs past the end of RDRAM
        {0x81FFFFFC, 4, rdram_ + 0x1FFFFFC},   // KSEG0
        {0xA1FFFFFC, 8, nullptr},
        {0x21FFFFFC, 4, rdram_ + 0x1FFFFFC},   // mirror
        {0x21FFFFFC, 8, nullptr},              // would wrap inside the mirror
        {0x02000010, 4, nullptr},              // physical, but not RDRAM
        {0x10000000, 4, nullptr},              // EE registers are not RDRAM
        {0x50000000, 4, nullptr},              // the unchecked rule's "offset 0"
        {0xC0000000, 4, nullptr},              // TLB segment
        {0x70003FF0, 16, sp + 0x3FF0},
        {0xF0003FF0, 17, nullptr},             // past the scratchpad
        {0x70003FFF, 0xFFFFFFFF, nullptr},     // length overflow
        {0x00000010, 0xFFFFFFF8, nullptr},
        {0x00000000, 0x2000000, rdram_},
        {0x00000000, 0, rdram_},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guestToHostPointer(rdram_, c.a, c.length), c.expected) << std::hex << c.a << " + " << c.length;
    EXPECT_EQ(guestToHostPointer(nullptr, 0x100000, 4), nullptr);

    uint32_t v = 0x11223344;
    EXPECT_TRUE(writeGuestBytes(rdram_, 0x80001000, &v, 4));
    EXPECT_EQ(rdramWord(0x1000), 0x11223344u);
    // Unlike guestStore32, which wraps at this same address, the byte copy refuses a range that
    // crosses the end.
    EXPECT_FALSE(writeGuestBytes(rdram_, 0x01FFFFFE, &v, 4));
    uint32_t back = 0;
    EXPECT_TRUE(readGuestBytes(rdram_, 0x1000, &back, 4));
    EXPECT_EQ(back, v);
    EXPECT_FALSE(readGuestBytes(rdram_, 0x50000000, &back, 4));
}

}  // namespace
