// The guest file table: descriptors, devices, open flags, seeks and the case layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "io/guest_file_table.h"
#include "io/rom_profile.h"

namespace fs = std::filesystem;
using namespace guest_open_flags;

namespace {

// Checks the guest file table against real folders: how guest paths map to host files, how
// descriptors are numbered, and how the open table is saved and restored. Each fixture test works
// in its own temporary tree with three roots, and opens go through one table that turns a device
// prefix and flags into a file or a refusal. Descriptor numbers are compared exactly, so the order
// of opens inside a test matters. The later tests build saved states byte by byte, so that loads
// also meet states the table would not write itself. A refused open or load must leave the table
// as it was.
TEST(GuestFileTablePaths, RelativePathsMustStayBelowTheirRoot) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a/../b", true},   {"DATA/FILE.BIN", true}, {"./x", true},     {"a/b/../../c", true},
        {"../x", false},    {"a/../../x", false},    {"/etc/passwd", false}, {"..", false},
        {"a/./../..", false},
    };
    // The cases follow the depth below the root, which may return to zero but not pass it.
    // "a/b/../../c" goes 1, 2, 1, 0, 1 and is accepted; "a/../../x" goes 1, 0, -1 and is refused
    // even though it ends on a name. An absolute path is refused whatever it names.
    for (const auto& c : cases) EXPECT_EQ(GuestFileTable::isRelativePathSafe(c.path), c.safe) << c.path;
}

// The framework builds a new fixture object for each test, so the table starts empty and its first
// descriptor is 3 in every test that uses it.
class GuestFileTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        base = fs::temp_directory_path() /
               ("lq_gft_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a tree left by a run that died is removed before
        // the folders are made.
        fs::remove_all(base);
        roots = {base / "host", base / "cd", base / "mc"};
        for (const fs::path* p : {&roots.host, &roots.cd, &roots.mc}) fs::create_directories(*p);
    }
    // This runs before the members are destroyed, so the table may still hold files that are being
    // removed. POSIX allows removing a file that is open.
    void TearDown() override { fs::remove_all(base); }
    // Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end
    // of the statement and the next line can open the file with its full contents.
    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so callers compare with text that is
    // not empty. Tests that write through the table close the descriptor before they call this.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int32_t open(const std::string& path, uint32_t flags) { return table.open(path, flags, roots, rom); }

    fs::path base;
    GuestFileRoots roots;
    RomProfileRegistry rom;
    GuestFileTable table;
};

TEST_F(GuestFileTableTest, DescriptorsStartAtThreeAndAreNeverReused) {
    put(roots.host / "a.bin", "abc");
    EXPECT_EQ(open("host0:missing", kReadOnly), -1);  // consumes no number
    EXPECT_EQ(open("host0:a.bin", kReadOnly), 3);
    EXPECT_EQ(open("host0:a.bin", kReadOnly), 4);
    EXPECT_EQ(table.close(3), 0);
    EXPECT_EQ(table.close(3), -1);
    // The answer is 5 although 3 is free again: a guest that kept the old number must get -1, not
    // somebody else's file.
    EXPECT_EQ(open("host0:a.bin", kReadOnly), 5);
    char b[4];
    EXPECT_EQ(table.read(3, b, 1), -1);
    EXPECT_EQ(table.write(3, b, 1), -1);
    EXPECT_EQ(table.seek(3, 0, 0), -1);
    EXPECT_EQ(table.close(99), -1);
    EXPECT_EQ(table.list().size(), 2u);
}

