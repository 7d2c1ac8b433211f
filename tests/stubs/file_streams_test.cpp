// The guest FILE table: fflush, and its save-state piece (all or nothing, reopening only
// files below the I/O roots, never creating one).
#include <gtest/gtest.h>

#include <fstream>

#include "platform/byte_stream.h"
#include "stubs/libc/file_streams.h"
#include "tests/stubs/stub_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace ps2_stubs;
namespace fs = std::filesystem;

// Encodes guest file-table pieces by hand, hands them to libcFileStateRestore and compares what
// libcFileStateSave writes back byte for byte. An Entry is the readable form of one table record,
// and piece() turns a list of them into the saved layout. The table is shared by the whole
// process, so the fixture resets it before and after a test and works on two small files in its
// own temporary directory, the one root it allows. The fflush stub is called through the guest
// registers: handle in a0, result in v0.
struct Entry {
    uint32_t handle;
    std::string path, mode;
    uint64_t position;
};

// Layout: version, next handle and entry count as u32, then per entry the handle, path length,
// path, mode length, mode and a u64 position. The strings carry no terminator. With no entries the
// piece is 12 bytes long, with the count at offset 8.
std::vector<uint8_t> piece(uint32_t next, const std::vector<Entry>& entries, uint32_t version = 1) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u32(version);
    w.u32(next);
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        w.u32(e.handle);
        w.u32(static_cast<uint32_t>(e.path.size()));
        w.bytes(e.path.data(), e.path.size());
        w.u32(static_cast<uint32_t>(e.mode.size()));
        w.bytes(e.mode.data(), e.mode.size());
        w.u64(e.position);
    }
    return out;
}

