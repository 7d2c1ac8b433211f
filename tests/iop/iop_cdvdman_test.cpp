/*
 * Exercises the IOP's CD library through numbered calls that take arguments in a0 to a2 and answer
 * in v0: first the state object alone, then over real ISO images, over a plain folder, and inside
 * the whole machine with callbacks and saved state. A search writes a record into IOP RAM, and its
 * sector number and size feed the read that follows. For images, expected bytes come from
 * genisoimage, xorriso, isoinfo and dd, so the library is not compared with itself. One mastered
 * tree is shared by the tests, and those that patch an image do so on a copy.
 */
#include "iop/machine/iop_cdvdman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "fake_iop_host.h"
#include "irx_fixture.h"
#include "machine_piece.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_fileio.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/iop_timers.h"
#include "tests/support/test_support.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;
namespace fs = std::filesystem;

namespace {

// A host whose disc image and CD root are real paths, read through stdio.
struct DiscHost : test::FakeIopHost {
    std::string image, cdRoot;
    // Owns the open streams. closeHostFile removes one and counts it; the destructor closes what
    // is left without counting.
    std::map<uint64_t, std::FILE*> files;
    // Numbers start at 1 because 0 reports a failed open, and they are not reused. Tests depend on
    // this: the first image gets handle 1 and a reopened one gets 2.
    uint64_t nextHandle = 1;
    int opens = 0, closes = 0;
    ~DiscHost() override {
        for (auto& [h, f] : files) std::fclose(f);
    }
    std::string configuredPath(int kind) override {
        return kind == kIopPathDiscImage ? image : kind == kIopPathCdRoot ? cdRoot : std::string();
    }
    uint64_t openHostFile(std::string_view path) override {
        // Counted before fopen, so failed attempts are included; the retry test relies on that.
        ++opens;
        std::FILE* f = std::fopen(std::string(path).c_str(), "rb");
        if (!f) return 0;
        files[nextHandle] = f;
        return nextHandle++;
    }
    bool readHostFile(uint64_t h, int64_t offset, void* dst, uint64_t length, uint64_t& got) override {
        got = 0;
        auto it = files.find(h);
        // Seeking past the end is no error in stdio, so such a read answers true with got at 0.
        // The caller has to compare got with the length it asked for.
        if (it == files.end() || offset < 0 || fseeko(it->second, offset, SEEK_SET) != 0) return false;
        got = std::fread(dst, 1, length, it->second);
        return !std::ferror(it->second);
    }
    void closeHostFile(uint64_t h) override {
        auto it = files.find(h);
        if (it == files.end()) return;
        ++closes;
        std::fclose(it->second);
        files.erase(it);
    }
};

// A virtual disc whose sector x holds the byte x & 0xFF, up to `total` sectors.
struct FakeVirtualDisc : CdVirtualDisc {
    bool ready = true;
    // Sector numbers from this value on are refused, so the default disc ends with sector 31.
    uint32_t total = 32;
    int builds = 0, sectorsRead = 0, handleCloses = 0, forgets = 0;
    std::map<std::string, VirtualDiscEntry> nodes;  // by the exact search path
    bool buildVirtualDisc() override {
        ++builds;
        return ready;
    }
    bool readVirtualSector(uint32_t lsn, uint8_t* dst) override {
        ++sectorsRead;
        // The destination is filled before the range is judged, so a refused sector still changes
        // it. As only the low byte of the number is stored, sectors 256 apart look the same.
        std::memset(dst, static_cast<int>(lsn & 0xFF), IopCdState::kSectorSize);
        return lsn < total;
    }
    std::optional<VirtualDiscEntry> findVirtualNode(std::string_view path) override {
        // No case folding and no splitting: the lookup succeeds only for the path exactly as the
        // library passes it on.
        auto it = nodes.find(std::string(path));
        if (it == nodes.end()) return std::nullopt;
        return it->second;
    }
    void closeHandles() override { ++handleCloses; }
    void forget() override { ++forgets; }
};

// A tool's standard output; the test fails when it does not exit with 0.
std::string tool(const std::string& name, const std::vector<std::string>& args) {
    const lqtest::ProcessResult r = lqtest::runProcess(lqtest::onPath(name), args);
    // A non-zero exit is recorded as a failure but does not stop the test; the caller still gets
    // whatever the tool printed.
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    return r.out;
}

void patternFile(const fs::path& p, size_t size, uint32_t seed) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    // i * 7 repeats every 256 bytes and would make each 2048-byte sector alike, so i >> 11 adds
    // the sector index. With seed 1, sector 0 starts with 31 and sector 1 with 32, and a read from
    // the wrong neighbouring sector is noticed.
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + seed * 31 + (i >> 11)) & 0xFF));
}

// One tree mastered by both tools: a root file, nested folders, a folder whose records
// span two sectors, and a file that is not a folder for a path to pass through.
struct Images {
    lqtest::TempDir dir;
    fs::path genisoimage, xorriso;
    Images() {
        const fs::path src = dir / "src";
        patternFile(src / "SYSTEM.CNF", 60, 1);
        patternFile(src / "DATA" / "FILE.BIN", 5000, 2);
        patternFile(src / "DATA" / "SUB" / "DEEP.DAT", 7777, 3);
        patternFile(src / "LARGE.BIN", 0x480000, 4);  // makes the image larger than the biggest folder
        // A name such as F00.BIN;1 needs a record of 33 + 9 = 42 bytes, so 80 of them take 3360
        // bytes and cannot fit in one 2048-byte sector. The file sizes run from 3 to 3242 bytes,
        // covering files below and above one sector.
        for (int i = 0; i < 80; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%02d.BIN", i);
            patternFile(src / "BIG" / name, static_cast<size_t>(i) * 41 + 3, 10 + i);
        }
        genisoimage = dir / "g.iso";
        xorriso = dir / "x.iso";
        tool("genisoimage", {"-quiet", "-V", "CDTEST", "-o", genisoimage.string(), src.string()});
        tool("xorriso", {"-as", "mkisofs", "-quiet", "-V", "CDTEST", "-o", xorriso.string(), src.string()});
    }
};

// Built at the first call and then shared, so tests must treat the tree and both images as
// read-only.
Images& images() {
    static Images* i = new Images();
    return *i;
}

// What isoinfo extracts for an ISO 9660 path of the image.
std::string isoinfoExtract(const fs::path& image, const std::string& isoPath) {
    return tool("isoinfo", {"-i", image.string(), "-x", isoPath});
}

