// The card folders: roots, card paths, write-through temporaries, commits and backups.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/io/memcard_fixture.h"

namespace {

using namespace memcard_test;

struct RootCase {
    const char* configured;  // the card-0 setting ("" for none)
    const char* base;        // the base folder
    const char* port0;
    const char* port1;
};

// Stands apart from the card fixture because it only computes paths and needs no folder on disk.
class MemcardRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(MemcardRootTest, PortOneDerivesFromPortZero) {
    const RootCase& c = GetParam();
    // The settings are global, so they are saved and put back at the end. The checks are EXPECTs,
    // so a failing one still lets the test reach that line.
    const IoPathConfig saved = ioPathConfig();
    IoPathConfig config;
    config.mc0Folder = c.configured;
    config.baseFolder = c.base;
    ioPathConfig() = config;
    EXPECT_EQ(memoryCardRootDir(0), fs::path(c.port0));
    EXPECT_EQ(memoryCardRootDir(1), fs::path(c.port1));
    ioPathConfig() = saved;
}

// Without a setting both cards sit in the base folder. A last part named mc0 in any case gives a
// sibling mc1, and another name gets _slot1 added. With a trailing separator the last part is
// empty, so card 1 goes inside as mc1. Dots are resolved before this is decided.
INSTANTIATE_TEST_SUITE_P(Roots, MemcardRootTest,
                         ::testing::Values(RootCase{"", "game", "game/mc0", "game/mc1"},
                                           RootCase{"cards/MC0", "game", "cards/MC0", "cards/mc1"},
                                           RootCase{"cards/slotA", "", "cards/slotA", "cards/slotA_slot1"},
                                           RootCase{"cards/slotA/", "", "cards/slotA/", "cards/slotA/mc1"},
                                           RootCase{"cards/./x/../mc0", "", "cards/mc0", "cards/mc1"}));

class MemcardPathTest : public MemcardTest {};

TEST_F(MemcardPathTest, GuestNamesResolveAgainstTheCurrentFolder) {
    struct Case {
        int port;
        const char* currentDir;
        const char* name;
        const char* expected;
    };
    // Worked example: from /B/C the name ..\D\.\e goes up to /B, enters D, skips the dot and ends
    // at /B/D/e. Backslashes count as separators, and going up stops at the root, so ../../x is
    // /x.
    const Case cases[] = {
        {0, "/", "mc1:/SAVE/../DATA", "/DATA"},  // the prefix does not pick the port
        {0, "/A", "MC0:x", "/A/x"},
        {0, "/", "../../x", "/x"},
        {1, "/B/C", "..\\D\\.\\e", "/B/D/e"},
        {0, "/A", "/abs//x/", "/abs/x"},
        {0, "/A", "", "/A"},
        {0, "/A", "..", "/"},
        {5, "/", "rel", "/rel"},  // no current folder outside the two ports
    };
    MemcardStore& store = memcardStore();
    for (const Case& c : cases) {
        // Only ports 0 and 1 have an entry in the store, so the index must not be used for port 5.
        if (c.port <= 1) store.ports[size_t(c.port)].currentDir = c.currentDir;
        EXPECT_EQ(memoryCardResolvePath(c.port, c.name), c.expected) << c.name;
    }
    // Path comparison goes part by part, so a stray separator at the end of the root would fail
    // here.
    EXPECT_EQ(memoryCardHostPath(0, "/"), card(0));
    EXPECT_EQ(memoryCardHostPath(0, "/SAVE/DATA"), card(0) / "SAVE" / "DATA");
}

TEST_F(MemcardPathTest, OnlyPathsStrictlyBelowTheRootAreInside) {
    const fs::path root = card(0);
    EXPECT_TRUE(memoryCardIsInsideRoot(0, root / "a"));
    // The dots are resolved before the comparison, so this counts as root/b. The files do not have
    // to exist.
    EXPECT_TRUE(memoryCardIsInsideRoot(0, root / "a" / ".." / "b"));
    // The root itself does not count as inside, which keeps the card folder from being treated as
    // one of its own files.
    EXPECT_FALSE(memoryCardIsInsideRoot(0, root));
    EXPECT_FALSE(memoryCardIsInsideRoot(0, root / "."));
    // The path starts with the root's text but leaves it again for the other card, so comparing
    // the text alone would be wrong.
    EXPECT_FALSE(memoryCardIsInsideRoot(0, root / ".." / "mc1" / "a"));
    EXPECT_FALSE(memoryCardIsInsideRoot(0, root.parent_path()));
    EXPECT_FALSE(memoryCardIsInsideRoot(1, root / "a"));
    // A root written with a trailing separator holds the same paths.
    setCardRoot(base_ / "slot/");
    EXPECT_TRUE(memoryCardIsInsideRoot(0, base_ / "slot" / "a"));
    EXPECT_FALSE(memoryCardIsInsideRoot(0, base_ / "slot"));
}

TEST_F(MemcardPathTest, ReservedNames) {
    EXPECT_TRUE(memoryCardIsReservedName(".backups"));
    EXPECT_TRUE(memoryCardIsReservedName(".BACKUPS"));
    EXPECT_TRUE(memoryCardIsReservedName("x.PS2TMP"));
    // The ending alone is enough for a reserved name, but it has to be the very end, as x.ps2tmp2
    // shows.
    EXPECT_TRUE(memoryCardIsReservedName(".ps2tmp"));
    EXPECT_FALSE(memoryCardIsReservedName("backups"));
    EXPECT_FALSE(memoryCardIsReservedName("x.ps2tmp2"));
    // One reserved part anywhere in the path hides everything below it.
    EXPECT_TRUE(memoryCardIsHiddenPath("SAVE/.backups/x"));
    EXPECT_FALSE(memoryCardIsHiddenPath("SAVE/DATA"));
}

// --- commits ------------------------------------------------------------------------------

class MemcardCommitTest : public MemcardTest {
protected:
    // Backups mirror the card's folders, so those of /SAVE/DATA lie in .backups/SAVE.
    fs::path backups(const std::string& folder = "SAVE") { return card(0) / ".backups" / folder; }
};

TEST_F(MemcardCommitTest, AWriteOpenWithoutWritesLeavesTargetTimeAndBackupsAlone) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    const fs::path target = card(0) / "SAVE" / "DATA";
    writeFile(target, "old contents");
    // Three hours back is far enough that a rewrite of the file would show in its time, even with
    // the same contents.
    const auto oldTime = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(target, oldTime);
    // 0x3 is read and write, so the test can read the temporary through the same descriptor.
    const int32_t fd = open("/SAVE/DATA", 0x3);
    ASSERT_GE(fd, 1);
    EXPECT_TRUE(fs::exists(card(0) / "SAVE" / "DATA.ps2tmp")) << "writes go to the temporary";
    EXPECT_EQ(read(fd, 3), "old") << "the temporary starts as a copy of the target";
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readFile(target), "old contents");
    EXPECT_EQ(fs::last_write_time(target), oldTime);
    EXPECT_FALSE(fs::exists(card(0) / ".backups"));
    // The unused temporary is deleted at the close as well.
    EXPECT_EQ(listNames(card(0) / "SAVE"), std::vector<std::string>{"DATA"});
}

