/*
 * Builds small executables in memory, writes them to a temporary folder, runs loadElf on them and
 * checks what changed: guest RAM, scratchpad, code regions, heap words, module records and the
 * exact text on standard error. Seg and makeElf describe an image field by field, so a header can
 * lie about the file; the fixture's load and loadPath then do the loading and capture the output.
 * One runtime serves a whole test suite, so SetUp wipes what the previous load left, and tests
 * that loop over cases call it again by hand. The last part loads programs built by a real cross
 * toolchain and takes readelf's listing as the reference.
 */
#include "runtime/elf_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iop/elf_load_hooks.h"
#include "iop/iop_core.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using lqtest::onPath;

// Bits of the program header's flags word. Of these the tests tie only kPfX to an effect in the
// loader: such a segment becomes a code region.
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;

// Stores little-endian over bytes that already exist: 0x1234 becomes 34 12. The vector does not
// grow here, so at + 1 must be inside it.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Same rule as put16 for four bytes: at + 3 must already be inside the vector.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One program header; `payload` is what goes into the file at `offset` (appended when
// offset is 0), so crafted headers can disagree with the bytes present.
struct Seg {
    uint32_t vaddr = 0x100000;
    // Goes into the header as given and is not derived from the payload, so the two may differ on
    // purpose.
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = kPfR;
    // 1 is PT_LOAD, the type that asks for the segment to be placed in memory.
    uint32_t type = 1;
    // While this is 0, makeElf fills in where the payload landed. Any other value is written to
    // the header untouched and the payload is then left out of the file.
    uint32_t offset = 0;
    Bytes payload;
};

// Seed 0x31 gives 0x31, 0x39, 0x3F, 0x47. Neighbouring bytes differ, so a copy shifted by one byte
// is noticed, and a different seed tells two segments apart. Non-zero bytes cannot be mistaken for
// cleared memory.
Bytes patternBytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7) | 1;  // never zero
    return b;
}

// Makes a consistent segment: the payload has exactly filesz bytes and the remaining memsz -
// filesz bytes are bss. With filesz 0 there is no payload and the file offset stays 0.
Seg loadSeg(uint32_t vaddr, uint32_t filesz, uint32_t memsz, uint32_t flags = kPfR, uint8_t seed = 0x31) {
    Seg s;
    s.vaddr = vaddr;
    s.filesz = filesz;
    s.memsz = memsz;
    s.flags = flags;
    s.payload = patternBytes(filesz, seed);
    return s;
}

// A minimal EE executable: file header, program headers right after it, payloads.
Bytes makeElf(uint32_t entry, std::vector<Seg> segs, uint16_t phentsize = 32) {
    // The 32-bit ELF file header is 52 bytes long, so the table starts directly behind it.
    const size_t phoff = 52;
    // Room for all headers is reserved before the first payload is appended. An entry size above
    // 32 leaves zero padding after each entry.
    Bytes b(phoff + phentsize * segs.size(), 0);
    // After the magic come class 1 (32-bit), data 1 (little-endian) and version 1; the refusal
    // cases patch bytes 4 and 5 of these.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof(ident));
    // Type 2 is an executable and machine 8, in the next field, is MIPS; other values in either
    // field are refused.
    put16(b, 16, 2);
    put16(b, 18, 8);
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, static_cast<uint32_t>(phoff));
    put16(b, 40, 52);
    put16(b, 42, phentsize);
    put16(b, 44, static_cast<uint16_t>(segs.size()));
    for (size_t i = 0; i < segs.size(); ++i) {
        Seg& s = segs[i];
        if (s.offset == 0 && !s.payload.empty()) {
            // Payloads start on 16-byte boundaries: with one 32-byte header the file is 84 bytes
            // long, so the first payload goes to 96. The headers come first, so an assigned offset
            // is never 0.
            b.resize((b.size() + 15) & ~size_t{15}, 0);
            s.offset = static_cast<uint32_t>(b.size());
            b.insert(b.end(), s.payload.begin(), s.payload.end());
        }
        const size_t ph = phoff + phentsize * i;
        put32(b, ph + 0, s.type);
        put32(b, ph + 4, s.offset);
        put32(b, ph + 8, s.vaddr);
        // The physical address repeats the virtual one; only the linker-scripted program further
        // down makes the two differ.
        put32(b, ph + 12, s.vaddr);
        put32(b, ph + 16, s.filesz);
        put32(b, ph + 20, s.memsz);
        put32(b, ph + 24, s.flags);
        put32(b, ph + 28, 16);
    }
    return b;
}

Bytes fileBytes(const fs::path& p) {
    const std::string s = lqtest::readFile(p);
    return Bytes(s.begin(), s.end());
}

// Reference value from zlib for the CRC the loader hands to its hooks. The inner call with Z_NULL
// yields zlib's starting value.
uint32_t zlibCrc(const Bytes& b) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