// The block size equals the ISO sector size, so skip counts sectors. The result is shorter than
// count * 2048 when the image ends first.
std::vector<uint8_t> ddSectors(const fs::path& image, uint32_t lbn, uint32_t count) {
    const std::string out = tool("dd", {"if=" + image.string(), "bs=2048", "skip=" + std::to_string(lbn),
                                        "count=" + std::to_string(count), "status=none"});
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The top byte is widened before its shift, because as a promoted int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Files of the images' tree: a search name, the ISO 9660 path isoinfo extracts, and the
// identifier the record gets.
struct SearchCase {
    const char* name;
    const char* isoPath;
    const char* identifier;
};
// The rows vary the spelling on purpose: with and without device and version, either slash, lower
// case and a "." element. All must lead to the same kind of record, with the identifier in upper
// case and without ";1".
const SearchCase kSearchCases[] = {{"cdrom0:\\SYSTEM.CNF;1", "/SYSTEM.CNF;1", "SYSTEM.CNF"},
                                   {"cdrom0:\\DATA\\FILE.BIN;1", "/DATA/FILE.BIN;1", "FILE.BIN"},
                                   {"data/sub/./deep.dat", "/DATA/SUB/DEEP.DAT;1", "DEEP.DAT"},
                                   {"cdrom0:/BIG/F79.BIN", "/BIG/F79.BIN;1", "F79.BIN"}};

// The record takes 32 bytes: sector number at +0, size at +4, 16 bytes of name at +8, and at +24 a
// flag that is 0 for a file and 2 for a folder.
constexpr uint32_t kRecord = 0x8000;
constexpr uint32_t kName = 0x8100;
constexpr uint32_t kBuffer = 0x10000;

struct CdvdmanTest : ::testing::Test {
    // The declaration order matters: cd is constructed from host, memory and threads, so they must
    // be built before it and outlive it.
    DiscHost host;
    IopMemory memory;
    ThreadManager threads{memory};
    IopCdState cd{host, memory, threads};
    FakeVirtualDisc* disc = nullptr;

    void useVirtualDisc() {
        auto d = std::make_unique<FakeVirtualDisc>();
        // The raw pointer is taken before ownership moves to cd. It lets a test adjust and count
        // on the fake, and it is valid only while cd keeps that disc.
        disc = d.get();
        cd.setVirtualDisc(std::move(d));
    }
    uint32_t call(uint16_t function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t gp = 0) {
        IopCpuState c;
        // A marker in v0, so a served function that forgets to write its result cannot pass for
        // one that answers 0 or 1.
        c.gpr[2] = 0xDEADBEEF;
        c.gpr[4] = a0;
        c.gpr[5] = a1;
        c.gpr[6] = a2;
        c.gpr[28] = gp;
        EXPECT_TRUE(cd.handleCdvdman(function, c)) << function;
        return c.gpr[2];
    }
    uint32_t special(int32_t code, uint32_t parameter = 0) {
        return call(50, static_cast<uint32_t>(code), parameter);
    }
    uint32_t search(const std::string& name) {
        // size() + 1 copies the terminating zero too; without it the rest of a longer earlier name
        // would be read as part of this one.
        memory.writeBlock(kName, name.c_str(), name.size() + 1);
        return call(10, kRecord, kName);
    }
    std::vector<uint8_t> ram(uint32_t at, size_t n) { return std::vector<uint8_t>(memory.ram() + at, memory.ram() + at + n); }
    // Takes all 16 bytes, padding included, so the expected strings must be filled up with zeros.
    std::string recordName() { return std::string(reinterpret_cast<const char*>(memory.ram() + kRecord + 8), 16); }
    uint32_t flagBits(uint32_t id) { return threads.eventFlags().at(id).bits; }
    void clearFlag(uint32_t id) {
        IopCpuState c;
        c.gpr[4] = id;
        // A pattern of 0 leaves no bit set, so bits seen afterwards were put there by the call
        // under test.
        c.gpr[5] = 0;
        ASSERT_TRUE(threads.handleThevent(8, c));
    }
    // A read whose standard error is captured; answers v0.
    uint32_t readCapturing(uint32_t lsn, uint32_t count, uint32_t address, std::string& err) {
        testing::internal::CaptureStderr();
        const uint32_t v0 = call(6, lsn, count, address);
        err = testing::internal::GetCapturedStderr();
        return v0;
    }
};

TEST_F(CdvdmanTest, FixedAnswersAndUnservedNumbers) {
    struct Case {
        uint16_t function;
        uint32_t v0;
    };
    for (const Case& c : {Case{5, 1}, Case{11, 0}, Case{12, 0x14}, Case{13, 2}, Case{28, 10}, Case{8, 0}})
        EXPECT_EQ(call(c.function), c.v0) << c.function;
    struct Special {
        int32_t code;
        uint32_t v0;
    };
    // Unknown codes are not refused: 3, -100 and 0x7FFFFFFF answer 0. That differs from unknown
    // function numbers, for which the loop below expects false.
    for (const Special& s : {Special{-9, 550}, Special{-15, 15000}, Special{-17, 5000}, Special{-3, 0},
                             Special{3, 0}, Special{-100, 0}, Special{0x7FFFFFFF, 0}})
        EXPECT_EQ(special(s.code), s.v0) << s.code;
    EXPECT_EQ(call(75, 0x1234), 1u);
    EXPECT_EQ(cd.spinControl(), 0x1234u);
    for (uint16_t f : {0, 1, 2, 3, 9, 14, 36, 38, 49, 51, 74, 76, 200}) {
        IopCpuState c;
        // A number that is not served must leave v0 as it was, so a value no call would give is
        // planted first.
        c.gpr[2] = 77;
        EXPECT_FALSE(cd.handleCdvdman(f, c)) << f;
        EXPECT_EQ(c.gpr[2], 77u);
    }
}

TEST_F(CdvdmanTest, SpecialCallsMoveWordsThroughIopMemory) {
    memory.write32(0x2000, 0x1122AB44);
    // Memory is little-endian: 0x1122AB44 is stored as 44 AB 22 11, so the byte at offset 1 is AB.
    // Code -2 takes a byte at any alignment and makes it the last error.
    EXPECT_EQ(special(-2, 0x2000 + 1), 0xABu) << "the byte at a1";
    EXPECT_EQ(cd.lastError(), 0xABu);
    // All bits are set beforehand, so reading back exactly 0xAB proves that the upper three bytes
    // were written as well.
    memory.write32(0x2100, 0xFFFFFFFF);
    EXPECT_EQ(special(2, 0x2100), 2u);
    EXPECT_EQ(memory.read32(0x2100), 0xABu) << "the low byte of the error as a whole word";
    EXPECT_EQ(cd.scMode(), 2u);
    memory.write32(0x2104, 0xFFFFFFFF);
    EXPECT_EQ(special(-1, 0x2104), 2u) << "-1 keeps the mode";
    EXPECT_EQ(memory.read32(0x2104), 0xABu);
    // A zero address is accepted here: the mode changes to 1 and no error word is stored. For -2
    // on the next line a zero address means the error becomes 0.
    EXPECT_EQ(special(1, 0), 1u);
    EXPECT_EQ(special(-2, 0), 0u);
    EXPECT_EQ(cd.lastError(), 0u);
    memory.write32(0x80002200, 0xCAFEF00D);  // a KSEG0 view
    EXPECT_EQ(special(-18, 0x80002200), 0u);
    EXPECT_EQ(cd.scWord(), 0xCAFEF00Du);
    // 0xA0002200 is the uncached view of the word written through 0x80002200. With a zero address
    // -23 answers 0, and -18 then resets the stored word to 0.
    EXPECT_EQ(special(-23, 0xA0002200), 0xCAFEF00Du);
    EXPECT_EQ(special(-23, 0), 0u);
    EXPECT_EQ(special(-18, 0), 0u);
    EXPECT_EQ(cd.scWord(), 0u);
}

TEST_F(CdvdmanTest, TheEventFlagIsMadeOnceAndReadsAndSeeksSetItsBits) {
    useVirtualDisc();
    EXPECT_EQ(call(7, 5), 1u) << "a seek without a flag touches none";
    EXPECT_TRUE(threads.eventFlags().empty());
    const uint32_t id = special(-11);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(special(-11), id);
    ASSERT_EQ(threads.eventFlags().size(), 1u);
    EXPECT_EQ(threads.eventFlags().at(id).attr, 2u);
    EXPECT_EQ(flagBits(id), 0x29u);
    // The flag is born with 0x29, the same bits a completion sets. Unless it is cleared before
    // each call, a seek or read that did nothing would pass the check.
    clearFlag(id);
    EXPECT_EQ(call(7, 9), 1u);
    EXPECT_EQ(cd.seekLsn(), 9u);
    EXPECT_EQ(flagBits(id), 0x29u);
    clearFlag(id);
    EXPECT_EQ(call(6, 3, 1, kBuffer), 1u);
    EXPECT_EQ(flagBits(id), 0x29u);
    clearFlag(id);
    std::string err;
    // Sector 40 lies past the fake disc's 32 sectors.
    EXPECT_EQ(readCapturing(40, 1, kBuffer, err), 0u) << "past the virtual disc";
    EXPECT_EQ(flagBits(id), 0u) << "a failed read sets nothing";
}

TEST_F(CdvdmanTest, TheCallbackIsKeptWithItsGpAndLeftPendingByReadsAndSeeks) {
    useVirtualDisc();
    EXPECT_EQ(call(37, 0x4000, 0, 0, 0x9000), 0u);
    // Registering answers with the callback it replaces, and the gp at the time of the call is
    // stored together with the new one.
    EXPECT_EQ(call(37, 0x4100, 0, 0, 0x9100), 0x4000u) << "the previous callback";
    EXPECT_EQ(cd.callbackGp(), 0x9100u);
    EXPECT_FALSE(cd.takePendingCallback().pendingCallback);
    call(6, 2, 1, kBuffer);
    CdPendingCallback p = cd.takePendingCallback();
    EXPECT_TRUE(p.pendingCallback);
    EXPECT_EQ(p.pendingFunc, 0x4100u);
    EXPECT_EQ(p.pendingGp, 0x9100u);
    EXPECT_EQ(p.pendingReason, 1u);
    EXPECT_FALSE(cd.takePendingCallback().pendingCallback) << "taking clears the flag";
    // There is one pending slot, not a queue. The read's reason 1 is overwritten by the seek's 4
    // before anyone takes it, so a single callback remains.
    call(6, 2, 1, kBuffer);
    call(7, 2);
    p = cd.takePendingCallback();
    EXPECT_TRUE(p.pendingCallback);
    EXPECT_EQ(p.pendingReason, 4u) << "a second completion overwrites the values";
    // Mode 5 keeps the callback, any other mode drops it and the pending one.
    call(7, 2);
    // Mode 5 marks the library as not initialised but leaves both the callback and its pending
    // request alone; mode 0 does the opposite on each count.
    EXPECT_EQ(call(4, 5), 1u);
    EXPECT_FALSE(cd.initialized());
    EXPECT_EQ(cd.callbackFunc(), 0x4100u);
    EXPECT_TRUE(cd.pending().pendingCallback);
    EXPECT_EQ(call(4, 0), 1u);
    EXPECT_TRUE(cd.initialized());
    EXPECT_EQ(cd.callbackFunc(), 0u);
    EXPECT_FALSE(cd.takePendingCallback().pendingCallback);
    call(7, 2);
    EXPECT_FALSE(cd.takePendingCallback().pendingCallback) << "no callback, nothing pending";
}

TEST_F(CdvdmanTest, TheIopRangeCheckFailsSilently) {
    useVirtualDisc();
    // Makes the disc large enough for each sector asked for below, so a failure can only come from
    // the destination range.
    disc->total = 0x10000;
    struct Case {
        uint32_t count, address;
        bool ok;
    };
    // IOP RAM holds 0x200000 bytes, or 0x400 sectors. Two sectors at 0x1FF000 end exactly there;
    // at 0x1FF800 they end 0x800 too far. 0x200000 sectors are 2^32 bytes, which is 0 in 32 bits,
    // and 0x80000001 sectors would shrink to 0x800. Both would pass a check done in 32-bit
    // arithmetic, so the size must be computed wider.
    for (const Case& c : {Case{2, 0x1FF800, false}, Case{2, 0x1FF000, true}, Case{2, 0xA01FF000, true},
                          Case{1, 0x200000, false}, Case{1, 0x1FFFFFFF, false}, Case{0x200000, 0, false},
                          Case{0x80000001, 0, false}, Case{0x100000, 0x1000, false}, Case{0x401, 0, false},
                          Case{0x400, 0, true}, Case{0x3FF, 0x800, true}}) {
        // Resets the error to 0, so 0x30 after a refusal is new and not left from the case before.
        special(-2, 0);
        std::string err;
        const int before = disc->sectorsRead;
        EXPECT_EQ(readCapturing(1, c.count, c.address, err), c.ok ? 1u : 0u) << c.count << " @" << c.address;
        EXPECT_EQ(cd.lastError(), c.ok ? 0u : 0x30u);
        EXPECT_EQ(err, "") << "no line for the range check";
        if (!c.ok) {
            EXPECT_EQ(disc->sectorsRead, before) << "nothing read for a refused range";
        }
    }
    // Zero sectors: success, the error cleared, IOP RAM untouched.
    memory.write32(0x20, 0x55555555);
    // Plants the error 0x55 so that its clearing can be seen. The same address is then the
    // destination, where the unchanged word shows that nothing was stored.
    special(-2, 0x20);
    ASSERT_EQ(cd.lastError(), 0x55u);
    EXPECT_EQ(call(6, 1, 0, 0x20), 1u);
    EXPECT_EQ(cd.lastError(), 0u);
    EXPECT_EQ(memory.read32(0x20), 0x55555555u);
}

TEST_F(CdvdmanTest, AFailedReadPrintsItsLineEveryTime) {
    host.image = "/nonexistent/disc.iso";
    std::string err;
    for (int i = 0; i < 2; ++i) {
        // The log line must show the destination as the caller gave it, 0x80010000, and not the
        // physical 0x10000.
        EXPECT_EQ(readCapturing(7, 2, 0x80010000, err), 0u);
        EXPECT_EQ(err, "[iop_cdvd:read-fail] lsn=7 sectors=2 dst=0x80010000 img='/nonexistent/disc.iso' handle=0 read=0\n");
        EXPECT_EQ(cd.lastError(), 0x30u);
    }
    EXPECT_EQ(host.opens, 2) << "an image that did not open is tried again at every call";
    useVirtualDisc();
    // With no readable image and a volume that cannot be built, the read has no source left.
    disc->ready = false;
    EXPECT_EQ(readCapturing(7, 1, kBuffer, err), 0u);
    EXPECT_NE(err.find(" read=0\n"), std::string::npos);
    disc->ready = true;
    // Sector 31 exists and 32 does not, and one missing sector fails the whole request. Starting
    // one lower, sectors 30 and 31 both exist and land 2048 bytes apart.
    EXPECT_EQ(readCapturing(31, 2, kBuffer, err), 0u) << "the second sector lies past the volume";
    EXPECT_NE(err.find("lsn=31 sectors=2"), std::string::npos);
    EXPECT_EQ(readCapturing(30, 2, kBuffer, err), 1u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ram(kBuffer, 1)[0], 30);
    EXPECT_EQ(ram(kBuffer + 2048, 1)[0], 31);
}

TEST_F(CdvdmanTest, SearchesFallBackToTheVirtualDiscAndCutLongNames) {
    useVirtualDisc();
    disc->nodes["cdrom0:\\MOVIES\\A_VERY_LONG_NAME_INDEED.PSS;1"] = {300, 123456, false, "A_VERY_LONG_NAME_INDEED.PSS;1"};
    disc->nodes["cdrom0:\\movies"] = {21, 2048, true, "MOVIES"};
    memory.zeroBlock(kRecord, 64);
    // Fills the end of the record, so the later zeros show that the search writes its tail too and
    // not just the flag byte.
    memory.writeBlock(kRecord + 24, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8);
    ASSERT_EQ(search("cdrom0:\\MOVIES\\A_VERY_LONG_NAME_INDEED.PSS;1"), 1u);
    EXPECT_EQ(le32(memory.ram() + kRecord), 300u);
    EXPECT_EQ(le32(memory.ram() + kRecord + 4), 123456u);
    EXPECT_EQ(recordName(), "A_VERY_LONG_NAME") << "the first 16 bytes, no terminator";
    EXPECT_EQ(ram(kRecord + 24, 8), std::vector<uint8_t>(8, 0)) << "flags 0 and the rest zero";
    ASSERT_EQ(search("cdrom0:\\movies"), 1u);
    EXPECT_EQ(recordName(), std::string("MOVIES") + std::string(10, '\0'));
    EXPECT_EQ(memory.ram()[kRecord + 24], 2);
    // Nothing found: v0 0, nothing written, no line.
    memory.writeBlock(kRecord, "\xEE\xEE\xEE\xEE", 4);
    const size_t logs = host.logs.size();
    EXPECT_EQ(search("cdrom0:\\NOPE"), 0u);
    EXPECT_EQ(le32(memory.ram() + kRecord), 0xEEEEEEEEu);
    EXPECT_EQ(host.logs.size(), logs);
    // A zero record address or a zero name address answers 0 like a name that is not found.
    EXPECT_EQ(call(10, 0, kName), 0u);
    EXPECT_EQ(call(10, kRecord, 0), 0u);
}

// ---- on real images ----

struct CdvdmanImageTest : CdvdmanTest, ::testing::WithParamInterface<const char*> {
    fs::path image() const {
        return std::string(GetParam()) == "genisoimage" ? images().genisoimage : images().xorriso;
    }
    // The path is set before the first call; the library opens the image on demand and not when it
    // is constructed.
    void SetUp() override { host.image = image().string(); }
};

TEST_P(CdvdmanImageTest, SearchedFilesReadAsTheToolsExtractThem) {
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        const std::string expected = isoinfoExtract(image(), c.isoPath);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(search(c.name), 1u);
        const uint32_t lsn = le32(memory.ram() + kRecord), size = le32(memory.ram() + kRecord + 4);
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(recordName(), std::string(c.identifier) + std::string(16 - std::strlen(c.identifier), '\0'));
        EXPECT_EQ(memory.ram()[kRecord + 24], 0);
        // Rounds up to whole sectors: 5000 bytes give (5000 + 2047) / 2048 = 3. The next two
        // comparisons check the file's own bytes against isoinfo, then the full sectors with their
        // padding against dd.
        const uint32_t sectors = (size + 2047) / 2048;
        ASSERT_EQ(call(6, lsn, sectors, kBuffer), 1u);
        EXPECT_EQ(ram(kBuffer, size), std::vector<uint8_t>(expected.begin(), expected.end()));
        EXPECT_EQ(ram(kBuffer, sectors * 2048), ddSectors(image(), lsn, sectors));
        ASSERT_FALSE(host.logs.empty());
        std::ostringstream line;
        line << "[iop_cdvd:search] path='" << c.name << "' -> lsn=0x" << std::hex << lsn << " size=0x" << size;
        EXPECT_EQ(host.logs.back().text, line.str());
        EXPECT_EQ(host.logs.back().level, 0);
    }
    // Four searches and four reads share one handle, so the open count stays at 1.
    EXPECT_EQ(host.opens, 1) << "the image stays open";
}

