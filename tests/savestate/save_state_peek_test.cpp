#include <gtest/gtest.h>

#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "savestate/save_state_file.h"
#include "tests/savestate/save_state_fixtures.h"
#include "tests/savestate/test_save_state_io.h"

namespace {

using namespace savestate_test;

// A file put together by hand: any payload, stored as given, with a sealed header.
Bytes craftFile(const Bytes& raw, const Bytes& stored, uint32_t flags, uint32_t chunkCount, const char* key = "KEY") {
    SaveStateHeader h;
    std::memcpy(h.magic, "BRSNSTAT", 8);
    h.version = 1;
    h.flags = flags;
    setSaveStateGameKey(h, key);
    h.created = 77;
    h.rawSize = raw.size();
    h.storedSize = stored.size();
    h.payloadHash = fnv1a64(raw.data(), raw.size());
    h.chunkCount = chunkCount;
    Bytes file;
    serializeSaveStateHeader(h, file);
    file.insert(file.end(), stored.begin(), stored.end());
    return file;
}

Bytes records(const std::vector<SaveStateChunk>& chunks) {
    Bytes raw;
    for (const auto& c : chunks) writeSaveStateChunkRecord(raw, c);
    return raw;
}

Bytes lz4(const Bytes& raw) {
    Bytes out;
    EXPECT_TRUE(compressLz4Block(raw.data(), raw.size(), out));
    return out;
}

SaveStateChunk thumbChunk(const SaveStateThumbnail& t) { return {kSaveStateThumbnailTag, 1, encodeThumbnailChunk(t)}; }

SaveStateChunk randomChunk(const char (&tag)[5], size_t n, uint64_t seed) {
    SaveStateChunk c{saveStateChunkTag(tag), 1, {}};
    appendRandom(c.data, n, seed);
    return c;
}

class SaveStatePeekTest : public ::testing::Test {
protected:
    lqtest::TempDir dir;
    std::filesystem::path path = dir / "MyGame" / "slot3.state";

    SaveSlotInfo peekFile(const Bytes& file, bool wantThumbnail = true) {
        std::filesystem::create_directories(path.parent_path());
        putFile(path, file);
        io.bytesRead = 0;
        io.readCalls = 0;
        return peekSaveStateSlot(path, wantThumbnail, io);
    }
    TestIo io;
};

TEST_F(SaveStatePeekTest, CompressedStateReadsOnlyTheThumbnailsShare) {
    SaveStateFile f = sampleFile(true, 8 << 20);
    addSaveStateChunk(f, saveStateChunkTag("NOIS"), 1, randomChunk("NOIS", 4 << 20, 40).data);
    // Noise pixels: the thumbnail does not shrink, the worst case for the read margin.
    SaveStateThumbnail t;
    t.width = 240;
    t.height = 120;
    appendRandom(t.rgba, 240 * 120 * 4, 41);
    addSaveStateChunk(f, kSaveStateThumbnailTag, 1, encodeThumbnailChunk(t));
    ASSERT_TRUE(writeSaveStateFile(path, f));
    const uint64_t size = std::filesystem::file_size(path);

    SaveSlotInfo info = peekSaveStateSlot(path, true, io);
    EXPECT_TRUE(info.exists);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.createdSeconds, f.header.created);
    EXPECT_EQ(info.fileSize, size);
    EXPECT_EQ(info.gameKey, "SLUS_209.99");
    EXPECT_EQ(info.displayName, "SLUS_209.99");
    EXPECT_EQ(info.overlayName, "ovl_town.bin");
    EXPECT_EQ(info.thumbnailWidth, 240u);
    EXPECT_EQ(info.thumbnailHeight, 120u);
    EXPECT_TRUE(info.thumbnailRgba == t.rgba);
    // The header, then one read for the record head and one for the whole record, each
    // the wanted size plus its margin (1/32 and 4 KiB).
    const uint64_t want = 16 + 8 + 240 * 120 * 4;
    EXPECT_LE(io.bytesRead, 192 + want + want / 32 + 4096);
    EXPECT_GE(io.bytesRead, 192 + want);
    EXPECT_LT(io.bytesRead * 20, size);

