/*
 * Feeds ELF images to the IRX loader and checks both the reported result and the bytes left in IOP
 * memory. Most images are built by hand: a helper makes a minimal one-segment ELF, and the tests
 * then change single fields or add sections to it. The relocation tests mostly skip the ELF header
 * and hand their own section lists to the relocation step, after writing the instruction words
 * into memory. When a fixture directory is defined, built modules are also compared with copies
 * linked at the same base. The last tests cover file access through a fake host, module names and
 * the argv block.
 */
#include "iop/machine/irx_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "iop/machine/iop_memory.h"
#include "fake_iop_host.h"

using namespace qorv::iop::detail;

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check for emptiness
// themselves.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Values are read as hex. A missing file gives an empty map, and the later at() calls then throw.
std::map<std::string, uint32_t> readMeta(const std::string& path) {
    std::map<std::string, uint32_t> m;
    std::ifstream f(path);
    std::string key, value;
    while (f >> key >> value) m[key] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    return m;
}

// Copies the value in host byte order, which matches the little-endian images on a little-endian
// host. The vector must already reach past at + 4, since nothing is grown here.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }

// An ELF header with one PT_LOAD of the given size at vaddr (its bytes follow the header).
std::vector<uint8_t> oneSegment(uint16_t type, uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
    // 84 is the 52-byte ELF header plus one 32-byte program header, so the segment's bytes start
    // at offset 84.
    std::vector<uint8_t> v(84 + filesz, 0);
    v[0] = 0x7F;
    v[1] = 'E';
    v[2] = 'L';
    v[3] = 'F';
    // Class 1 is 32-bit and data encoding 1 is little-endian.
    v[4] = 1;
    v[5] = 1;
    // Type 0xFF80 marks a relocatable IRX and 2 an executable fixed at its linked address; machine
    // 8 is MIPS.
    put16(v, 16, type);
    put16(v, 18, 8);
    // The entry point is the segment's first byte, and the program header table follows the ELF
    // header directly at 52.
    put32(v, 24, vaddr);
    put32(v, 28, 52);
    put16(v, 40, 52);
    put16(v, 42, 32);
    put16(v, 44, 1);
    // The program header: type PT_LOAD, file offset 84, virtual address, then the sizes in the
    // file and in memory. Fields not set here stay zero.
    put32(v, 52, 1);
    put32(v, 56, 84);
    put32(v, 60, vaddr);
    put32(v, 68, filesz);
    put32(v, 72, memsz);
    // The pattern starts 1, 8, 15, so a test can tell copied bytes from untouched zero memory;
    // byte 1 is 8.
    for (uint32_t i = 0; i < filesz; ++i) v[84 + i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

#ifdef LQ_IRX_FIXTURE_DIR
// The linker's own output for the same base is the expected answer, so a relocation applied
// wrongly shows up as a differing word.
TEST(IrxLoader, GccBuiltModulesMatchLdLinkedAtTheLoadBase) {
    for (const char* name : {"crc", "pairs"}) {
        const std::string dir = LQ_IRX_FIXTURE_DIR;
        const auto irx = readFile(dir + "/" + name + ".irx");
        const auto meta = readMeta(dir + "/" + name + ".txt");
        ASSERT_FALSE(irx.empty()) << name;
        // The first base has a zero low half, so it cannot show mistakes in the low 16 bits;
        // 0xC700 in the second changes LO16 fields and can carry into HI16.
        for (uint32_t base : {0x10000u, 0x1C700u}) {
            IopMemory mem;
            const IrxLoadInfo info = parseIrxElf(irx, mem, base);
            ASSERT_EQ(info.status, kIrxLoaded) << name << ": " << info.error;
            EXPECT_TRUE(info.relocationsOk) << name;
            EXPECT_EQ(info.base, base);
            EXPECT_EQ(info.entry, base + meta.at("entry")) << name;
            EXPECT_EQ(info.gp, base + meta.at("gp")) << name;
            // The size is rounded up to a multiple of 256: 0x1234 would become 0x1300.
            EXPECT_EQ(info.size, (meta.at("memsz") + 255) & ~255u);
            std::ostringstream oracle;
            oracle << dir << "/" << name << ".at-" << std::hex << base << ".bin";
            // The expected image's name carries the base in hex, as in crc.at-1c700.bin.
            const auto linked = readFile(oracle.str());
            ASSERT_FALSE(linked.empty()) << oracle.str();
            std::vector<uint8_t> loaded(linked.size());
            ASSERT_TRUE(mem.readBlock(base, loaded.data(), loaded.size()));
            for (size_t i = 0; i < linked.size(); i += 4) {
                uint32_t a = 0, b = 0;
                // A tail shorter than four bytes is compared with its missing bytes left zero on
                // both sides.
                std::memcpy(&a, loaded.data() + i, std::min<size_t>(4, linked.size() - i));
                std::memcpy(&b, linked.data() + i, std::min<size_t>(4, linked.size() - i));
                ASSERT_EQ(a, b) << name << " base 0x" << std::hex << base << " offset 0x" << i;
            }
            // The range is memsz long, so it includes the zero-filled part that has no bytes in
            // the file.
            EXPECT_TRUE(mem.isWritten(base, meta.at("memsz")));
        }
    }
}
#endif

TEST(IrxLoader, ModulesArePlacedOneAfterAnother) {
    IopMemory mem;
    // Only 0x100 bytes come from the file; the memory size of 0x1234 decides how much room the
    // module takes.
    const auto irx = oneSegment(0xFF80, 0, 0x100, 0x1234);
    IrxLoadInfo a = parseIrxElf(irx, mem, kIrxArenaBegin);
    ASSERT_EQ(a.status, kIrxLoaded);
    EXPECT_EQ(a.base, 0x10000u);
    EXPECT_EQ(a.size, 0x1300u);
    // 0x10000 + 0x1300: the rounded size, not 0x1234, moves the cursor, and the next module starts
    // exactly there.
    EXPECT_EQ(a.nextArenaCursor, 0x11300u);
    EXPECT_EQ(mem.read8(0x10001), 8u);
    IrxLoadInfo b = parseIrxElf(irx, mem, a.nextArenaCursor);
    EXPECT_EQ(b.base, 0x11300u);
    // Exactly reaching the heap is refused.
    IrxLoadInfo full = parseIrxElf(irx, mem, kIrxArenaEnd - 0x1300);
    EXPECT_EQ(full.status, kIrxArenaFull);
    // Starting 0x100 lower leaves a gap of 0x100 below the arena's end, and the same image loads.
    EXPECT_EQ(parseIrxElf(irx, mem, kIrxArenaEnd - 0x1400).status, kIrxLoaded);
}

TEST(IrxLoader, BadImagesAreRefused) {
    IopMemory mem;
    // Each case below copies this loadable image and damages the copy, so the cases do not affect
    // one another.
    auto good = oneSegment(0xFF80, 0, 0x40, 0x40);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint8_t status;
    };
    std::vector<Case> cases;
    // 51 bytes is one short of the ELF header.
    cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.begin() + 51), kIrxBad});
    auto x86 = good;
    // Machine 3 is the Intel 386.
    put16(x86, 18, 3);
    cases.push_back({"not MIPS", x86, kIrxNotMips});
    auto big = good;
    // Byte 5 is the data encoding, where 2 means big-endian; the machine field is still MIPS, yet
    // the same status is expected.
    big[5] = 2;
    cases.push_back({"big-endian", big, kIrxNotMips});
    auto cut = good;
    // The program header still promises 0x40 bytes, but only 0x20 are left after the headers.
    cut.resize(84 + 0x20);
    cases.push_back({"segment past the image", cut, kIrxBad});
    auto wrap = good;
    // In 32 bits 0xFFFFFFF0 + 0x40 gives 0x30, which would pass a plain comparison with the image
    // size.
    put32(wrap, 56, 0xFFFFFFF0);  // p_offset + p_filesz wraps in 32 bits
    cases.push_back({"offset wraps", wrap, kIrxBad});
    auto fat = good;
    put32(fat, 68, 0x50);  // filesz > memsz
    cases.push_back({"filesz above memsz", fat, kIrxBad});
    auto huge = good;
    // 4 MiB, twice the 2 MiB of IOP RAM.
    put32(huge, 72, 0x400000);
    cases.push_back({"larger than RAM", huge, kIrxBad});
    for (const auto& c : cases) EXPECT_EQ(parseIrxElf(c.image, mem, kIrxArenaBegin).status, c.status) << c.name;
}

