/*
 * Checks how the IOP side links modules: import stubs in guest memory are traced back to their
 * table header, and the library name, version and function number found there are looked up among
 * the registered export tables. The helpers write both kinds of table into an `IopMemory`, and a
 * registry built on that memory reads them from there. `LoadcoreHle` drives the same registry
 * through guest registers. Stub descriptions are cached, so several tests change memory and check
 * whether the next call sees the old or the new text.
 */
#include "iop/machine/export_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iop/machine/iop_memory.h"

using namespace qorv::iop::detail;

namespace {

LibraryId idOf(const char* s) { return importLibraryId(s, std::strlen(s)); }

// Two names may share one id, as `threadman` and `thbase` do. A longer name that merely begins
// with a known one is a different library.
TEST(ImportLibraryId, NamesMatchWholeIgnoringCase) {
    EXPECT_EQ(idOf("threadman"), kLibThbase);
    EXPECT_EQ(idOf("THREADMAN"), kLibThbase);
    EXPECT_EQ(idOf("thbase"), kLibThbase);
    EXPECT_EQ(idOf("threadmanx"), kLibOther);
    EXPECT_EQ(idOf("loadcore"), kLibLoadcore);
    EXPECT_EQ(idOf("dmacman"), kLibDmacman);
    EXPECT_EQ(idOf(""), kLibOther);
}

// Writes an import table at `at` with stubs for the given function numbers.
uint32_t importTable(IopMemory& m, uint32_t at, const char* name, uint16_t version, std::initializer_list<uint16_t> fns) {
    m.write32(at, ExportRegistry::kImportMagic);
    m.write16(at + 8, version);
    // The field is 8 bytes, padded with zeros. A name of exactly 8 characters fills it and has no
    // NUL, so readers must stop at the length.
    char field[8] = {};
    std::memcpy(field, name, std::min<size_t>(8, std::strlen(name)));
    m.writeBlock(at + 12, field, 8);
    uint32_t x = at + 20;
    for (uint16_t f : fns) {
        // Each stub is a MIPS `jr ra` whose delay slot carries the function number in its low 16
        // bits. A pair of zero words ends the list.
        m.write32(x, 0x03E00008);
        m.write32(x + 4, 0x24000000u | f);
        x += 8;
    }
    m.write32(x, 0);
    m.write32(x + 4, 0);
    return at + 20;
}

// The header has the same layout as an import table's, but the entries are single function
// addresses ended by one zero word. The result is the table's start, not its first entry.
uint32_t exportTable(IopMemory& m, uint32_t at, const char* name, uint16_t version, std::initializer_list<uint32_t> fns) {
    m.write32(at, ExportRegistry::kExportMagic);
    m.write16(at + 8, version);
    char field[8] = {};
    std::memcpy(field, name, std::min<size_t>(8, std::strlen(name)));
    m.writeBlock(at + 12, field, 8);
    uint32_t x = at + 20;
    for (uint32_t f : fns) {
        m.write32(x, f);
        x += 4;
    }
    m.write32(x, 0);
    return at;
}

TEST(ExportRegistry, StubsAreFoundByTheBackScanAndCached) {
    IopMemory mem;
    ExportRegistry reg(mem);
    const uint32_t first = importTable(mem, 0x20000, "sysclib8", 0x0101, {4, 7, 9});
    ImportCall call;
    // The third stub lies 16 bytes after the first. The top address bit selects another view of
    // the same memory, so it must be dropped before the scan.
    ASSERT_TRUE(reg.resolveImportStub(0x80000000u | (first + 16), 0x24000009, call));
    EXPECT_EQ(call.libraryName(), "sysclib8");  // 8 characters, no NUL
    EXPECT_EQ(call.functionNumber, 9);
    EXPECT_EQ(call.version, 0x0101);
    EXPECT_EQ(call.libraryId, kLibOther);
    // The header's page is now marked as code, which is how later writes to it get noticed.
    EXPECT_TRUE(mem.isCode(0x20000));
    // A stub whose pair chain is broken is no import.
    const uint32_t second = importTable(mem, 0x30000, "sysclib", 0x0101, {1, 2});
    mem.write32(second, 0);
    mem.write32(second + 4, 0);
    EXPECT_FALSE(reg.resolveImportStub(second + 8, 0x24000002, call));
    // Too far below: the header must be within 64 KiB.
    EXPECT_FALSE(reg.resolveImportStub(first + 0xFFF8, 0x24000001, call));
    // A long table: the scan reaches a header 65532 bytes below the stub, not one further.
    constexpr uint32_t kLong = 0x60000, kStubs = 8192;
    importTable(mem, kLong, "longlib", 0x0101, {});
    for (uint32_t k = 0; k < kStubs; ++k) {
        mem.write32(kLong + 20 + 8 * k, 0x03E00008);
        // The last reachable stub is number 8189: 20 + 8 * 8189 = 65532 bytes above the header.
        // Number 8190 would be at 65540, over 64 KiB.
        mem.write32(kLong + 24 + 8 * k, 0x24000000u | (k & 0xFFFF));
    }
    ASSERT_TRUE(reg.resolveImportStub(kLong + 20 + 8 * 600, 0x24000000u | 600, call)) << "4.8 KiB above";
    EXPECT_EQ(call.functionNumber, 600);
    ASSERT_TRUE(reg.resolveImportStub(kLong + 20 + 8 * 8189, 0x24000000u | 8189, call));
    EXPECT_EQ(call.libraryName(), "longlib");
    EXPECT_EQ(call.functionNumber, 8189);
    EXPECT_FALSE(reg.resolveImportStub(kLong + 20 + 8 * 8190, 0x24000000u | 8190, call)) << "65540 below";
    // A write into the table's page makes the next call rescan.
    ASSERT_TRUE(reg.resolveImportStub(first, 0x24000004, call));
    // Goes through the memory's own write, unlike a change made straight in its RAM array, so the
    // cached description is dropped and the new name is read.
    mem.writeBlock(0x20000 + 12, "stdio\0\0\0", 8);
    ASSERT_TRUE(reg.resolveImportStub(first, 0x24000004, call));
    EXPECT_EQ(call.libraryId, kLibStdio);
}

// A store drops the cached descriptions made from the words it writes and keeps the
// others: the names below are changed behind the bus's back, so a kept description
// still gives the old one.
TEST(ExportRegistry, AStoreDropsOnlyTheDescriptionsOverItsWords) {
    IopMemory mem;
    ExportRegistry reg(mem);
    const uint32_t one = importTable(mem, 0x20000, "sysclib", 0x0101, {4});
    const uint32_t two = importTable(mem, 0x24100, "stdio", 0x0101, {4});
    ImportCall call;
    ASSERT_TRUE(reg.resolveImportStub(one, 0x24000004, call));
    ASSERT_TRUE(reg.resolveImportStub(two, 0x24000004, call));
    std::memcpy(mem.ram() + 0x20000 + 12, "intrman\0", 8);
    std::memcpy(mem.ram() + 0x24100 + 12, "thsemap\0", 8);
    // This word ends the second table's list and is not part of the stub's description, although
    // it lies right behind it.
    mem.write32(two + 8, 0);      // beside the second table's stub
    mem.write32(0x20000 + 4, 0);  // into the first table's header
    ASSERT_TRUE(reg.resolveImportStub(one, 0x24000004, call));
    EXPECT_EQ(call.libraryName(), "intrman");
    ASSERT_TRUE(reg.resolveImportStub(two, 0x24000004, call));
    EXPECT_EQ(call.libraryName(), "stdio");
    mem.write32(two, 0x03E00008);  // the stub itself, with the same word
    ASSERT_TRUE(reg.resolveImportStub(two, 0x24000004, call));
    EXPECT_EQ(call.libraryName(), "thsemap");
}

TEST(ExportRegistry, ExportsResolveByMajorVersionHighestMinor) {
    IopMemory mem;
    ExportRegistry reg(mem);
    LoadcoreHle loadcore(mem, reg);
    IopCpuState cpu;
    exportTable(mem, 0x40000, "mylib", 0x0101, {0x41000, 0x41010});
    exportTable(mem, 0x40100, "mylib", 0x0104, {0x42000, 0x42010});
    // The loader takes its argument in register 4 and answers in register 2, the MIPS a0 and v0.
    // Function 6 registers the table at that address.
    for (uint32_t t : {0x40000u, 0x40100u}) {
        cpu.gpr[4] = t;
        ASSERT_TRUE(loadcore.handle(6, cpu));
        EXPECT_EQ(cpu.gpr[2], 0u);
    }
    ImportCall call;
    call.name = "MYLIB";
    call.nameLength = 5;
    call.version = 0x0102;
    call.functionNumber = 1;
    // The call asks for 1.2. Both tables have major version 1, so the higher minor, 1.4, wins, and
    // its entry 1 is 0x42010.
    EXPECT_EQ(reg.resolve(call), 0x42010u);
    call.version = 0x0201;
    // No table has major version 2, and another major version is never used in its place.
    EXPECT_EQ(reg.resolve(call), 0u);
    call.version = 0x0102;
    call.functionNumber = 2;
    // Both tables hold two functions, so number 2 is past the end and resolves to nothing.
    EXPECT_EQ(reg.resolve(call), 0u);
    // Loader function 11 finds a library by an import-style header.
    const uint32_t header = 0x50000;
    importTable(mem, header, "mylib", 0x0103, {});
    cpu.gpr[4] = header;
    ASSERT_TRUE(loadcore.handle(11, cpu));
    // The answer is the address of the function list, 20 bytes into the table, not the table
    // itself.
    EXPECT_EQ(cpu.gpr[2], 0x40100u + 20);
    mem.writeBlock(header + 12, "nobody\0\0", 8);
    loadcore.handle(11, cpu);
    EXPECT_EQ(cpu.gpr[2], 0u);
    // Registering again replaces; releasing the unknown fails.
    exportTable(mem, 0x40000, "mylib", 0x0105, {0x43000});
    cpu.gpr[4] = 0x40000;
    loadcore.handle(10, cpu);
    // The table at 0x40000 is counted once even though it was registered twice. It is now version
    // 1.5 and wins over 1.4 in the next lookup.
    EXPECT_EQ(reg.size(), 2u);
    call.functionNumber = 0;
    EXPECT_EQ(reg.resolve(call), 0x43000u);
    cpu.gpr[4] = 0x60000;
    loadcore.handle(7, cpu);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
    cpu.gpr[4] = 0x60000;
    loadcore.handle(6, cpu);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu) << "bad magic";
    // False means that the loader does not implement this function at all. That differs from a
    // handled call that answers an error in register 2.
    EXPECT_FALSE(loadcore.handle(2, cpu));
    EXPECT_FALSE(loadcore.handle(19, cpu));
    // Mode bits 1 and 2 only.
    cpu.gpr[4] = 0x40100;
    // Every bit is set, but only bits 1 and 2 may be stored: 2 + 4 = 6, in the halfword 10 bytes
    // into the table.
    cpu.gpr[5] = 0xFF;
    ASSERT_TRUE(loadcore.handle(27, cpu));
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(mem.read16(0x4010A), 6u);
    cpu.gpr[4] = 0;
    loadcore.handle(27, cpu);
    EXPECT_EQ(static_cast<int32_t>(cpu.gpr[2]), -214);
}