class ElfLoaderTest : public ::testing::Test {
protected:
    // Runs once per suite, so the derived toolchain suite gets a runtime of its own. The raw
    // static pointer owns the object until TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        runtime_ = std::make_unique<PS2Runtime>().release();
        ASSERT_TRUE(runtime_->memory().initialize());
    }
    static void TearDownTestSuite() {
        delete runtime_;
        runtime_ = nullptr;
    }

    // Wipes only what the tests compare from zero. The IOP reset count runs on from test to test,
    // so it has to be compared with a value read just before the load. Calling this again inside a
    // test keeps the same temporary folder.
    void SetUp() override {
        PS2Runtime& rt = *runtime_;
        std::memset(rt.memory().getRDRAM(), 0, PS2Memory::kRdramSize);
        std::memset(rt.memory().getScratchpad(), 0, PS2Memory::kScratchpadSize);
        rt.loadedModules.clear();
        rt.heap().resetWords();
    }
    // The hook registry outlives the test, while the callbacks registered here hold references to
    // vectors local to a test body. A hook left behind would write to a dead vector on the next
    // matching load.
    void TearDown() override {
        ElfLoadHookRegistry& registry = elfLoadHookRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.hooks.clear();
    }

    PS2Runtime& rt() { return *runtime_; }
    uint8_t* rdram() { return rt().memory().getRDRAM(); }
    uint8_t* spr() { return rt().memory().getScratchpad(); }

    // Loads the bytes from a file named `name`; the standard-error output goes to `err`.
    bool load(const Bytes& bytes, std::string& err, const std::string& name = "GAME.ELF") {
        const fs::path p = dir_ / name;
        // Built from an iterator pair, so zero bytes in the image do not end the string. Each case
        // of a loop overwrites the same file name.
        lqtest::writeFile(p, std::string(bytes.begin(), bytes.end()));
        return loadPath(p.string(), err);
    }
    bool loadPath(const std::string& path, std::string& err) {
        // Capturing must be ended before the next capture begins, so nothing may return between
        // these lines. err is replaced on success too.
        testing::internal::CaptureStderr();
        const bool ok = loadElf(rt(), path);
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    // Scans both memories in full, so it means something only if SetUp ran just before the load
    // and nothing else has written since.
    bool guestMemoryAllZero() {
        const uint8_t* r = rdram();
        const uint8_t* s = spr();
        return std::all_of(r, r + PS2Memory::kRdramSize, [](uint8_t v) { return v == 0; }) &&
               std::all_of(s, s + PS2Memory::kScratchpadSize, [](uint8_t v) { return v == 0; });
    }

    static PS2Runtime* runtime_;
    lqtest::EnvGuard env_;
    lqtest::TempDir dir_;
};

PS2Runtime* ElfLoaderTest::runtime_ = nullptr;

