#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/byte_stream.h"
#include "io/cdvd_state_piece.h"
#include "io/cdvd_stubs.h"
#include "stubs/return_one_stub.h"
#include "runtime/return_zero_stub.h"
#include "tests/io/cdvd_fixture.h"

namespace cdvd_test {
namespace {

class CdvdPieceTest : public CdvdTest {
protected:
    void SetUp() override {
        CdvdTest::SetUp();
        configure(root_.path(), {});
        for (const char* n : {"a.bin", "b.bin", "c.bin"}) writeFile(root_ / n, 3000, 1);
    }
    CdRegisteredFile find(const char* path) {
        CdRegisteredFile f;
        EXPECT_TRUE(cdvdResolveDiscFile(path, f)) << path;
        return f;
    }
    lqtest::TempDir root_;
};

// The fields in front of the rows of a hand-made piece: version 1, a clear bool, five
// zero words, then the row count.
void writePieceHead(ByteWriter& w, uint32_t rows) {
    w.u32(1);
    w.u8(0);
    for (int i = 0; i < 5; ++i) w.u32(0);
    w.u32(rows);
}

TEST_F(CdvdPieceTest, DriveStubs) {
    EXPECT_EQ(callS(ps2_stubs::sceCdStatus, {}), 0);
    EXPECT_EQ(callS(ps2_stubs::sceCdMmode, {2}), 1);
    cdvdState().streamRate = 675;
    cdvdState().lastError = -1;
    EXPECT_EQ(callS(ps2_stubs::sceCdInit, {0}), 1);
    EXPECT_EQ(callS(ps2_stubs::sceCdStatus, {}), 6);
    EXPECT_EQ(callS(ps2_stubs::sceCdGetError, {}), 0);
    EXPECT_EQ(cdvdState().mode, 2u);
    EXPECT_EQ(cdvdState().streamRate, 2700u);
    EXPECT_EQ(callS(ps2_stubs::sceCdDiskReady, {1}), 2);
    ctx_.gpr[r5900::kRegV0] = GuestQuad{~0ull, ~0ull};
    GuestQuad v = call(ps2_stubs::returnOneStub, {});
    EXPECT_EQ(v.lo, 1u);
    EXPECT_EQ(v.hi, 0u);
    v = call(ps2_stubs::returnZeroStub, {});
    EXPECT_EQ(v.lo, 0u);
    EXPECT_EQ(v.hi, 0u);
}

// A piece restores the rows and counters it holds: a row registered after the save is
// gone, and searching for it again takes the saved next pseudo LBN.
TEST_F(CdvdPieceTest, RoundTripReplacesTheTable) {
    find("a.bin");
    find("b.bin");
    cdvdState().initialized = true;
    cdvdState().mode = 2;
    cdvdState().streamRate = 1350;
    cdvdState().producedSectors = 77;
    cdvdState().lastTick = 0x123456789ull;
    std::vector<uint8_t> piece = {0xAA};  // pieces sit inside a larger chunk
    cdvdStateSave(piece);
    const uint32_t savedNext = cdvdState().nextPseudoLbn;
    const CdRegisteredFile c = find("c.bin");
    EXPECT_EQ(c.baseLbn, savedNext);
    cdvdState().movieFeed.active = true;
    cdvdState().imageValid = true;
    cdvdState().streamRate = 2700;
    piece.push_back(0xBB);

    size_t cursor = 1;
    ASSERT_TRUE(cdvdStateRestore(piece.data(), piece.size(), cursor));
    EXPECT_EQ(cursor, piece.size() - 1);
    const CdvdState& s = cdvdState();
    EXPECT_EQ(s.registeredFiles.size(), 2u);
    EXPECT_EQ(s.registeredFiles.count("c.bin"), 0u);
    EXPECT_EQ(s.nextPseudoLbn, savedNext);
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.mode, 2u);
    EXPECT_EQ(s.streamRate, 1350u);
    EXPECT_EQ(s.producedSectors, 77u);
    EXPECT_EQ(s.lastTick, 0x123456789ull);
    EXPECT_FALSE(s.movieFeed.active);
    EXPECT_FALSE(s.imageValid);
    EXPECT_EQ(find("c.bin").baseLbn, savedNext);
}

// Damaged pieces change nothing: every offset of a short piece, a bool of 2, a path of
// 4097 bytes, a stream rate of 0, banks larger than the buffer.
TEST_F(CdvdPieceTest, DamagedPiecesAreRefusedWhole) {
    find("a.bin");
    find("b.bin");
    std::vector<uint8_t> good;
    cdvdStateSave(good);
    find("c.bin");
    auto refused = [&](const std::vector<uint8_t>& piece) {
        size_t cursor = 0;
        const bool ok = cdvdStateRestore(piece.data(), piece.size(), cursor);
        return !ok && cursor == 0 && cdvdState().registeredFiles.size() == 3;
    };
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
    std::vector<uint8_t> bad = good;
    bad[4] = 2;
    EXPECT_TRUE(refused(bad));
    bad = good;
    bad[0] = 2;
    EXPECT_TRUE(refused(bad));
    // Stream fields sit at the end: rate at -36, bank sectors at -40, buffer at -48.
    auto setWord = [](std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(p.data() + at, &v, 4); };
    bad = good;
    setWord(bad, bad.size() - 36, 0);
    EXPECT_TRUE(refused(bad));
    bad = good;
    setWord(bad, bad.size() - 40, 65);  // 64-sector buffer
    EXPECT_TRUE(refused(bad));
    bad = good;
    setWord(bad, bad.size() - 40, 0);
    EXPECT_TRUE(refused(bad));

    std::vector<uint8_t> longPath;
    {
        ByteWriter w(longPath);
        writePieceHead(w, 1);
        w.u32(1);
        w.u8('k');
        w.u32(4097);
        for (int i = 0; i < 4097; ++i) w.u8('p');
        for (int i = 0; i < 3; ++i) w.u32(1);
    }
    longPath.insert(longPath.end(), good.end() - 51, good.end());
    EXPECT_TRUE(refused(longPath));
    size_t cursor = good.size() + 1;
    EXPECT_FALSE(cdvdStateRestore(good.data(), good.size(), cursor));
    cursor = 0;
    EXPECT_TRUE(cdvdStateRestore(good.data(), good.size(), cursor));
}

// The writer refuses what its reader would: more rows than 0x10000, or a name or host
// path over 4096 bytes; at the limits the piece saves and loads back.
TEST_F(CdvdPieceTest, TheWriterRefusesWhatTheReaderWould) {
    struct Case {
        const char* name;
        uint32_t rows;
        size_t keyBytes, pathBytes;
        const char* refusal;
    };
    const Case cases[] = {
        {"AtTheRowLimit", 0x10000, 8, 8, nullptr},
        {"AtTheTextLimits", 1, 4096, 4096, nullptr},
        {"OneRowPast", 0x10001, 8, 8, "save state refused: CDVD file rows (65537) above the limit of 65536"},
        {"NamePast", 1, 4097, 8, "save state refused: CDVD file name bytes (4097) above the limit of 4096"},
        {"HostPathPast", 1, 8, 4097, "save state refused: CDVD host path bytes (4097) above the limit of 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cdvdResetState();
        CdvdState& s = cdvdState();
        for (uint32_t i = 0; i < c.rows; ++i) {
            std::string key = std::to_string(i);
            key.resize(std::max(key.size(), c.keyBytes), 'k');
            s.registeredFiles[key] = CdRegisteredFile{std::string(c.pathBytes, 'p'), 2048, 500 + i, 1};
        }
        std::vector<uint8_t> piece{1, 2, 3};
        std::string error;
        const bool saved = cdvdStateSave(piece, &error);
        if (c.refusal) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(error, c.refusal);
            EXPECT_EQ(piece.size(), 3u);
            continue;
        }
        ASSERT_TRUE(saved) << error;
        cdvdResetState();
        size_t cursor = 3;
        EXPECT_TRUE(cdvdStateRestore(piece.data(), piece.size(), cursor));
        EXPECT_EQ(cursor, piece.size());
        EXPECT_EQ(cdvdState().registeredFiles.size(), c.rows);
    }
    cdvdResetState();
}

// Two rows under one key: the first is kept, the second dropped, and the piece is read.
TEST_F(CdvdPieceTest, ARepeatedKeyKeepsTheFirstRow) {
    std::vector<uint8_t> good;
    cdvdStateSave(good);
    std::vector<uint8_t> piece;
    {
        ByteWriter w(piece);
        writePieceHead(w, 2);
        for (const auto& [path, lbn] : {std::pair{"a.bin", 500u}, std::pair{"b.bin", 700u}}) {
            w.u32(1);
            w.u8('k');
            const std::string host = (root_ / path).string();
            w.u32(static_cast<uint32_t>(host.size()));
            for (char ch : host) w.u8(static_cast<uint8_t>(ch));
            w.u32(3000);
            w.u32(lbn);
            w.u32(2);
        }
    }
    piece.insert(piece.end(), good.end() - 51, good.end());
    size_t cursor = 0;
    ASSERT_TRUE(cdvdStateRestore(piece.data(), piece.size(), cursor));
    EXPECT_EQ(cursor, piece.size());
    ASSERT_EQ(cdvdState().registeredFiles.size(), 1u);
    const CdRegisteredFile& kept = cdvdState().registeredFiles.at("k");
    EXPECT_EQ(kept.baseLbn, 500u);
    EXPECT_EQ(kept.hostPath, root_ / "a.bin");
}

// A row whose host path lies outside the CD root in use stays in the table but reads
// as missing; inside the root it reads.
TEST_F(CdvdPieceTest, RestoredRowsOutsideTheRootReadAsMissing) {
    lqtest::TempDir elsewhere;
    writeFile(elsewhere / "x.bin", 2048, 9);
    std::vector<uint8_t> piece;
    {
        CdvdState& s = cdvdState();
        s.registeredFiles["x.bin"] = CdRegisteredFile{elsewhere / "x.bin", 2048, 500, 1};
        s.registeredFiles["y.bin"] = CdRegisteredFile{root_ / "a.bin", 3000, 600, 2};
        cdvdStateSave(piece);
        cdvdResetState();
    }
    size_t cursor = 0;
    ASSERT_TRUE(cdvdStateRestore(piece.data(), piece.size(), cursor));
    EXPECT_EQ(cdvdState().registeredFiles.size(), 2u);
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {500, 1, 0x1000}), 0);
    EXPECT_EQ(callS(ps2_stubs::sceCdGetError, {}), -1);
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {600, 1, 0x1000}), 1);
}