TEST(IrxLoader, ExecutablesStayWhereLinkedButNeverOverlap) {
    IopMemory mem;
    const auto exe = oneSegment(2, 0x40000, 0x10, 0x200);
    // The executable needs 0x40000 to 0x40200, and this module already holds the first half of
    // that.
    const IopRange modules[] = {{0x3FF00, 0x40100}};
    const IrxLoadInfo refused = parseIrxElf(exe, mem, kIrxArenaBegin, modules);
    EXPECT_EQ(refused.status, kIrxBad);
    // A copied segment would have left 8 here, so zero shows that the overlap was found before any
    // byte was written.
    EXPECT_EQ(mem.read8(0x40001), 0u) << "nothing written";
    const IrxLoadInfo placed = parseIrxElf(exe, mem, kIrxArenaBegin);
    ASSERT_EQ(placed.status, kIrxLoaded);
    EXPECT_EQ(placed.base, 0x40000u);
    // An executable outside the module arena's run of addresses leaves the cursor alone; later
    // loads learn of it through the ranges they are given.
    EXPECT_EQ(placed.nextArenaCursor, kIrxArenaBegin);
    // A relocatable module is placed past it.
    const IopRange taken[] = {{placed.base, placed.base + placed.size}};
    const auto irx = oneSegment(0xFF80, 0, 0x10, 0x100);
    // From 0x3FF80 the module would end at 0x40080, inside the executable, so it moves up to the
    // executable's end at 0x40200.
    EXPECT_EQ(parseIrxElf(irx, mem, 0x3FF80, taken).base, 0x40200u);
    // In the heap arena: a heap block refuses it; otherwise its range is reserved.
    const auto inHeap = oneSegment(2, 0x130000, 0x10, 0x100);
    EXPECT_EQ(parseIrxElf(inHeap, mem, kIrxArenaBegin).status, kIrxLoaded);
    // The load above reserved 0x130000 to 0x130100, so an allocation at that address answers 0,
    // and loading the same executable again is refused.
    EXPECT_EQ(mem.allocate(0x10, 4, 0x130000u), 0u);
    EXPECT_EQ(parseIrxElf(inHeap, mem, kIrxArenaBegin).status, kIrxBad);
    // The top of RAM past the heap holds the stacks of nested calls.
    const struct {
        // The limit is 0x1F0000: 0x1EFF00 + 0x100 ends exactly on it and loads, while 0x200 bytes
        // from the same start run over it.
        uint32_t vaddr, memsz;
        uint8_t status;
    } tops[] = {{0x1EFF00, 0x100, kIrxLoaded}, {0x1EFF00, 0x200, kIrxBad}, {0x1F0000, 0x100, kIrxBad},
                {0x1FFF00, 0x100, kIrxBad}};
    for (const auto& t : tops) {
        // New memory for each case, so a range reserved by one load cannot cause the refusal of
        // the next.
        IopMemory fresh;
        const IrxLoadInfo top = parseIrxElf(oneSegment(2, t.vaddr, 0x10, t.memsz), fresh, kIrxArenaBegin);
        EXPECT_EQ(top.status, t.status) << std::hex << t.vaddr << "+" << t.memsz;
        if (t.status == kIrxBad) {
            EXPECT_EQ(top.error, "executable overlaps the nested-call stacks");
            EXPECT_EQ(fresh.read8(t.vaddr + 1), 0u) << "nothing written";
        }
    }
}