// The image spans 0x100000 to 0x3FF000, which gives the module size 0x2FF000 including the gap
// between code and data. The skipped headers sit between and after the real ones, so stopping at
// the first odd entry would lose the data segment.
TEST_F(ElfLoaderTest, LoadsSegmentsZeroesBssAndRecordsTheImage) {
    // Code at 0x100000 (0x20000 bytes, executable), data whose bss ends the image at
    // 0x3FF000; a zero-sized PT_LOAD and a non-load header pointing nowhere are skipped.
    Seg code = loadSeg(0x100000, 0x20000, 0x20000, kPfR | kPfX, 0x11);
    Seg data = loadSeg(0x3FE000, 0x100, 0x1000, kPfR | kPfW, 0x55);
    Seg empty;
    empty.vaddr = 0x1800000;
    empty.memsz = 0;
    // Non-zero, so makeElf keeps it as it is; the range would run past the end of the file.
    empty.offset = 0xFFFFFF00;
    empty.filesz = 0x1000;  // would be refused if looked at
    Seg note;
    // Type 4 is PT_NOTE. Its address is in the register window, where a loadable segment is
    // refused.
    note.type = 4;
    note.vaddr = 0x10000000;
    note.offset = 0xFFFFFFF0;
    note.filesz = note.memsz = 0x100;
    const Bytes elf = makeElf(0x100008, {code, empty, data, note});

    // The fill covers 16 bytes beyond the image end at 0x3FF000, so an overlong clear shows up in
    // the byte checked there.
    std::memset(rdram() + 0x3FE000, 0xCC, 0x1010);  // bss must be cleared, not past its end
    const uint32_t resetsBefore = rt().iopCore()->resetCount();
    std::string err;
    ASSERT_TRUE(load(elf, err)) << err;

    EXPECT_EQ(0, std::memcmp(rdram() + 0x100000, code.payload.data(), 0x20000));
    EXPECT_EQ(0, std::memcmp(rdram() + 0x3FE000, data.payload.data(), 0x100));
    EXPECT_TRUE(std::all_of(rdram() + 0x3FE100, rdram() + 0x3FF000, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(0xCC, rdram()[0x3FF000]);
    EXPECT_EQ(0, rdram()[0x1800000]);

    PS2Memory& mem = rt().memory();
    // The region is half open: the last word at 0x11FFFC belongs to it, 0x120000 does not, and the
    // writable data segment is not code.
    EXPECT_TRUE(mem.isInCodeRegion(0x100000));
    EXPECT_TRUE(mem.isInCodeRegion(0x11FFFC));
    EXPECT_FALSE(mem.isInCodeRegion(0x120000));
    EXPECT_FALSE(mem.isInCodeRegion(0x3FE000));

    EXPECT_EQ(0x100008u, rt().bootContext().pc);
    EXPECT_EQ(0x100008u, rt().registerMirror.pc);
    EXPECT_EQ(0x100008u, rt().loadedEntryPoint);

    GuestHeapState& heap = rt().heap();
    // The heap begins 0x1000 above the image end: 0x3FF000 + 0x1000 = 0x400000, already a multiple
    // of 16.
    EXPECT_EQ(0x400000u, heap.configuredBase);
    EXPECT_EQ(0x400000u, heap.heapStart);
    EXPECT_EQ(0x1FF8000u, heap.heapEnd);
    EXPECT_FALSE(heap.setUp);
    EXPECT_EQ(0x1FF8000u, heap.topFloor);
    EXPECT_EQ(0x2000000u, heap.top);

    ASSERT_EQ(1u, rt().loadedModules.size());
    const LoadedModuleRecord& m = rt().loadedModules[0];
    EXPECT_EQ("GAME.ELF", m.name);
    EXPECT_EQ(0x100000u, m.baseAddress);
    EXPECT_EQ(0x2FF000u, m.size);
    EXPECT_EQ(1, m.flag);
    EXPECT_EQ(resetsBefore + 1, rt().iopCore()->resetCount());
}

// The KSEG and uncached cases reach RDRAM by dropping the top three address bits: 0x80100000
// becomes 0x100000.
TEST_F(ElfLoaderTest, DestinationFollowsTheAddressTranslation) {
    struct Case {
        uint32_t vaddr;
        bool scratchpad;
        uint32_t offset;
    };
    const Case cases[] = {
        {0x80100000, false, 0x100000},  // KSEG0
        {0xA0140000, false, 0x140000},  // KSEG1
        {0x20180000, false, 0x180000},  // uncached mirror
        {0x70000000, true, 0x0},
        {0x70003F00, true, 0x3F00},
        // The KSEG alias of the scratchpad goes to the scratchpad, not to RDRAM 0..0x3FFF.
        {0xF0000100, true, 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vaddr);
        SetUp();
        const Seg s = loadSeg(c.vaddr, 0x80, 0x100, kPfR | kPfW, 0x77);
        std::string err;
        ASSERT_TRUE(load(makeElf(c.vaddr, {s}), err)) << err;
        const uint8_t* dst = (c.scratchpad ? spr() : rdram()) + c.offset;
        EXPECT_EQ(0, std::memcmp(dst, s.payload.data(), 0x80));
        // Looks at the first 16 KB of the memory that should be untouched, which is where a
        // scratchpad offset wrongly applied to RDRAM would land.
        const uint8_t* other = c.scratchpad ? rdram() : spr();
        EXPECT_TRUE(std::all_of(other, other + PS2Memory::kScratchpadSize, [](uint8_t v) { return v == 0; }))
            << "written to the other memory";
        ASSERT_EQ(1u, rt().loadedModules.size());
        // The record keeps the address as written in the header, not the translated one, and its
        // size counts memsz (0x100) rather than the 0x80 bytes in the file.
        EXPECT_EQ(c.vaddr, rt().loadedModules[0].baseAddress);
        EXPECT_EQ(0x100u, rt().loadedModules[0].size);
    }
}

// Both results start from the image end plus 0x1000, rounded up to 16. The heap base is capped at
// 0x1FF8000, and the floor is kept between 0x1FF8000 and 0x2000000. For 0x1FF7F01 the sum is
// 0x1FF8F01, rounded to 0x1FF8F10: the base stops at 0x1FF8000 while the floor takes the full
// value.
TEST_F(ElfLoaderTest, HeapAndStackAreaFollowTheImageEnd) {
    struct Case {
        uint32_t imageEnd;  // 0: the only segment is in the scratchpad
        bool heapSetUp;
        uint32_t base;
        uint32_t floor;
    };
    const Case cases[] = {
        {0x3FF000, false, 0x400000, 0x1FF8000},
        {0x3FF004, false, 0x400010, 0x1FF8000},   // raised to 16
        {0x1FF7000, false, 0x1FF8000, 0x1FF8000},
        {0x1FF7F01, false, 0x1FF8000, 0x1FF8F10},  // heap capped, the stack area gives way
        {0x1FFF000, false, 0x1FF8000, 0x2000000},
        {0x1FFF001, false, 0x1FF8000, 0x2000000},
        {0x2000000, false, 0x1FF8000, 0x2000000},
        {0, false, 0x101000, 0x1FF8000},           // the image end starts at 0x100000
        {0x3FF000, true, 0x123450, 0x1FF8000},     // a heap already set up keeps its base
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.imageEnd << (c.heapSetUp ? " set up" : ""));
        SetUp();
        GuestHeapState& heap = rt().heap();
        // Stands in for a heap configured before the load, which must not be moved.
        if (c.heapSetUp) {
            heap.configuredBase = 0x123450;
            heap.setUp = true;
        }
        // Puts a pure bss segment of 0x100 bytes right below the wanted end. The scratchpad
        // address used for 0 must not count towards the image end.
        const uint32_t vaddr = c.imageEnd ? c.imageEnd - 0x100 : 0x70000000;
        std::string err;
        ASSERT_TRUE(load(makeElf(vaddr, {loadSeg(vaddr, 0, 0x100)}), err)) << err;
        EXPECT_EQ(c.base, heap.configuredBase);
        EXPECT_EQ(c.floor, heap.topFloor);
        EXPECT_EQ(0x2000000u, heap.top);
        if (!c.heapSetUp) {
            EXPECT_EQ(c.base, heap.heapStart);
            EXPECT_EQ(0x1FF8000u, heap.heapEnd);
        }
    }
}

TEST_F(ElfLoaderTest, RefusesMalformedFilesWithoutWritingGuestMemory) {
    // The same path load() uses by default, needed in advance because two of the messages contain
    // it.
    const std::string path = (dir_ / "GAME.ELF").string();
    using Patch = std::function<void(Bytes&)>;
    struct Case {
        const char* name;
        Bytes elf;
        std::string message;
    };
    // This image is 160 bytes: headers up to 84, padding to 96, then 0x40 bytes of payload. The
    // patched cases each break one property of a copy.
    const Bytes good = makeElf(0x100000, {loadSeg(0x100000, 0x40, 0x80)});
    auto patched = [&](const Patch& patch, const Bytes& base) {
        Bytes b = base;
        patch(b);
        return b;
    };
    auto withSeg = [](Seg s) { return makeElf(0x100000, {std::move(s)}); };
    auto segAt = [](uint32_t vaddr, uint32_t filesz, uint32_t memsz) { return loadSeg(vaddr, filesz, memsz); };

    Seg farOffset = segAt(0x100000, 0x100, 0x100);
    farOffset.offset = 0xFFFFFF00;  // offset + filesz wraps to 0 in 32 bits
    // The header asks for bytes 96 to 160, but the file ends at 128.
    Seg pastEnd = segAt(0x100000, 0x40, 0x40);
    pastEnd.payload.resize(0x20);  // the file stops inside the segment
    // In 32 bits the end would come out as 0x1FFFFE0, below the 32 MB limit, so the bounds check
    // has to be done in a wider type or by subtraction.
    Seg wrapMemsz = segAt(0x1FFFFF0, 0, 0xFFFFFFF0);  // address + memsz wraps in 32 bits

    // Limits are probed by a single byte where possible: 0x3F00 + 0x101 is one past the
    // 0x4000-byte scratchpad, and 0x1FFFF00 + 0x101 one past RDRAM. A table offset of 0xFFFFFFF0
    // plus 32 wraps to 0x10 in 32 bits, and 0xFFFF entries of 0xFFFF bytes overflow a signed int
    // product.
    std::vector<Case> cases = {
        {"empty file", {}, "ELF file is too small: " + path},
        {"51 bytes", Bytes(good.begin(), good.begin() + 51), "ELF file is too small: " + path},
        {"bad magic", patched([](Bytes& b) { b[1] = 'X'; }, good), "Invalid ELF magic number"},
        {"64-bit", patched([](Bytes& b) { b[4] = 2; }, good),
         "Unsupported ELF format (expected 32-bit little-endian)."},
        {"big-endian", patched([](Bytes& b) { b[5] = 2; }, good),
         "Unsupported ELF format (expected 32-bit little-endian)."},
        {"x86 machine", patched([](Bytes& b) { put16(b, 18, 3); }, good), "Not a MIPS executable ELF file"},
        {"shared object", patched([](Bytes& b) { put16(b, 16, 3); }, good), "Not a MIPS executable ELF file"},
        {"relocatable", patched([](Bytes& b) { put16(b, 16, 1); }, good), "Not a MIPS executable ELF file"},
        {"short entries", patched([](Bytes& b) { put16(b, 42, 16); }, good),
         "Unsupported ELF program-header entry size: 16"},
        {"table past the file", patched([](Bytes& b) { put32(b, 28, static_cast<uint32_t>(b.size()) - 16); }, good),
         "ELF program-header table is out of range."},
        {"table offset wraps", patched([](Bytes& b) { put32(b, 28, 0xFFFFFFF0); }, good),
         "ELF program-header table is out of range."},
        {"huge counts", patched([](Bytes& b) { put16(b, 42, 0xFFFF); put16(b, 44, 0xFFFF); }, good),
         "ELF program-header table is out of range."},
        {"huge count", patched([](Bytes& b) { put16(b, 44, 0xFFFF); }, good),
         "ELF program-header table is out of range."},
        {"no program headers", patched([](Bytes& b) { put16(b, 44, 0); }, good),
         "ELF contains no loadable PT_LOAD segments."},
        {"only empty segments", withSeg(segAt(0x100000, 0, 0)), "ELF contains no loadable PT_LOAD segments."},
        {"filesz > memsz", withSeg(segAt(0x100000, 0x40, 0x20)), "ELF segment 0 has filesz > memsz."},
        {"segment past the file", withSeg(pastEnd), "ELF segment 0 exceeds file bounds."},
        {"segment offset wraps", withSeg(farOffset), "ELF segment 0 exceeds file bounds."},
        {"scratchpad overrun", withSeg(segAt(0x70000000, 0x10, 0x4001)),
         "ELF segment 0 exceeds scratchpad bounds (vaddr=0x70000000 memsz=0x4001)."},
        {"scratchpad alias overrun", withSeg(segAt(0xF0003F00, 0x10, 0x101)),
         "ELF segment 0 exceeds scratchpad bounds (vaddr=0xf0003f00 memsz=0x101)."},
        {"RDRAM overrun", withSeg(segAt(0x1FFFF00, 0x10, 0x101)),
         "ELF segment 0 exceeds RDRAM bounds (vaddr=0x1ffff00 memsz=0x101)."},
        {"KSEG0 overrun", withSeg(segAt(0x81FFFF00, 0x10, 0x101)),
         "ELF segment 0 exceeds RDRAM bounds (vaddr=0x81ffff00 memsz=0x101)."},
        {"memsz wraps", withSeg(wrapMemsz), "ELF segment 0 exceeds RDRAM bounds (vaddr=0x1fffff0 memsz=0xfffffff0)."},
        {"register window", withSeg(segAt(0x10000000, 0x10, 0x10)),
         "ELF segment 0 exceeds RDRAM bounds (vaddr=0x10000000 memsz=0x10)."},
        {"unbacked address", withSeg(segAt(0x40000000, 0x10, 0x10)),
         "ELF segment 0 exceeds RDRAM bounds (vaddr=0x40000000 memsz=0x10)."},
    };
    // The largest table there can be, inside the file, with nothing loadable in it.
    Bytes manyHeaders(good.begin(), good.begin() + 52);
    // 52 + 32 * 65535 = 2097172 bytes, so the table passes the range check. The entries are zero,
    // thus of type 0, and the scan has to reach the end before it can report that nothing is
    // loadable.
    manyHeaders.resize(52 + 32 * size_t{0xFFFF}, 0);
    put32(manyHeaders, 28, 52);
    put16(manyHeaders, 44, 0xFFFF);
    cases.push_back({"65535 empty headers", manyHeaders, "ELF contains no loadable PT_LOAD segments."});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string err;
        EXPECT_FALSE(load(c.elf, err));
        // Compares the whole output, so a second message or a missing newline fails as well.
        EXPECT_EQ(c.message + "\n", err);
        EXPECT_TRUE(rt().loadedModules.empty());
        EXPECT_TRUE(guestMemoryAllZero());
    }
}