TEST_P(CdvdmanImageTest, FoldersAndTheRootAreFoundWithFlagTwo) {
    // Sector 16 holds the primary volume descriptor, with the root folder's record at byte 156.
    // Its location is at +2 and its size at +10, hence the offsets 158 and 166 below.
    const std::vector<uint8_t> pvd = ddSectors(image(), 16, 1);
    ASSERT_EQ(pvd.size(), 2048u);
    ASSERT_EQ(search("cdrom0:"), 1u);
    EXPECT_EQ(le32(memory.ram() + kRecord), le32(pvd.data() + 158));
    EXPECT_EQ(le32(memory.ram() + kRecord + 4), le32(pvd.data() + 166));
    EXPECT_EQ(recordName(), std::string(16, '\0'));
    EXPECT_EQ(memory.ram()[kRecord + 24], 2);
    ASSERT_EQ(search("cdrom0:\\DATA\\SUB"), 1u);
    EXPECT_EQ(recordName(), std::string("SUB") + std::string(13, '\0'));
    EXPECT_EQ(memory.ram()[kRecord + 24], 2);
    // The folder's extent begins with its "." record naming itself.
    const uint32_t lsn = le32(memory.ram() + kRecord);
    const std::vector<uint8_t> extent = ddSectors(image(), lsn, 1);
    ASSERT_EQ(extent.size(), 2048u);
    // Each folder extent starts with a record for the folder itself, so its location and size must
    // repeat what the search reported. This checks the result without trusting the parent's
    // record.
    EXPECT_EQ(le32(extent.data() + 2), lsn);
    EXPECT_EQ(le32(memory.ram() + kRecord + 4), le32(extent.data() + 10));
}