    TestIo headerOnly;
    info = peekSaveStateSlot(path, false, headerOnly);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.thumbnailWidth, 0u);
    EXPECT_TRUE(info.thumbnailRgba.empty());
    EXPECT_EQ(headerOnly.bytesRead, 192u);
}

TEST_F(SaveStatePeekTest, UncompressedStateSeeksToTheThumbnail) {
    SaveStateThumbnail t = thumbnail(16, 8, 3);
    // THMB after two other records: the peek skips them without reading them.
    Bytes raw = records({randomChunk("RND0", 300000, 1), randomChunk("RND1", 7, 2), thumbChunk(t)});
    SaveSlotInfo info = peekFile(craftFile(raw, raw, kSaveStateFlagThumbnail, 3));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.thumbnailWidth, 16u);
    EXPECT_TRUE(info.thumbnailRgba == t.rgba);
    EXPECT_EQ(io.bytesRead, 192u + 16 * 3 + 8 + 16 * 8 * 4);

    // No THMB anywhere: valid without a picture, whatever the flags say.
    Bytes none = records({randomChunk("RND0", 1000, 1), randomChunk("RND1", 10, 2)});
    info = peekFile(craftFile(none, none, kSaveStateFlagThumbnail, 2));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.thumbnailWidth, 0u);
}

TEST_F(SaveStatePeekTest, CompressedWithoutThumbnailFirstDependsOnTheFlag) {
    Bytes raw = records({randomChunk("RND0", 100, 1), SaveStateChunk{saveStateChunkTag("ZERO"), 1, Bytes(50000, 0)}});
    Bytes block = lz4(raw);
    ASSERT_LT(block.size(), raw.size());
    EXPECT_TRUE(peekFile(craftFile(raw, block, kSaveStateFlagCompressed, 2)).valid);
    SaveSlotInfo info = peekFile(craftFile(raw, block, kSaveStateFlagCompressed | kSaveStateFlagThumbnail, 2));
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.valid);
    // The same file written by the container (no THMB chunk) peeks as valid.
    SaveStateFile f = sampleFile(false, 200000);
    ASSERT_TRUE(writeSaveStateFile(path, f));
    EXPECT_TRUE(peekSaveStateSlot(path, true).valid);
}

TEST_F(SaveStatePeekTest, DamagedThumbnailIsNotValid) {
    SaveStateThumbnail t = thumbnail(20, 10, 4);
    Bytes raw = records({thumbChunk(t), randomChunk("RND0", 5000, 1)});
    Bytes bad = raw;
    bad[16 + 8 + 5] ^= 1;  // a pixel byte: the record's CRC no longer matches
    for (bool compressed : {false, true}) {
        const uint32_t flags = kSaveStateFlagThumbnail | (compressed ? kSaveStateFlagCompressed : 0);
        EXPECT_TRUE(peekFile(craftFile(raw, compressed ? lz4(raw) : raw, flags, 2)).valid) << compressed;
        SaveSlotInfo info = peekFile(craftFile(bad, compressed ? lz4(bad) : bad, flags, 2));
        EXPECT_TRUE(info.exists) << compressed;
        EXPECT_FALSE(info.valid) << compressed;
        EXPECT_TRUE(info.thumbnailRgba.empty()) << compressed;
    }
    // A THMB record that claims more than the payload holds.
    Bytes longer = raw;
    putU32(longer, 8, 0x100008);
    EXPECT_FALSE(peekFile(craftFile(longer, lz4(longer), kSaveStateFlagThumbnail | kSaveStateFlagCompressed, 2)).valid);
    EXPECT_FALSE(peekFile(craftFile(longer, longer, kSaveStateFlagThumbnail, 2)).valid);
    // A THMB block of the right CRC that does not decode (width 0).
    SaveStateChunk zeroWide{kSaveStateThumbnailTag, 1, Bytes(12, 0)};
    Bytes z = records({zeroWide, randomChunk("RND0", 100, 1)});
    EXPECT_FALSE(peekFile(craftFile(z, z, kSaveStateFlagThumbnail, 2)).valid);
}

