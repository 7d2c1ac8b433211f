// The MEM0 save-state payload: the byte layout (read here by a walker of our own, not by
// the codec), the round trip, and a table of damaged payloads that must be refused with
// the running state untouched.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ps2_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies through memcpy because payload fields are packed and often unaligned. There is no bounds
// check, so the offset must leave four readable bytes.
uint32_t getU32(const Bytes& p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}
uint64_t getU64(const Bytes& p, size_t at) {
    uint64_t v;
    std::memcpy(&v, p.data() + at, 8);
    return v;
}
void putU32(Bytes& p, size_t at, uint32_t v) { std::memcpy(p.data() + at, &v, 4); }

// Offsets of the payload's 32 fields (at[1]..at[32]) and its end, walked field by field.
struct Layout {
    // Indexed from 1 to match the field numbers; at[0] is not used.
    size_t at[33] = {};
    size_t end = 0;
};

// Believes every count it reads, so it is fit only for an intact payload. The tests walk the good
// payload first and use those offsets to damage a copy.
Layout walk(const Bytes& p) {
    Layout f;
    size_t o = 0;
    // The leading 0 fills the unused index 0. The first seven sizes add up to 44, so field 8
    // starts at byte 44, and all twelve add up to 764, where field 13 starts.
    const size_t fixedSizes[] = {0, 4, 1, 1, 4, 1, 1, 32, 96, 160, 92, 92, 280};
    // The comma makes two steps of one statement: the offset is recorded first, then moved past
    // the field. The lines below use the same form.
    for (int n = 1; n <= 12; ++n) f.at[n] = o, o += fixedSizes[n];
    // A count followed by that many 4-byte words. The full 16384 words take 4 + 65536 = 65540
    // bytes.
    f.at[13] = o, o += 4 + 4 * size_t(getU32(p, o));
    f.at[14] = o, o += 4 + 8 * size_t(getU32(p, o));
    f.at[15] = o, o += 4 + 8 * size_t(getU32(p, o));
    // A TLB entry is three 4-byte words and a valid byte, 13 bytes in all, so 48 entries and their
    // count take 628 bytes.
    f.at[16] = o, o += 4 + 13 * size_t(getU32(p, o));
    f.at[17] = o;
    // The loop header reads the count before stepping over it. Each packet then carries its own
    // length: one packet of 32 bytes makes the field 4 + 4 + 32 = 40 bytes long.
    for (uint32_t n = getU32(p, o), i = (o += 4, 0); i < n; ++i) o += 4 + getU32(p, o);
    for (int field = 18; field <= 20; ++field) {
        f.at[field] = o;
        // A record is a flag byte and two words, 9 bytes, followed by a blob with its own length
        // word. The blob length must be read after the 9 bytes are skipped, hence the two separate
        // additions.
        for (uint32_t n = getU32(p, o), i = (o += 4, 0); i < n; ++i) o += 9, o += 4 + getU32(p, o);
    }
    f.at[21] = o, o += 4 + 4 * size_t(getU32(p, o));
    f.at[22] = o, o += 1;
    f.at[23] = o;
    // A region is three words, the third being a bit count, then a bitmap rounded up to whole
    // bytes. 8 bits need (8 + 7) / 8 = 1 byte, so such a region takes 13.
    for (uint32_t n = getU32(p, o), i = (o += 4, 0); i < n; ++i) o += 12 + (size_t(getU32(p, o + 8)) + 7) / 8;
    f.at[24] = o;
    // The IOP RAM length is stored here, but its bytes come last, after seven memories whose sizes
    // are fixed and not stored.
    const uint32_t iop = getU32(p, o);
    o += 4;
    const size_t memories[] = {0x2000000, 0x4000, 0x400000, 0x1000, 0x1000, 0x4000, 0x4000};
    for (int n = 25; n <= 31; ++n) f.at[n] = o, o += memories[n - 25];
    f.at[32] = o, o += iop;
    f.end = o;
    return f;
}