TEST_P(CdvdmanImageTest, APathThroughAFileGoesOnToTheVirtualDisc) {
    useVirtualDisc();
    // FILE.BIN is no folder, so the image has no answer. Once the virtual disc knows the complete
    // path, the same search succeeds, which shows that the path is passed on whole and not from
    // the failing element.
    EXPECT_EQ(search("cdrom0:\\DATA\\FILE.BIN\\X"), 0u);
    disc->nodes["cdrom0:\\DATA\\FILE.BIN\\X"] = {77, 5, false, "X;1"};
    ASSERT_EQ(search("cdrom0:\\DATA\\FILE.BIN\\X"), 1u);
    EXPECT_EQ(le32(memory.ram() + kRecord), 77u);
    // The virtual entry is called X;1; the version is cut off before the name goes into the
    // record.
    EXPECT_EQ(recordName(), std::string("X") + std::string(15, '\0'));
    EXPECT_EQ(search("cdrom0:\\NOSUCH.BIN"), 0u);
}

TEST_P(CdvdmanImageTest, AReadPastTheImageEndComesWholeFromTheVirtualDisc) {
    const auto imageSectors = static_cast<uint32_t>(fs::file_size(image()) / 2048);
    std::string err;
    // The first sector is in the image and the second is not. The request fails as a whole, and
    // the line reports an open image, handle 1, with read=0.
    EXPECT_EQ(readCapturing(imageSectors - 1, 2, kBuffer, err), 0u) << "no virtual disc";
    EXPECT_EQ(err, "[iop_cdvd:read-fail] lsn=" + std::to_string(imageSectors - 1) +
                       " sectors=2 dst=0x10000 img='" + image().string() + "' handle=1 read=0\n");
    useVirtualDisc();
    disc->total = imageSectors + 8;
    // The fake disc's byte pattern in both sectors tells the source. The image's last sector is
    // not kept and completed from the other disc; the entire request is served again.
    ASSERT_EQ(readCapturing(imageSectors - 1, 2, kBuffer, err), 1u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ram(kBuffer, 2048), std::vector<uint8_t>(2048, static_cast<uint8_t>((imageSectors - 1) & 0xFF)))
        << "the sector the image has is taken from the virtual disc too";
    EXPECT_EQ(ram(kBuffer + 2048, 1)[0], static_cast<uint8_t>(imageSectors & 0xFF));
    // A read inside the image never reaches the virtual disc.
    const int before = disc->sectorsRead;
    ASSERT_EQ(call(6, 16, 1, kBuffer), 1u);
    EXPECT_EQ(disc->sectorsRead, before);
    EXPECT_EQ(ram(kBuffer, 2048), ddSectors(image(), 16, 1));
}

