// The memory-card piece of the kernel chunk: layout, refusals that change nothing, the
// reopening of files and their temporaries, and the debugger snapshot.
#include <thread>

#include "platform/byte_stream.h"
#include "io/memcard_state_piece.h"
#include "tests/io/memcard_fixture.h"

namespace {

using namespace memcard_test;

// An independent writer of the piece, from its table.
struct PieceFile {
    // One open-file record in the order it is written. The defaults describe a file opened for
    // reading that has no temporary.
    uint32_t fd = 1, port = 0, mode = 1;
    std::string path;
    uint64_t position = 0;
    uint8_t usesTemp = 0, dirty = 0;
    std::string temp;
};
PieceFile pf(uint32_t fd, uint32_t port, uint32_t mode, const std::string& path, uint64_t position = 0,
             uint8_t usesTemp = 0, uint8_t dirty = 0, const std::string& temp = "") {
    return PieceFile{fd, port, mode, path, position, usesTemp, dirty, temp};
}

// The defaults differ from a fresh store (nextFd 5, lastCmd 3, result -4, cursor 9), so a field
// that slips through a refused restore shows up when the state is saved again.
struct Piece {
    uint32_t version = 2;
    int32_t nextFd = 5;
    uint32_t lastCmd = 3;
    uint8_t pending = 1;
    int32_t lastResult = -4;
    uint32_t cvCursor = 9;
    std::string dir0 = "/", dir1 = "/";
    uint8_t formatted0 = 1, formatted1 = 1;
    std::vector<PieceFile> files;
    uint32_t dirLength0 = UINT32_MAX;  // override of the written length
    uint32_t count = UINT32_MAX;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        ByteWriter w(out);
        // A string is written as a 32-bit length and then its bytes, without a closing zero.
        auto text = [&w](const std::string& s, uint32_t n = UINT32_MAX) {
            w.u32(n == UINT32_MAX ? uint32_t(s.size()) : n);
            w.bytes(s.data(), s.size());
        };
        w.u32(version);
        w.u32(uint32_t(nextFd));
        w.u32(lastCmd);
        w.u8(pending);
        w.u32(uint32_t(lastResult));
        w.u32(cvCursor);
        text(dir0, dirLength0);
        w.u8(formatted0);
        text(dir1);
        w.u8(formatted1);
        w.u32(count == UINT32_MAX ? uint32_t(files.size()) : count);
        for (const PieceFile& f : files) {
            w.u32(f.fd);
            w.u32(f.port);
            w.u32(f.mode);
            text(f.path);
            w.u64(f.position);
            // Version 1 records end after the position, so usesTemp, dirty and temp are left out
            // for them.
            if (version >= 2) {
                w.u8(f.usesTemp);
                w.u8(f.dirty);
                text(f.temp);
            }
        }
        return out;
    }
};

class MemcardPieceTest : public MemcardTest {
protected:
    // The cursor goes in as the start offset and comes back behind the piece, or unmoved when the
    // piece is refused.
    bool restore(const std::vector<uint8_t>& bytes, size_t& cursor) {
        return memcardStateRestore(bytes.data(), bytes.size(), cursor);
    }
    std::vector<uint8_t> saved() {
        std::vector<uint8_t> out;
        memcardStateSave(out);
        return out;
    }
};

TEST_F(MemcardPieceTest, AFreshStoreSavesThirtySevenBytes) {
    const std::vector<uint8_t> out = saved();
    Piece fresh;
    fresh.nextFd = 1;
    fresh.lastCmd = 0;
    fresh.pending = 0;
    fresh.lastResult = 0;
    fresh.cvCursor = 0;
    // 21 bytes up to cvCursor, 6 for each port (length 4, the slash, the formatted flag) and 4 for
    // the file count: 21 + 12 + 4 = 37.
    EXPECT_EQ(out.size(), 37u);
    EXPECT_EQ(out, fresh.bytes());
}