TEST(IrxLoader, RelocationTable) {
    IopMemory mem;
    // Image: one REL section at offset 0 with the entries, an empty symbol table.
    auto run = [&](std::vector<std::pair<uint32_t, uint32_t>> rel, uint32_t base) {
        // The 16 extra zero bytes are a symbol table holding just the null symbol.
        std::vector<uint8_t> image(rel.size() * 8 + 16, 0);
        for (size_t i = 0; i < rel.size(); ++i) {
            put32(image, i * 8, rel[i].first);
            put32(image, i * 8 + 4, rel[i].second);
        }
        IrxSection secs[3];
        // Type 9 is REL with 8-byte entries; its link field, 2, names the symbol table in the next
        // slot.
        secs[1] = {0, 9, 0, 0, 0, static_cast<uint32_t>(rel.size() * 8), 2, 0, 4, 8};
        // Type 2 is a symbol table, placed right after the entries, with 16 bytes per symbol.
        secs[2] = {0, 2, 0, 0, static_cast<uint32_t>(rel.size() * 8), 16, 0, 0, 4, 16};
        return applyIrxRelocations(secs, image, base, base, true, mem);
    };
    // A jal whose target field is 0x10 words, or byte 0x40. Adding the base gives 0x10040, and
    // shifted right by 2 that is 0x4010.
    mem.write32(0x10000, 0x0C000010);
    EXPECT_TRUE(run({{0, 4}}, 0x10000));
    EXPECT_EQ(mem.read32(0x10000), 0x0C004010u);
    // HI16 0 + LO16 0x8000 with S = 0x10000: 0x10000 - 0x8000 = 0x8000 = S + sext(0x8000).
    mem.write32(0x10000, 0x3C080000);
    mem.write32(0x10004, 0x25088000);
    EXPECT_TRUE(run({{0, 5}, {4, 6}}, 0x10000));
    EXPECT_EQ(mem.read32(0x10000), 0x3C080001u);
    EXPECT_EQ(mem.read32(0x10004), 0x25088000u);
    // Unsupported type and a place outside RAM fail but the rest is applied.
    mem.write32(0x10008, 5);
    // 0x10000 + 0x1FFFF0 is past the 2 MiB of RAM and type 7 is not supported, yet the R_MIPS_32
    // after them still turns 5 into 0x10005.
    EXPECT_FALSE(run({{0x1FFFF0, 2}, {8, 7}, {8, 2}}, 0x10000));
    EXPECT_EQ(mem.read32(0x18008), 0u);
    EXPECT_EQ(mem.read32(0x10008), 0x10005u);
}