TEST_P(CdvdmanImageTest, ResetClosesTheImageAndTheNextReadOpensItAgain) {
    useVirtualDisc();
    ASSERT_EQ(call(6, 16, 1, kBuffer), 1u);
    EXPECT_EQ(cd.imageHandle(), 1u);
    special(-11);
    call(37, 0x4000, 0, 0, 0x9000);
    call(7, 3);
    // Reset drops the image, the event flag and the callback. Only the flag of the pending request
    // is cleared, so pendingFunc still holds its old value and must not be used without checking
    // the flag.
    cd.reset();
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(cd.imageHandle(), 0u);
    EXPECT_EQ(disc->forgets, 1);
    EXPECT_EQ(cd.eventFlagId(), 0u);
    EXPECT_EQ(cd.callbackFunc(), 0u);
    EXPECT_FALSE(cd.pending().pendingCallback);
    EXPECT_EQ(cd.pending().pendingFunc, 0x4000u) << "the pending values stay";
    ASSERT_EQ(call(6, 16, 1, kBuffer), 1u);
    EXPECT_EQ(cd.imageHandle(), 2u);
}

// Mastering tools rename a file and a folder that share a name, so the image is
// patched: in the root, the file record comes first under the folder's name, and the
// folder record follows it.
TEST_F(CdvdmanTest, AFileRecordWithAFoldersNameIsPassedOverOnTheWay) {
    lqtest::TempDir dir;
    fs::create_directories(dir / "src" / "PAIR");
    lqtest::writeFile(dir / "src" / "pair", "hello\n");
    lqtest::writeFile(dir / "src" / "PAIR" / "IN.BIN", "inner\n");
    const fs::path iso = dir / "p.iso";
    tool("genisoimage", {"-quiet", "-d", "-o", iso.string(), (dir / "src").string()});
    std::string bytes = lqtest::readFile(iso);
    // Bytes 16 * 2048 + 158 hold the root folder's location, read from the volume descriptor.
    const uint32_t rootLsn = le32(reinterpret_cast<const uint8_t*>(bytes.data()) + 16 * 2048 + 158);
    const size_t root = size_t{rootLsn} * 2048;
    // The identifier's length byte sits at offset 32 of a record, directly before the name.
    // Searching for both together finds that byte, and subtracting 32 gives the start of the
    // record.
    const size_t folder = bytes.find(std::string("\x04PAIR", 5), root) - 32;
    const size_t file = bytes.find(std::string("\x07PAIR000", 8), root) - 32;
    // The patch needs the folder's record first and both in the root's first sector. A name that
    // was not found gives a huge offset and stops the test here too.
    ASSERT_LT(folder, file);
    ASSERT_LT(file, root + 2048);
    std::string folderRecord = bytes.substr(folder, 34 + 4);
    std::string fileRecord = bytes.substr(file, 40);
    // The first record becomes the file, named PAIR; the second the folder.
    std::memcpy(&bytes[folder + 2], &fileRecord[2], 16);
    bytes[folder + 25] = 0;
    std::memcpy(&bytes[file + 2], &folderRecord[2], 16);
    bytes[file + 25] = 2;
    // Shortens the identifier from PAIR000 to PAIR. The record's own length at offset 0 is left as
    // it was, so stepping to the next record still works.
    bytes[file + 32] = 4;
    std::memcpy(&bytes[file + 33], "PAIR", 4);
    lqtest::writeFile(iso, bytes);
    host.image = iso.string();
    // An element with more path after it must be a folder, so the first PAIR is skipped and the
    // second is entered. The 6 bytes found are the length of "inner" and its newline.
    ASSERT_EQ(search("cdrom0:\\PAIR\\IN.BIN;1"), 1u);
    EXPECT_EQ(recordName(), std::string("IN.BIN") + std::string(10, '\0'));
    EXPECT_EQ(le32(memory.ram() + kRecord + 4), 6u);
    ASSERT_EQ(search("cdrom0:\\PAIR"), 1u);
    EXPECT_EQ(memory.ram()[kRecord + 24], 0) << "the last element takes the first match, a file";
}