TEST_F(MemcardPieceTest, RefusedPiecesChangeNothing) {
    writeFile(card(0) / "F", "0123456789");
    writeFile(base_ / "outside", "host file");
    const int32_t fd = open("/F", 0x1);
    ASSERT_EQ(fd, 1);
    // Leaves the open file at position 4, so the saved state holds a place that a half-done
    // restore would disturb.
    EXPECT_EQ(read(fd, 4), "0123");
    const std::vector<uint8_t> before = saved();

    // Each piece breaks one thing and is otherwise well formed, so a refusal points to that check.
    std::vector<Piece> bad(14);
    bad[0].version = 3;
    bad[1].formatted1 = 2;
    bad[2].dir0 = std::string(1025, 'd');
    bad[3].pending = 2;
    // The 33 descriptors are all different and the file exists, which leaves the number of files
    // as the reason for the refusal.
    for (uint32_t i = 0; i < 33; ++i) bad[4].files.push_back(pf(i + 1, 0, 1, (card(0) / "F").string()));
    bad[5].files.push_back(pf(1, 2, 1, (card(0) / "F").string()));  // port 2
    bad[6].files.push_back(pf(1, 0, 1, (base_ / "outside").string()));
    bad[7].files.push_back(pf(1, 1, 1, (card(0) / "F").string()));  // another card's root
    // The card file itself is fine here; only the temporary lies outside the card.
    bad[8].files.push_back(pf(1, 0, 2, (card(0) / "F").string(), 0, 1, 0, (base_ / "outside").string()));
    bad[9].files.push_back(pf(1, 0, 1, (card(0) / "missing").string()));
    bad[10].files.push_back(pf(1, 0, 1, (card(0) / "F").string(), uint64_t(-1)));  // negative position
    // Two records may not share a descriptor, since a later call could not tell which file it
    // means.
    bad[11].files = {pf(7, 0, 1, (card(0) / "F").string()), pf(7, 0, 1, (card(0) / "F").string())};
    writeFile(card(0) / "OTHER", "another save");
    // The temporary named here is an ordinary save on the same card. Accepting it would let a
    // commit to F use up another file of the player.
    bad[12].files.push_back(pf(1, 0, 2, (card(0) / "F").string(), 0, 1, 1, (card(0) / "OTHER").string()));
    // A numbered temporary such as X.3.ps2tmp is accepted in a later test; this one has the number
    // 1024, does not exist and is marked dirty.
    bad[13].files.push_back(pf(1, 0, 2, (card(0) / "F").string(), 0, 1, 1, (card(0) / "F.1024.ps2tmp").string()));
    for (size_t i = 0; i < bad.size(); ++i) {
        size_t cursor = 0;
        EXPECT_FALSE(restore(bad[i].bytes(), cursor)) << i;
        EXPECT_EQ(cursor, 0u);
        // Saving again compares the whole state, including the open file's position, with the one
        // from before.
        EXPECT_EQ(saved(), before) << i;
    }
    // Every truncation of a good piece is refused too.
    Piece good;
    good.files.push_back(pf(4, 0, 1, (card(0) / "F").string(), 2));
    const std::vector<uint8_t> full = good.bytes();
    // Runs from no bytes at all to one byte short, so a cut inside any field is tried.
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
        size_t cursor = 0;
        ASSERT_FALSE(restore(cut, cursor)) << n;
    }
    EXPECT_EQ(saved(), before);
    // Reading goes on at 4 after all the refused restores, so the stream was neither closed nor
    // moved.
    EXPECT_EQ(read(fd, 2), "45") << "the open file kept its place";
    EXPECT_EQ(readFile(base_ / "outside"), "host file");
    EXPECT_EQ(readFile(card(0) / "OTHER"), "another save");
}

TEST_F(MemcardPieceTest, AVersionOnePieceReopensTheCardFileAtItsPosition) {
    writeFile(card(0) / "V1", "abcdefgh");
    // The read-only mode comes first, while the file still has its eight bytes; the second pass
    // then adds one.
    for (uint32_t mode : {0x1u, 0x3u}) {
        Piece p;
        p.version = 1;
        p.nextFd = 0;
        p.files.push_back(pf(6, 0, mode, (card(0) / "V1").string(), 5));
        const std::vector<uint8_t> bytes = p.bytes();
        size_t cursor = 0;
        ASSERT_TRUE(restore(bytes, cursor));
        EXPECT_EQ(cursor, bytes.size());
        EXPECT_EQ(memcardStore().nextFd, 1) << "a stored 0 restores as 1";
        // From position 5 only three of the eight bytes are left, so a request for ten returns
        // fgh.
        EXPECT_EQ(read(6, 10), "fgh");
        // The read has reached the end, so in mode 3 the Z is added there and the file grows to
        // nine bytes.
        EXPECT_EQ(write(6, "Z"), mode == 1 ? -5 : 1) << "r+b only with the write bit";
        EXPECT_EQ(memcardWriteActive(), mode == 3);
        EXPECT_EQ(close(6), 0);
    }
    EXPECT_EQ(readFile(card(0) / "V1"), "abcdefghZ") << "no temporary: the file itself";
}

TEST_F(MemcardPieceTest, ARoundTripBringsBackFilesPlacesAndTheSyncAnswer) {
    writeFile(card(0) / "S" / "A", "AAAAAAAA");
    writeFile(card(0) / "S" / "B", "BBBBBBBB");
    fs::create_directories(card(1) / "T");
    memcardStore().ports[1].currentDir = "/T";
    const int32_t a = open("/S/A", 1), b = open("/S/B", 1);
    EXPECT_EQ(read(a, 3), "AAA");
    EXPECT_EQ(read(b, 6), "BBBBBB");
    // Goes through callS because result would collect the answer, and the piece has to be saved
    // while it is still waiting.
    callS(ps2_stubs::sceMcSeek, {uint32_t(b), 1, 0});  // left pending: seek 4 result 1
    const std::vector<uint8_t> piece = saved();

    // Move on: another file, other places, the result collected.
    EXPECT_EQ(sync().result, 1);
    EXPECT_EQ(close(a), 0);
    const int32_t c = open("/S/A", 1);
    // Descriptors 1 and 2 were given to a and b, and closing a does not free its number for the
    // next open.
    EXPECT_EQ(c, 3);
    memcardStore().ports[1].currentDir = "/";

    size_t cursor = 0;
    ASSERT_TRUE(restore(piece, cursor));
    EXPECT_EQ(cursor, piece.size());
    const Sync s = sync();
    EXPECT_EQ(s.v0, 1) << "the same answer as at the save";
    EXPECT_EQ(s.function, 4);
    EXPECT_EQ(s.result, 1);
    // The descriptor was closed after the save; the restore opened the file again at position 3.
    EXPECT_EQ(read(a, 2), "AA");
    EXPECT_EQ(read(b, 2), "BB");
    EXPECT_EQ(close(c), -4) << "a descriptor of after the save is gone";
    EXPECT_EQ(memcardStore().ports[1].currentDir, "/T");
    // Number 3 had been handed out after the save, yet it is given again because the counter is
    // part of the piece.
    EXPECT_EQ(open("/S/A", 1), 3) << "nextFd came back";
}