// Replaces the bytes from `from` up to but not including `to`. Equal offsets insert without
// removing, and an empty `with` only removes.
Bytes splice(const Bytes& p, size_t from, size_t to, const Bytes& with) {
    Bytes out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(from));
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(to), p.end());
    return out;
}

Bytes save(PS2Memory& m) {
    Bytes out;
    // The memories alone come to 0x260E000 bytes with 2 MiB of IOP RAM, so this leaves room for
    // the smaller fields without a regrowth.
    out.reserve(0x2700000);
    m.saveState(out);
    return out;
}

// A machine with something in every part of its state.
void populate(PS2Memory& m) {
    uint8_t* rdram = m.getRDRAM();
    // The stride reaches almost the whole of RDRAM: the last index is 4095 * 8191 = 33542145, just
    // under 32 MiB. Index 8191 receives 1 * 7 + 1 = 8, which the layout test looks for.
    for (uint32_t i = 0; i < 4096; ++i) rdram[i * 8191] = static_cast<uint8_t>(i * 7 + 1);
    m.getScratchpad()[0x3FFF] = 0x5C;
    m.getGSMemory()[0x3FFFFF] = 0x65;
    // The last bytes of several memories are set, here and around this line, so that a copy cut
    // short or shifted by one would show.
    m.getVU0Code()[1] = 1, m.getVU0Data()[2] = 2, m.getVU1Code()[3] = 3, m.getVU1Data()[0x3FFF] = 4;
    m.getIopRam()[0x1FFFFF] = 0x10;
    m.writeIoRegister(0x1000F010, 0xABCD);        // INTC_MASK
    m.writeRegisterRaw(0x10003002, 0x77);         // an unaligned address: the map
    m.writeIoRegister(0x12000070, 0x1234);        // DISPFB1 through the register path
    m.gsRegisters().storeCsr(0x2001);
    m.gsRegisters()[GSPrivRegs::VBLANK_COUNT] = 99;
    m.writeIoRegister(0x10003C30, 0x55);          // VIF1 MARK
    m.vifRegisters(0).code = 0x0123;
    m.vifUnpackState()[279] = 0x9A;
    m.vif1DirectRemaining() = 7;
    m.vif1DirectFlag() = 1;
    m.writeIoRegister(0x10000820, 1000);          // timer 1 COMP
    m.writeIoRegister(0x10000810, 0x0181);        // timer 1 counting, CMPE
    m.advanceTimers(12345);
    m.writeTlbEntry(0, 0xC0000000, 0x100, 0, 1);
    m.writeTlbEntry(47, 0xE0000000, 0x200, 0x6000, 1);
    // The region spans 0x20 bytes, which is eight words. The write to 0x100004 falls in word 1, so
    // only bit 1 of its bitmap is set.
    m.registerCodeRegion(0x100000, 0x100020);
    m.write32(0x100004, 1);
    const uint8_t packet[32] = {1, 2, 3};
    // The mask has to be on before the packet is submitted, since that is what makes the packet
    // wait.
    m.setPath3Masked(true);
    m.submitGifPacket(3, packet, 32, false, false);  // deferred
    std::memcpy(rdram + 0x1000, packet, 32);
    m.writeIoRegister(0x1000A010, 0x1000);           // a GIF start before binding waits
    m.writeIoRegister(0x1000A020, 2);
    m.writeIoRegister(0x1000A000, 0x100);
    // Two DMA tags. The first has id 1 and a length of one quadword, so its data lies at 0x2010
    // and the next tag at 0x2020. That one has id 7 and no data, which ends the chain after 16
    // bytes.
    const uint64_t cnt = 1 | (1ull << 28), end = 7ull << 28;
    std::memcpy(rdram + 0x2000, &cnt, 8);
    std::memcpy(rdram + 0x2020, &end, 8);
    m.writeIoRegister(0x1000A030, 0x2000);           // and a GIF chain: a captured record
    m.writeIoRegister(0x1000A000, 0x104);
    m.queueDmaCompletion(5);
    m.extraState().gifFifoClearPending = 1;
}