TEST_F(SaveStatePeekTest, WhatIsNotAStateFile) {
    SaveSlotInfo info = peekSaveStateSlot("", true);
    EXPECT_FALSE(info.exists);
    info = peekSaveStateSlot(dir / "missing.state", true);
    EXPECT_FALSE(info.exists);
    EXPECT_FALSE(info.valid);
    info = peekSaveStateSlot(dir.path(), true);
    EXPECT_FALSE(info.exists);

    info = peekFile(Bytes(100, 0));
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.fileSize, 100u);

    Bytes raw = records({randomChunk("RND0", 100, 1)});
    Bytes good = craftFile(raw, raw, 0, 1);
    Bytes longer = good;
    longer.push_back(0);
    info = peekFile(longer);
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.fileSize, good.size() + 1);
    EXPECT_TRUE(info.gameKey.empty());  // nothing past the header check is filled in
    Bytes badCrc = good;
    badCrc[20] ^= 1;
    EXPECT_FALSE(peekFile(badCrc).valid);
    // Uncompressed with a stored size that differs from the raw size.
    Bytes mismatch = craftFile(Bytes(raw.begin(), raw.end() - 1), raw, 0, 1);
    EXPECT_FALSE(peekFile(mismatch).valid);
    EXPECT_TRUE(peekFile(good).valid);
}

TEST_F(SaveStatePeekTest, DisplayNameFallsBackToTheFolder) {
    Bytes raw = records({randomChunk("RND0", 10, 1)});
    SaveSlotInfo info = peekFile(craftFile(raw, raw, 0, 1, ""));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.gameKey, "");
    EXPECT_EQ(info.displayName, "MyGame");
}

TEST_F(SaveStatePeekTest, NoThumbnailToLookForIsValid) {
    // No chunks, or a payload too small for one record head, even with flags bit 1 set.
    EXPECT_TRUE(peekFile(craftFile({}, {}, kSaveStateFlagThumbnail, 0)).valid);
    Bytes tiny(15, 1);
    EXPECT_TRUE(peekFile(craftFile(tiny, tiny, kSaveStateFlagThumbnail, 1)).valid);
    EXPECT_EQ(io.bytesRead, 192u);
}

TEST_F(SaveStatePeekTest, APrefixBehindALongMatchGrowsTheRead) {
    // One literal, then a match whose length extension alone is longer than the first
    // read: the peek must read on (at least doubling, at least 64 KiB more) to decode
    // even the first 16 bytes. The raw payload is 32 MiB of zeros (a record of id 0).
    const size_t rawSize = 32u << 20;
    Bytes block = {0x1F, 0x00, 0x01, 0x00};
    appendLz4LengthBytes(block, rawSize - 1 - 5 - 19);
    block.insert(block.end(), {0x50, 0, 0, 0, 0, 0});
    ASSERT_GT(block.size(), 69648u);
    Bytes raw(rawSize, 0);
    Bytes check(rawSize);
    ASSERT_TRUE(decompressLz4Block(block.data(), block.size(), check.data(), check.size()));
    SaveSlotInfo info = peekFile(craftFile(raw, block, kSaveStateFlagCompressed, 1));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(io.bytesRead, 192 + block.size());
    EXPECT_EQ(io.readCalls, 1 + 3);  // the header, then 4112, 69648 and all of the block
    EXPECT_FALSE(peekFile(craftFile(raw, block, kSaveStateFlagCompressed | kSaveStateFlagThumbnail, 1)).valid);
    // A block cut short is found out once the whole of it is buffered.
    Bytes cut(block.begin(), block.begin() + 70000);
    EXPECT_FALSE(peekFile(craftFile(raw, cut, kSaveStateFlagCompressed, 1)).valid);
}

TEST_F(SaveStatePeekTest, FailingFileCallsOnlyClearValid) {
    ASSERT_TRUE(writeSaveStateFile(path, sampleFile(true, 1000)));
    for (int which = 0; which < 3; ++which) {
        TestIo failing;
        failing.failStat = which == 0;
        failing.failOpenRead = which == 1;
        failing.shortRead = which == 2;
        SaveSlotInfo info = peekSaveStateSlot(path, true, failing);
        EXPECT_TRUE(info.exists) << which;
        EXPECT_FALSE(info.valid) << which;
    }
}

}  // namespace