TEST_F(MemcardCommitTest, ANewFileClosedWithoutWritesIsCreatedEmpty) {
    const int32_t fd = open("/NEW", 0x203);
    ASSERT_GE(fd, 1);
    EXPECT_FALSE(fs::exists(card(0) / "NEW")) << "the card file only changes at the close";
    // There was no card file before, so the close commits even though nothing was written;
    // otherwise the create would have no effect.
    EXPECT_EQ(close(fd), 0);
    // This form of file_size throws on a missing file, so it also checks that NEW exists.
    EXPECT_EQ(fs::file_size(card(0) / "NEW"), 0u);
    EXPECT_FALSE(fs::exists(card(0) / ".backups"));
    EXPECT_EQ(listNames(card(0)), std::vector<std::string>{"NEW"});
}

TEST_F(MemcardCommitTest, WritesReachTheCardOnlyAtTheClose) {
    writeFile(card(0) / "F", "0123456789");
    const int32_t fd = open("/F", 0x2);
    ASSERT_GE(fd, 1);
    EXPECT_EQ(write(fd, "ab"), 2);
    EXPECT_EQ(readFile(card(0) / "F.ps2tmp"), "ab23456789") << "each write reaches the temporary at once";
    EXPECT_EQ(readFile(card(0) / "F"), "0123456789");
    // Writing counts as active from the open to the close, not just during a write call.
    EXPECT_TRUE(memcardWriteActive());
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(memcardWriteActive());
    EXPECT_EQ(readFile(card(0) / "F"), "ab23456789");
    EXPECT_FALSE(fs::exists(card(0) / "F.ps2tmp"));
}