// HI16 / LO16 pairing: each LO16 completes every HI16 of its symbol that waits, in the
// order they came, across the relocation sections of one image; a HI16 that no LO16
// completes stays as it was. Symbols (base 0x10000): 1 = 0x11234, 2 = 0x18800, 3 = the
// absolute 0x20000. The words are lui t0 / addiu t0 with the given immediates.
TEST(IrxLoader, Hi16WaitsForTheNextLo16OfItsSymbol) {
    // The immediate is not part of a REL entry: it is the addend, stored in the instruction word
    // itself.
    struct Rel {
        uint32_t offset, type, symbol, immediate;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Rel>> sections;
        std::map<uint32_t, uint16_t> want;  // offset -> immediate afterwards
    };
    constexpr uint32_t kHi = 5, kLo = 6, kBase = 0x10000;
    // In the first case 0x11234 + 0x10 = 0x11244, so LO16 is 0x1244 and the HI16 immediates 0 and
    // 1 become 1 and 2. With interleaved symbols, 0x100000 + 0x7FF0 + 0x11234 = 0x119224: LO16 is
    // 0x9224, and since that is negative when sign-extended, HI16 rounds up to 0x12.
    const Case cases[] = {
        {"two HI16 before one LO16",
         {{{0, kHi, 1, 0}, {4, kHi, 1, 1}, {8, kLo, 1, 0x10}}},
         {{0, 1}, {4, 2}, {8, 0x1244}}},
        {"interleaved symbols",
         {{{0, kHi, 1, 0x10}, {4, kHi, 2, 0}, {8, kLo, 2, 0}, {12, kLo, 1, 0x7FF0}}},
         {{0, 0x12}, {4, 2}, {8, 0x8800}, {12, 0x9224}}},
        {"a later LO16 finds its HI16 already completed",
         {{{0, kHi, 1, 0}, {4, kLo, 1, 0}, {8, kLo, 1, 0x8000}}},
         {{0, 1}, {4, 0x1234}, {8, 0x9234}}},
        {"HI16 left waiting at the end",
         {{{0, kHi, 3, 5}, {4, kLo, 1, 0}, {8, kHi, 1, 7}}},
         {{0, 5}, {4, 0x1234}, {8, 7}}},
        {"across sections",
         {{{0, kHi, 2, 0}, {12, kHi, 1, 3}}, {{4, kLo, 2, 0x10}}, {{8, kLo, 1, 0xFFFF}}},
         {{0, 2}, {4, 0x8810}, {8, 0x1233}, {12, 4}}},
    };
    for (const Case& c : cases) {
        IopMemory mem;
        // Image: the symbol table, then each REL section's entries.
        std::vector<uint8_t> image(64, 0);
        // Each pair is a value and a section index, stored at bytes 4 and 14 of a 16-byte entry.
        // Index 1 makes the value relative to the base, so 0x1234 means 0x11234.
        const uint32_t symbols[][2] = {{0, 0}, {0x1234, 1}, {0x8800, 1}, {0x20000, 0}};
        for (uint32_t i = 0; i < 4; ++i) {
            put32(image, i * 16 + 4, symbols[i][0]);
            put16(image, i * 16 + 14, static_cast<uint16_t>(symbols[i][1]));
        }
        std::vector<IrxSection> secs(2);
        secs[1] = {0, 2, 0, 0, 0, 64, 0, 0, 4, 16};
        for (const auto& rels : c.sections) {
            // Taken before the entries are appended, so it is the file offset of this section's
            // first entry.
            const auto at = static_cast<uint32_t>(image.size());
            for (const Rel& r : rels) {
                image.resize(image.size() + 8);
                put32(image, image.size() - 8, r.offset);
                // The info word holds the symbol above the type byte: symbol 2 with LO16 gives
                // 0x206.
                put32(image, image.size() - 4, r.symbol << 8 | r.type);
                // The word to be relocated goes straight into memory, since no segment is loaded
                // in this test.
                mem.write32(kBase + r.offset, (r.type == kHi ? 0x3C080000u : 0x25080000u) | r.immediate);
            }
            // Link 1 points at the symbol table above. Each inner list becomes a section of its
            // own, in order, which lets a HI16 wait across sections.
            secs.push_back({0, 9, 0, 0, at, static_cast<uint32_t>(rels.size() * 8), 1, 0, 4, 8});
        }
        EXPECT_TRUE(applyIrxRelocations(secs, image, kBase, kBase, true, mem)) << c.name;
        for (const auto& [offset, immediate] : c.want)
            EXPECT_EQ(mem.read32(kBase + offset) & 0xFFFF, immediate) << c.name << " at +" << offset;
    }
}