TEST_F(GuestFileTableTest, RomverIsAReadOnlyMemoryFile) {
    const int32_t fd = open("rom0:ROMVER", kReadOnly);
    ASSERT_GE(fd, 3);
    char b[32] = {};
    // The request is for 32 bytes and the answer is the 14 the file holds. The buffer was zeroed,
    // so the text is terminated for the comparison below.
    EXPECT_EQ(table.read(fd, b, sizeof b), 14);
    EXPECT_EQ(std::string(b), "0200AC20040614");
    EXPECT_EQ(table.read(fd, b, sizeof b), 0);
    EXPECT_EQ(table.seek(fd, 0, 2), 14);
    // Position 14, the end itself, is valid and 15 is not. The refused seeks leave the position
    // alone, which is why moving back 4 from 14 answers 10 further down.
    EXPECT_EQ(table.seek(fd, 15, 0), -1);
    EXPECT_EQ(table.seek(fd, -1, 0), -1);
    EXPECT_EQ(table.seek(fd, 0, 3), -1);
    EXPECT_EQ(table.seek(fd, -4, 1), 10);
    EXPECT_EQ(table.write(fd, b, 1), -1);
    // Create and truncate are refused even together with read-only access, so the flags themselves
    // count and not just the access mode.
    for (uint32_t flags : {kWriteOnly, kReadWrite, kReadOnly | kCreate, kReadOnly | kTruncate})
        EXPECT_EQ(open("rom0:ROMVER", flags), -1) << flags;
    EXPECT_EQ(open("rom0:NOSUCH", kReadOnly), -1);
}

TEST_F(GuestFileTableTest, PathsStayBelowTheirRoots) {
    put(roots.host / "b", "B");
    // This file exists, so the -1 for "host0:../x" comes from the path rule and not from a missing
    // file.
    put(base / "x", "outside");
    EXPECT_EQ(open("host0:../x", kReadOnly), -1);
    // There is no folder "a", so this open works only when "a/.." is folded away before the host
    // sees the path.
    EXPECT_GE(open("host0:a/../b", kReadOnly), 3);
    EXPECT_EQ(open("pfs0:x", kReadOnly), -1);
    // A host drive path would name any host file: refused.
    EXPECT_EQ(open("C:/x", kReadOnly), -1);
    EXPECT_EQ(open(std::string("C:\\") + (base / "x").string(), kReadOnly), -1);
    fs::path out;
    EXPECT_FALSE(GuestFileTable::resolveHostPath("C:\\Windows\\x", roots, out));
    EXPECT_FALSE(GuestFileTable::resolveHostPath("rom0:ROMVER", roots, out));
    // A root that is not set resolves nothing, rather than making the path relative to the working
    // folder.
    EXPECT_FALSE(GuestFileTable::resolveHostPath("host0:x", GuestFileRoots{{}, roots.cd, roots.mc}, out));
    // One path shows three rules: the leading slash is dropped, a backslash separates like a
    // slash, and the ";1" suffix goes. Nothing exists at the result, so resolving does not depend
    // on the file being there.
    ASSERT_TRUE(GuestFileTable::resolveHostPath("mc0:/SAVE\\DATA;1", roots, out));
    EXPECT_EQ(out, roots.mc / "SAVE/DATA");
}

TEST_F(GuestFileTableTest, DiscPathsMatchCaseInsensitively) {
    put(roots.cd / "data" / "file.bin", "disc");
    // The first path has no device and still reaches the disc root, and "cdrom:" works without a
    // unit number.
    for (const char* path : {"DATA\\FILE.BIN;1", "cdrom0:\\DATA\\FILE.BIN;1", "cdrom:data/FILE.bin"}) {
        const int32_t fd = open(path, kReadOnly);
        ASSERT_GE(fd, 3) << path;
        char b[8] = {};
        EXPECT_EQ(table.read(fd, b, 8), 4);
        EXPECT_EQ(std::string(b), "disc");
    }
    fs::path out;
    ASSERT_TRUE(GuestFileTable::locateHostPath("cdrom0:\\DATA\\FILE.BIN;1", roots, out));
    // Locating answers with the names as the host spells them, so the upper-case guest path comes
    // back in lower case.
    EXPECT_EQ(out, roots.cd / "data" / "file.bin");
}