// The populated payload is built once for the whole suite because it is tens of megabytes. Each
// test gets a fresh target to load into and must treat the shared payload as read-only.
class Mem0Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto* m = new PS2Memory;
        ASSERT_TRUE(m->initialize());
        populate(*m);
        // Starts with no capacity reserved, unlike save(), because a later test compares capacity
        // with size to see what the writer itself allocated.
        payload_ = new Bytes;
        m->saveState(*payload_);
        delete m;
    }
    static void TearDownTestSuite() {
        delete payload_;
        payload_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(target.initialize()); }
    const Bytes& payload() const { return *payload_; }

    PS2Memory target;
    static Bytes* payload_;
};
Bytes* Mem0Test::payload_ = nullptr;

TEST_F(Mem0Test, LayoutFollowsTheFieldTable) {
    const Bytes& p = payload();
    const Layout f = walk(p);
    // The walk ending exactly at the last byte shows that no field is missing, extra or of another
    // size.
    EXPECT_EQ(f.end, p.size());
    EXPECT_EQ(getU32(p, f.at[1]), 1u);
    EXPECT_EQ(p[f.at[3]], 1);                          // PATH3 masked
    EXPECT_EQ(getU32(p, f.at[4]), 7u);                 // DIRECT remainder
    EXPECT_EQ(p[f.at[5]], 1);
    EXPECT_EQ(p[f.at[6]], 1);
    EXPECT_EQ(getU64(p, f.at[7]), 2u);                 // two DMA starts
    // The four timers share 96 bytes, 24 each, so timer 1 begins at 24, with MODE at 4 and COMP at
    // 8 inside it.
    EXPECT_EQ(getU32(p, f.at[8] + 24 + 4), 0x0181u);   // timer 1 MODE
    EXPECT_EQ(getU32(p, f.at[8] + 24 + 8), 1000u);     // timer 1 COMP
    EXPECT_EQ(getU64(p, f.at[9] + 7 * 8), 0x1234u);    // DISPFB1
    EXPECT_EQ(getU64(p, f.at[9] + 15 * 8), 0x2001u);   // CSR
    EXPECT_EQ(getU64(p, f.at[9] + 16 * 8), 99u);       // vertical-blank count
    EXPECT_EQ(getU32(p, f.at[10] + 8 * 4), 0x0123u);   // VIF0 CODE
    EXPECT_EQ(getU32(p, f.at[11] + 3 * 4), 0x55u);     // VIF1 MARK
    EXPECT_EQ(p[f.at[12] + 279], 0x9A);
    EXPECT_EQ(getU32(p, f.at[13]), 16384u);
    EXPECT_EQ(getU32(p, f.at[14]), 256u);
    EXPECT_EQ(getU32(p, f.at[16]), 48u);
    EXPECT_EQ(getU32(p, f.at[16] + 4), 0xC0000000u);
    EXPECT_EQ(getU32(p, f.at[17]), 1u);
    EXPECT_EQ(getU32(p, f.at[18]), 2u);                // GIF: an address record, a captured one
    // The address record follows the field's count word: the flag at 4, the address at 4 + 1 and
    // the quadword count at 4 + 5.
    EXPECT_EQ(getU32(p, f.at[18] + 4 + 1), 0x1000u);
    EXPECT_EQ(getU32(p, f.at[18] + 4 + 5), 2u);
    EXPECT_EQ(getU32(p, f.at[21]), 1u);
    EXPECT_EQ(getU32(p, f.at[21] + 4), 5u);
    EXPECT_EQ(p[f.at[22]], 1);
    EXPECT_EQ(getU32(p, f.at[23]), 1u);
    EXPECT_EQ(getU32(p, f.at[23] + 12), 8u);           // bit count
    EXPECT_EQ(p[f.at[23] + 16], 0b10);                 // the word at 0x100004 was written
    EXPECT_EQ(getU32(p, f.at[24]), 0x200000u);
    EXPECT_EQ(p[f.at[25] + 8191], 8);
    EXPECT_EQ(p[f.at[26] + 0x3FFF], 0x5C);
    EXPECT_EQ(p[f.at[27] + 0x3FFFFF], 0x65);
    EXPECT_EQ(p[f.at[31] + 0x3FFF], 4);
    EXPECT_EQ(p[f.at[32] + 0x1FFFFF], 0x10);
}