// Relocation sections whose headers all name the same entries apply no more entries in
// all than the image's bytes can hold: every R_MIPS_32 here adds the base once more.
TEST(IrxLoader, OverlappingRelocationSectionsApplyNoMoreThanTheImageHolds) {
    constexpr uint32_t kEntries = 16, kBase = 0x10000;
    std::vector<uint8_t> image(kEntries * 8, 0);
    // The offset stays 0 and type 2 is R_MIPS_32 with symbol 0, so all 16 entries add to the same
    // word.
    for (uint32_t i = 0; i < kEntries; ++i) put32(image, i * 8 + 4, 2);
    std::vector<IrxSection> secs(1);
    // A thousand headers describe the same 128 bytes, which would come to 16000 entries if each
    // were honoured.
    for (int i = 0; i < 1000; ++i) secs.push_back({0, 9, 0, 0, 0, kEntries * 8, 0, 0, 4, 8});
    IopMemory mem;
    // False reports that sections were left out, although the first one was applied.
    EXPECT_FALSE(applyIrxRelocations(secs, image, kBase, kBase, true, mem));
    EXPECT_EQ(mem.read32(kBase), kEntries * kBase) << "the first section alone";
    // The null section and one REL section stay within the limit. Memory still holds the earlier
    // sum, so 16 more additions double it to 0x200000.
    std::vector<IrxSection> once(secs.begin(), secs.begin() + 2);
    EXPECT_TRUE(applyIrxRelocations(once, image, kBase, kBase, true, mem));
    EXPECT_EQ(mem.read32(kBase), 2 * kEntries * kBase);
}

