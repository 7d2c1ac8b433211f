// The libmc stubs in a game-shaped session: results collected once with sceMcSync, guest
// memory written only where the call says and never past its region.
#include <climits>

#include "io/memcard_state_piece.h"
#include "iop/ps2_iop_host_adapter.h"
#include "tests/io/memcard_fixture.h"

namespace {

using namespace memcard_test;
using ps2_stubs::sceMcChdir;
using ps2_stubs::sceMcDelete;
using ps2_stubs::sceMcFlush;
using ps2_stubs::sceMcFormat;
using ps2_stubs::sceMcGetInfo;
using ps2_stubs::sceMcRename;
using ps2_stubs::sceMcSeek;
using ps2_stubs::sceMcSetFileInfo;
using ps2_stubs::sceMcUnformat;

// Each helper fills its guest buffer with 0xEE before the call, so a word the stub leaves alone
// stands out as 0xEEEEEEEE and cannot pass for a zero the stub wrote.
class MemcardStubTest : public MemcardTest {
protected:
    struct Info {
        int32_t result, type, free, format;
    };
    Info info(uint32_t port, uint32_t slot = 0) {
        std::memset(rdram_ + 0x3000, 0xEE, 12);
        Info i{};
        // The three addresses are separate output words for type, free space and format. The
        // copies below read them back whether or not the call succeeded, because a bad port is
        // expected to write them too.
        i.result = result(sceMcGetInfo, {port, slot, 0x3000, 0x3004, 0x3008});
        std::memcpy(&i.type, rdram_ + 0x3000, 4);
        std::memcpy(&i.free, rdram_ + 0x3004, 4);
        std::memcpy(&i.format, rdram_ + 0x3008, 4);
        return i;
    }
    // Gives back the guest's reply text and puts the call's result in `r`, since the two are
    // independent: a refused change still answers a folder. The reply is read up to its NUL, so it
    // must have been written with one.
    std::string chdir(const std::string& name, int32_t& r, uint32_t port = 0) {
        std::memset(rdram_ + 0x4000, 0xEE, 64);
        r = result(sceMcChdir, {port, 0, putName(name), 0x4000});
        return reinterpret_cast<const char*>(rdram_ + 0x4000);
    }
    int32_t rename(const std::string& from, const std::string& to) {
        // Both names must be in guest memory when the call runs. The new one goes to its own
        // address, or it would overwrite the old one.
        return result(sceMcRename, {0, 0, putName(from), putName(to, kName2Address)});
    }
};

TEST_F(MemcardStubTest, AGameSaveAndLoad) {
    EXPECT_EQ(open("/BESAVE/DATA", 0x1), -4) << "missing folder";
    EXPECT_EQ(mkdir("/BESAVE"), 0);
    EXPECT_EQ(mkdir("/BESAVE"), 0) << "an existing folder is fine";
    EXPECT_EQ(open("/BESAVE/DATA", 0x1), -4) << "missing file without the create bit";
    const int32_t fd = open("/BESAVE/DATA", 0x203);
    EXPECT_EQ(fd, 1);
    // A write answers the number of bytes taken, and "hello, card" has 11.
    EXPECT_EQ(write(fd, "hello, card"), 11);
    EXPECT_EQ(close(fd), 0);
    const int32_t rd = open("/BESAVE/DATA", 0x1);
    EXPECT_EQ(rd, 2) << "a closed number is not handed out again";
    EXPECT_EQ(result(sceMcSeek, {uint32_t(rd), 7, 7}), 7) << "an unknown origin seeks from the start";
    // The seek left the position at 7, just after "hello, ", so asking for 100 bytes gives the 4
    // that remain and moves the position to 11.
    EXPECT_EQ(read(rd, 100), "card");
    // Origin 2 counts from the end: 11 - 4 = 7. The negative offset travels as an unsigned word
    // and must be read back as signed.
    EXPECT_EQ(result(sceMcSeek, {uint32_t(rd), uint32_t(-4), 2}), 7);
    // Origin 1 counts from the current position: 7 + 1 = 8.
    EXPECT_EQ(result(sceMcSeek, {uint32_t(rd), 1, 1}), 8);
    EXPECT_EQ(write(rd, "x"), -5) << "a read-only descriptor";
    EXPECT_EQ(result(sceMcFlush, {uint32_t(rd)}), 0);
    EXPECT_EQ(close(rd), 0);
    EXPECT_EQ(close(rd), -4);
    EXPECT_EQ(readFile(card(0) / "BESAVE" / "DATA"), "hello, card");
}

// A call's own return value only says that it was accepted. Its outcome waits in a single pending
// place, which the first sync empties and a later call overwrites.
TEST_F(MemcardStubTest, SyncHandsOutTheLastResultOnce) {
    EXPECT_EQ(callS(ps2_stubs::sceMcGetEntSpace, {}), 0);
    Sync s = sync();
    EXPECT_EQ(s.v0, 1);
    EXPECT_EQ(s.function, 18);
    EXPECT_EQ(s.result, 1024);
    s = sync();
    EXPECT_EQ(s.v0, -1);
    EXPECT_EQ(s.function, int32_t(0xEEEEEEEE)) << "nothing written when nothing is pending";
    // Two calls without a sync between them: the second one is reported.
    callS(ps2_stubs::sceMcOpen, {0, 0, putName("/nothing"), 1});
    // Both calls end in -4, so the result alone could not tell them apart. The function number 3
    // shows that the close replaced the pending open.
    callS(ps2_stubs::sceMcClose, {77});
    s = sync();
    EXPECT_EQ(s.function, 3);
    EXPECT_EQ(s.result, -4);
    // All three output addresses are null here. The pending result was already taken above, so the
    // answer is -1 again.
    EXPECT_EQ(callS(ps2_stubs::sceMcSync, {0, 0, 0}), -1);
}

// The limit is on files open at once, not on the numbers used. The refusal has to come before any
// host file is made, or a temporary or an empty F32 would stay on the card.
TEST_F(MemcardStubTest, TheThirtyThirdOpenIsRefusedAndLeavesNoTemporary) {
    for (int i = 0; i < 32; ++i) ASSERT_EQ(open("/F" + std::to_string(i), 0x203), i + 1);
    EXPECT_EQ(open("/F32", 0x203), -7);
    EXPECT_FALSE(fs::exists(card(0) / "F32.ps2tmp"));
    EXPECT_FALSE(fs::exists(card(0) / "F32"));
    EXPECT_EQ(close(5), 0);
    // Closing 5 makes room, but the new file gets 33: numbering goes on from the last one handed
    // out, and the refused open did not use one up.
    EXPECT_EQ(open("/F32", 0x203), 33);
}

TEST_F(MemcardStubTest, DescriptorsWrapToOneAndSkipOpenNumbers) {
    writeFile(card(0) / "R", "r");
    // The counter is set by hand because reaching the end by opening files would take two billion
    // calls. INT32_MAX itself is still handed out, and the step after it must go to 1 rather than
    // overflow into a negative number, which callers would take for an error.
    memcardStore().nextFd = INT32_MAX;
    EXPECT_EQ(open("/R", 1), INT32_MAX);
    EXPECT_EQ(open("/R", 1), 1);
    memcardStore().nextFd = 1;
    EXPECT_EQ(open("/R", 1), 2) << "1 is taken";
    // A counter below 1 counts as 1. With 1 and 2 still open from the lines above, the search
    // stops at 3.
    memcardStore().nextFd = -3;
    EXPECT_EQ(open("/R", 1), 3);
}

TEST_F(MemcardStubTest, OpenRefusals) {
    fs::create_directories(card(0) / "DIR");
    // The root and an existing folder answer -5 because they are not files. The missing parent
    // below answers -4 even with the create bit, as an open creates the file but never the folders
    // above it.
    EXPECT_EQ(open("/", 0x203), -5);
    EXPECT_EQ(open("/DIR", 0x1), -5);
    EXPECT_EQ(open("/NODIR/F", 0x203), -4);
    EXPECT_EQ(open("/F", 0x1, 2), -4) << "bad port";
    EXPECT_EQ(result(ps2_stubs::sceMcOpen, {0, 1, putName("/F"), 0x203}), -4) << "bad slot";
}

// The order of the checks is what matters here. Descriptor 99 was never opened, yet a size of zero
// or less answers 0 because the size is looked at first.
TEST_F(MemcardStubTest, ReadAndWriteOfSizeZeroRecordZeroBeforeAnythingElse) {
    EXPECT_EQ(result(ps2_stubs::sceMcRead, {99, kBufferAddress, 0}), 0);
    // The size is taken as signed: 0xFFFFFFFF is -1 and moves nothing, rather than asking for 4
    // GiB.
    EXPECT_EQ(result(ps2_stubs::sceMcWrite, {99, kBufferAddress, uint32_t(-1)}), 0);
    // With one byte asked for, the descriptor is looked up and found missing.
    EXPECT_EQ(result(ps2_stubs::sceMcRead, {99, kBufferAddress, 1}), -4);
    EXPECT_EQ(result(sceMcSeek, {99, 0, 0}), -4);
    EXPECT_EQ(result(sceMcFlush, {99}), -4);
}

TEST_F(MemcardStubTest, TransfersStopAtTheEndOfTheirGuestRegion) {
    writeFile(card(0) / "BIG", std::string(64, 'z'));
    const int32_t fd = open("/BIG", 0x3);
    // 16 bytes before the end of RDRAM: the read is cut there, nothing beyond is touched.
    EXPECT_EQ(result(ps2_stubs::sceMcRead, {uint32_t(fd), stub_test::kRdram - 16, 64}), 16);
    EXPECT_EQ(rdram_[stub_test::kRdram - 1], 'z');
    // The cut read moved the position to 16. Without this seek the write would land there and not
    // at the start.
    EXPECT_EQ(result(sceMcSeek, {uint32_t(fd), 0, 0}), 0);
    // These are the last 8 bytes of the 16 KiB scratchpad: 0x3FF8 + 8 = 0x4000. Guest address
    // 0x70003FF8 names the same place.
    std::memset(scratchpad_ + 0x3FF8, 'q', 8);
    EXPECT_EQ(result(ps2_stubs::sceMcWrite, {uint32_t(fd), 0x70003FF8, 100}), 8);
    EXPECT_EQ(close(fd), 0);
    // Only the first 8 of the 64 bytes change, so opening with 0x3 keeps the old content and a
    // short write does not cut the file.
    EXPECT_EQ(readFile(card(0) / "BIG"), std::string(8, 'q') + std::string(56, 'z'));
}

TEST_F(MemcardStubTest, GetInfoFormatAndUnformat) {
    Info i = info(0);
    EXPECT_EQ(i.result, 0);
    EXPECT_EQ(i.type, 2);
    EXPECT_EQ(i.free, 0x2000);
    EXPECT_EQ(i.format, 1);
    // A port that does not exist still has its words written, as zeros, so a game that ignores the
    // result does not read stale values.
    i = info(3);
    EXPECT_EQ(i.result, -4);
    EXPECT_EQ(i.type, 0);
    EXPECT_EQ(i.format, 0);
    EXPECT_EQ(info(0, 1).result, -4);

    writeFile(card(0) / "SAVE" / "DATA", "precious");
    // An unformatted card is a state of its own: -2 comes back from the info call and from open,
    // mkdir and chdir until a format or a reset ends it. The save is not left visible at the root,
    // where only `.backups` remains.
    EXPECT_EQ(result(sceMcUnformat, {0, 0}), 0);
    i = info(0);
    EXPECT_EQ(i.result, -2);
    EXPECT_EQ(i.free, 0);
    EXPECT_EQ(i.format, 0);
    EXPECT_EQ(listNames(card(0)), std::vector<std::string>{".backups"}) << "the card looks empty";
    EXPECT_EQ(open("/X", 0x203), -2);
    EXPECT_EQ(mkdir("/X"), -2);
    int32_t r = 0;
    // The refused call still writes a usable reply, the root, next to its -2.
    EXPECT_EQ(chdir("/", r), "/");
    EXPECT_EQ(r, -2);
    EXPECT_EQ(info(1).result, 0) << "the other card is not touched";
    EXPECT_EQ(result(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(info(0).result, 0);
    // mcResetCards (every start) sees both cards formatted again.
    EXPECT_EQ(result(sceMcUnformat, {1, 0}), 0);
    // The unformatted mark lives in memory only as long as the session, so the reset clears it
    // without a format call.
    reset();
    EXPECT_EQ(info(1).result, 0);
}

// A reset runs at every start, before the boot path places the cards: it makes no
// folder, and the first save into a card's root makes the root.
TEST_F(MemcardStubTest, AResetMakesNoFolderAndTheFirstSaveMakesTheRoot) {
    EXPECT_FALSE(fs::exists(card(0)));
    EXPECT_FALSE(fs::exists(card(1)));
    EXPECT_EQ(save("/ROOT.DAT", "r"), 0);
    EXPECT_EQ(readFile(card(0) / "ROOT.DAT"), "r");
    EXPECT_FALSE(fs::exists(card(1)));
    EXPECT_EQ(open("/MISSING", 1, 1), -4) << "a read of an absent file makes no folder";
    EXPECT_FALSE(fs::exists(card(1)));
}

TEST_F(MemcardStubTest, ChdirFollowsExistingFolders) {
    ASSERT_EQ(mkdir("/A"), 0);
    ASSERT_EQ(mkdir("/A/B"), 0);
    int32_t r = 0;
    EXPECT_EQ(chdir("/A", r), "/A");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(chdir("B", r), "/A/B");
    EXPECT_EQ(chdir("", r), "/A/B") << "an empty name keeps the folder";
    EXPECT_EQ(r, 0);
    // A refused change answers the folder the port is still in, so the reply is valid even when
    // the result is -4.
    EXPECT_EQ(chdir("missing", r), "/A/B");
    EXPECT_EQ(r, -4);
    EXPECT_EQ(chdir("..", r), "/A");
    // Port 7 has no current folder to report. The open below proves that port 0 was not moved by
    // this call.
    EXPECT_EQ(chdir("/A", r, 7), "/") << "a bad port answers the root";
    EXPECT_EQ(r, -4);
    // Relative names now start from /A.
    EXPECT_EQ(open("F", 0x203), 1);
    EXPECT_EQ(close(1), 0);
    EXPECT_TRUE(fs::exists(card(0) / "A" / "F"));
}

// A current directory longer than a save state holds is never entered: the folder is as
// out of reach as a missing one, and the port stays where it was.
TEST_F(MemcardStubTest, ChdirStopsAtTheLongestCurrentDirectory) {
    const struct {
        size_t last;  // the innermost folder's name length
        int32_t result;
        size_t dirLength;
    } cases[] = {{18, 0, 1024}, {19, -4, 1005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        int32_t r = 0;
        // The case before left the port deep in the tree, and the names below are relative, so
        // each case has to start from the root. The second case meets the folders of the first,
        // which mkdir accepts.
        chdir("/", r);
        // Five folders of 200 bytes make a card path of 1005 bytes.
        for (char letter : std::string("abcde")) {
            const std::string name(200, letter);
            ASSERT_EQ(mkdir(name), 0);
            chdir(name, r);
            ASSERT_EQ(r, 0);
        }
        const std::string last(c.last, 'z');
        // Making the folder succeeds in both cases. Only entering it is limited, so the -4 comes
        // from chdir and not from a missing folder.
        ASSERT_EQ(mkdir(last), 0);
        chdir(last, r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(memcardDebugSnapshot().ports[0].currentDir.size(), c.dirLength);
    }
}

TEST_F(MemcardStubTest, TheChdirReplyIsWrittenWholeOrNotAtAll) {
    // The reply needs 42 bytes: the slash, 40 letters and the NUL. Only 16 are left before the end
    // of RDRAM, and a part of the path without its NUL would mislead the guest.
    const std::string deep = "/" + std::string(40, 'D');
    ASSERT_EQ(mkdir(deep), 0);
    std::memset(rdram_ + stub_test::kRdram - 16, 0xEE, 16);
    EXPECT_EQ(result(sceMcChdir, {0, 0, putName(deep), stub_test::kRdram - 16}), 0);
    for (uint32_t i = 16; i > 0; --i) EXPECT_EQ(rdram_[stub_test::kRdram - i], 0xEE);
    // Dropping the reply does not undo the change: the port has moved and the result is 0.
    EXPECT_EQ(memcardStore().ports[0].currentDir, deep);
}

TEST_F(MemcardStubTest, Delete) {
    ASSERT_EQ(mkdir("/D"), 0);
    writeFile(card(0) / "D" / "F", "x");
    auto del = [&](const std::string& name) { return result(sceMcDelete, {0, 0, putName(name)}); };
    EXPECT_EQ(del("/"), -4);
    EXPECT_EQ(del("/missing"), -4);
    // A folder that still holds something answers -6, so its file has to go first. After that the
    // same call succeeds.
    EXPECT_EQ(del("/D"), -6);
    EXPECT_EQ(del("/D/F"), 0);
    EXPECT_EQ(del("/D"), 0);
    EXPECT_FALSE(fs::exists(card(0) / "D"));
    // A link to a folder elsewhere is removed itself; what it points at stays.
    writeFile(base_ / "outside" / "keep", "k");
    fs::create_directory_symlink(base_ / "outside", card(0) / "L");
    EXPECT_EQ(del("/L"), 0);
    EXPECT_TRUE(fs::exists(base_ / "outside" / "keep"));
}

TEST_F(MemcardStubTest, RenameAndSetFileInfo) {
    ASSERT_EQ(mkdir("/S"), 0);
    writeFile(card(0) / "S" / "A", "a");
    // A new name without a slash stays in the folder of the old one: `B` becomes /S/B, not /B.
    EXPECT_EQ(rename("/S/A", "B"), 0);
    EXPECT_EQ(readFile(card(0) / "S" / "B"), "a");
    EXPECT_EQ(rename("/", "X"), -5);
    EXPECT_EQ(rename("/S/none", "X"), -4);
    // This target would climb out of the card's root. It is refused and /S/B keeps its name, which
    // the next lines rely on.
    EXPECT_EQ(rename("/S/B", "../../x"), -5);
    EXPECT_EQ(rename("/S/B", "/S"), -5) << "onto a folder";

    // sceMcSetFileInfo renames through the name field of a directory-entry record.
    const uint32_t record = 0x5000;
    // Clearing the record first gives the name field at offset 32 its NUL and leaves the other
    // fields at zero.
    std::memset(rdram_ + record, 0, 64);
    std::memcpy(rdram_ + record + 32, "C", 2);
    auto setInfo = [&](const std::string& name, uint32_t info, uint32_t flags) {
        return result(sceMcSetFileInfo, {0, 0, putName(name), info, flags});
    };
    // Flag 0x10 asks for the rename. With 0x01 alone the call succeeds but does not use the name
    // in the record.
    EXPECT_EQ(setInfo("/S/B", record, 0x01), 0) << "dates and attributes are not applied";
    EXPECT_TRUE(fs::exists(card(0) / "S" / "B"));
    // A rename needs a record to take the name from, so a null address is refused.
    EXPECT_EQ(setInfo("/S/B", 0, 0x10), -5);
    EXPECT_EQ(setInfo("/S/none", record, 0x10), -4);
    EXPECT_EQ(setInfo("/S/B", record, 0x10), 0);
    EXPECT_EQ(readFile(card(0) / "S" / "C"), "a");
    // The field holds one name, not a path. A separator in it would move the file to another
    // folder, so it is refused.
    std::memcpy(rdram_ + record + 32, "a/b", 4);
    EXPECT_EQ(setInfo("/S/C", record, 0x10), -5);
}

// --- format keeps what it takes off the card ----------------------------------------------

TEST_F(MemcardStubTest, FormatMovesTheOldContentIntoADatedBackup) {
    writeFile(card(0) / "SAVE" / "DATA", "precious");
    ASSERT_EQ(save("/SAVE/DATA", "newer"), 0);  // one rotating backup in .backups
    writeFile(card(0) / "TOP", "t");
    // The file is left open for writing on purpose: the format has to close it first, or its
    // temporary would be moved into the backup with the rest.
    const int32_t open1 = open("/SAVE/DATA", 0x2);
    ASSERT_GE(open1, 1);
    EXPECT_EQ(result(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(listNames(card(0)), std::vector<std::string>{".backups"});
    EXPECT_FALSE(memcardWriteActive()) << "the port's files were closed";
    const fs::path kept = card(0) / ".backups";
    // The checks by index rely on byte order, in which the capital S of `SAVE` comes before the
    // small f of `formatted_`.
    std::vector<std::string> names = listNames(kept);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "SAVE") << "the rotating backups stay";
    ASSERT_EQ(names[1].substr(0, 10), "formatted_");
    // The prefix takes 10 characters and the stamp 19, so every dated folder has the same length.
    EXPECT_EQ(names[1].size(), 10u + 19u);
    EXPECT_EQ(readFile(kept / names[1] / "SAVE" / "DATA"), "newer");
    EXPECT_EQ(readFile(kept / names[1] / "TOP"), "t");
    EXPECT_EQ(listNames(kept / names[1] / "SAVE"), std::vector<std::string>{"DATA"}) << "no temporary kept";
    // Still one rotating backup: closing the writer, which had written nothing, did not add a
    // second.
    EXPECT_EQ(listNames(kept / "SAVE").size(), 1u);
    // Formatting an empty card keeps nothing new.
    EXPECT_EQ(result(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(listNames(kept).size(), 2u);
}

TEST_F(MemcardStubTest, FormatLeavesCardOneInsideCardZeroAlone) {
    // The nested layout is the risky one: moving every entry of card 0's root would carry card 1
    // away with it.
    setCardRoot(base_ / "cards/");  // card 1 is then cards/mc1, inside card 0
    ASSERT_EQ(card(1), base_ / "cards" / "mc1");
    reset();
    writeFile(card(1) / "SAVE1" / "D", "card one");
    writeFile(card(0) / "SAVE0" / "D", "card zero");
    EXPECT_EQ(result(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(readFile(card(1) / "SAVE1" / "D"), "card one");
    EXPECT_EQ(listNames(base_ / "cards"), (std::vector<std::string>{".backups", "mc1"}));
}

TEST_F(MemcardStubTest, FormatNeverFollowsALink) {
    writeFile(base_ / "elsewhere" / "F", "not the card's");
    fs::create_directories(card(0));
    fs::create_directory_symlink(base_ / "elsewhere", card(0) / "LINK");
    EXPECT_EQ(result(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(readFile(base_ / "elsewhere" / "F"), "not the card's");
    // `exists` follows links and the target is still there, so false means that the link itself
    // has left the card.
    EXPECT_FALSE(fs::exists(card(0) / "LINK"));
}

TEST_F(MemcardStubTest, AFormatThatCannotKeepTheContentLeavesTheCardAsItWas) {
    writeFile(card(0) / "SAVE" / "DATA", "precious");
    // A plain file with this name keeps the backup folder from being created, so the format has
    // nowhere to put the content and must give up before it moves or deletes anything.
    writeFile(card(0) / ".backups", "a file where the backup folder should be");
    EXPECT_EQ(result(sceMcFormat, {0, 0}), -4);
    EXPECT_EQ(readFile(card(0) / "SAVE" / "DATA"), "precious");
    EXPECT_EQ(info(0).result, 0) << "still formatted";
}

// A move that the host refuses part-way: the entries already moved go back. The last
// entry's name fits below the card root but not below the dated backup folder.
TEST_F(MemcardStubTest, AFormatThatFailsPartWayPutsEverythingBack) {
    fs::path root = base_;
    while (root.string().size() < 3600) root /= std::string(200, 'r');
    const std::string longName(250, 'z');
    // Brings the path of the last entry to exactly 4090 bytes: the root becomes 3839, then a slash
    // and 250 letters follow. Below the backup folder, `/.backups` and the dated name add 39 more,
    // 4129 in all, which is over the 4096-byte path limit of Linux.
    root /= std::string(4090 - 2 - longName.size() - root.string().size(), 'q');
    setCardRoot(root);
    reset();
    ASSERT_LT((root / longName).string().size(), 4095u);
    writeFile(root / "A", "first");
    writeFile(root / "B" / "C", "second");
    writeFile(root / longName, "last");
    EXPECT_EQ(result(sceMcFormat, {0, 0}), -4);
    EXPECT_EQ(readFile(root / "A"), "first");
    EXPECT_EQ(readFile(root / "B" / "C"), "second");
    EXPECT_EQ(readFile(root / longName), "last");
    // The backup folder itself may stay, but the dated folder begun inside it has to be gone once
    // its entries are back in place.
    EXPECT_EQ(listNames(root / ".backups"), std::vector<std::string>{}) << "no half-filled backup stays";
    // The deep tree is removed from its topmost folder down. The error code keeps a failed
    // clean-up from throwing out of the test.
    std::error_code ec;
    fs::remove_all(base_ / std::string(200, 'r'), ec);
}

// --- the IOP memory-card service reaches the same card -------------------------------------

TEST_F(MemcardStubTest, IopCallsRunTheStubsAndAnswerTheirResult) {
    PS2IopHostAdapter* adapter = runtime_->iopHostAdapter();
    ASSERT_NE(adapter, nullptr);
    // Gives the adapter the guest context and memory for as long as this object lives. The
    // request's arguments are guest addresses and mean nothing without it.
    IopHostBinding binding(*adapter, &ctx_, rdram_);
    qorv::iop::IopMemcardRequest mk;
    mk.operation = 14;
    mk.args[2] = static_cast<int32_t>(putName("/IOPDIR"));
    EXPECT_EQ(adapter->memcardCall(mk), 0);
    EXPECT_TRUE(fs::is_directory(card(0) / "IOPDIR"));
    qorv::iop::IopMemcardRequest op;
    op.operation = 2;
    op.args[2] = static_cast<int32_t>(putName("/IOPDIR/F"));
    op.args[3] = 0x203;
    // The call answers the descriptor at once, where a guest caller would have to sync for it. The
    // result also stays pending, as the sync below shows.
    EXPECT_EQ(adapter->memcardCall(op), 1);
    const Sync s = sync();
    EXPECT_EQ(s.function, 2) << "a guest sync sees the IOP side's call";
    qorv::iop::IopMemcardRequest unknown;
    unknown.operation = 15;
    // 15 belongs to no operation the service runs, so it answers -1.
    EXPECT_EQ(adapter->memcardCall(unknown), -1);
}

}  // namespace