TEST_F(MemcardCommitTest, OpenModesPlaceTheStream) {
    struct Case {
        uint32_t mode;
        const char* written;
        const char* expected;
    };
    const Case cases[] = {
        {0x2, "XY", "XYcdef"},      // over the copy, from the start
        {0x102, "XY", "abcdefXY"},  // append
        {0x402, "XY", "XY"},        // truncate
        {0x602, "XY", "XY"},
    };
    for (const Case& c : cases) {
        // Each pass commits over M, so the starting contents are written again for every mode.
        writeFile(card(0) / "M", "abcdef");
        const int32_t fd = open("/M", c.mode);
        ASSERT_GE(fd, 1) << std::hex << c.mode;
        EXPECT_EQ(write(fd, c.written), 2);
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(readFile(card(0) / "M"), c.expected) << std::hex << c.mode;
    }
}

TEST_F(MemcardCommitTest, ASecondWriterOfTheSameFileGetsItsOwnTemporary) {
    writeFile(card(0) / "T", "x");
    const int32_t a = open("/T", 0x2);
    const int32_t b = open("/T", 0x2);
    ASSERT_GE(a, 1);
    ASSERT_GE(b, 1);
    EXPECT_TRUE(fs::exists(card(0) / "T.ps2tmp"));
    EXPECT_TRUE(fs::exists(card(0) / "T.1.ps2tmp"));
    // Only b writes. The temporary of a still holds x, so if a committed at its close, it would
    // undo b's save.
    EXPECT_EQ(write(b, "second"), 6);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(readFile(card(0) / "T"), "second");
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(readFile(card(0) / "T"), "second") << "a writer without writes commits nothing";
}

TEST_F(MemcardCommitTest, TheNewestFiveBackupsAreKept) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    // Save i moves version i - 1 into the backups, so versions 0 to 5 get there and version 0 is
    // the one pruned.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(save("/SAVE/DATA", "version " + std::to_string(i)), 0);
    // Seven commits: the first had no old file, the other six made a backup each.
    std::vector<std::string> names = listNames(backups());
    ASSERT_EQ(names.size(), 5u);
    std::vector<std::string> contents;
    for (const std::string& n : names) {
        // The 24 characters are the dot, a stamp of 19 (8 + 1 + 6 + 1 + 3, as in
        // 20231114_221320_123) and the four of .bak.
        EXPECT_EQ(n.size(), std::string("DATA").size() + 24) << n;
        EXPECT_EQ(n.substr(0, 5), "DATA.");
        EXPECT_EQ(n.substr(n.size() - 4), ".bak");
        // The stamp has a fixed width with the largest unit first, so the sorted names give the
        // contents from oldest to newest.
        contents.push_back(readFile(backups() / n));
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"version 1", "version 2", "version 3", "version 4", "version 5"}));
    EXPECT_EQ(readFile(card(0) / "SAVE" / "DATA"), "version 6");
}