TEST_F(CdvdPieceTest, SnapshotListsRowsByLbn) {
    CdvdState& s = cdvdState();
    s.registeredFiles["z"] = CdRegisteredFile{"z", 1, 0x80000000u, 1};
    s.registeredFiles["a"] = CdRegisteredFile{"a", 1, 0x200, 1};
    s.registeredFiles["m"] = CdRegisteredFile{"m", 1, 0x10, 1};
    const CdvdDebugSnapshot snap = cdvdDebugSnapshot();
    ASSERT_EQ(snap.rows.size(), 3u);
    EXPECT_EQ(snap.rows[0].key, "m");
    EXPECT_EQ(snap.rows[1].key, "a");
    EXPECT_EQ(snap.rows[2].key, "z");
    EXPECT_EQ(snap.resolvedRoot, root_.path());
}

// The debugger takes snapshots on its own thread while the game thread registers and
// reads files; every snapshot is a consistent table (run under ThreadSanitizer too).
TEST_F(CdvdPieceTest, SnapshotFromAnotherThread) {
    for (int i = 0; i < 64; ++i) writeFile(root_ / ("f" + std::to_string(i) + ".bin"), 100, i);
    std::atomic<bool> done{false};
    size_t lastRows = 0;
    bool ordered = true;
    std::thread debugger([&] {
        while (!done.load()) {
            const CdvdDebugSnapshot snap = cdvdDebugSnapshot();
            for (size_t i = 1; i < snap.rows.size(); ++i) ordered = ordered && snap.rows[i - 1].baseLbn <= snap.rows[i].baseLbn;
            lastRows = std::max(lastRows, snap.rows.size());
        }
    });
    for (int i = 0; i < 64; ++i) {
        putString(0x20000, "F" + std::to_string(i) + ".BIN");
        EXPECT_EQ(callS(ps2_stubs::sceCdSearchFile, {0x10000, 0x20000}), 1);
        EXPECT_EQ(callS(ps2_stubs::sceCdRead, {word(0x10000), 1, 0x30000}), 1);
    }
    done = true;
    debugger.join();
    EXPECT_TRUE(ordered);
    EXPECT_LE(lastRows, 64u);
}

}  // namespace
}  // namespace cdvd_test