TEST_F(GuestFileTableTest, ACreatedFileKeepsTheGuestCaseOfNewComponents) {
    fs::create_directories(roots.mc / "save");
    const int32_t fd = open("mc0:SAVE/NEW/Game.DAT", kWriteOnly | kCreate);
    EXPECT_EQ(fd, -1);  // NEW does not exist: the host open cannot make folders
    const int32_t fd2 = open("mc0:SAVE/Game.DAT", kWriteOnly | kCreate);
    ASSERT_GE(fd2, 3);
    // The existing folder is matched as "save" although the guest wrote "SAVE"; only the new last
    // component takes the guest's spelling.
    EXPECT_TRUE(fs::exists(roots.mc / "save" / "Game.DAT"));
}

TEST_F(GuestFileTableTest, TheDiscIsReadOnly) {
    put(roots.cd / "A.BIN", "abcd");
    for (uint32_t flags : {kReadOnly | kCreate, kReadWrite | kTruncate, kWriteOnly | kAppend, kWriteOnly | kCreate})
        EXPECT_EQ(open("cdrom0:A.BIN", flags), -1) << flags;
    EXPECT_EQ(open("NEW.BIN", kReadWrite | kCreate), -1);
    EXPECT_FALSE(fs::exists(roots.cd / "NEW.BIN"));
    // Plain read-write access is accepted on the disc, unlike the flag sets above, but the
    // descriptor it gives cannot write.
    const int32_t fd = open("A.BIN", kReadWrite);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(table.write(fd, "zz", 2), -1);
    char b[4];
    // All four bytes are still there to read, so the refused write did not move the position.
    EXPECT_EQ(table.read(fd, b, 4), 4);
    EXPECT_EQ(slurp(roots.cd / "A.BIN"), "abcd");
}

TEST_F(GuestFileTableTest, OpenFlagsChooseTheHostMode) {
    const fs::path f = roots.host / "f.bin";
    put(f, "old");
    EXPECT_EQ(open("host0:f.bin", kWriteOnly | kCreate | kExclusive), -1);
    EXPECT_GE(open("host0:x1", kWriteOnly | kCreate | kExclusive), 3);
    EXPECT_GE(open("host0:x2", kReadWrite | kCreate | kExclusive), 3);
    EXPECT_TRUE(fs::exists(roots.host / "x1"));
    EXPECT_TRUE(fs::exists(roots.host / "x2"));
    EXPECT_EQ(open("host0:x3", kReadOnly | kCreate), -1);
    EXPECT_FALSE(fs::exists(roots.host / "x3"));
    // Write access alone does not create a file; the create flag is needed as well.
    EXPECT_EQ(open("host0:x4", kWriteOnly), -1);
    EXPECT_FALSE(fs::exists(roots.host / "x4"));
    const int32_t rw = open("host0:x5", kReadWrite | kCreate);
    ASSERT_GE(rw, 3);
    EXPECT_EQ(fs::file_size(roots.host / "x5"), 0u);
    EXPECT_EQ(table.write(rw, "hello", 5), 5);
    EXPECT_EQ(table.seek(rw, 0, 0), 0);
    char b[8] = {};
    EXPECT_EQ(table.read(rw, b, 8), 5);
    EXPECT_EQ(std::string(b), "hello");
    EXPECT_GE(open("host0:f.bin", kWriteOnly | kCreate), 3);
    // Write-only with create empties an existing file even though the truncate flag was not given.
    EXPECT_EQ(fs::file_size(f), 0u);
    put(f, "abc");
    const int32_t app = open("host0:f.bin", kWriteOnly | kAppend);
    EXPECT_EQ(table.write(app, "d", 1), 1);
    table.close(app);
    EXPECT_EQ(slurp(f), "abcd");
    // Read-write without create keeps the contents and starts at position 0, so "X" replaces only
    // the first byte of "abcd".
    const int32_t upd = open("host0:f.bin", kReadWrite);
    EXPECT_EQ(table.write(upd, "X", 1), 1);
    table.close(upd);
    EXPECT_EQ(slurp(f), "Xbcd");
}

