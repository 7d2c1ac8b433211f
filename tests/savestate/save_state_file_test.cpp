/*
 * Checks the save state container format from both ends: what the writer puts on disk, byte by
 * byte, and what the reader accepts or refuses. A file is a 192-byte header followed by one
 * payload of chunk records, stored as an LZ4 block when that is smaller and raw otherwise. The
 * refusal tests damage a good file at fixed offsets and, where a later check is the target,
 * recompute the hash and header CRC so the earlier checks still pass. The I/O tests pass a TestIo
 * that fails a chosen call, then look at the error text and at what was left untouched.
 */
#include "savestate/save_state_file.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <functional>

#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "tests/savestate/save_state_fixtures.h"
#include "tests/savestate/test_save_state_io.h"

namespace {

using namespace savestate_test;

// Keeps list order and repeats, so comparing two results checks the order of chunks as well as
// which are present.
std::vector<SaveStateChunkTag> ids(const SaveStateFile& f) {
    std::vector<SaveStateChunkTag> out;
    for (const auto& c : f.chunks) out.push_back(c.id);
    return out;
}

// The raw payload of a file as written, decompressed with liblz4 when flagged.
Bytes rawPayload(const Bytes& file) {
    // The header holds the raw payload size at 160 and the stored size at 168. Bit 0 of the flags
    // at 12 says whether the stored bytes are an LZ4 block.
    const uint64_t raw = getU64(file, 160), stored = getU64(file, 168);
    if (!(getU32(file, 12) & 1)) return Bytes(file.begin() + 192, file.begin() + 192 + stored);
    Bytes out(raw);
    // Going through liblz4 instead of the reader under test shows that the block is plain LZ4. A
    // malformed block gives a negative result, which the size check below then reports.
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + 192), reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(stored), static_cast<int>(raw));
    EXPECT_EQ(got, static_cast<int>(raw));
    return out;
}

// The two folders above the file do not exist at first, so the first write of a test also has to
// create them.
class SaveStateFileTest : public ::testing::Test {
protected:
    lqtest::TempDir dir;
    std::filesystem::path path = dir / "slots" / "game" / "slot1.state";

    // Returns what landed on disk, not what was asked for. It uses EXPECT because gtest's ASSERT
    // macros can only leave functions that return void.
    Bytes write(const SaveStateFile& f) {
        std::string error;
        EXPECT_TRUE(writeSaveStateFile(path, f, &error)) << error;
        return fileBytes(path);
    }
};

TEST_F(SaveStateFileTest, WritesTheHeaderAndRecordsAsLaidOut) {
    for (bool compressible : {true, false}) {
        SaveStateFile f = compressible ? sampleFile() : incompressibleFile(true);
        Bytes file = write(f);
        ASSERT_GE(file.size(), 192u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "BRSNSTAT");
        EXPECT_EQ(getU32(file, 8), 1u);
        // Bit 0 marks a compressed payload. Bit 1 is set for both samples, which carry a
        // thumbnail; the files without one further down have flags 0.
        EXPECT_EQ(getU32(file, 12), compressible ? 3u : 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[16])), "SLUS_209.99");
        EXPECT_EQ(getU32(file, 80), f.header.elfEntry);
        EXPECT_EQ(getU32(file, 84), f.header.reserved);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[88])), compressible ? "ovl_town.bin" : "");
        EXPECT_EQ(getU64(file, 152), f.header.created);
        // The stored size plus the header must account for the whole file, with nothing after the
        // payload.
        EXPECT_EQ(getU64(file, 168) + 192, file.size());
        EXPECT_EQ(getU32(file, 184), f.chunks.size());
        // The CRC covers the 188 bytes in front of it, so it has to be computed after the other
        // header fields are final.
        EXPECT_EQ(getU32(file, 188), zlibCrc32(file.data(), 188));

        Bytes raw = rawPayload(file);
        EXPECT_EQ(getU64(file, 160), raw.size());
        // The hash is taken over the raw payload, not the stored bytes, so it also checks the
        // result of decompression.
        EXPECT_EQ(getU64(file, 176), fnv1a64(raw.data(), raw.size()));
        if (compressible) {
            EXPECT_LT(file.size() - 192, raw.size());
        } else {
            EXPECT_EQ(file.size() - 192, raw.size());
        }

        // Records: THMB first, then the list order without it; every CRC as zlib makes it.
        std::vector<SaveStateChunkTag> want = {kSaveStateThumbnailTag};
        for (const auto& c : f.chunks)
            if (c.id != kSaveStateThumbnailTag) want.push_back(c.id);
        // Walks the records: a 16-byte head of id, version, data size and data CRC, then the data,
        // with no padding before the next head.
        std::vector<SaveStateChunkTag> got;
        size_t at = 0;
        while (at < raw.size()) {
            // Has to stop the test here, since the reads below would run past the end of a
            // truncated head.
            ASSERT_LE(at + 16, raw.size());
            const uint32_t id = getU32(raw, at), size = getU32(raw, at + 8);
            const SaveStateChunk* c = findSaveStateChunk(f, id);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(getU32(raw, at + 4), c->version);
            EXPECT_EQ(size, c->data.size());
            // An empty chunk has CRC 0. The test on size also avoids indexing one past the end
            // when such a record comes last.
            EXPECT_EQ(getU32(raw, at + 12), size ? zlibCrc32(&raw[at + 16], size) : 0u);
            EXPECT_TRUE(std::equal(c->data.begin(), c->data.end(), raw.begin() + at + 16));
            got.push_back(id);
            at += 16 + size;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(raw[0], 'T');  // tags are stored first character first
        EXPECT_EQ(raw[3], 'B');
    }
}