// A damaged section of a million HI16 that nothing completes, then a million LO16 of
// another symbol, loads in time linear in its size; one last LO16 then completes all the
// waiting HI16 at once.
TEST(IrxLoader, ALargeSectionOfUnpairedHi16Loads) {
    constexpr uint32_t kWaiting = 1000000, kBase = 0x10000;
    auto image = oneSegment(0xFF80, 0, 16, 16);
    put32(image, 84, 0x3C080000);  // lui t0, 0
    put32(image, 88, 0x25080010);  // addiu t0, t0, 0x10
    const auto rel = static_cast<uint32_t>(image.size());
    const uint32_t entries = 2 * kWaiting + 1;
    // Room for the entries, then for three section headers of 40 bytes each.
    image.resize(rel + entries * 8 + 3 * 40);
    for (uint32_t i = 0; i < entries; ++i) {
        const bool hi = i < kWaiting;
        put32(image, rel + i * 8, hi ? 0 : 4);
        // The order is a million HI16 of symbol 1, a million LO16 of symbol 2, and last the one
        // LO16 of symbol 1 that completes the waiting ones.
        put32(image, rel + i * 8 + 4, hi ? (1u << 8 | 5) : i + 1 < entries ? (2u << 8 | 6) : (1u << 8 | 6));
    }
    // Section headers: null, the loaded bytes, the REL section (no symbol table).
    const uint32_t shoff = rel + entries * 8;
    // The ELF header learns of the section table here: its offset, the entry size of 40 and the
    // count of 3.
    put32(image, 32, shoff);
    put16(image, 46, 40);
    put16(image, 48, 3);
    // Section 1 is program data that takes up memory: the 16 loaded bytes at file offset 84.
    put32(image, shoff + 40 + 4, 1);
    put32(image, shoff + 40 + 8, 2);
    put32(image, shoff + 40 + 16, 84);
    put32(image, shoff + 40 + 20, 16);
    // Section 2 is REL. Its info field names section 1 as the target, and its link field stays 0,
    // so no symbol table is attached.
    put32(image, shoff + 80 + 4, 9);
    put32(image, shoff + 80 + 16, rel);
    put32(image, shoff + 80 + 20, entries * 8);
    put32(image, shoff + 80 + 28, 1);
    put32(image, shoff + 80 + 36, 8);
    IopMemory mem;
    const IrxLoadInfo info = parseIrxElf(image, mem, kBase);
    ASSERT_EQ(info.status, kIrxLoaded) << info.error;
    EXPECT_TRUE(info.relocationsOk);
    // Every completion adds (base + 0x8000 + 0x10) >> 16 = 1 to the HI16 immediate.
    EXPECT_EQ(mem.read32(kBase), 0x3C080000u | (kWaiting & 0xFFFF));
    // The base's low half is zero, so even a million LO16 passes over this word leave its
    // immediate at 0x10.
    EXPECT_EQ(mem.read32(kBase + 4), 0x25080010u);
}