TEST_F(MemcardCommitTest, BackupStampsAreLocalTimeAndUnique) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, and the last three digits are the
    // milliseconds. In the next zone, one hour ahead in winter, the same moment reads 23:13:20.
    EXPECT_EQ(memoryCardFormatStamp(1700000000123), "20231114_221320_123");
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    EXPECT_EQ(memoryCardFormatStamp(1700000000123), "20231114_231320_123");
    ::unsetenv("TZ");
    ::tzset();
    // Two backups in one millisecond get stamps one millisecond apart.
    std::lock_guard<std::mutex> lock(memcardStore().lock);
    const fs::path a = memoryCardStampedName(base_, "F.", ".bak");
    // The file has to exist before the second name is asked for, so that the first name is really
    // taken.
    writeFile(a, "a");
    const fs::path b = memoryCardStampedName(base_, "F.", ".bak");
    ASSERT_NE(a, b);
    const std::string sa = a.filename().string(), sb = b.filename().string();
    // The names end in the three digits of the milliseconds and .bak, so the digits start seven
    // characters from the end.
    const int ma = std::stoi(sa.substr(sa.size() - 7, 3)), mb = std::stoi(sb.substr(sb.size() - 7, 3));
    // When the first stamp ends in 999, adding a millisecond carries into the seconds and the
    // digits start again at 000.
    EXPECT_TRUE(mb == ma + 1 || (ma == 999 && mb == 0)) << sa << " " << sb;
}

TEST_F(MemcardCommitTest, AnEmptyOldVersionGetsNoBackup) {
    writeFile(card(0) / "E", "");
    // The old file exists but has no bytes, so there is nothing worth keeping. The second save
    // replaces real contents and makes the first backup.
    EXPECT_EQ(save("/E", "now full"), 0);
    EXPECT_FALSE(fs::exists(card(0) / ".backups"));
    EXPECT_EQ(save("/E", "again"), 0);
    EXPECT_EQ(listNames(card(0) / ".backups").size(), 1u) << "a root-level file's backups sit in .backups itself";
}

// The clocks go back an hour: a backup named 01:10 of the second pass is newer than one
// named 01:30 of the first. Pruning goes by the files' own times, not by the names.
TEST_F(MemcardCommitTest, PruningFollowsModificationTimesAcrossAFallBackHour) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    writeFile(card(0) / "SAVE" / "DATA", "current");
    const auto now = fs::file_time_type::clock::now();
    // The number is the age in minutes. By name the 01:10 backup would be the oldest, by file time
    // it is the 01:30 one with 100 minutes.
    const std::pair<const char*, int> made[] = {
        {"20261025_013000_000", 100},  // first pass through 01:xx
        {"20261025_014500_000", 90},
        {"20261025_011000_000", 80},  // after the clocks went back
        {"20261025_012000_000", 70},
        {"20261025_013500_000", 60},
    };
    for (const auto& [stamp, minutesAgo] : made) {
        const fs::path p = backups() / (std::string("DATA.") + stamp + ".bak");
        writeFile(p, stamp);
        // Has to follow the write, which sets the time to now.
        fs::last_write_time(p, now - std::chrono::minutes(minutesAgo));
    }
    // The save adds a backup of current, which makes six, so exactly one has to go.
    ASSERT_EQ(save("/SAVE/DATA", "next"), 0);
    const std::vector<std::string> names = listNames(backups());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DATA.20261025_013000_000.bak"), 0) << "the oldest goes";
    EXPECT_EQ(std::count(names.begin(), names.end(), "DATA.20261025_011000_000.bak"), 1);
}