// A folder extent the search reads may be 4 MiB at the most: the DATA record of the
// root is patched to state a larger size (the image holds that many bytes after it).
TEST_F(CdvdmanTest, AFolderOfMoreThanFourMibIsNotRead) {
    lqtest::TempDir dir;
    const std::string original = lqtest::readFile(images().genisoimage);
    const uint32_t rootLsn = le32(reinterpret_cast<const uint8_t*>(original.data()) + 16 * 2048 + 158);
    const size_t data = original.find(std::string("\x04" "DATA", 5), size_t{rootLsn} * 2048) - 32;
    for (const uint32_t size : {0x400000u, 0x400001u}) {
        std::string bytes = original;
        for (int i = 0; i < 4; ++i) {
            // The size is stored twice, little-endian at +10 to +13 and big-endian at +14 to +17.
            // One loop writes both from opposite ends: 0x400001 becomes 01 00 40 00 and then 00 40
            // 00 01.
            bytes[data + 10 + i] = static_cast<char>(size >> (8 * i));
            bytes[data + 17 - i] = static_cast<char>(size >> (8 * i));
        }
        const fs::path iso = dir / ("d" + std::to_string(size) + ".iso");
        lqtest::writeFile(iso, bytes);
        // Without enough bytes behind the folder, the larger size might be refused because the
        // image ends, and the test would say nothing about the limit.
        ASSERT_GT(fs::file_size(iso), size_t{le32(reinterpret_cast<const uint8_t*>(bytes.data()) + data + 2)} * 2048 + size);
        // The library keeps an opened image, so each size needs a new state object in order to
        // open its own file.
        IopCdState fresh{host, memory, threads};
        host.image = iso.string();
        const std::string name = "cdrom0:\\DATA\\FILE.BIN;1";
        memory.writeBlock(kName, name.c_str(), name.size() + 1);
        // Exactly 0x400000 bytes are still accepted; one more is refused.
        EXPECT_EQ(fresh.iopCdvdSearch(kRecord, kName), size == 0x400000u) << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, CdvdmanImageTest, ::testing::Values("genisoimage", "xorriso"));

// ---- the volume over the CD root folder, on the machine ----

// The images' source tree as the CD root; the disc image is not configured, or it is a
// path that does not open. The machine's CD library then reads and searches the volume
// it synthesises over the folder, and what it finds must read as genisoimage's image of
// the same tree extracts.
struct CdRootFolderTest : ::testing::TestWithParam<const char*> {
    DiscHost host;
    IopEmulator machine{host};
    IopMemory& memory = machine.memory();

    void SetUp() override {
        host.image = GetParam();
        // Set after the machine has been built, which works because the volume is scanned at its
        // first use.
        host.cdRoot = (images().dir / "src").string();
    }
    uint32_t call(uint16_t function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        IopCpuState c;
        c.gpr[4] = a0;
        c.gpr[5] = a1;
        c.gpr[6] = a2;
        EXPECT_TRUE(machine.cd().handleCdvdman(function, c));
        return c.gpr[2];
    }
    uint32_t search(const std::string& name) {
        memory.writeBlock(kName, name.c_str(), name.size() + 1);
        return call(10, kRecord, kName);
    }
    std::vector<uint8_t> ram(uint32_t at, size_t n) { return std::vector<uint8_t>(memory.ram() + at, memory.ram() + at + n); }
    // The identifiers of a folder extent's records, "." and ".." left out.
    static std::vector<std::string> identifiers(const std::vector<uint8_t>& extent) {
        std::vector<std::string> ids;
        for (size_t at = 0; at < extent.size();) {
            const uint8_t length = extent[at];
            // A record may not cross a sector boundary, so a zero length means the rest of the
            // sector is unused. From position 2030 the walk jumps to 2048.
            if (length == 0) {
                at = (at / 2048 + 1) * 2048;
                continue;
            }
            const uint8_t n = extent[at + 32];
            // "." and ".." are stored as single bytes 0 and 1, not as text, which is what this
            // test leaves out.
            if (!(n == 1 && extent[at + 33] <= 1)) ids.emplace_back(reinterpret_cast<const char*>(&extent[at + 33]), n);
            at += length;
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_P(CdRootFolderTest, SearchesAndReadsGiveWhatGenisoimageMasteredFromTheSameTree) {
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        const std::string expected = isoinfoExtract(images().genisoimage, c.isoPath);
        ASSERT_FALSE(expected.empty());
        memory.writeBlock(kRecord, std::vector<uint8_t>(32, 0xEE).data(), 32);
        ASSERT_EQ(search(c.name), 1u);
        const uint32_t lsn = le32(memory.ram() + kRecord), size = le32(memory.ram() + kRecord + 4);
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.ram() + kRecord + 8), 16),
                  std::string(c.identifier) + std::string(16 - std::strlen(c.identifier), '\0'));
        EXPECT_EQ(ram(kRecord + 24, 8), std::vector<uint8_t>(8, 0)) << "a file";
        const uint32_t sectors = (size + 2047) / 2048;
        // The buffer is filled with 0xEE first, so the zeros expected after the end of the file
        // must have been written by the read.
        memory.writeBlock(kBuffer, std::vector<uint8_t>(sectors * 2048, 0xEE).data(), sectors * 2048);
        ASSERT_EQ(call(6, lsn, sectors, kBuffer), 1u);
        EXPECT_EQ(machine.cd().lastError(), 0u);
        std::vector<uint8_t> want(expected.begin(), expected.end());
        want.resize(sectors * 2048, 0);
        EXPECT_EQ(ram(kBuffer, want.size()), want) << "the file, then zeros to the sector's end";
    }

    // The middle of a file larger than IOP RAM, 300 sectors from sector 1000 on.
    ASSERT_EQ(search("cdrom0:\\LARGE.BIN;1"), 1u);
    const std::string large = isoinfoExtract(images().genisoimage, "/LARGE.BIN;1");
    ASSERT_EQ(le32(memory.ram() + kRecord + 4), large.size());
    // LARGE.BIN has 0x480000 bytes, or 2304 sectors, more than twice the 2 MiB of IOP RAM. A slice
    // of 300 sectors is 0x96000 bytes and fits from 0x10000 on.
    ASSERT_EQ(call(6, le32(memory.ram() + kRecord) + 1000, 300, kBuffer), 1u);
    EXPECT_EQ(ram(kBuffer, 300 * 2048), std::vector<uint8_t>(large.begin() + 1000 * 2048, large.begin() + 1300 * 2048));

    // A folder whose records span two sectors lists what genisoimage's does.
    ASSERT_EQ(search("cdrom0:\\BIG"), 1u);
    EXPECT_EQ(memory.ram()[kRecord + 24], 2) << "a folder";
    const uint32_t folderLsn = le32(memory.ram() + kRecord), folderSize = le32(memory.ram() + kRecord + 4);
    ASSERT_EQ(folderSize, 2u * 2048);
    ASSERT_EQ(call(6, folderLsn, 2, kBuffer), 1u);
    DiscHost imageHost;
    imageHost.image = images().genisoimage.string();
    // A second machine reads the genisoimage disc to learn where its copy of the folder lies.
    // Sector numbers differ between the two volumes, so the sorted names are compared and not the
    // raw extents.
    IopEmulator mastered{imageHost};
    memory.writeBlock(kName, "cdrom0:\\BIG", 12);
    ASSERT_TRUE(mastered.memory().writeBlock(kName, "cdrom0:\\BIG", 12));
    ASSERT_TRUE(mastered.cd().iopCdvdSearch(kRecord, kName));
    const uint32_t imageLsn = mastered.memory().read32(kRecord), imageSize = mastered.memory().read32(kRecord + 4);
    const std::vector<std::string> ours = identifiers(ram(kBuffer, folderSize));
    EXPECT_EQ(ours.size(), 80u);
    EXPECT_EQ(ours, identifiers(ddSectors(images().genisoimage, imageLsn, imageSize / 2048)));

    // Names the volume does not hold find nothing; the host files stay few and open.
    EXPECT_EQ(search("cdrom0:\\DATA\\NOPE.BIN;1"), 0u);
    EXPECT_EQ(search("host0:DATA"), 0u);
    // Handle 0 shows that the disc image was never open and that the answers came from the folder.
    EXPECT_EQ(machine.cd().imageHandle(), 0u);
}