TEST_F(GuestFileTableTest, WritersAreCountedByTheWritableBit) {
    put(roots.host / "f", "x");
    const int32_t r = open("host0:f", kReadOnly);
    EXPECT_FALSE(table.hasOpenWriter());
    // The access mode at the open decides: this descriptor counts as a writer though nothing is
    // written through it.
    const int32_t w = open("host0:f", kReadWrite);
    EXPECT_TRUE(table.hasOpenWriter());
    table.close(w);
    EXPECT_FALSE(table.hasOpenWriter());
    const int32_t w2 = open("host0:f", kWriteOnly);
    EXPECT_TRUE(table.hasOpenWriter());
    table.close(w2);
    table.close(r);
    EXPECT_FALSE(table.hasOpenWriter());
}

TEST_F(GuestFileTableTest, HostSeeksStayWithinTheSigned32BitRange) {
    put(roots.host / "f", "0123456789");
    const int32_t fd = open("host0:f", kReadOnly);
    EXPECT_EQ(table.seek(fd, 4, 0), 4);
    // The bounds are those of a signed 32-bit number: 2^31 is one above the largest, and the next
    // line goes one below the smallest. The position stays at 4 after both.
    EXPECT_EQ(table.seek(fd, int64_t(1) << 31, 0), -1);
    EXPECT_EQ(table.seek(fd, -(int64_t(1) << 31) - 1, 1), -1);
    EXPECT_EQ(table.seek(fd, 0, 1), 4);
    EXPECT_EQ(table.seek(fd, -2, 2), 8);
    EXPECT_EQ(table.seek(fd, 0, 7), -1);
}

// --- VFS0 ---------------------------------------------------------------------------------