TEST_F(MemcardPieceTest, TemporariesSurviveOnlyWhenARestoredRecordNamesThem) {
    writeFile(card(0) / "W", "old");
    const int32_t keep = open("/W", 0x2);
    ASSERT_EQ(write(keep, "new"), 3);
    // Saved before X is opened, so the piece names only W.ps2tmp.
    const std::vector<uint8_t> piece = saved();
    writeFile(card(0) / "X", "x");
    const int32_t drop = open("/X", 0x2);
    ASSERT_GE(drop, 1);
    ASSERT_TRUE(fs::exists(card(0) / "X.ps2tmp"));
    size_t cursor = 0;
    ASSERT_TRUE(restore(piece, cursor));
    EXPECT_FALSE(fs::exists(card(0) / "X.ps2tmp")) << "no restored record names it";
    EXPECT_EQ(readFile(card(0) / "W.ps2tmp"), "new");
    // The temporary already held new at the restore, and the restored record still knows that
    // there is something to commit.
    EXPECT_EQ(close(keep), 0) << "the restored writer commits";
    EXPECT_EQ(readFile(card(0) / "W"), "new");
    EXPECT_EQ(readFile(card(0) / "X"), "x");
    // A missing temporary starts again from the card file.
    Piece p;
    // The record says that a temporary is in use but not dirty, so nothing written is lost by
    // copying X again.
    p.files.push_back(pf(2, 0, 2, (card(0) / "X").string(), 0, 1, 0, (card(0) / "X.ps2tmp").string()));
    cursor = 0;
    ASSERT_TRUE(restore(p.bytes(), cursor));
    EXPECT_EQ(readFile(card(0) / "X.ps2tmp"), "x");
    EXPECT_TRUE(memcardWriteActive());
    Piece second;
    // Naming another temporary for the same card file leaves X.ps2tmp without an owner, so the
    // restore deletes it.
    second.files.push_back(pf(3, 0, 2, (card(0) / "X").string(), 0, 1, 0, (card(0) / "X.3.ps2tmp").string()));
    cursor = 0;
    EXPECT_TRUE(restore(second.bytes(), cursor)) << "a second writer's temporary name";
    EXPECT_FALSE(fs::exists(card(0) / "X.ps2tmp")) << "the first one is no longer named";
}

TEST_F(MemcardPieceTest, TheSnapshotIsSortedAndSafeFromAnotherThread) {
    for (int i = 0; i < 4; ++i) writeFile(card(i % 2) / ("F" + std::to_string(i)), "x");
    std::atomic<bool> stop{false};
    // Takes snapshots all the while the main thread opens and closes files. A failed ASSERT only
    // leaves this lambda, so the join still returns.
    std::thread reader([&] {
        while (!stop.load()) {
            const MemcardDebugSnapshot snap = memcardDebugSnapshot();
            for (size_t i = 1; i < snap.openFiles.size(); ++i)
                ASSERT_LT(snap.openFiles[i - 1].descriptor, snap.openFiles[i].descriptor);
        }
    });
    for (int round = 0; round < 50; ++round) {
        std::vector<int32_t> fds;
        // The files are opened from F3 down to F0, each on the card where it was written: odd
        // numbers on card 1, even ones on card 0.
        for (int i = 3; i >= 0; --i) fds.push_back(open("/F" + std::to_string(i), 1, i % 2));
        for (int32_t fd : fds) close(fd);
    }
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    const int32_t fd = open("/F1", 1, 1);
    const MemcardDebugSnapshot snap = memcardDebugSnapshot();
    ASSERT_EQ(snap.openFiles.size(), 1u);
    EXPECT_EQ(snap.openFiles[0].descriptor, fd);
    EXPECT_EQ(snap.openFiles[0].port, 1);
    EXPECT_EQ(snap.openFiles[0].hostPath, card(1) / "F1");
    EXPECT_EQ(snap.ports[1].hostRoot, card(1));
    EXPECT_EQ(snap.ports[0].currentDir, "/");
    // Number 2 belongs to the open, the last call made, and its result is the new descriptor.
    EXPECT_EQ(snap.lastCmd, 2u);
    EXPECT_EQ(snap.lastResult, fd);
}

}  // namespace
