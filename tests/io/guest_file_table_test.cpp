// The guest file table: descriptors, devices, open flags, seeks and the case layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/guest_file_table.h"
#include "io/rom_profile.h"

namespace fs = std::filesystem;
using namespace guest_open_flags;

namespace {

TEST(GuestFileTablePaths, RelativePathsMustStayBelowTheirRoot) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a/../b", true},   {"DATA/FILE.BIN", true}, {"./x", true},     {"a/b/../../c", true},
        {"../x", false},    {"a/../../x", false},    {"/etc/passwd", false}, {"..", false},
        {"a/./../..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GuestFileTable::isRelativePathSafe(c.path), c.safe) << c.path;
}

class GuestFileTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("lq_gft_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        roots = {base / "host", base / "cd", base / "mc"};
        for (const fs::path* p : {&roots.host, &roots.cd, &roots.mc}) fs::create_directories(*p);
    }
    void TearDown() override { fs::remove_all(base); }
    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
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
    EXPECT_EQ(table.read(fd, b, sizeof b), 14);
    EXPECT_EQ(std::string(b), "0200AC20040614");
    EXPECT_EQ(table.read(fd, b, sizeof b), 0);
    EXPECT_EQ(table.seek(fd, 0, 2), 14);
    EXPECT_EQ(table.seek(fd, 15, 0), -1);
    EXPECT_EQ(table.seek(fd, -1, 0), -1);
    EXPECT_EQ(table.seek(fd, 0, 3), -1);
    EXPECT_EQ(table.seek(fd, -4, 1), 10);
    EXPECT_EQ(table.write(fd, b, 1), -1);
    for (uint32_t flags : {kWriteOnly, kReadWrite, kReadOnly | kCreate, kReadOnly | kTruncate})
        EXPECT_EQ(open("rom0:ROMVER", flags), -1) << flags;
    EXPECT_EQ(open("rom0:NOSUCH", kReadOnly), -1);
}

TEST_F(GuestFileTableTest, PathsStayBelowTheirRoots) {
    put(roots.host / "b", "B");
    put(base / "x", "outside");
    EXPECT_EQ(open("host0:../x", kReadOnly), -1);
    EXPECT_GE(open("host0:a/../b", kReadOnly), 3);
    EXPECT_EQ(open("pfs0:x", kReadOnly), -1);
    // A host drive path would name any host file: refused.
    EXPECT_EQ(open("C:/x", kReadOnly), -1);
    EXPECT_EQ(open(std::string("C:\\") + (base / "x").string(), kReadOnly), -1);
    fs::path out;
    EXPECT_FALSE(GuestFileTable::resolveHostPath("C:\\Windows\\x", roots, out));
    EXPECT_FALSE(GuestFileTable::resolveHostPath("rom0:ROMVER", roots, out));
    EXPECT_FALSE(GuestFileTable::resolveHostPath("host0:x", GuestFileRoots{{}, roots.cd, roots.mc}, out));
    ASSERT_TRUE(GuestFileTable::resolveHostPath("mc0:/SAVE\\DATA;1", roots, out));
    EXPECT_EQ(out, roots.mc / "SAVE/DATA");
}

TEST_F(GuestFileTableTest, DiscPathsMatchCaseInsensitively) {
    put(roots.cd / "data" / "file.bin", "disc");
    for (const char* path : {"DATA\\FILE.BIN;1", "cdrom0:\\DATA\\FILE.BIN;1", "cdrom:data/FILE.bin"}) {
        const int32_t fd = open(path, kReadOnly);
        ASSERT_GE(fd, 3) << path;
        char b[8] = {};
        EXPECT_EQ(table.read(fd, b, 8), 4);
        EXPECT_EQ(std::string(b), "disc");
    }
    fs::path out;
    ASSERT_TRUE(GuestFileTable::locateHostPath("cdrom0:\\DATA\\FILE.BIN;1", roots, out));
    EXPECT_EQ(out, roots.cd / "data" / "file.bin");
}

TEST_F(GuestFileTableTest, ACreatedFileKeepsTheGuestCaseOfNewComponents) {
    fs::create_directories(roots.mc / "save");
    const int32_t fd = open("mc0:SAVE/NEW/Game.DAT", kWriteOnly | kCreate);
    EXPECT_EQ(fd, -1);  // NEW does not exist: the host open cannot make folders
    const int32_t fd2 = open("mc0:SAVE/Game.DAT", kWriteOnly | kCreate);
    ASSERT_GE(fd2, 3);
    EXPECT_TRUE(fs::exists(roots.mc / "save" / "Game.DAT"));
}

TEST_F(GuestFileTableTest, TheDiscIsReadOnly) {
    put(roots.cd / "A.BIN", "abcd");
    for (uint32_t flags : {kReadOnly | kCreate, kReadWrite | kTruncate, kWriteOnly | kAppend, kWriteOnly | kCreate})
        EXPECT_EQ(open("cdrom0:A.BIN", flags), -1) << flags;
    EXPECT_EQ(open("NEW.BIN", kReadWrite | kCreate), -1);
    EXPECT_FALSE(fs::exists(roots.cd / "NEW.BIN"));
    const int32_t fd = open("A.BIN", kReadWrite);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(table.write(fd, "zz", 2), -1);
    char b[4];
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
    EXPECT_EQ(fs::file_size(f), 0u);
    put(f, "abc");
    const int32_t app = open("host0:f.bin", kWriteOnly | kAppend);
    EXPECT_EQ(table.write(app, "d", 1), 1);
    table.close(app);
    EXPECT_EQ(slurp(f), "abcd");
    const int32_t upd = open("host0:f.bin", kReadWrite);
    EXPECT_EQ(table.write(upd, "X", 1), 1);
    table.close(upd);
    EXPECT_EQ(slurp(f), "Xbcd");
}

TEST_F(GuestFileTableTest, WritersAreCountedByTheWritableBit) {
    put(roots.host / "f", "x");
    const int32_t r = open("host0:f", kReadOnly);
    EXPECT_FALSE(table.hasOpenWriter());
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
    EXPECT_EQ(table.seek(fd, int64_t(1) << 31, 0), -1);
    EXPECT_EQ(table.seek(fd, -(int64_t(1) << 31) - 1, 1), -1);
    EXPECT_EQ(table.seek(fd, 0, 1), 4);
    EXPECT_EQ(table.seek(fd, -2, 2), 8);
    EXPECT_EQ(table.seek(fd, 0, 7), -1);
}

}  // namespace