// With 56-byte entries the second header is at 52 + 56 = 108. A fixed step of 32 would read type 0
// from the padding at 84 and miss that segment.
TEST_F(ElfLoaderTest, ProgramHeadersAreSteppedByTheirEntrySize) {
    const Seg a = loadSeg(0x100000, 0x20, 0x20, kPfR, 0x21);
    const Seg b = loadSeg(0x180000, 0x20, 0x20, kPfR, 0x43);
    std::string err;
    ASSERT_TRUE(load(makeElf(0x100000, {a, b}, 56), err)) << err;
    EXPECT_EQ(0, std::memcmp(rdram() + 0x100000, a.payload.data(), 0x20));
    EXPECT_EQ(0, std::memcmp(rdram() + 0x180000, b.payload.data(), 0x20));
    ASSERT_EQ(1u, rt().loadedModules.size());
    EXPECT_EQ(0x80020u, rt().loadedModules[0].size);
}

TEST_F(ElfLoaderTest, TlbMissIsReportedWithTheSegmentAddress) {
    std::string err;
    EXPECT_FALSE(load(makeElf(0x100000, {loadSeg(0xC0000000, 0x10, 0x10)}), err));
    const std::string prefix = "Failed to translate ELF segment 0 virtual address 0xc0000000: ";
    // Has to be fatal: with a shorter message the substr below would throw.
    ASSERT_EQ(prefix, err.substr(0, prefix.size())) << err;
    std::string rest = err.substr(prefix.size());
    // Only the translation's own wording is compared without regard to case. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ("tlb miss for address: 0xc0000000\n", rest);
    EXPECT_TRUE(guestMemoryAllZero());
}

