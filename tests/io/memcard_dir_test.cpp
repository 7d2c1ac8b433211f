// sceMcGetDir: folder and pattern, order, hidden names and the 64-byte records, checked
// against stat under a fixed time zone.
#include <sys/stat.h>

#include <ctime>

#include "io/memcard_dir.h"
#include "tests/io/memcard_fixture.h"

namespace {

using namespace memcard_test;

// The 40 records that getDir fills end at 0x20A00, well clear of the name and sync areas low in
// RDRAM.
constexpr uint32_t kTable = 0x20000;

// Host copy of one 64-byte record: created at byte 0, modified at 8, size at 16, attributes at 20,
// reserved from 22 to 31, name from 32.
struct Entry {
    std::string name;
    uint32_t size;
    uint16_t attributes;
    std::array<uint8_t, 8> created, modified;
    std::array<uint8_t, 10> reserved;
};

class MemcardDirTest : public MemcardTest {
protected:
    void SetUp() override {
        MemcardTest::SetUp();
        const char* tz = std::getenv("TZ");
        // An unset TZ and an empty one mean different things, so the flag is kept beside the text
        // and TearDown can put back exactly what was there.
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        ::tzset();
    }
    // The C library keeps the zone it last read, so tzset has to follow the change of TZ or later
    // tests would still run in the zone set here.
    void TearDown() override {
        if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        MemcardTest::TearDown();
    }
    // The recorded result and the records written.
    int32_t getDir(const std::string& name, int32_t max, std::vector<Entry>& out, uint32_t table = kTable) {
        // The 0xEE fill shows afterwards which bytes the call wrote. It covers 40 records at
        // kTable even when another table address is passed.
        std::memset(rdram_ + kTable, 0xEE, 64 * 40);
        // A negative maximum travels as its 32-bit pattern: -3 is passed as 0xFFFFFFFD.
        const int32_t r = result(ps2_stubs::sceMcGetDir, {0, 0, putName(name), 0, uint32_t(max), table});
        out.clear();
        // An error result is below zero and runs no pass, so out stays empty. With any other table
        // address only the result counts and out stays empty too.
        for (int32_t i = 0; i < r && table == kTable; ++i) {
            const uint8_t* p = rdram_ + kTable + 64 * i;
            Entry e;
            std::memcpy(e.created.data(), p, 8);
            std::memcpy(e.modified.data(), p + 8, 8);
            std::memcpy(&e.size, p + 16, 4);
            std::memcpy(&e.attributes, p + 20, 2);
            std::memcpy(e.reserved.data(), p + 22, 10);
            // Byte 63 is the last of the 32-byte name field. It must be zero, or building the
            // string from p + 32 would run on into the next record.
            EXPECT_EQ(p[63], 0) << "the name field ends in zero bytes";
            e.name = reinterpret_cast<const char*>(p + 32);
            out.push_back(e);
        }
        return r;
    }
    // Keeps the order of the table, so comparing the result checks the sorting as well as the set
    // of names.
    static std::vector<std::string> names(const std::vector<Entry>& entries) {
        std::vector<std::string> n;
        for (const Entry& e : entries) n.push_back(e.name);
        return n;
    }
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(MemcardDirTest, AFreshCardListsOnlyTheDots) {
    std::vector<Entry> e;
    EXPECT_EQ(getDir("/*", 10, e), 2);
    EXPECT_EQ(names(e), (std::vector<std::string>{".", ".."}));
    for (const Entry& d : e) {
        EXPECT_EQ(d.attributes, 0x80A3);
        EXPECT_EQ(d.size, 0u);
    }
}

TEST_F(MemcardDirTest, AFolderNamedWithoutAPatternListsItsContents) {
    writeFile(card(0) / "SAVE" / "b.bin", "bb");
    writeFile(card(0) / "SAVE" / "A.bin", "a");
    fs::create_directories(card(0) / "SAVE" / "sub");
    std::vector<Entry> e;
    // Five records: the two dots, the two files and the folder sub.
    EXPECT_EQ(getDir("/SAVE", 10, e), 5);
    EXPECT_EQ(names(e), (std::vector<std::string>{".", "..", "A.bin", "b.bin", "sub"}));
    // Files and folders differ in two bits: 0x8093 carries 0x10 where the folders' 0x80A3 carries
    // 0x20.
    EXPECT_EQ(e[2].attributes, 0x8093);
    EXPECT_EQ(e[2].size, 1u);
    EXPECT_EQ(e[4].attributes, 0x80A3);
    EXPECT_EQ(e[4].size, 0u);
    // A plain file name lists that one file.
    EXPECT_EQ(getDir("/SAVE/b.bin", 10, e), 1);
    EXPECT_EQ(names(e), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(e[0].size, 2u);
    // Relative names start from the current folder.
    memcardStore().ports[0].currentDir = "/SAVE";
    // The empty name stands for the current folder and gives the same five records, while *.bin
    // leaves out the dots and sub.
    EXPECT_EQ(getDir("", 10, e), 5);
    EXPECT_EQ(getDir("*.bin", 10, e), 2);
}

TEST_F(MemcardDirTest, PatternsMatchCaseSensitivelyWhileTheOrderIgnoresCase) {
    for (const char* n : {"save.dat", "B.bin", "a.bin", "C.DAT", "x.ps2tmp"}) writeFile(card(0) / "S" / n, "x");
    fs::create_directories(card(0) / "S" / ".backups");
    std::vector<Entry> e;
    // The lower-case save.dat must not match here, although the sorting below treats both cases
    // alike.
    EXPECT_EQ(getDir("/S/*.DAT", 10, e), 1);
    EXPECT_EQ(names(e), std::vector<std::string>{"C.DAT"});
    EXPECT_EQ(getDir("/S/*", 10, e), 6);
    EXPECT_EQ(names(e), (std::vector<std::string>{".", "..", "a.bin", "B.bin", "C.DAT", "save.dat"}));
    EXPECT_EQ(getDir("/S/?.bin", 10, e), 2);
    EXPECT_EQ(getDir("/S/.?", 10, e), 1) << "only '..' has two characters";
    EXPECT_EQ(names(e), std::vector<std::string>{".."});
}

TEST_F(MemcardDirTest, ReservedNamesAreRefusedOrHidden) {
    writeFile(card(0) / "S" / "F", "x");
    std::vector<Entry> e;
    ASSERT_EQ(save("/S/F", "y"), 0);  // makes .backups
    // Asking for a reserved name directly gives the same -4 as a folder that is missing, whatever
    // its case and even with a pattern behind it.
    EXPECT_EQ(getDir("/.backups", 10, e), -4);
    EXPECT_EQ(getDir("/.BACKUPS/S/*", 10, e), -4);
    EXPECT_EQ(getDir("/S/F.ps2tmp", 10, e), -4);
    EXPECT_EQ(getDir("/", 10, e), 3);
    EXPECT_EQ(names(e), (std::vector<std::string>{".", "..", "S"}));
    EXPECT_EQ(getDir("/missing/*", 10, e), -4);
    EXPECT_EQ(getDir("/S/F/*", 10, e), -4) << "not a folder";
}

TEST_F(MemcardDirTest, MaximumAndTable) {
    writeFile(card(0) / "F", "x");
    std::vector<Entry> e;
    // The card has three matches (the two dots and F), so a maximum of 1 cuts the list after the
    // first in sorted order.
    EXPECT_EQ(getDir("/*", 1, e), 1);
    EXPECT_EQ(names(e), std::vector<std::string>{"."});
    EXPECT_EQ(rdram_[kTable + 64], 0xEE) << "one record only";
    EXPECT_EQ(getDir("/*", 0, e), 0);
    EXPECT_EQ(rdram_[kTable], 0xEE);
    // A negative maximum acts like 0: no records and no error.
    EXPECT_EQ(getDir("/*", -3, e), 0);
    EXPECT_EQ(getDir("/*", 10, e, 0), 3) << "a zero table counts without writing";
    // A table that would run past the end of RDRAM is not written at all.
    std::memset(rdram_ + stub_test::kRdram - 128, 0xEE, 128);
    // Three records need 192 bytes and only 128 are left, so the call fails as a whole instead of
    // writing the two that would fit.
    EXPECT_EQ(getDir("/*", 10, e, stub_test::kRdram - 128), -5);
    for (uint32_t i = 1; i <= 128; ++i) ASSERT_EQ(rdram_[stub_test::kRdram - i], 0xEE);
    // Two records take exactly the last 128 bytes, so a table may end right at the end of RDRAM.
    EXPECT_EQ(getDir("/*", 2, e, stub_test::kRdram - 128), 2);
}

TEST_F(MemcardDirTest, RecordsCarryStatTimesInLocalTimeAndCutNames) {
    const std::string longName(40, 'L');
    writeFile(card(0) / "D" / longName, "12345");
    // A summer and a winter time: both sides of the zone's daylight-saving change.
    const std::time_t summer = 1719835200;  // 2024-07-01 12:00:00 UTC
    // File times use their own clock, so the Unix time goes through system_clock and from_sys
    // before it can be set.
    fs::last_write_time(card(0) / "D" / longName,
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(summer)));
    std::vector<Entry> e;
    ASSERT_EQ(getDir("/D/L*", 10, e), 1);
    // The field holds 32 bytes with its closing zero, so 31 of the 40 letters remain. The size
    // still belongs to the whole file.
    EXPECT_EQ(e[0].name, std::string(31, 'L'));
    EXPECT_EQ(e[0].size, 5u);
    struct stat st {};
    ASSERT_EQ(::stat((card(0) / "D" / longName).c_str(), &st), 0);
    std::tm local{};
    ASSERT_NE(localtime_r(&st.st_mtime, &local), nullptr);
    // Byte 0 stays zero, then come second, minute, hour, day, month and the year with its low byte
    // first. tm_mon counts from 0 and tm_year from 1900, hence the additions: 2024 is 0x07E8,
    // stored as E8 07.
    const std::array<uint8_t, 8> expected = {0,
                                             uint8_t(local.tm_sec),
                                             uint8_t(local.tm_min),
                                             uint8_t(local.tm_hour),
                                             uint8_t(local.tm_mday),
                                             uint8_t(local.tm_mon + 1),
                                             uint8_t((local.tm_year + 1900) & 0xFF),
                                             uint8_t((local.tm_year + 1900) >> 8)};
    EXPECT_EQ(e[0].modified, expected);
    // The file was made just now but its modification time was set to 2024, so this shows that the
    // created field carries the modification time as well.
    EXPECT_EQ(e[0].created, expected);
    EXPECT_EQ(e[0].modified[3], 8) << "12:00 UTC is 08:00 in New York in July";
    EXPECT_EQ(e[0].reserved, (std::array<uint8_t, 10>{}));
    const std::array<uint8_t, 8> winter = memcardDateTimeFromTime(1704110400);  // 2024-01-01 12:00 UTC
    // In January the zone is five hours behind UTC, so 12:00 becomes hour 7.
    EXPECT_EQ(winter, (std::array<uint8_t, 8>{0, 0, 0, 7, 1, 1, 0xE8, 0x07}));
}

TEST(MemcardWildcard, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The harder rows are those where a star has to try again: a*b*c must skip letters twice, **a
    // must treat two stars as one, and *x must fail on xxxy because the pattern has to use up the
    // whole name.
    const Case cases[] = {
        {"*", "", true},          {"*", "abc", true},       {"", "", true},         {"", "a", false},
        {"a*c", "abbbc", true},   {"a*c", "abbbd", false},  {"*.DAT", "x.DAT", true}, {"*.DAT", "x.dat", false},
        {"?", ".", true},         {"?", "..", false},       {"a*b*c", "aXbYbZc", true}, {"**a", "ba", true},
        {"a?c*", "abc", true},    {"*x", "xxxy", false},
    };
    for (const Case& c : cases) EXPECT_EQ(memcardWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    // By plain character codes 'B' (0x42) comes before 'a' (0x61), so this holds only when case is
    // ignored.
    EXPECT_TRUE(memcardDirEntryLess("a.bin", "B.bin"));
    EXPECT_FALSE(memcardDirEntryLess("B.bin", "a.bin"));
    // With case ignored ab is the beginning of ABC, and the shorter name goes first.
    EXPECT_TRUE(memcardDirEntryLess("ab", "ABC"));
}

}  // namespace