TEST_F(SaveStateFileTest, ReadsBackWhatItWrote) {
    SaveStateFile f = sampleFile();
    write(f);
    SaveStateFile back;
    std::string error;
    ASSERT_TRUE(readSaveStateFile(path, back, &error)) << error;
    // The reader returns chunks in file order, and the writer moves the thumbnail to the front, so
    // the expected list is not simply that of f.
    std::vector<SaveStateChunkTag> want = {kSaveStateThumbnailTag};
    for (const auto& c : f.chunks)
        if (c.id != kSaveStateThumbnailTag) want.push_back(c.id);
    EXPECT_EQ(ids(back), want);
    for (const auto& c : back.chunks) {
        const SaveStateChunk* orig = findSaveStateChunk(f, c.id);
        ASSERT_NE(orig, nullptr);
        EXPECT_EQ(c.version, orig->version);
        EXPECT_TRUE(c.data == orig->data);
    }
    EXPECT_EQ(readSaveStateHeaderText(back.header.gameKey), "SLUS_209.99");
    EXPECT_EQ(readSaveStateHeaderText(back.header.overlayName), "ovl_town.bin");
    EXPECT_EQ(back.header.elfEntry, f.header.elfEntry);
    EXPECT_EQ(back.header.created, f.header.created);
    EXPECT_EQ(back.header.flags, 3u);
    EXPECT_EQ(back.header.chunkCount, f.chunks.size());
    SaveStateThumbnail t;
    const SaveStateChunk* thumb = findSaveStateChunk(back, kSaveStateThumbnailTag);
    ASSERT_NE(thumb, nullptr);
    ASSERT_TRUE(decodeThumbnailChunk(thumb->data.data(), thumb->data.size(), t));
    EXPECT_EQ(t.width, 240u);
    EXPECT_EQ(t.height, 120u);
    // The pixels are compared with a picture built again from the same arguments, so the trip
    // through the file must be lossless.
    EXPECT_TRUE(t.rgba == thumbnail(240, 120, 25).rgba);
}

TEST_F(SaveStateFileTest, NoChunksIsAHeaderAlone) {
    SaveStateFile f;
    Bytes file = write(f);
    ASSERT_EQ(file.size(), 192u);
    EXPECT_EQ(getU32(file, 12), 0u);
    EXPECT_EQ(getU64(file, 160), 0u);
    EXPECT_EQ(getU64(file, 168), 0u);
    // This is the FNV-1a 64-bit starting value, which is the hash of no bytes; an empty payload
    // does not hash to 0.
    EXPECT_EQ(getU64(file, 176), 0xCBF29CE484222325ull);
    // Starts out filled, so the empty list below shows that a successful read replaces the old
    // chunks.
    SaveStateFile back = sampleFile();
    ASSERT_TRUE(readSaveStateFile(path, back));
    EXPECT_TRUE(back.chunks.empty());
}