class FileStreams : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        resetGuestFileTable();
        write("a.bin", "0123456789");
        write("b.bin", "abcdef");
    }
    // The table outlives the fixture object, so it is reset here while dir_ still exists.
    void TearDown() override {
        resetGuestFileTable();
        StubTest::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a restore opens it.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    // pos goes in as the offset where the piece starts and comes back as the offset after it.
    bool restore(const std::vector<uint8_t>& data, size_t& pos) {
        return libcFileStateRestore(data.data(), data.size(), pos, {dir_.path()});
    }
    // Reads through a second stream, so bytes still held in a guest stream's buffer do not show up
    // here.
    std::string contents(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    lqtest::TempDir dir_;
};

TEST_F(FileStreams, RestoreReopensSeeksAndSavesTheSameTable) {
    const auto data = piece(9, {{3, file("a.bin"), "rb", 4}, {5, file("b.bin"), "w", 0}});
    // Two foreign bytes in front prove that the restore starts at pos and advances it in place, as
    // when the piece sits inside a larger save.
    std::vector<uint8_t> framed = {0xAA, 0xBB};
    framed.insert(framed.end(), data.begin(), data.end());
    size_t pos = 2;
    ASSERT_TRUE(restore(framed, pos));
    EXPECT_EQ(pos, framed.size());
    FILE* a = lookupGuestFile(3);
    ASSERT_NE(a, nullptr);
    // The file's digits equal their offsets, so position 4 must read '4'.
    EXPECT_EQ(std::fgetc(a), '4');
    EXPECT_EQ(lookupGuestFile(0), nullptr);
    // Handle 4 falls in the gap between 3 and 5: handles keep their numbers and are not packed.
    EXPECT_EQ(lookupGuestFile(4), nullptr);
    // "w" reopens read-write without truncating.
    FILE* b = lookupGuestFile(5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(contents("b.bin"), "abcdef");
    EXPECT_EQ(std::fputc('Z', b), 'Z');
    std::vector<uint8_t> saved;
    libcFileStateSave(saved);
    // The stream positions moved: 5 after the read, 1 after the write.
    EXPECT_EQ(saved, piece(9, {{3, file("a.bin"), "rb", 5}, {5, file("b.bin"), "w", 1}}));
    // The 'Z' may still sit in the stream's buffer until this flush, after which the second reader
    // must see it.
    ctx_.gpr[r5900::kRegA0].lo = 5;
    ps2_stubs::fflush(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(contents("b.bin"), "Zbcdef");
}

TEST_F(FileStreams, AnEmptyPieceEmptiesTheTableAndSetsTheNextHandle) {
    size_t pos = 0;
    ASSERT_TRUE(restore(piece(7, {{3, file("a.bin"), "rb", 0}}), pos));
    pos = 0;
    ASSERT_TRUE(restore(piece(0, {}), pos));
    EXPECT_EQ(lookupGuestFile(3), nullptr);
    std::vector<uint8_t> saved;
    libcFileStateSave(saved);
    // A next handle of 0 comes back as 1, because handle 0 never names a file.
    EXPECT_EQ(saved, piece(1, {}));
}

TEST_F(FileStreams, BadPiecesChangeNothing) {
    size_t pos = 0;
    ASSERT_TRUE(restore(piece(4, {{3, file("a.bin"), "rb", 2}}), pos));
    // The same pointer must still be found after each refused piece.
    FILE* kept = lookupGuestFile(3);
    // An existing file beside the root: only the path rule keeps it out.
    lqtest::TempDir other;
    const fs::path outside = other / "x.bin";
    std::ofstream(outside, std::ios::binary) << "outside";
    // Begins with the root's own text, but "sub/.." returns to the root and the next ".." leaves
    // it, so comparing prefixes is not enough.
    const std::string climbing = (dir_ / "sub/../.." / other.path().filename() / "x.bin").string();
    // The pieces use handle 6, which the kept table lacks. In the duplicate case the first entry
    // is good by itself, so a restore that installed entries as it went would leave 6 behind.
    std::vector<std::vector<uint8_t>> bad = {
        piece(4, {}, 2),                                                     // version
        piece(4, {{0, file("a.bin"), "rb", 0}}),                             // handle 0
        piece(4, {{6, file("b.bin"), "rb", 0}, {6, file("a.bin"), "rb", 0}}),  // handle twice
        piece(4, {{6, file("missing.bin"), "w", 0}}),                        // never created
        piece(4, {{6, outside.string(), "rb", 0}}),                          // outside the roots
        piece(4, {{6, climbing, "r+", 0}}),
        piece(4, {{6, "relative.bin", "rb", 0}}),
        piece(4, {{6, file("b.bin"), "rb", 1ull << 63}}),                    // position
        piece(4, {{6, file("b.bin"), std::string(65, 'r'), 0}}),             // mode too long
        piece(4, {{6, std::string(4097, 'p'), "rb", 0}}),                    // path too long
    };
    // Drops the last byte of the position, after everything else in the entry has been read.
    auto truncated = piece(4, {{6, file("b.bin"), "rb", 0}});
    truncated.pop_back();
    bad.push_back(truncated);
    auto tooMany = piece(4, {});
    tooMany[8] = 0x01;
    tooMany[9] = 0x10;  // 4097 entries
    bad.push_back(tooMany);
    for (size_t i = 0; i < bad.size(); ++i) {
        size_t at = 0;
        // The capture keeps expected error messages out of the test log; their text is not
        // checked.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(restore(bad[i], at)) << "case " << i;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(at, 0u) << "case " << i;
        EXPECT_EQ(lookupGuestFile(3), kept) << "case " << i;
        EXPECT_EQ(lookupGuestFile(6), nullptr) << "case " << i;
    }
    // A plain fopen with "w" would have created this file.
    EXPECT_FALSE(fs::exists(dir_ / "missing.bin"));
    EXPECT_EQ(fs::file_size(outside), 7u);
    std::vector<uint8_t> saved;
    libcFileStateSave(saved);
    // The next handle is still 4 and the stream still stands at 2.
    EXPECT_EQ(saved, piece(4, {{3, file("a.bin"), "rb", 2}}));
}

TEST_F(FileStreams, FflushOfAllStreamsAndOfAnUnknownHandle) {
    // Handle 0 asks for all streams to be flushed.
    ctx_.gpr[r5900::kRegA0].lo = 0;
    ps2_stubs::fflush(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
    ctx_.gpr[r5900::kRegA0].lo = 0x2A;
    testing::internal::CaptureStderr();
    ps2_stubs::fflush(rdram_, ctx_, *runtime_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fflush error: Invalid file handle 0x2a\n");
    EXPECT_EQ(static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo), -1);
}

}  // namespace