// Segments are checked and copied one after another, so a refusal does not undo earlier copies.
// The second one has file bytes that would just fit, ending at 0x2000000, but its bss reaches
// 0x2000040.
TEST_F(ElfLoaderTest, ALaterBadSegmentLeavesEarlierOnesInPlace) {
    const Seg first = loadSeg(0x100000, 0x40, 0x40);
    const Bytes elf = makeElf(0x100000, {first, loadSeg(0x1FFFFC0, 0x40, 0x80)});
    std::string err;
    EXPECT_FALSE(load(elf, err));
    EXPECT_EQ("ELF segment 1 exceeds RDRAM bounds (vaddr=0x1ffffc0 memsz=0x80).\n", err);
    EXPECT_EQ(0, std::memcmp(rdram() + 0x100000, first.payload.data(), 0x40));
    EXPECT_EQ(0, rdram()[0x1FFFFC0]);
    EXPECT_TRUE(rt().loadedModules.empty());
}

TEST_F(ElfLoaderTest, RefusesAFifoAndAFolderWithoutBlocking) {
    const fs::path fifo = dir_ / "FIFO.ELF";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the loader block in its open, this writer lets it go on (it can open its end
    // only while a reader holds the other), so a regression fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            // A non-blocking open for writing fails while nobody has the FIFO open for reading,
            // hence the retry every 5 ms. Closing it again gives a blocked reader its end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string err;
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_FALSE(loadPath(fifo.string(), err));
    // Must come before the join; if the loader never opened the FIFO, the writer would otherwise
    // retry forever.
    done = true;
    writer.join();
    EXPECT_EQ(err, "Failed to open ELF file: " + fifo.string() + "\n");

    // Opening a folder read-only succeeds on Linux, so a successful open alone does not prove that
    // the path is a regular file.
    fs::create_directories(dir_ / "DIR.ELF");
    EXPECT_FALSE(loadPath((dir_ / "DIR.ELF").string(), err));
    EXPECT_EQ(err, "Failed to open ELF file: " + (dir_ / "DIR.ELF").string() + "\n");
}

TEST_F(ElfLoaderTest, PathConfigurationFollowsTheExecutableEvenWhenLoadingFails) {
    const fs::path missing = dir_ / "game" / "MISSING.ELF";
    std::string err;
    EXPECT_FALSE(loadPath(missing.string(), err));
    EXPECT_EQ("Failed to open ELF file: " + missing.string() + "\n", err);
    // weakly_canonical accepts paths that do not exist, as here, where neither the file nor its
    // folder was created.
    EXPECT_EQ(fs::weakly_canonical(missing), fs::weakly_canonical(getIoPathConfig().bootExecutable));
    EXPECT_EQ(fs::weakly_canonical(dir_ / "game"), fs::weakly_canonical(getIoPathConfig().baseFolder));
}

TEST_F(ElfLoaderTest, CrcOfTheWholeFileMatchesZlibAndSelectsTheHooks) {
    const Bytes elf = makeElf(0x100008, {loadSeg(0x100000, 0x400, 0x400, kPfR | kPfX)});
    const uint32_t crc = zlibCrc(elf);
    std::vector<std::string> called;
    // An empty name and a zero entry or CRC act as wildcards; the fields that are set must all
    // match. The callback keeps a reference to called, which TearDown's clearing of the registry
    // makes valid.
    auto hook = [&](const char* tag, std::string name, uint32_t entry, uint32_t hookCrc) {
        ElfLoadHook h;
        h.moduleName = std::move(name);
        h.entry = entry;
        h.crc = hookCrc;
        h.callback = [&called, tag](PS2Runtime&) { called.push_back(tag); };
        registerElfLoadHook(std::move(h));
    };
    hook("any", "", 0, 0);
    hook("name, other case", "slus_123.45", 0, 0);
    hook("entry and crc", "", 0x100008, crc);
    hook("other crc", "", 0, crc ^ 1);
    // This is the segment's address, while the file's entry point is 0x100008.
    hook("other entry", "", 0x100000, 0);
    // One character short of the real name, so a prefix match would wrongly select it.
    hook("other name", "SLUS_123.4", 0, 0);
    registerElfLoadHook(ElfLoadHook{"", 0, 0, nullptr});  // no callback: ignored

    std::string err;
    ASSERT_TRUE(load(elf, err, "SLUS_123.45")) << err;
    // Hooks run in the order they were registered.
    EXPECT_EQ((std::vector<std::string>{"any", "name, other case", "entry and crc"}), called);
}

// Executables made by Debian's mipsel binutils and gcc: what readelf says is loadable
// must be where it says, with its bss cleared.
class ElfLoaderToolchainTest : public ElfLoaderTest {
protected:
    struct Segment {
        std::string type;
        // 64-bit, so that sums such as vaddr + memsz cannot wrap for the KSEG0 segment.
        uint64_t offset, vaddr, filesz, memsz;
        std::string flags;
    };

    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test too.
    void run(const std::string& tool, const std::vector<std::string>& args) {
        const lqtest::ProcessResult r = lqtest::runProcess(onPath(tool), args, {}, dir_.path());
        ASSERT_EQ(0, r.exitCode) << tool << " failed (is Debian's mipsel cross toolchain installed?): " << r.err;
    }

    // Picks the LOAD rows out of readelf's text; -W keeps each row on one line. The columns are
    // type, offset, virtual address, physical address, file size, memory size, flags and
    // alignment.
    std::vector<Segment> readelfSegments(const fs::path& elf, std::string& header) {
        const lqtest::ProcessResult r = lqtest::runProcess(onPath("readelf"), {"-h", "-l", "-W", elf.string()});
        EXPECT_EQ(0, r.exitCode) << r.err;
        header = r.out;
        std::vector<Segment> segs;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            Segment s;
            std::string paddr;
            if (!(l >> s.type) || s.type != "LOAD") continue;
            std::string off, va, fsz, msz;
            if (!(l >> off >> va >> paddr >> fsz >> msz) || off.rfind("0x", 0) != 0) continue;
            s.offset = std::stoull(off, nullptr, 16);
            s.vaddr = std::stoull(va, nullptr, 16);
            s.filesz = std::stoull(fsz, nullptr, 16);
            s.memsz = std::stoull(msz, nullptr, 16);
            // Takes the rest of the row because the flags column contains spaces, as in "R E". The
            // alignment comes along but is lower-case hex, so a search for E still works.
            std::getline(l, s.flags);
            segs.push_back(s);
        }
        return segs;
    }

    // Own translation, independent of the loader's: 0x80380000 becomes RDRAM offset 0x380000.
    // There is no bounds check, so it is meant for addresses the fixtures use.
    const uint8_t* hostFor(uint64_t vaddr) {
        if (vaddr >= 0x70000000 && vaddr < 0x70004000) return spr() + (vaddr - 0x70000000);
        return rdram() + (vaddr & 0x1FFFFFFF);
    }

    // Loads the file twice: first to compare memory and the module record with readelf, then with
    // a CRC hook to compare checksums. SetUp must have run before, since exactly one module record
    // is expected after the first load.
    void checkLoaded(const fs::path& elf) {
        std::string header;
        const std::vector<Segment> segs = readelfSegments(elf, header);
        EXPECT_NE(std::string::npos, header.find("EXEC (Executable file)")) << header;
        EXPECT_NE(std::string::npos, header.find("MIPS R3000")) << header;  // e_machine 8
        EXPECT_NE(std::string::npos, header.find("ELF32")) << header;

        // Fill the bss areas first so the test sees them cleared.
        for (const Segment& s : segs) {
            if (s.type == "LOAD" && s.memsz > s.filesz)
                std::memset(const_cast<uint8_t*>(hostFor(s.vaddr + s.filesz)), 0xCC, s.memsz - s.filesz);
        }
        std::string err;
        ASSERT_TRUE(loadPath(elf.string(), err)) << err;
        const Bytes file = fileBytes(elf);
        uint64_t low = ~0ull, high = 0, loads = 0;
        for (const Segment& s : segs) {
            if (s.type != "LOAD") continue;
            ++loads;
            SCOPED_TRACE(testing::Message() << "segment at 0x" << std::hex << s.vaddr);
            // Fatal, because the memcmp below would otherwise read past the end of the file's
            // bytes.
            ASSERT_LE(s.offset + s.filesz, file.size());
            const uint8_t* dst = hostFor(s.vaddr);
            EXPECT_EQ(0, std::memcmp(dst, file.data() + s.offset, s.filesz));
            EXPECT_TRUE(std::all_of(dst + s.filesz, dst + s.memsz, [](uint8_t v) { return v == 0; }));
            if (s.flags.find('E') != std::string::npos && s.filesz) {
                EXPECT_TRUE(rt().memory().isInCodeRegion(static_cast<uint32_t>(s.vaddr)));
                EXPECT_TRUE(rt().memory().isInCodeRegion(static_cast<uint32_t>(s.vaddr + s.filesz - 1)));
            }
            low = std::min(low, s.vaddr);
            high = std::max(high, s.vaddr + s.memsz);
        }
        // Guards against a readelf format that the parser does not recognise: with no rows found,
        // the loop would check nothing.
        EXPECT_GE(loads, 2u);
        ASSERT_EQ(1u, rt().loadedModules.size());
        EXPECT_EQ(elf.filename().string(), rt().loadedModules[0].name);
        EXPECT_EQ(low, rt().loadedModules[0].baseAddress);
        // Measured on untranslated addresses, so in the scripted program the span runs from
        // 0x100000 up to the KSEG0 segment at 0x80380000.
        EXPECT_EQ(high - low, rt().loadedModules[0].size);

        std::vector<int> seen;
        ElfLoadHook h;
        // Registered after the first load, so the single call counted below comes from the second
        // one, and only if the CRCs agree.
        h.crc = zlibCrc(file);
        h.callback = [&seen](PS2Runtime&) { seen.push_back(1); };
        registerElfLoadHook(h);
        ASSERT_TRUE(loadPath(elf.string(), err)) << err;
        EXPECT_EQ(1u, seen.size()) << "CRC-32 differs from zlib's";
    }
};