TEST_F(MemcardCommitTest, OtherFilesInTheBackupFolderAreNotPruned) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    // Neither file is a backup of DATA: the first has no date in its stamp, and the second belongs
    // to DATA2, whose name only begins the same way.
    writeFile(backups() / "DATA.notastamp_000000_000.bak", "x");
    writeFile(backups() / "DATA2.20260101_000000_000.bak", "x");
    for (int i = 0; i < 8; ++i) ASSERT_EQ(save("/SAVE/DATA", "v" + std::to_string(i)), 0);
    const std::vector<std::string> names = listNames(backups());
    // Eight saves make seven backups, cut down to five, and the two other files remain beside
    // them.
    EXPECT_EQ(names.size(), 7u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DATA.notastamp_000000_000.bak"), 1);
}

TEST_F(MemcardCommitTest, RenamingOntoAFileKeepsItsOldContentsAsABackup) {
    writeFile(card(0) / "A", "from A");
    writeFile(card(0) / "B", "old B");
    fs::create_directories(card(0) / "DIR");
    std::lock_guard<std::mutex> lock(memcardStore().lock);
    // A file cannot replace a folder. The refusal leaves A in place, as the rename onto B further
    // down needs it.
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "A", card(0) / "DIR"), -5);
    // A folder onto an existing folder, even an empty one the host would replace: -5.
    writeFile(card(0) / "DIR2" / "F", "in DIR2");
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "DIR2", card(0) / "DIR"), -5);
    EXPECT_EQ(readFile(card(0) / "DIR2" / "F"), "in DIR2");
    EXPECT_TRUE(fs::is_directory(card(0) / "DIR"));
    EXPECT_FALSE(fs::exists(card(0) / "DIR" / "F"));
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "A", card(0) / "B"), 0);
    EXPECT_EQ(readFile(card(0) / "B"), "from A");
    EXPECT_FALSE(fs::exists(card(0) / "A"));
    // The earlier refused renames must not have left backups, so the one found here comes from
    // replacing B.
    const std::vector<std::string> kept = listNames(card(0) / ".backups");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(card(0) / ".backups" / kept[0]), "old B");
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "missing", card(0) / "C"), -4);
    // The target's folder does not exist and is not created, so the answer is the same as for a
    // missing source.
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "B", card(0) / "nofolder" / "C"), -4);
    // Both paths mean the same file once the dot is resolved, and renaming a file onto itself
    // succeeds.
    EXPECT_EQ(memoryCardRenameHost(0, card(0) / "B", card(0) / "." / "B"), 0);
}

TEST_F(MemcardCommitTest, RenameTargetsStayOnTheCard) {
    writeFile(card(0) / "S" / "F", "x");
    const fs::path from = card(0) / "S" / "F";
    std::lock_guard<std::mutex> lock(memcardStore().lock);
    // The relative names in the table start from here, so G becomes /S/G.
    memcardStore().ports[0].currentDir = "/S";
    struct Case {
        const char* name;
        bool ok;
        fs::path to;
    };
    // A colon is accepted only as part of the card prefix, so a:b and mc0:/a:b both fail. ../x is
    // refused although it would still end on the card, and /T/G passes without a folder T.
    const Case cases[] = {
        {"G", true, card(0) / "S" / "G"},
        {"/T/G", true, card(0) / "T" / "G"},
        {"mc0:G2", true, card(0) / "S" / "G2"},  // resolved against the current folder
        {"", false, {}},
        {".", false, {}},
        {"..", false, {}},
        {"a:b", false, {}},
        {"../x", false, {}},
        {"/", false, {}},
        {"mc0:/a:b", false, {}},
    };
    for (const Case& c : cases) {
        fs::path to;
        EXPECT_EQ(memoryCardRenameTarget(0, from, c.name, to), c.ok) << c.name;
        // The target path is compared only when the name was accepted.
        if (c.ok) {
            EXPECT_EQ(to, c.to) << c.name;
        }
    }
    fs::path to;
    EXPECT_FALSE(memoryCardRenameTarget(0, card(0), "x", to)) << "the root itself is not a source";
}

}  // namespace