void u32(std::vector<uint8_t>& v, uint32_t x) {
    // The least significant byte goes first, whatever the host's byte order: 0x01020304 becomes 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void u64(std::vector<uint8_t>& v, uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// A string is its length in four bytes followed by its bytes, with no terminator.
void text(std::vector<uint8_t>& v, const std::string& t) {
    u32(v, uint32_t(t.size()));
    v.insert(v.end(), t.begin(), t.end());
}
// The three fields are the format version, the next descriptor and the entry count, 12 bytes in
// all. The count is not tied to what follows, so a caller must append that many entries itself.
std::vector<uint8_t> header(uint32_t next, uint32_t count) {
    std::vector<uint8_t> v;
    u32(v, 1);
    u32(v, next);
    u32(v, count);
    return v;
}
// The field order is part of the format. The fixed fields take 24 bytes, so device "host0" with
// path "host0:f" makes 24 + 5 + 7 = 36. A negative descriptor is stored as its two's complement
// bits.
void entry(std::vector<uint8_t>& v, int32_t fd, const std::string& device, const std::string& path, uint32_t flags,
           uint64_t pos) {
    u32(v, uint32_t(fd));
    text(v, device);
    text(v, path);
    u32(v, flags);
    u64(v, pos);
}

TEST_F(GuestFileTableTest, StateRoundTripsDescriptorsAndPositions) {
    put(roots.host / "f", "0123456789");
    const int32_t a = open("host0:f", kReadOnly);
    const int32_t b = open("rom0:ROMVER", kReadOnly);
    table.seek(a, 6, 0);
    table.seek(b, 4, 0);
    std::vector<uint8_t> saved;
    table.saveState(saved);
    table.close(a);
    const int32_t c = open("host0:f", kReadOnly);
    GuestFileTable other;
    size_t offset = 0;
    // The load replaces the whole table. Descriptor 3 was closed and comes back at position 6, 4
    // is still open and goes back to its saved position, and 5 was opened after the save and
    // disappears.
    ASSERT_TRUE(table.loadState(saved.data(), saved.size(), offset, roots, rom));
    EXPECT_EQ(offset, saved.size());
    EXPECT_EQ(table.close(c), -1);  // not in the state: closed
    char x[2] = {};
    EXPECT_EQ(table.read(a, x, 1), 1);
    EXPECT_EQ(x[0], '6');
    EXPECT_EQ(table.read(b, x, 1), 1);
    EXPECT_EQ(x[0], 'A');
    // Descriptor 5 was handed out after the save, yet the counter returns to its saved value of 5.
    EXPECT_EQ(table.nextHandle(), 5);
}

TEST_F(GuestFileTableTest, AnEmptyStateClosesEverythingAndSetsTheCounter) {
    put(roots.host / "f", "x");
    open("host0:f", kReadOnly);
    // The counter does not fall below 3: zero is raised to it, and 0xFFFFFFF0 reads as -16 when
    // signed and is raised too. A saved 40 is kept.
    for (const auto& [savedNext, expected] : {std::pair{0u, 3}, {0xFFFFFFF0u, 3}, {40u, 40}}) {
        const std::vector<uint8_t> v = header(savedNext, 0);
        size_t offset = 0;
        ASSERT_TRUE(table.loadState(v.data(), v.size(), offset, roots, rom));
        EXPECT_EQ(offset, 12u);
        EXPECT_TRUE(table.list().empty());
        EXPECT_EQ(table.nextHandle(), expected);
    }
    std::vector<uint8_t> saved;
    table.saveState(saved);
    EXPECT_EQ(saved, header(40, 0));
}

TEST_F(GuestFileTableTest, StateLimitsAreEnforced) {
    put(roots.host / "f", "x");
    const struct {
        uint32_t count;
        size_t deviceLength;
        size_t pathPad;
        bool ok;
    } cases[] = {{4097, 0, 0, false}, {1, 257, 0, false}, {1, 256, 0, true}, {1, 0, 4097, false}, {1, 0, 4096, true}};
    for (const auto& c : cases) {
        // Each round opens a descriptor that a successful load would close, so being able to close
        // it afterwards shows that a refused load left the table alone.
        const int32_t keep = open("host0:f", kReadOnly);
        std::vector<uint8_t> v = header(9, c.count);
        if (c.count == 1) {
            // "host0:" + slashes + "f": leading slashes are dropped by the parser.
            const std::string path = "host0:" + std::string(c.pathPad ? c.pathPad - 7 : 0, '/') + "f";
            // With a pad of 4096 the path is 6 + 4089 + 1 bytes, exactly at the limit. A device
            // name of 256 letters that does not match the path is still accepted, so the path
            // decides which file is opened.
            entry(v, 3, std::string(c.deviceLength, 'd'), path, kReadOnly, 0);
        }
        size_t offset = 0;
        EXPECT_EQ(table.loadState(v.data(), v.size(), offset, roots, rom), c.ok) << c.count << " " << c.deviceLength;
        if (!c.ok) {
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(table.close(keep), 0);
        }
    }
}

TEST_F(GuestFileTableTest, AFailedStateLoadChangesNothing) {
    put(roots.host / "f", "0123");
    const int32_t keep = open("host0:f", kReadOnly);
    // The entries use descriptor 7 and the headers a counter of 9, while the live table has
    // descriptor 3 and a counter of 4. A load applied only in part would therefore show in the
    // checks below.
    std::vector<std::vector<uint8_t>> bad;
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "host0", "host0:f", kReadOnly, 0);
        v.resize(v.size() - 3);  // cut inside the entry
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "host0", "host0:gone", kReadOnly, 0);
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "rom0", "rom0:ROMVER", kReadOnly, 15);  // past the file's end
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "host0", "host0:f", kReadOnly, uint64_t(1) << 31);
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "host0", "host0:f", kReadOnly, uint64_t(-1));  // negative position
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        // The file exists, but a drive path is refused in a saved state just as it is in an open.
        entry(v, 7, "native", std::string("C:\\") + (roots.host / "f").string(), kReadOnly, 0);
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 1);
        entry(v, 7, "host0", "host0:../outside", kReadWrite | kCreate, 0);
        bad.push_back(v);
    }
    {
        std::vector<uint8_t> v = header(9, 0);
        v[0] = 2;  // version
        bad.push_back(v);
    }
    for (size_t i = 0; i < bad.size(); ++i) {
        size_t offset = 0;
        EXPECT_FALSE(table.loadState(bad[i].data(), bad[i].size(), offset, roots, rom)) << i;
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(table.nextHandle(), 4);
        ASSERT_EQ(table.list().size(), 1u) << i;
        EXPECT_EQ(table.list()[0].descriptor, keep);
    }
    // The entry that leaves its root also asks for creation, so the path has to be refused before
    // the host is asked to open anything.
    EXPECT_FALSE(fs::exists(base / "outside"));
    // The offset lies one past the 12 bytes of the state, so nothing can be read from it.
    size_t offset = 13;
    const std::vector<uint8_t> empty = header(3, 0);
    EXPECT_FALSE(table.loadState(empty.data(), empty.size(), offset, roots, rom));
    offset = 0;
    EXPECT_FALSE(table.loadState(nullptr, 12, offset, roots, rom));
}