// A host with its files in memory: paths maps guest names to host names, files holds contents by
// host name, and opened logs every attempt to open.
struct FileHost : qorv::iop::test::FakeIopHost {
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, std::string> paths;
    std::vector<std::string> opened;
    std::map<uint64_t, std::string> handles;
    std::string resolveHostPath(std::string_view guest) override {
        auto it = paths.find(std::string(guest));
        // An empty string tells the caller that the guest path has no host file.
        return it == paths.end() ? std::string() : it->second;
    }
    uint64_t openHostFile(std::string_view host) override {
        // Logged before the lookup, so attempts on files that do not exist are seen as well.
        opened.emplace_back(host);
        if (!files.count(std::string(host))) return 0;
        // Handles count up from 1 because 0 means failure. Closing removes nothing, so the map's
        // size is always the newest handle.
        handles[handles.size() + 1] = std::string(host);
        return handles.size();
    }
    bool hostFileSize(uint64_t h, uint64_t& size) override {
        size = files.at(handles.at(h)).size();
        return true;
    }
    bool readHostFile(uint64_t h, int64_t offset, void* dst, uint64_t length, uint64_t& got) override {
        const auto& f = files.at(handles.at(h));
        // A read past the end is cut to what is left. The offset must not exceed the file size, or
        // the unsigned subtraction wraps.
        got = std::min<uint64_t>(length, f.size() - static_cast<uint64_t>(offset));
        std::memcpy(dst, f.data() + offset, got);
        return true;
    }
    void closeHostFile(uint64_t) override {}
};

TEST(IrxLoader, FilesComeOnlyFromResolvedHostPaths) {
    FileHost host;
    host.files["/disc/A.IRX"] = {1, 2, 3};
    // This file is stored under the guest spelling itself, so it would open if the reader passed
    // an unresolved name to the host.
    host.files["cdrom0:\\B.IRX"] = {4};
    host.files["/disc/EMPTY"] = {};
    host.paths["cdrom0:\\A.IRX"] = "/disc/A.IRX";
    host.paths["cdrom0:\\EMPTY"] = "/disc/EMPTY";
    std::vector<uint8_t> out;
    EXPECT_TRUE(readIrxFile(host, "cdrom0:\\A.IRX", out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(readIrxFile(host, "cdrom0:\\B.IRX", out));
    // This one resolves and opens, but a file of no bytes still counts as a failure.
    EXPECT_FALSE(readIrxFile(host, "cdrom0:\\EMPTY", out));
    // B.IRX is absent from the log, so the unresolved name was dropped before any open.
    EXPECT_EQ(host.opened, (std::vector<std::string>{"/disc/A.IRX", "/disc/EMPTY"}));
}

TEST(IrxLoader, ModuleNamesAndTheArgvBlock) {
    // The name starts after the last backslash or colon, and the ";1" version suffix stays on it.
    EXPECT_EQ(irxModuleName("cdrom0:\\MODULES\\DRIVER.IRX;1"), "DRIVER.IRX;1");
    EXPECT_EQ(irxModuleName("host0:driver.irx"), "driver.irx");
    EXPECT_EQ(irxModuleName("plain"), "plain");
    const char args[] = "-v\0size=4";  // 9 bytes, the last string without its NUL
    uint32_t argc = 0;
    // 0x120000 is the guest address the block is meant for, and the pointers inside it are based
    // on that. The module name comes first, so two argument strings make argc 3.
    const auto block = buildIrxArgv(0x120000, "MOD.IRX", reinterpret_cast<const uint8_t*>(args), 9, argc);
    ASSERT_EQ(argc, 3u);
    uint32_t argv[4];
    std::memcpy(argv, block.data(), sizeof argv);
    // As in C, a null pointer follows the last argument.
    EXPECT_EQ(argv[3], 0u);
    // Turns a guest pointer back into an offset in the block, then reads up to the NUL.
    auto str = [&](uint32_t a) { return std::string(reinterpret_cast<const char*>(block.data() + (a - 0x120000))); };
    EXPECT_EQ(str(argv[0]), "MOD.IRX");
    EXPECT_EQ(str(argv[1]), "-v");
    EXPECT_EQ(str(argv[2]), "size=4");
    // The input lacked the last NUL, so the builder has to add it; str relies on it to stop inside
    // the block.
    EXPECT_EQ(block.back(), 0);
}

}  // namespace