TEST_F(Mem0Test, SaveReservesExactlyOnce) {
    // The writer sizes the payload before it starts: no regrowth of a 40 MB buffer.
    EXPECT_EQ(payload().capacity(), payload().size());
}

TEST_F(Mem0Test, RoundTripIsByteExact) {
    size_t pos = 0;
    ASSERT_TRUE(target.loadState(payload().data(), payload().size(), pos));
    EXPECT_EQ(pos, payload().size());
    // Saving the restored machine and comparing every byte covers all the state the payload holds,
    // including parts that have no check of their own below.
    EXPECT_EQ(save(target), payload());

    // The restored machine works on from there.
    EXPECT_TRUE(target.path3Masked());
    EXPECT_EQ(target.deferredPath3Count(), 1u);
    EXPECT_EQ(target.pendingTransferCount(), 2u);
    EXPECT_EQ(target.takeDmaCompletions(), std::vector<uint32_t>{5});
    // Entry 47 maps onto page 0x200, which is 0x200000. Its mask 0x6000 keeps address bit 0x4000
    // as part of the offset, so 0x4010 is added and the result is 0x204010.
    EXPECT_EQ(target.translateOrThrow(0xE0004010), 0x204010u);
    EXPECT_EQ(target.readIoRegister(0x10003002), 0x77u);
    EXPECT_EQ(target.readIoRegister(0x1000F010), 0xABCDu);
    const uint32_t before = target.readIoRegister(0x10000800);
    // The timer moves once per 32 units, so 3200 must add exactly 100. A whole multiple gives the
    // same answer whatever fraction of a tick was restored.
    target.advanceTimers(32 * 100);
    EXPECT_EQ(target.readIoRegister(0x10000800), before + 100);  // counts without a MODE write
    std::vector<uint32_t> sink;
    target.setGifSink([&](const uint8_t*, uint32_t n) { sink.push_back(n); });
    target.writeIoRegister(0x10003C10, 1);  // lift the mask: the deferred packet goes out
    target.processPendingTransfers();
    // In order: the deferred packet of 32 bytes, the address record of 2 quadwords or 32 bytes,
    // and the captured chain with its single quadword of 16 bytes.
    EXPECT_EQ(sink, (std::vector<uint32_t>{32, 32, 16}));
}

TEST_F(Mem0Test, PayloadInsideALargerBuffer) {
    Bytes buffer(5, 0xEE);
    buffer.insert(buffer.end(), payload().begin(), payload().end());
    buffer.push_back(0xEE);
    // The position is an offset into the whole buffer. It starts past the 5 filler bytes and must
    // stop before the trailing one, so a payload can sit among other data.
    size_t pos = 5;
    ASSERT_TRUE(target.loadState(buffer.data(), buffer.size(), pos));
    EXPECT_EQ(pos, 5 + payload().size());
}