TEST_F(SaveStateFileTest, APayloadThatDoesNotShrinkIsStoredRaw) {
    // Data whose only repeat is one run of `repeat` bytes: with 5 the block is exactly
    // as long as the payload (the match saves 5 bytes, its offset, second token and the
    // literal length extension cost 5), and equal is not smaller, so it stays raw; with
    // 6 the block is one byte shorter and is kept.
    for (size_t repeat : {5, 6}) {
        Bytes run, data;
        // The run, the filler after it and the filler at the end use separate byte ranges, so the
        // data itself has no other repeat for the compressor to find.
        for (size_t i = 0; i < repeat; ++i) run.push_back(static_cast<uint8_t>(0xA1 + i));
        data = run;
        for (uint8_t b = 0x10; b < 0x1A; ++b) data.push_back(b);
        data.insert(data.end(), run.begin(), run.end());
        // LZ4 wants the last match to start at least 12 bytes before the end of the block. These
        // ten bytes put the second run 15 or 16 bytes before it, so it can be matched.
        for (uint8_t b = 0x30; b < 0x3A; ++b) data.push_back(b);
        SaveStateFile f;
        addSaveStateChunk(f, saveStateChunkTag("EDGE"), 1, std::move(data));
        Bytes raw, block;
        writeSaveStateChunkRecord(raw, f.chunks[0]);
        ASSERT_TRUE(compressLz4Block(raw.data(), raw.size(), block));
        // With 5 the record is 16 + 30 = 46 bytes and the block is 46 too. With 6 the record is 16
        // + 32 = 48 and the block 47. If the compressor stops producing these sizes, the test no
        // longer sits on the edge and fails here.
        ASSERT_EQ(block.size() + repeat, raw.size() + 5) << repeat;
        Bytes file = write(f);
        EXPECT_EQ(getU32(file, 12) & 1, repeat == 5 ? 0u : 1u) << repeat;
        EXPECT_EQ(file.size(), 192 + (repeat == 5 ? raw.size() : block.size())) << repeat;
    }
}

TEST_F(SaveStateFileTest, TextsAreCutTo63BytesWithATerminator) {
    SaveStateFile f;
    // 64 is the shortest text that has to be cut, as the field's last byte is kept for the
    // terminator; 100 is well past the field.
    const std::string longKey(100, 'K'), longOverlay(64, 'O');
    setSaveStateGameKey(f.header, longKey);
    setSaveStateSecondText(f.header, longOverlay);
    EXPECT_EQ(readSaveStateHeaderText(f.header.gameKey), std::string(63, 'K'));
    Bytes file = write(f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[16]), 63), std::string(63, 'K'));
    // The key field spans bytes 16 to 79 and the second text 88 to 151, so 79 and 151 are their
    // last bytes.
    EXPECT_EQ(file[79], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[88]), 63), std::string(63, 'O'));
    EXPECT_EQ(file[151], 0);
    // A caller who fills the field to the brim still gets the terminator written.
    std::memset(f.header.gameKey, 'X', 64);
    std::memset(f.header.overlayName, 'Y', 64);
    // The terminators go into the written bytes only. The caller's header is left as it was, which
    // the 64-byte read at the end relies on.
    file = write(f);
    EXPECT_EQ(file[78], 'X');
    EXPECT_EQ(file[79], 0);
    EXPECT_EQ(file[150], 'Y');
    EXPECT_EQ(file[151], 0);
    // A field without any NUL reads as all 64 bytes.
    EXPECT_EQ(readSaveStateHeaderText(f.header.gameKey).size(), 64u);
}

TEST(SaveStateChunkListTest, AddReplacesTheFirstChunkWithTheId) {
    SaveStateFile f;
    addSaveStateChunk(f, saveStateChunkTag("AAAA"), 1, Bytes{1});
    addSaveStateChunk(f, saveStateChunkTag("BBBB"), 1, Bytes{2});
    addSaveStateChunk(f, saveStateChunkTag("AAAA"), 2, Bytes{3, 3});
    // The replacement takes the old chunk's place in the list instead of moving to the end, and
    // brings its own version and data.
    ASSERT_EQ(ids(f), (std::vector<SaveStateChunkTag>{saveStateChunkTag("AAAA"), saveStateChunkTag("BBBB")}));
    EXPECT_EQ(f.chunks[0].version, 2u);
    EXPECT_EQ(f.chunks[0].data, (Bytes{3, 3}));
    EXPECT_EQ(findSaveStateChunk(f, saveStateChunkTag("BBBB"))->data, Bytes{2});
    EXPECT_EQ(findSaveStateChunk(f, saveStateChunkTag("CCCC")), nullptr);
    // The first character is the lowest byte: 'G' is 0x47, 'S' 0x53 and '0' 0x30. Stored
    // little-endian, the tag reads as text in the file.
    EXPECT_EQ(saveStateChunkTag("GS00"), 0x30305347u);
}