TEST_P(CdRootFolderTest, AResetOrARestoreClosesTheFilesAndScansTheFolderAgain) {
    lqtest::TempDir dir;
    host.cdRoot = dir.path().string();
    patternFile(dir / "A.BIN", 3000, 1);
    ASSERT_EQ(search("cdrom0:\\A.BIN;1"), 1u);
    // The second sector of a 3000-byte file: 3000 - 2048 = 952 bytes of data.
    ASSERT_EQ(call(6, le32(memory.ram() + kRecord) + 1, 1, kBuffer), 1u);
    const std::string a = lqtest::readFile(dir / "A.BIN");
    std::vector<uint8_t> tail(a.begin() + 2048, a.end());
    tail.resize(2048, 0);
    EXPECT_EQ(ram(kBuffer, 2048), tail) << "952 bytes of the second sector, then zeros";
    EXPECT_EQ(host.files.size(), 1u);
    patternFile(dir / "B.BIN", 10, 2);
    EXPECT_EQ(search("cdrom0:\\B.BIN;1"), 0u) << "the folder was scanned at the first use";
    // Reset closes the host file and forgets the scan, so the next search lists the folder again
    // and finds the file added since.
    machine.reset();
    EXPECT_TRUE(host.files.empty());
    EXPECT_EQ(search("cdrom0:\\B.BIN;1"), 1u);

    std::vector<uint8_t> piece;
    // Taken while B.BIN exists. The folder's listing is not brought back by the restore, so after
    // the deletion a search must reflect the folder as it is then.
    machine.writeIopState(piece);
    ASSERT_EQ(search("cdrom0:\\A.BIN;1"), 1u);
    ASSERT_EQ(call(6, le32(memory.ram() + kRecord), 1, kBuffer), 1u);
    EXPECT_EQ(host.files.size(), 1u);
    fs::remove(dir / "B.BIN");
    ASSERT_TRUE(test::loadsWholePiece(machine, piece));
    EXPECT_TRUE(host.files.empty());
    EXPECT_EQ(search("cdrom0:\\B.BIN;1"), 0u) << "rebuilt after the restore";
    EXPECT_EQ(search("cdrom0:\\A.BIN;1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Images, CdRootFolderTest, ::testing::Values("", "/nonexistent/disc.iso"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param[0] ? "UnreadableImage" : "NoImage");
                         });

// ---- the piece ----

TEST_F(CdvdmanTest, ThePieceRestoresEveryFieldAndRefusesWhatDoesNotParse) {
    useVirtualDisc();
    call(4, 1);
    call(37, 0x4000, 0, 0, 0x9000);
    call(75, 3);
    call(7, 0x77);
    special(1, 0);
    memory.write32(0x100, 0xABCD);
    special(-18, 0x100);
    // The low byte of 0xABCD becomes the last error, 0xCD. The calls above give the other fields
    // distinct values in the same way, so a swapped pair would show up in the restored object.
    special(-2, 0x100);
    const uint32_t flag = special(-11);
    std::vector<uint8_t> piece;
    cd.saveState(piece);
    // 50 bytes. The 12 in the middle are the pending function, gp and reason, which are saved only
    // while a callback is pending; without them the piece has 38 bytes.
    EXPECT_EQ(piece.size(), 4u + 8 + 1 + 12 + 1 + 24);

    IopMemory otherMemory;
    ThreadManager otherThreads{otherMemory};
    DiscHost otherHost;
    IopCdState restored{otherHost, otherMemory, otherThreads};
    // Every truncation and a wrong version fail and change nothing.
    for (size_t n = 0; n < piece.size(); ++n) {
        size_t pos = 0;
        EXPECT_FALSE(restored.loadState(piece.data(), n, pos)) << n;
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(restored.callbackFunc(), 0u);
    }
    std::vector<uint8_t> bad = piece;
    bad[0] = 2;
    size_t pos = 0;
    EXPECT_FALSE(restored.loadState(bad.data(), bad.size(), pos));
    std::vector<uint8_t> padded = piece;
    // A byte after the piece must be left unread, because in a machine's state another piece
    // follows and starts where pos stops.
    padded.push_back(0x99);
    pos = 0;
    ASSERT_TRUE(restored.loadState(padded.data(), padded.size(), pos));
    EXPECT_EQ(pos, piece.size());
    EXPECT_EQ(restored.callbackFunc(), 0x4000u);
    EXPECT_EQ(restored.callbackGp(), 0x9000u);
    EXPECT_TRUE(restored.pending().pendingCallback);
    EXPECT_EQ(restored.pending().pendingFunc, 0x4000u);
    EXPECT_EQ(restored.pending().pendingGp, 0x9000u);
    EXPECT_EQ(restored.pending().pendingReason, 4u);
    EXPECT_TRUE(restored.initialized());
    EXPECT_EQ(restored.spinControl(), 3u);
    EXPECT_EQ(restored.seekLsn(), 0x77u);
    EXPECT_EQ(restored.lastError(), 0xCDu);
    EXPECT_EQ(restored.scMode(), 1u);
    EXPECT_EQ(restored.scWord(), 0xABCDu);
    EXPECT_EQ(restored.eventFlagId(), flag);
    std::vector<uint8_t> again;
    restored.saveState(again);
    EXPECT_EQ(again, piece);

    // A piece without a pending callback leaves the pending values as they were.
    cd.takePendingCallback();
    std::vector<uint8_t> short_;
    cd.saveState(short_);
    EXPECT_EQ(short_.size(), piece.size() - 12);
    pos = 0;
    ASSERT_TRUE(restored.loadState(short_.data(), short_.size(), pos));
    EXPECT_FALSE(restored.pending().pendingCallback);
    EXPECT_EQ(restored.pending().pendingFunc, 0x4000u);
    EXPECT_EQ(restored.pending().pendingReason, 4u);
    // A restore closes the image and makes the volume rebuild on demand.
    const int forgets = disc->forgets;
    pos = 0;
    ASSERT_TRUE(cd.loadState(piece.data(), piece.size(), pos));
    EXPECT_EQ(disc->forgets, forgets + 1);
}

// ---- through the machine ----

constexpr uint32_t JR_RA = 0x03E00008;
// Packs a MIPS store word: sw(4, 0, 0x100) gives 0xAC040100. The offset is not masked, so it must
// fit in 16 bits without a sign.
constexpr uint32_t sw(uint32_t rt, uint32_t base, uint32_t off) { return 0x2Bu << 26 | base << 21 | rt << 16 | off; }

struct CdMachineTest : ::testing::Test {
    test::FakeIopHost host;
    IopEmulator machine{host};
    IopCpuState ctx;
    uint32_t dispatch(uint16_t function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t gp = 0) {
        // Goes through the machine's import dispatch and not straight to the CD object, because
        // the machine is what picks up a pending callback and schedules it.
        ImportCall call;
        call.libraryId = kLibCdvdman;
        call.functionNumber = function;
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[6] = a2;
        ctx.gpr[28] = gp;
        EXPECT_EQ(machine.dispatchImport(call, ctx), 0);
        return ctx.gpr[2];
    }
    void SetUp() override {
        // The callback stores its a0 and gp, then counts its calls.
        IopMemory& m = machine.memory();
        // The zero words are needed nops: one fills the load delay before t0 is used, the other is
        // the delay slot of the return. Results land at 0x100 for the reason, 0x104 for gp and
        // 0x108 for the count.
        const uint32_t code[] = {sw(4, 0, 0x100), sw(28, 0, 0x104), 0x8C080108 /* lw t0, 0x108(zero) */, 0,
                                 0x25080001 /* addiu t0, t0, 1 */, sw(8, 0, 0x108), JR_RA, 0};
        for (size_t i = 0; i < std::size(code); ++i) m.write32(0x1000 + 4 * static_cast<uint32_t>(i), code[i]);
        m.iCtrl = 1;
    }
    uint32_t word(uint32_t a) { return machine.memory().read32(a); }
};

TEST_F(CdMachineTest, ACompletionCallbackRuns128CyclesLaterWithItsReasonAndGp) {
    EXPECT_EQ(dispatch(37, 0x1000, 0, 0, 0x5550), 0u);
    EXPECT_EQ(dispatch(7, 10), 1u);
    machine.advance(100);
    EXPECT_TRUE(machine.time().idle);
    EXPECT_EQ(machine.time().idleUntil, 128u) << "the callback is the next thing that can happen";
    // 100 + 27 stops at cycle 127, one short of the due time; two more cycles pass it.
    machine.advance(27);
    EXPECT_EQ(word(0x108), 0u) << "not before 128 cycles";
    machine.advance(2);
    EXPECT_EQ(word(0x108), 1u);
    EXPECT_EQ(word(0x100), 4u) << "a seek";
    EXPECT_EQ(word(0x104), 0x5550u);
    machine.advance(10000);
    EXPECT_EQ(word(0x108), 1u) << "once";

    // The plain fake host opens no files, so a virtual disc is needed for the read to complete and
    // leave a callback. Its sector 3 is filled with the byte 3.
    auto disc = std::make_unique<FakeVirtualDisc>();
    machine.cd().setVirtualDisc(std::move(disc));
    EXPECT_EQ(dispatch(6, 3, 1, 0x20000), 1u);
    machine.advance(127);
    EXPECT_EQ(word(0x108), 1u);
    machine.advance(2);
    EXPECT_EQ(word(0x108), 2u);
    EXPECT_EQ(word(0x100), 1u) << "a read";
    EXPECT_EQ(machine.memory().ram()[0x20000], 3);
}

// The run loop's fast path stops at the callback's due cycle: a loop that counts in a
// register and stores the count has made 32 stores when the callback reads it, as the
// plain step alone gives.
TEST_F(CdMachineTest, ACallbackDueInsideALoopRunsAtItsCycle) {
    IopMemory& m = machine.memory();
    // loop: addiu t1, t1, 1; sw t1, 0x200(zero); b loop; nop
    const uint32_t loop[] = {0x25290001, sw(9, 0, 0x200), 0x1000FFFD, 0};
    // callback: lw t0, 0x200(zero); nop; sw t0, 0x204(zero); jr ra; nop
    const uint32_t callback[] = {0x8C080200, 0, sw(8, 0, 0x204), JR_RA, 0};
    for (size_t i = 0; i < std::size(loop); ++i) m.write32(0x2000 + 4 * static_cast<uint32_t>(i), loop[i]);
    for (size_t i = 0; i < std::size(callback); ++i) m.write32(0x3000 + 4 * static_cast<uint32_t>(i), callback[i]);
    ASSERT_EQ(machine.cycles(), 0u);
    dispatch(37, 0x3000);
    dispatch(7, 1);  // due at cycle 128
    machine.executor().callWithBudget(0x2000, 0, 0, 0, 0, 0, 1000);
    EXPECT_EQ(word(0x204), 32u);
    // Of the 995 loop instructions, 992 make 248 full turns. The remaining three include one more
    // increment and its store, giving 249.
    EXPECT_EQ(word(0x200), 249u) << "the loop went on: 995 of its instructions and the callback's 5";
}

TEST_F(CdMachineTest, TheMachinePieceCarriesTheCdLibrary) {
    dispatch(37, 0x1000, 0, 0, 0x5550);
    dispatch(75, 9);
    const uint32_t flag = dispatch(50, static_cast<uint32_t>(-11));
    std::vector<uint8_t> piece;
    machine.writeIopState(piece);
    test::FakeIopHost otherHost;
    IopEmulator other{otherHost};
    size_t pos = 0;
    PendingIopStatePtr pending = other.parseIopState(piece.data(), piece.size(), pos);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pos, piece.size());
    other.commitIopState(std::move(pending));
    EXPECT_EQ(other.cd().callbackFunc(), 0x1000u);
    EXPECT_EQ(other.cd().spinControl(), 9u);
    EXPECT_EQ(other.cd().eventFlagId(), flag);
    // Without its CD piece the machine piece does not parse.
    pos = 0;
    EXPECT_FALSE(other.parseIopState(piece.data(), piece.size() - 1, pos));
    other.reset();
    EXPECT_EQ(other.cd().callbackFunc(), 0u);
}