TEST_F(Mem0Test, DamagedPayloadsAreRefusedWithNothingChanged) {
    const Bytes& p = payload();
    const Layout f = walk(p);
    using Edit = std::function<Bytes()>;
    // Returns a function instead of a damaged copy, so the large payload is copied only when its
    // case runs. The offset and value are captured by value because they are gone by then, while p
    // outlives the table.
    auto setByte = [&](size_t at, uint8_t v) {
        return [&p, at, v] {
            Bytes b = p;
            b[at] = v;
            return b;
        };
    };
    auto setWord = [&](size_t at, uint32_t v) {
        return [&p, at, v] {
            Bytes b = p;
            putU32(b, at, v);
            return b;
        };
    };
    // Each case spoils one thing. Where a count alone would also shift the later fields, the edit
    // resizes the data to match: the dense count of 100 comes with 400 bytes of words, so the
    // count itself is the only reason left to refuse.
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"version 2", setWord(f.at[1], 2)},
        {"transfer-activity flag 2", setByte(f.at[2], 2)},
        {"PATH3 mask flag 2", setByte(f.at[3], 2)},
        {"DIRECT flag 0xFF", setByte(f.at[5], 0xFF)},
        {"FIFO clear flag 2", setByte(f.at[6], 2)},
        {"dense count 100", [&] {
             Bytes words(4 + 400, 0);
             putU32(words, 0, 100);
             return splice(p, f.at[13], f.at[14], words);
         }},
        {"dense count above 16384", setWord(f.at[13], 16385)},
        {"bitmap of 255 words", [&] {
             Bytes b = splice(p, f.at[14] + 4, f.at[14] + 12, {});
             putU32(b, f.at[14], 255);
             return b;
         }},
        {"bitmap count above 256", setWord(f.at[14], 257)},
        {"map count above 65536", setWord(f.at[15], 65537)},
        {"TLB of 49 entries", [&] {
             Bytes b = splice(p, f.at[17], f.at[17], Bytes(13, 0));
             putU32(b, f.at[16], 49);
             return b;
         }},
        {"TLB count of 256", setWord(f.at[16], 256)},
        {"TLB valid flag 2", setByte(f.at[16] + 4 + 12, 2)},
        {"deferred count 4097", setWord(f.at[17], 4097)},
        {"deferred packet above 16 MiB", setWord(f.at[17] + 4, 0x1000001)},
        {"cut inside the deferred packet", [&] { return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(f.at[17] + 8 + 10)); }},
        {"GIF record count 4097", setWord(f.at[18], 4097)},
        {"GIF record flag 2", setByte(f.at[18] + 4, 2)},
        {"GIF record blob above 32 MiB", setWord(f.at[18] + 4 + 9, 0x2000001)},
        {"VIF0 record count 4097", setWord(f.at[19], 4097)},
        {"VIF1 record count 0xFFFFFFFF", setWord(f.at[20], 0xFFFFFFFF)},
        {"completion count 4097", setWord(f.at[21], 4097)},
        {"completion flag 2", setByte(f.at[22], 2)},
        {"region count 4097", setWord(f.at[23], 4097)},
        {"region bit count above 0x800000", setWord(f.at[23] + 12, 0x800001)},
        {"timer phase at the clock rate", setWord(f.at[8] + 24 + 16, 294912000)},
        {"completion of channel 10", setWord(f.at[21] + 4, 10)},
        {"code region whose end is not above its start", [&] {
             Bytes region(12, 0);
             putU32(region, 0, 0x100020), putU32(region, 4, 0x100020);  // no words, no bitmap bytes
             return splice(p, f.at[23] + 4, f.at[24], region);
         }},
        {"code region bit count that does not match its bounds", setWord(f.at[23] + 12, 1)},
        {"IOP RAM length 0x100000", setWord(f.at[24], 0x100000)},
        {"IOP RAM length 0xFFFFFFFF", setWord(f.at[24], 0xFFFFFFFF)},
        {"one byte short of the memories", [&] { return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(f.at[32] - 1)); }},
        {"one byte short of the IOP RAM", [&] { return Bytes(p.begin(), p.end() - 1); }},
    };

    uint8_t* rdram = target.getRDRAM();
    // The payload holds 1 at this address, so a load that copied memory before finding the damage
    // would overwrite the 0x42.
    rdram[0] = 0x42;
    target.writeIoRegister(0x1000F010, 0x99);
    target.writeIoRegister(0x10000010, 0x0080);
    const Bytes before = save(target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damaged = c.edit();
        size_t pos = 0;
        EXPECT_FALSE(target.loadState(damaged.data(), damaged.size(), pos));
        EXPECT_EQ(pos, 0u);
        // A quick look after each case; the full comparison of the saved state is made once, after
        // the loop.
        EXPECT_EQ(rdram[0], 0x42);
    }
    EXPECT_EQ(save(target), before);

    // Cut anywhere inside the header fields.
    for (int field = 1; field <= 24; ++field) {
        for (size_t cut : {f.at[field], f.at[field] + 1}) {
            SCOPED_TRACE(testing::Message() << "cut at field " << field << " offset " << cut);
            size_t pos = 0;
            EXPECT_FALSE(target.loadState(p.data(), cut, pos));
        }
    }
    // A start beyond the end must be refused as well: the unsigned difference between size and
    // position would wrap round to a huge remainder.
    size_t pos = p.size() + 1;
    EXPECT_FALSE(target.loadState(p.data(), p.size(), pos));
    pos = 0;
    EXPECT_FALSE(target.loadState(nullptr, 0, pos));
    EXPECT_EQ(save(target), before);

    PS2Memory bare;  // never initialised: nothing to restore into
    pos = 0;
    EXPECT_FALSE(bare.loadState(p.data(), p.size(), pos));
}