TEST(SaveStateThumbnailTest, EncodeAndDecodeCheckTheSizes) {
    // A block is width and height, four bytes each, then four bytes per pixel: 8 + 4 = 12 for one
    // pixel, and 8 + 512 * 512 * 4 = 0x100008 at the largest size.
    EXPECT_EQ(encodeThumbnailChunk(thumbnail(1, 1, 1)).size(), 12u);
    EXPECT_EQ(encodeThumbnailChunk(thumbnail(512, 512, 1)).size(), 0x100008u);
    // The limit of 512 holds for each side separately, so a picture of only 513 by 2 is refused.
    // An empty result is how the encoder reports a refusal.
    EXPECT_TRUE(encodeThumbnailChunk(thumbnail(513, 2, 1)).empty());
    EXPECT_TRUE(encodeThumbnailChunk(thumbnail(2, 513, 1)).empty());
    EXPECT_TRUE(encodeThumbnailChunk(SaveStateThumbnail{}).empty());
    // One byte fewer than 4 * 4 * 4 = 64, so the pixels no longer match the sizes given.
    SaveStateThumbnail wrong = thumbnail(4, 4, 1);
    wrong.rgba.pop_back();
    EXPECT_TRUE(encodeThumbnailChunk(wrong).empty());

    Bytes block = encodeThumbnailChunk(thumbnail(3, 2, 9));
    EXPECT_EQ(getU32(block, 0), 3u);
    EXPECT_EQ(getU32(block, 4), 2u);
    // Starts with another size, so the decode has to replace both the sizes and the pixels.
    SaveStateThumbnail t = thumbnail(5, 5, 5);
    ASSERT_TRUE(decodeThumbnailChunk(block.data(), block.size(), t));
    EXPECT_EQ(t.rgba, thumbnail(3, 2, 9).rgba);
    // Every refusal clears the output.
    auto refused = [&](const Bytes& b) {
        // Starts with a valid picture; without it, cleared output could not be told from output
        // never touched.
        SaveStateThumbnail out = thumbnail(2, 2, 2);
        bool ok = decodeThumbnailChunk(b.data(), b.size(), out);
        return !ok && out.width == 0 && out.height == 0 && out.rgba.empty();
    };
    // The length has to be exact: 3 by 2 pixels take 8 + 24 = 32 bytes, and both 31 and 33 are
    // refused.
    Bytes shortBlock(block.begin(), block.end() - 1), longBlock = block;
    longBlock.push_back(0);
    EXPECT_TRUE(refused(shortBlock));
    EXPECT_TRUE(refused(longBlock));
    // Four bytes are too few to hold both sizes, so this must be caught before the height is read.
    EXPECT_TRUE(refused(Bytes{3, 0, 0, 0}));
    Bytes zeroWide = block;
    putU32(zeroWide, 0, 0);
    EXPECT_TRUE(refused(zeroWide));
    Bytes huge(8, 0);
    putU32(huge, 0, 513);
    putU32(huge, 4, 1);
    // Gives the block the exact length for 513 by 1, so that only the limit on the width is left
    // to refuse it.
    huge.resize(8 + 513 * 4);
    EXPECT_TRUE(refused(huge));
    // The length of 12 would suit a one-pixel block; the null pointer alone causes the refusal.
    EXPECT_FALSE(decodeThumbnailChunk(nullptr, 12, t));
}

TEST_F(SaveStateFileTest, ChunkCountLimit) {
    SaveStateFile f;
    // The ids are all different, while the data byte wraps after 255. 1024 chunks is the most that
    // both the writer and the reader take.
    for (uint32_t i = 0; i < 1024; ++i) f.chunks.push_back(SaveStateChunk{i, 1, Bytes{uint8_t(i)}});
    std::string error;
    EXPECT_TRUE(writeSaveStateFile(path, f, &error)) << error;
    SaveStateFile back;
    ASSERT_TRUE(readSaveStateFile(path, back, &error)) << error;
    EXPECT_EQ(back.chunks.size(), 1024u);
    // Even a chunk without data counts, so this one makes 1025.
    f.chunks.push_back(SaveStateChunk{5000, 1, {}});
    EXPECT_FALSE(writeSaveStateFile(path, f, &error));
    EXPECT_EQ(error, "save state chunk count exceeds limit");
}

TEST_F(SaveStateFileTest, UnknownIdsAndRepeatsAreKeptByTheReader) {
    // A file written by someone else may repeat ids; the reader keeps every record.
    SaveStateFile f;
    // Pushed straight into the list, because addSaveStateChunk would replace the first X001
    // instead of adding a second.
    f.chunks.push_back(SaveStateChunk{saveStateChunkTag("X001"), 4, Bytes{1, 2}});
    f.chunks.push_back(SaveStateChunk{saveStateChunkTag("X001"), 5, Bytes{3}});
    write(f);
    SaveStateFile back;
    ASSERT_TRUE(readSaveStateFile(path, back));
    ASSERT_EQ(back.chunks.size(), 2u);
    EXPECT_EQ(back.chunks[1].version, 5u);
    EXPECT_EQ(back.chunks[1].data, Bytes{3});
    // There is no thumbnail, and the payload of 16 + 2 + 16 + 1 = 35 bytes was stored raw, so
    // neither flag is set.
    EXPECT_EQ(back.header.flags, 0u);
}