// The table holds no more than a saved table may: 4096 descriptors, guest paths of 4096
// bytes. What it holds saves and loads again.
TEST_F(GuestFileTableTest, OpenStaysWithinWhatAStateHolds) {
    put(roots.host / "f", "x");
    // "host0:" + slashes + "f": leading slashes are dropped by the parser.
    const auto padded = [](size_t length) { return "host0:" + std::string(length - 7, '/') + "f"; };
    EXPECT_EQ(open(padded(4097), kReadOnly), -1);
    const int32_t longest = open(padded(4096), kReadOnly);
    EXPECT_EQ(longest, 3);
    // With the first descriptor this fills the table to 4096, using numbers 3 to 4098. The refused
    // open after it takes no number, so the one after the close gets 4099.
    for (int i = 1; i < 4096; ++i) ASSERT_GE(open("rom0:ROMVER", kReadOnly), 3) << i;
    EXPECT_EQ(open("rom0:ROMVER", kReadOnly), -1) << "the 4097th";
    std::vector<uint8_t> saved;
    table.saveState(saved);
    size_t offset = 0;
    GuestFileTable other;
    ASSERT_TRUE(other.loadState(saved.data(), saved.size(), offset, roots, rom));
    EXPECT_EQ(other.list().size(), 4096u);
    EXPECT_EQ(table.close(longest), 0);
    EXPECT_EQ(open("rom0:ROMVER", kReadOnly), 4099) << "a closed descriptor makes room";
}