// The CD piece follows the timers' and precedes ioman's; a machine piece that does not
// parse, in its CD part or after it, is refused whole and leaves the live CD state as it
// was.
TEST_F(CdMachineTest, TheCdPieceSitsBetweenTheTimersAndIomanAndARefusalChangesNothing) {
    dispatch(37, 0x1000, 0, 0, 0x5550);
    dispatch(75, 9);
    const uint32_t flag = dispatch(50, static_cast<uint32_t>(-11));
    dispatch(7, 0x321);  // the machine queues its callback
    ctx.gpr[4] = 0x654;  // a seek served outside the dispatch keeps its callback pending
    // Two seeks are now recorded in different places: the first callback is queued by the machine,
    // the second is still pending in the CD state. The saved piece must carry both.
    ASSERT_TRUE(machine.cd().handleCdvdman(7, ctx));
    ASSERT_TRUE(machine.cd().pending().pendingCallback);
    std::vector<uint8_t> piece, timers, cdPiece, ioman;
    machine.writeIopState(piece);
    machine.timers().writeState(timers);
    machine.cd().saveState(cdPiece);
    machine.ioman().writeState(ioman);
    std::vector<uint8_t> tail = timers;
    tail.insert(tail.end(), cdPiece.begin(), cdPiece.end());
    tail.insert(tail.end(), ioman.begin(), ioman.end());
    ASSERT_LT(tail.size(), piece.size());
    // Comparing the end of the machine piece with the three parts joined together fixes their
    // order and shows that nothing follows ioman's part.
    EXPECT_EQ(std::vector<uint8_t>(piece.end() - static_cast<std::ptrdiff_t>(tail.size()), piece.end()), tail);
    const size_t cdAt = piece.size() - ioman.size() - cdPiece.size();

    test::FakeIopHost otherHost;
    IopEmulator other{otherHost};
    IopCpuState c;
    // Values unlike those in the piece, so a refused load that had already stored part of it would
    // be seen.
    c.gpr[4] = 0x2222;
    c.gpr[28] = 0x3333;
    ASSERT_TRUE(other.cd().handleCdvdman(37, c));
    auto refusedLeavesItAlone = [&](const std::vector<uint8_t>& bad, const char* what) {
        size_t pos = 0;
        EXPECT_FALSE(other.parseIopState(bad.data(), bad.size(), pos)) << what;
        EXPECT_EQ(pos, 0u) << what;
        EXPECT_EQ(other.cd().callbackFunc(), 0x2222u) << what;
        EXPECT_EQ(other.cd().callbackGp(), 0x3333u) << what;
        EXPECT_EQ(other.cd().spinControl(), 0u) << what;
    };
    std::vector<uint8_t> bad = piece;
    bad[cdAt] = 2;  // the CD piece's version
    refusedLeavesItAlone(bad, "a wrong CD version");
    refusedLeavesItAlone(std::vector<uint8_t>(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(cdAt + 10)),
                         "a piece that ends inside the CD part");
    // The CD part is complete here and only the last byte of the piece is missing. It must not
    // take effect on its own: parsing collects the parts first, and the live state changes at the
    // commit.
    refusedLeavesItAlone(std::vector<uint8_t>(piece.begin(), piece.end() - 1), "a piece that ends inside ioman's part");

    ASSERT_TRUE(test::loadsWholePiece(other, piece));
    EXPECT_EQ(other.cd().callbackFunc(), 0x1000u);
    EXPECT_EQ(other.cd().callbackGp(), 0x5550u);
    EXPECT_EQ(other.cd().spinControl(), 9u);
    EXPECT_EQ(other.cd().seekLsn(), 0x654u);
    EXPECT_EQ(other.cd().eventFlagId(), flag);
    EXPECT_TRUE(other.cd().pending().pendingCallback);
    EXPECT_EQ(other.cd().pending().pendingReason, 4u);
    std::vector<uint8_t> again;
    other.writeIopState(again);
    // Saving the restored machine must reproduce each byte, which also covers fields that have no
    // check above.
    EXPECT_EQ(again, piece);
}

#ifdef LQ_IRX_FIXTURE_DIR
// tests/iop/irx/cd_module.S on the machine, reading the genisoimage disc.
struct CdModuleTest : test::IrxModuleTest<DiscHost> {
    void SetUp() override {
        host.image = images().genisoimage.string();
        loadModule("cd");
    }
};

TEST_F(CdModuleTest, AWaitOutsideAnyThreadEndsWhenTheReadCallbackSetsTheFlag) {
    ASSERT_EQ(call("search", at("record"), at("name")), 1u);
    const uint32_t lsn = word(at("record")), size = word(at("record") + 4);
    const std::string expected = isoinfoExtract(images().genisoimage, "/DATA/FILE.BIN;1");
    ASSERT_EQ(size, expected.size());
    const uint32_t buffer = 0x40000;
    const uint64_t before = machine.cycles();
    // The wait is made outside any thread, so nothing else can run to end it. Time has to move on
    // to the due callback, which sets the flag and lets the call return 0.
    EXPECT_EQ(call("read_and_wait", lsn, (size + 2047) / 2048, buffer), 0u) << "the wait was met";
    EXPECT_EQ(word(at("read_result")), 1u);
    EXPECT_EQ(word(at("cb_reason")), 1u);
    // The callback must run with the module's own gp, or its accesses to the module's data would
    // go astray.
    EXPECT_EQ(word(at("cb_gp")), gp);
    EXPECT_EQ(word(at("flag_result")) & 1, 1u);
    EXPECT_GE(machine.cycles() - before, 128u) << "time moved on to the callback";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(machine.memory().ram() + buffer), size), expected);
    // The CD's own flag, made by the special call, starts with the completion bits.
    const uint32_t id = call("special", static_cast<uint32_t>(-11), 0);
    EXPECT_EQ(call("special", static_cast<uint32_t>(-11), 0), id);
    EXPECT_EQ(machine.threadManager().eventFlags().at(id).bits, 0x29u);
}
#endif

}  // namespace