// A read that fails must name the first thing wrong and leave the caller's file alone.
struct Damage {
    // Also becomes part of the gtest case name, so it must be unique and contain only letters and
    // digits.
    const char* name;
    // Chooses the sample. Edits at fixed places inside a record need the uncompressed one, where
    // the payload bytes are in the file as they are.
    bool compressible;
    // Changes the written file in place. It must recompute the hash or the header CRC itself when
    // the check it aims at comes after those.
    std::function<void(Bytes&)> edit;
    // The whole error text, compared exactly.
    const char* message;
};

// gtest finds this by argument type and prints the name; otherwise it would dump the bytes of the
// struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class SaveStateReadRefusalTest : public ::testing::TestWithParam<Damage> {};

// Rewrites the payload (uncompressed files only) and seals hash and header again, so
// only the record-level damage remains.
void resealPayload(Bytes& file) {
    // The hash field lies inside the range the header CRC covers, so it must be written first and
    // the CRC last. The size fields are not updated here.
    putU64(file, 176, fnv1a64(file.data() + 192, file.size() - 192));
    resealHeader(file);
}

TEST_P(SaveStateReadRefusalTest, NamesTheFirstFault) {
    const Damage& d = GetParam();
    lqtest::TempDir dir;
    const auto path = dir / "s.state";
    ASSERT_TRUE(writeSaveStateFile(path, d.compressible ? sampleFile(true, 20000) : incompressibleFile(true)));
    Bytes file = fileBytes(path);
    d.edit(file);
    putFile(path, file);

    // Holds content before the read, so a reader that filled its output while still parsing would
    // show up as a changed id list or header.
    SaveStateFile kept = sampleFile(false, 100);
    const SaveStateFile before = kept;
    std::string error;
    EXPECT_FALSE(readSaveStateFile(path, kept, &error));
    EXPECT_EQ(error, d.message);
    EXPECT_EQ(ids(kept), ids(before));
    EXPECT_EQ(std::memcmp(&kept.header, &before.header, sizeof(SaveStateHeader)), 0);
    // The same verdict from memory, and none without a text to fill.
    std::string memoryError;
    EXPECT_FALSE(readSaveStateBytes(file.data(), file.size(), kept, &memoryError));
    EXPECT_EQ(memoryError, d.message);
    EXPECT_FALSE(readSaveStateFile(path, kept));
}

// Offsets of the uncompressed sample's first record (THMB) and its data.
constexpr size_t kFirstRecord = 192;