TEST_F(ElfLoaderToolchainTest, LoadsAGccBuiltExecutable) {
    // volatile keeps the compiler from folding the table into the loop, so the program has
    // initialised data as well as bss.
    lqtest::writeFile(dir_ / "prog.c",
                      "static volatile unsigned pattern[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};\n"
                      "unsigned zeroed[256];\n"
                      "void _start(void) {\n"
                      "    for (int i = 0; i < 256; ++i) zeroed[i] = pattern[i & 3];\n"
                      "    for (;;) {}\n"
                      "}\n");
    ASSERT_NO_FATAL_FAILURE(run("mipsel-linux-gnu-gcc", {"-O1", "-nostdlib", "-static", "-no-pie", "-fno-pic", "-mno-abicalls",
                                 "-Wl,-Ttext=0x100000", "-Wl,-e,_start", "-o", "PROG.ELF", "prog.c"}));
    checkLoaded(dir_ / "PROG.ELF");
    EXPECT_EQ(0x100000u, rt().bootContext().pc);
    EXPECT_EQ(0x100000u, rt().loadedEntryPoint);
}

TEST_F(ElfLoaderToolchainTest, LoadsALinkerScriptedExecutableWithScratchpadAndKseg0Segments) {
    lqtest::writeFile(dir_ / "fix.s",
                      "    .set noreorder\n"
                      "    .text\n"
                      "    .globl _start\n"
                      "_start:\n"
                      "    lui   $gp, 0x20\n"
                      "    jal   helper\n"
                      "    nop\n"
                      "    syscall\n"
                      "helper:\n"
                      "    jr    $ra\n"
                      "    nop\n"
                      "    .data\n"
                      "    .word 0xA1B2C3D4, 0x55667788\n"
                      "    .asciz \"fixture data\"\n"
                      "    .bss\n"
                      "    .space 0x300\n"
                      "    .section .spr, \"aw\"\n"
                      "    .word 0xCAFEF00D, 0x0BADBEEF\n"
                      "    .section .kseg, \"aw\"\n"
                      "    .word 0x600DF00D\n");
    // AT gives .spr the physical address 0x300000 while its virtual one is 0x70000100, so a loader
    // going by the physical address would miss the scratchpad. Flags 5 mean read and execute, 6
    // read and write. The discarded sections would otherwise have to be placed somewhere in the
    // image.
    lqtest::writeFile(dir_ / "fix.ld",
                      "ENTRY(_start)\n"
                      "PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); spr PT_LOAD FLAGS(6);\n"
                      "        kseg PT_LOAD FLAGS(6); }\n"
                      "SECTIONS {\n"
                      "  . = 0x100000;\n"
                      "  .text : { *(.text) } :text\n"
                      "  . = 0x200000;\n"
                      "  .data : { *(.data) } :data\n"
                      "  .bss : { *(.bss) *(COMMON) } :data\n"
                      "  .spr 0x70000100 : AT(0x300000) { *(.spr) } :spr\n"
                      "  .kseg 0x80380000 : AT(0x380000) { *(.kseg) } :kseg\n"
                      "  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) }\n"
                      "}\n");
    ASSERT_NO_FATAL_FAILURE(run("mipsel-linux-gnu-as", {"-march=r5900", "-mabi=32", "-o", "fix.o", "fix.s"}));
    ASSERT_NO_FATAL_FAILURE(run("mipsel-linux-gnu-ld", {"-T", "fix.ld", "-o", "FIX.ELF", "fix.o"}));
    checkLoaded(dir_ / "FIX.ELF");

    uint32_t w[2];
    std::memcpy(w, spr() + 0x100, 8);
    EXPECT_EQ(0xCAFEF00Du, w[0]);
    EXPECT_EQ(0x0BADBEEFu, w[1]);
    // The word linked at 0x80380000 has to appear at the RDRAM offset without the KSEG0 bits.
    std::memcpy(w, rdram() + 0x380000, 4);
    EXPECT_EQ(0x600DF00Du, w[0]);
    std::memcpy(w, rdram() + 0x200000, 8);
    EXPECT_EQ(0xA1B2C3D4u, w[0]);
    EXPECT_EQ(0x55667788u, w[1]);
    // 13 bytes take in the terminating zero that .asciz adds; the text follows the two data words,
    // hence offset 8.
    EXPECT_EQ(0, std::memcmp(rdram() + 0x200008, "fixture data", 13));
}

}  // namespace