// Two zero counts replace the dense words and their bitmap, so no register is marked as present in
// that store. The register written beforehand must vanish, which shows that loading replaces the
// store and does not merge into it.
TEST_F(Mem0Test, EmptyRegisterStoreRestoresAllZero) {
    const Bytes& p = payload();
    const Layout f = walk(p);
    // Dense count 0 and bitmap count 0.
    Bytes b = splice(p, f.at[13], f.at[15], Bytes(8, 0));
    target.writeIoRegister(0x10007000, 5);
    size_t pos = 0;
    ASSERT_TRUE(target.loadState(b.data(), b.size(), pos));
    EXPECT_FALSE(target.hasRegister(0x10007000));
    EXPECT_FALSE(target.hasRegister(0x1000F010));
    EXPECT_EQ(target.readRegisterRaw(0x1000F010), 0u);
    EXPECT_EQ(target.readRegisterRaw(0x10003002), 0x77u);  // the map is still restored
}

TEST_F(Mem0Test, ShortTlbIsPaddedWithInvalidEntries) {
    const Bytes& p = payload();
    const Layout f = walk(p);
    // Keep the first three entries only.
    Bytes b = splice(p, f.at[16] + 4 + 3 * 13, f.at[17], {});
    // The count must follow the cut: 45 entries of 13 bytes are gone, and a count still at 48
    // would read later fields as entries.
    putU32(b, f.at[16], 3);
    size_t pos = 0;
    ASSERT_TRUE(target.loadState(b.data(), b.size(), pos));
    uint32_t va, pfn, mask;
    // Starts at 1 so that the 0 expected below can come only from the entry read.
    uint8_t valid = 1;
    ASSERT_TRUE(target.readTlbEntry(47, va, pfn, mask, valid));
    EXPECT_EQ(valid, 0);
    // Entry 0 was among the three kept and maps to page 0x100, so offset 0x10 gives 0x100010. The
    // next address belonged to entry 47, which was dropped, and must no longer translate.
    EXPECT_EQ(target.translateOrThrow(0xC0000010), 0x100010u);
    EXPECT_THROW(target.translateOrThrow(0xE0000000), std::runtime_error);
    EXPECT_TRUE(target.writeTlbEntry(47, 0xE0000000, 1, 0, 1));
    // Saving again writes all 48.
    EXPECT_EQ(getU32(save(target), f.at[16]), 48u);
}

}  // namespace