// A damaged file often breaks several rules, and the message shows which check comes first. Edits
// that leave the header CRC stale can only meet the size, magic, version and CRC checks; those
// that reseal it reach the limits, the decoder, the payload hash and the records.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveStateReadRefusalTest,
    ::testing::Values(
        Damage{"Tiny", true, [](Bytes& f) { f.resize(100); }, "save state file size is out of valid range"},
        Damage{"OneByteLonger", true, [](Bytes& f) { f.push_back(0); }, "save state compressed payload size mismatch"},
        Damage{"OneByteShorter", false, [](Bytes& f) { f.pop_back(); }, "save state compressed payload size mismatch"},
        Damage{"Magic", true, [](Bytes& f) { f[7] = 'X'; }, "invalid save state magic (expected BRSNSTAT)"},
        Damage{"Version", true, [](Bytes& f) { f[8] = 2; }, "unsupported save state format version"},
        Damage{"HeaderByte", true, [](Bytes& f) { f[100] ^= 1; }, "save state header CRC32 mismatch"},
        Damage{"HeaderCrc", true, [](Bytes& f) { f[190] ^= 0x80; }, "save state header CRC32 mismatch"},
        Damage{"RawSizeLimit", true,
               [](Bytes& f) {
                   // One over the limit of 0x10000000 bytes.
                   putU64(f, 160, 0x10000001);
                   resealHeader(f);
               },
               "save state payload exceeds size limit"},
        Damage{"StoredSizeLimit", true,
               [](Bytes& f) {
                   // This also disagrees with the real file size, yet the limit is what gets
                   // named, so the limit is checked before the sizes are compared.
                   putU64(f, 168, 0x10000001);
                   resealHeader(f);
               },
               "save state payload exceeds size limit"},
        Damage{"ChunkCountLimit", true,
               [](Bytes& f) {
                   putU32(f, 184, 1025);
                   resealHeader(f);
               },
               "save state chunk count exceeds limit"},
        Damage{"TruncatedBlock", true,
               [](Bytes& f) {
                   f.resize(f.size() - 10);
                   // The stored size is made to agree with the shortened file, which leaves the
                   // missing ten bytes for the decoder to notice.
                   putU64(f, 168, f.size() - 192);
                   resealHeader(f);
               },
               "save state decompression failed (corrupt block)"},
        Damage{"RawSizeWrongForBlock", true,
               [](Bytes& f) {
                   // The block itself is intact. The decoder must produce exactly the raw size, so
                   // asking for one byte more counts as a failure.
                   putU64(f, 160, getU64(f, 160) + 1);
                   resealHeader(f);
               },
               "save state decompression failed (corrupt block)"},
        Damage{"StoredDiffersFromRaw", false,
               [](Bytes& f) {
                   // Without compression the raw and stored sizes must be equal; the stored size
                   // still agrees with the file.
                   putU64(f, 160, getU64(f, 160) - 1);
                   resealHeader(f);
               },
               "uncompressed save state size mismatch"},
        Damage{"DataByte", false, [](Bytes& f) { f[kFirstRecord + 16 + 20] ^= 4; },
               "save state payload integrity hash mismatch"},
        Damage{"ChunkCrc", false,
               [](Bytes& f) {
                   // The same byte as in DataByte, but here the payload hash is made to match
                   // again, so the record's own CRC is what catches it.
                   f[kFirstRecord + 16 + 20] ^= 4;
                   resealPayload(f);
               },
               "chunk CRC32 mismatch in save state"},
        Damage{"MoreRecordsThanPayload", false,
               [](Bytes& f) {
                   // After the real records no bytes are left for the head of one more.
                   putU32(f, 184, getU32(f, 184) + 1);
                   resealHeader(f);
               },
               "corrupt chunk header in save state"},
        Damage{"RecordLongerThanPayload", false,
               [](Bytes& f) {
                   // The data size sits 8 bytes into the record head. It has to be compared with
                   // what is left of the payload before any data is touched.
                   putU32(f, kFirstRecord + 8, 0x7FFFFFFF);
                   resealPayload(f);
               },
               "corrupt chunk header in save state"},
        Damage{"RecordInEmptyPayload", false,
               [](Bytes& f) {
                   // Sizes and hash are set to those of a valid empty payload, so the only thing
                   // wrong is a count of one with no record behind it.
                   f.resize(192);
                   putU64(f, 160, 0);
                   putU64(f, 168, 0);
                   putU64(f, 176, 0xCBF29CE484222325ull);
                   putU32(f, 184, 1);
                   resealHeader(f);
               },
               "corrupt chunk header in save state"},
        Damage{"FewerRecordsThanPayload", false,
               [](Bytes& f) {
                   // The reader stops after the counted records and finds the last one still
                   // unread, which is an error and not ignored.
                   putU32(f, 184, getU32(f, 184) - 1);
                   resealHeader(f);
               },
               "trailing unread bytes in save state payload"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(SaveStateHeaderTest, EveryHeaderByteIsCovered) {
    lqtest::TempDir dir;
    ASSERT_TRUE(writeSaveStateFile(dir / "s.state", sampleFile(true, 1000)));
    const Bytes file = fileBytes(dir / "s.state");
    SaveStateHeader h;
    ASSERT_TRUE(validateSaveStateHeader(file.data(), file.size(), h));
    for (size_t i = 0; i < 192; ++i) {
        Bytes damaged = file;
        // One flipped bit per byte, with the CRC left alone. Bytes 188 to 191 are the CRC itself,
        // and damage there gives the same mismatch.
        damaged[i] ^= 0x10;
        std::string error;
        EXPECT_FALSE(validateSaveStateHeader(damaged.data(), damaged.size(), h, &error)) << i;
        // Magic and version are compared before the CRC, so their bytes get their own messages
        // although the CRC is wrong as well.
        const char* want = i < 8    ? "invalid save state magic (expected BRSNSTAT)"
                           : i < 12 ? "unsupported save state format version"
                                    : "save state header CRC32 mismatch";
        EXPECT_EQ(error, want) << i;
    }
    std::string error;
    EXPECT_FALSE(validateSaveStateHeader(file.data(), 191, h, &error));
    EXPECT_EQ(error, "save state file is smaller than header size");
    EXPECT_FALSE(validateSaveStateHeader(nullptr, 192, h, &error));
    EXPECT_EQ(error, "save state file is smaller than header size");
    // The flags are not checked.
    Bytes flags = file;
    // Sets the upper 28 bits and keeps the low four as written. Unknown flags are accepted and
    // handed on unchanged.
    putU32(flags, 12, 0xFFFFFFF0u | getU32(file, 12));
    resealHeader(flags);
    EXPECT_TRUE(validateSaveStateHeader(flags.data(), flags.size(), h));
    EXPECT_EQ(h.flags, 0xFFFFFFF0u | getU32(file, 12));
}

TEST(SaveStateHeaderTest, TheTerminatorsAreForcedOnRead) {
    // Built by hand, because the writer puts the terminators in itself and could not produce a
    // header without them.
    Bytes file(192, 0);
    std::memcpy(file.data(), "BRSNSTAT", 8);
    putU32(file, 8, 1);
    std::memset(&file[16], 'k', 64);
    std::memset(&file[88], 'o', 64);
    resealHeader(file);
    SaveStateHeader h;
    ASSERT_TRUE(validateSaveStateHeader(file.data(), file.size(), h));
    EXPECT_EQ(readSaveStateHeaderText(h.gameKey), std::string(63, 'k'));
    EXPECT_EQ(readSaveStateHeaderText(h.overlayName), std::string(63, 'o'));
    // The CRC handed back is the one from the file, computed over the texts before their last
    // bytes were cleared. Computing it again over the returned fields would not give this value.
    EXPECT_EQ(h.headerCrc, getU32(file, 188));
}

// The file layer's failures, which a test running as root cannot cause through
// permissions.
TEST(SaveStateReadIoTest, FailingFileCallsAreReportedAndChangeNothing) {
    lqtest::TempDir dir;
    const auto path = dir / "s.state";
    ASSERT_TRUE(writeSaveStateFile(path, sampleFile(true, 20000)));
    ASSERT_TRUE(writeSaveStateFile(dir / "raw.state", incompressibleFile(true)));
    struct Case {
        std::function<void(TestIo&)> setup;
        std::filesystem::path file;
        std::string message;
    };
    // Allocations are counted from 0. A failure of the first reports as a failed file read, and
    // failures of later ones as failed chunk reads.
    const std::vector<Case> cases = {
        {[](TestIo& io) { io.failStat = true; }, path, "failed to stat save state file: Permission denied"},
        {[](TestIo&) {}, dir / "missing.state", "failed to stat save state file: No such file or directory"},
        {[](TestIo&) {}, dir.path(), "failed to stat save state file: Is a directory"},
        {[](TestIo& io) { io.failOpenRead = true; }, path, "failed to open save state file"},
        {[](TestIo& io) { io.shortRead = true; }, path, "failed to read complete save state file"},
        {[](TestIo& io) { io.failAllocateCall = 0; }, path, "failed to read complete save state file"},
        {[](TestIo& io) { io.failAllocateCall = 1; }, path, "failed to read chunk bytes in save state"},
        {[](TestIo& io) { io.failAllocateCall = 1; }, dir / "raw.state", "failed to read chunk bytes in save state"},
        {[](TestIo& io) { io.failAllocateCall = 3; }, dir / "raw.state", "failed to read chunk bytes in save state"},
    };
    for (const Case& c : cases) {
        // A fresh TestIo for each case, so no failure switch or call count carries over from the
        // one before.
        TestIo io;
        c.setup(io);
        SaveStateFile kept = sampleFile(false, 10);
        const auto before = ids(kept);
        std::string error;
        EXPECT_FALSE(readSaveStateFile(c.file, kept, &error, io)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(ids(kept), before);
    }
}

// A raw size no LZ4 block of the stored size can decode to (more than 255 times it, and
// a little) is refused before a buffer of that size is made; at the bound the buffer is
// made and the decoder refuses the block.
TEST(SaveStateReadIoTest, ARawSizeNoBlockCanReachIsRefusedBeforeItsBuffer) {
    lqtest::TempDir dir;
    ASSERT_TRUE(writeSaveStateFile(dir / "s.state", sampleFile(true, 20000)));
    const Bytes good = fileBytes(dir / "s.state");
    const uint64_t stored = getU64(good, 168);
    // Keeps the computed sizes within the payload limit; above it the reader would refuse with the
    // limit's message and the case would prove nothing.
    ASSERT_LT(255 * stored + 16, 0x10000000u);
    const struct {
        uint64_t raw;
        int allocations;  // the raw buffer's, when it is made
    } cases[] = {{0x10000000, 0}, {255 * stored + 17, 0}, {255 * stored + 16, 1}};
    for (const auto& c : cases) {
        Bytes file = good;
        putU64(file, 160, c.raw);
        resealHeader(file);
        TestIo io;
        SaveStateFile kept;
        std::string error;
        // Reading from memory needs no file buffer, so the count below is that of the raw buffer
        // alone.
        EXPECT_FALSE(readSaveStateBytes(file.data(), file.size(), kept, &error, io)) << c.raw;
        EXPECT_EQ(error, "save state decompression failed (corrupt block)") << c.raw;
        EXPECT_EQ(io.allocateCalls, c.allocations) << c.raw;
    }
}

TEST(SaveStateWriteIoTest, FailuresLeaveTheOldFileAndNoTemporary) {
    lqtest::TempDir dir;
    const auto path = dir / "slot1.state";
    ASSERT_TRUE(writeSaveStateFile(path, sampleFile(true, 1000)));
    const Bytes old = fileBytes(path);
    // Must come to more than 70000 bytes as written, or the later of the two write failures would
    // not be reached.
    const SaveStateFile next = sampleFile(true, 300000);
    struct Case {
        std::function<void(TestIo&)> setup;
        std::string message;
        // False where the failure comes before the temporary is open, as there is nothing to
        // remove yet.
        bool removesTemporary;
    };
    // The cases follow the order of a write: make the folder, open the temporary, write, close,
    // rename. A stop after 100 bytes falls inside the header, one after 70000 inside the payload.
    const std::vector<Case> cases = {
        {[](TestIo& io) { io.failCreateDirectories = true; },
         "failed to create save state directory: Read-only file system", false},
        {[](TestIo& io) { io.failOpenWrite = true; }, "failed to open temporary save state file for writing", false},
        {[](TestIo& io) { io.failWriteAfterBytes = 100; }, "failed while writing save state file", true},
        {[](TestIo& io) { io.failWriteAfterBytes = 70000; }, "failed while writing save state file", true},
        {[](TestIo& io) { io.failClose = true; }, "failed while writing save state file", true},
        {[](TestIo& io) { io.failReplace = true; }, "failed to atomically rename temporary save state file", true},
    };
    for (const Case& c : cases) {
        TestIo io;
        c.setup(io);
        std::string error;
        EXPECT_FALSE(writeSaveStateFile(path, next, &error, io)) << c.message;
        EXPECT_EQ(error, c.message);
        // The target is only replaced by the final rename, so a failure at any of these steps
        // leaves the earlier save whole.
        EXPECT_TRUE(fileBytes(path) == old) << c.message;
        EXPECT_FALSE(std::filesystem::exists(dir / "slot1.state.tmp")) << c.message;
        EXPECT_EQ(io.removed, c.removesTemporary ? std::vector<std::string>{(dir / "slot1.state.tmp").string()}
                                                 : std::vector<std::string>{})
            << c.message;
    }
}

TEST(SaveStateWriteIoTest, RefusalsBeforeAnyFileCall) {
    lqtest::TempDir dir;
    std::string error;
    EXPECT_FALSE(writeSaveStateFile("", sampleFile(false, 10), &error));
    EXPECT_EQ(error, "save state path is empty");
    // A real folder that cannot be made: its parent is a file.
    putFile(dir / "file", Bytes{1});
    EXPECT_FALSE(writeSaveStateFile(dir / "file" / "sub" / "s.state", sampleFile(false, 10), &error));
    // Only the start is compared, because the reason after it comes from the system and its
    // wording can differ. The next check makes sure that some reason follows.
    EXPECT_EQ(error.rfind("failed to create save state directory: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("failed to create save state directory: ").size());
    // The temporary keeps the target's whole name, extension and all.
    TestIo io;
    // Failing the rename makes the writer remove its temporary, and the recorded removal reveals
    // the name it used.
    io.failReplace = true;
    EXPECT_FALSE(writeSaveStateFile(dir / "slot2.lqs", sampleFile(false, 10), &error, io));
    EXPECT_EQ(io.removed, std::vector<std::string>{(dir / "slot2.lqs.tmp").string()});
    // A bare file name writes into the working folder.
    const auto cwd = std::filesystem::current_path();
    // The working folder belongs to the whole process. The write is checked with EXPECT, so a
    // failure there still reaches the line that restores it.
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(writeSaveStateFile("bare.state", sampleFile(false, 10), &error)) << error;
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(dir / "bare.state"));
}

// The payload limit counts record heads: once the running total reaches the limit, even
// an empty record is refused, before anything is written.
TEST(SaveStateWriteLimitTest, ATotalAtTheLimitRefusesFurtherRecords) {
    lqtest::TempDir dir;
    const auto path = dir / "s.state";
    ASSERT_TRUE(writeSaveStateFile(path, sampleFile(false, 10)));
    const Bytes old = fileBytes(path);
    SaveStateFile f;
    // With its 16-byte head this record makes exactly 0x10000000 bytes, the largest total allowed.
    f.chunks.push_back(SaveStateChunk{1, 1, Bytes(0x10000000 - 16)});
    f.chunks.push_back(SaveStateChunk{2, 1, Bytes{}});
    std::string error;
    EXPECT_FALSE(writeSaveStateFile(path, f, &error));
    EXPECT_EQ(error, "save state payload exceeds maximum allowed size");
    EXPECT_TRUE(fileBytes(path) == old);
    // Takes the empty record away, so the extra byte below is the only thing over the limit.
    f.chunks.pop_back();
    f.chunks[0].data.push_back(0);  // one data byte over the limit
    EXPECT_FALSE(writeSaveStateFile(path, f, &error));
    EXPECT_EQ(error, "save state payload exceeds maximum allowed size");
}

}  // namespace