// Loaded descriptors against the counter: an open after the load never names a
// descriptor the guest still holds, and descriptors below 3 are refused.
TEST_F(GuestFileTableTest, LoadedDescriptorsStayTheGuestsAfterTheLoad) {
    put(roots.host / "restored", "restored");
    put(roots.host / "fresh", "fresh");
    constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
    // The counter after a good load is the largest of 3, the saved value and the highest loaded
    // descriptor plus one, held at the largest 32-bit number. For a saved 5 with descriptors 7 and
    // 20 that is 21. At the limit the next open fails instead of wrapping or reusing a number.
    const struct {
        const char* name;
        uint32_t savedNext;
        std::vector<int32_t> fds;
        bool loads;
        int32_t next;    // the counter after the load
        int32_t opened;  // what the next open answers
    } cases[] = {
        {"a descriptor at the counter", 5, {5}, true, 6, 6},
        {"descriptors above the counter", 5, {7, 20}, true, 21, 21},
        {"the saved counter above them", 40, {7, 20}, true, 40, 40},
        {"a negative saved counter", 0xFFFFFFF0u, {9}, true, 10, 10},
        {"the last descriptor", uint32_t(kLast), {kLast}, true, kLast, -1},
        {"the last descriptor, counter low", 3, {kLast}, true, kLast, -1},
        {"descriptor 3", 0, {3}, true, 4, 4},
        {"descriptor 2", 9, {2}, false, 4, 4},
        {"descriptor 0", 9, {0}, false, 4, 4},
        {"descriptor -1", 9, {-1}, false, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestFileTable t;
        // Descriptor 3 starts on "fresh", so in the case that loads descriptor 3 the first byte
        // tells whether the load replaced it: 'r' for the restored file, 'f' for this one.
        ASSERT_EQ(t.open("host0:fresh", kReadOnly, roots, rom), 3);
        std::vector<uint8_t> v = header(c.savedNext, uint32_t(c.fds.size()));
        for (int32_t fd : c.fds) entry(v, fd, "host0", "host0:restored", kReadOnly, 0);
        size_t offset = 0;
        ASSERT_EQ(t.loadState(v.data(), v.size(), offset, roots, rom), c.loads);
        EXPECT_EQ(t.nextHandle(), c.next);
        const size_t held = t.list().size();
        EXPECT_EQ(t.open("host0:fresh", kReadOnly, roots, rom), c.opened);
        EXPECT_EQ(t.list().size(), held + (c.opened >= 0 ? 1 : 0)) << "a new file is never dropped";
        // Every loaded descriptor still reads the restored file.
        for (int32_t fd : c.fds) {
            if (!c.loads) break;
            char x = 0;
            EXPECT_EQ(t.seek(fd, 0, 0), 0);
            EXPECT_EQ(t.read(fd, &x, 1), 1);
            EXPECT_EQ(x, 'r') << fd;
        }
    }
}

TEST_F(GuestFileTableTest, StateReopeningFollowsTheWritableAndCreateFlags) {
    put(roots.host / "w", "abcdef");
    put(roots.cd / "D.BIN", "disc");
    std::vector<uint8_t> v = header(20, 5);
    entry(v, 5, "host0", "host0:w", kReadWrite | kTruncate, 2);  // reopened r+b: nothing truncated
    entry(v, 6, "host0", "host0:created", kWriteOnly | kCreate, 0);
    entry(v, 5, "", "host0:w", kReadOnly, 0);                 // a second fd 5: dropped
    // A direct open with these flags is refused on the disc, but the load accepts them and gives a
    // descriptor that only reads. The name is matched without case here too.
    entry(v, 8, "", "cdrom0:\\d.bin;1", kReadWrite | kCreate, 1);  // a disc stays read-only
    entry(v, 9, "", "rom0:ROMVER", kReadOnly, 14);
    size_t offset = 0;
    ASSERT_TRUE(table.loadState(v.data(), v.size(), offset, roots, rom));
    EXPECT_EQ(fs::file_size(roots.host / "created"), 0u);
    // The write succeeds, so the first entry for descriptor 5 was kept; the second one was
    // read-only.
    EXPECT_EQ(table.write(5, "Z", 1), 1);
    EXPECT_EQ(table.write(8, "Z", 1), -1);
    char c = 0;
    EXPECT_EQ(table.read(8, &c, 1), 1);
    EXPECT_EQ(c, 'i');
    EXPECT_EQ(table.read(9, &c, 1), 0);
    table.close(5);
    EXPECT_EQ(slurp(roots.host / "w"), "abZdef");
    EXPECT_EQ(slurp(roots.cd / "D.BIN"), "disc");
    std::vector<OpenFileInfo> rows = table.list();
    // The table promises no order for its list, so the rows are sorted before one is picked by
    // index.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.descriptor < b.descriptor; });
    ASSERT_EQ(rows.size(), 3u);
    // The entry was saved with an empty device, so this name is taken from the path.
    EXPECT_EQ(rows[1].device, "cdrom0");
    // Descriptor 5 is closed by now; the write-only descriptor 6 is still open and counts.
    EXPECT_TRUE(table.hasOpenWriter());
}

}  // namespace