TEST(ExportRegistry, TooManyFunctionsRegisterNothing) {
    IopMemory mem;
    ExportRegistry reg(mem);
    mem.write32(0x40000, ExportRegistry::kExportMagic);
    // 1025 functions with no zero word among them: the count passes the limit before an end is
    // found, and nothing is registered.
    for (uint32_t i = 0; i < 1025; ++i) mem.write32(0x40014 + 4 * i, 0x1000 + i);
    EXPECT_FALSE(reg.registerTable(0x40000));
    EXPECT_EQ(reg.size(), 0u);
    // A zero in place of the last entry leaves exactly 1024 functions, which is still accepted.
    mem.write32(0x40014 + 4 * 1024, 0);
    EXPECT_TRUE(reg.registerTable(0x40000));
}

TEST(ExportRegistry, StateRoundTripsAndBadPiecesAreRefused) {
    IopMemory mem;
    ExportRegistry reg(mem);
    exportTable(mem, 0x40000, "mylib", 0x0101, {0x41000, 0x41010});
    ASSERT_TRUE(reg.registerTable(0x40000));
    const uint32_t stub = importTable(mem, 0x20000, "mylib", 0x0101, {1});
    ImportCall call;
    // Fills `call` from a real stub, so the same request can be put to the restored registry
    // below.
    ASSERT_TRUE(reg.resolveImportStub(stub, 0x24000001, call));
    std::vector<uint8_t> piece;
    reg.writeState(piece);

    ExportRegistry other(mem);
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    EXPECT_EQ(other.resolve(call), 0x41010u);
    const uint64_t g = reg.generation();
    // `readState` starts at `pos` and moves it past what it used, so it has to be set back before
    // the second read.
    pos = 0;
    ASSERT_TRUE(reg.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(reg.generation(), g + 1) << "stubs recognised before are scanned again";

    // A refusal must also leave no trace: the position stays at 0 and the registry empty, so the
    // caller can tell that nothing was half loaded.
    auto refused = [&](std::vector<uint8_t> bad) {
        ExportRegistry fresh(mem);
        size_t p = 0;
        return !fresh.readState(bad.data(), bad.size(), p) && p == 0 && fresh.size() == 0;
    };
    auto v2 = piece;
    v2[0] = 2;
    EXPECT_TRUE(refused(v2));
    auto many = piece;
    // The count is stored low byte first: 0x01 and 0x10 make 0x1001, or 4097.
    many[4] = 0x01;
    many[5] = 0x10;  // 4097
    EXPECT_TRUE(refused(many));
    auto longName = piece;
    // The same byte order gives 0x012C, a name length of 300.
    longName[18] = 0x2C;
    longName[19] = 0x01;  // 300
    EXPECT_TRUE(refused(longName));
    auto cut = piece;
    // One missing byte at the end is enough to refuse the piece, even though all before it reads
    // well.
    cut.pop_back();
    EXPECT_TRUE(refused(cut));
}

}  // namespace
