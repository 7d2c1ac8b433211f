#include <gtest/gtest.h>

#include "io/cdvd_stubs.h"
#include "tests/io/cdvd_fixture.h"

namespace cdvd_test {
namespace {

constexpr uint32_t kRecord = 0x10000;
constexpr uint32_t kPath = 0x20000;

class CdvdSearchTest : public CdvdTest {
protected:
    int64_t search(const std::string& path, uint32_t record = kRecord) {
        putString(kPath, path);
        return callS(ps2_stubs::sceCdSearchFile, {record, kPath});
    }
    std::string recordName() const { return std::string(reinterpret_cast<const char*>(rdram_ + kRecord + 8)); }
};

class CdvdDiscSearchTest : public CdvdSearchTest, public ::testing::WithParamInterface<bool> {
protected:
    const Disc& disc() const { return GetParam() ? discs().xorriso : discs().genisoimage; }
};

// Extracted loose files take the image's LBN and size (isoinfo's), and reading those
// LBNs gives the image's bytes as dd reads them: the loose copy for the file's own
// sectors, the image for the sector after them.
TEST_P(CdvdDiscSearchTest, LooseFilesTakeTheImageLbnAndSize) {
    const Disc& d = disc();
    configure(d.loose, d.image);
    for (const char* name : {"/DATA/FILE.BIN;1", "/DATA/SUB/DEEP.DAT;1", "/BIG/F63.BIN;1"}) {
        const IsoinfoEntry want = d.listing.at(name);
        std::string guest = std::string("cdrom0:") + name;
        for (char& c : guest)
            if (c == '/') c = '\\';
        ASSERT_EQ(search(guest), 1) << name;
        EXPECT_EQ(word(kRecord), want.lbn) << name;
        EXPECT_EQ(word(kRecord + 4), want.size) << name;
        const uint32_t sectors = (want.size + 2047) / 2048;
        ASSERT_EQ(callS(ps2_stubs::sceCdRead, {want.lbn, sectors, 0x100000}), 1) << name;
        EXPECT_EQ(bytesAt(0x100000, sectors * 2048), ddSectors(d.image, want.lbn, sectors)) << name;
        ASSERT_EQ(callS(ps2_stubs::sceCdRead, {want.lbn + sectors, 1, 0x100000}), 1) << name;
        EXPECT_EQ(bytesAt(0x100000, 2048), ddSectors(d.image, want.lbn + sectors, 1)) << name;
    }
}

// A host copy longer than the image's file keeps the image's LBN, size and sector count:
// the sectors past the image's file are the image's, not the rest of the host copy.
TEST_P(CdvdDiscSearchTest, TheImageSizeBeatsALongerHostCopy) {
    const Disc& d = disc();
    const IsoinfoEntry want = d.listing.at("/DATA/SOUND.PAK;1");
    ASSERT_EQ(want.size, 4096u);
    lqtest::TempDir root;
    writeFile(root / "DATA" / "SOUND.PAK", 9000, 77);
    configure(root.path(), d.image);
    ASSERT_EQ(search("cdrom0:\\DATA\\SOUND.PAK;1"), 1);
    EXPECT_EQ(word(kRecord), want.lbn);
    EXPECT_EQ(word(kRecord + 4), 4096u);
    const std::vector<uint8_t> host = fileBytes(root / "DATA" / "SOUND.PAK");
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {want.lbn, 2, 0x100000}), 1);
    EXPECT_EQ(bytesAt(0x100000, 4096), std::vector<uint8_t>(host.begin(), host.begin() + 4096));
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {want.lbn + 2, 1, 0x100000}), 1);
    EXPECT_EQ(bytesAt(0x100000, 2048), ddSectors(d.image, want.lbn + 2, 1)) << "the image's sector";
}

// The original long name is not in the image (it holds the mapped 8.3 name): a pseudo
// LBN, the host size.
TEST_P(CdvdDiscSearchTest, AMappedNameGetsAPseudoLbn) {
    const Disc& d = disc();
    configure(d.loose, d.image);
    ASSERT_EQ(search("cdrom0:\\longname_file.bin;1"), 1);
    EXPECT_EQ(word(kRecord), kCdFirstPseudoLbn);
    EXPECT_EQ(word(kRecord + 4), 3000u);
    EXPECT_EQ(recordName(), "longname_file.b");
}

INSTANTIATE_TEST_SUITE_P(Masterings, CdvdDiscSearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "xorriso" : "genisoimage"; });

class CdvdLooseSearchTest : public CdvdSearchTest {
protected:
    void SetUp() override {
        CdvdSearchTest::SetUp();
        configure(root_.path(), {});
    }
    lqtest::TempDir root_;
};

TEST_F(CdvdLooseSearchTest, RecordAndPositionFromTheFirstSearch) {
    writeFile(root_ / "data" / "sound.pak", 4097, 1);
    std::memset(rdram_ + kRecord, 0xEE, 32);
    ASSERT_EQ(search("cdrom0:\\DATA\\SOUND.PAK;1"), 1);
    EXPECT_EQ(word(kRecord), kCdFirstPseudoLbn);
    EXPECT_EQ(word(kRecord + 4), 4097u);
    EXPECT_EQ(recordName(), "SOUND.PAK");
    EXPECT_EQ(bytesAt(kRecord + 8 + 9, 15), std::vector<uint8_t>(15, 0));  // padding and date
    EXPECT_EQ(cdvdState().streamingLbn, kCdFirstPseudoLbn);
    EXPECT_EQ(cdvdState().endLbn, kCdFirstPseudoLbn + 3);
    EXPECT_EQ(cdvdState().registeredFiles.count("data/sound.pak"), 1u);
}

// Pseudo ranges follow the order of first searches with one free LBN between them; a
// 0-byte file takes one sector; a second search returns the same row even after the
// host file is gone, and reading it then fails.
TEST_F(CdvdLooseSearchTest, PseudoLbnsInSearchOrderAndFixedRows) {
    writeFile(root_ / "a.bin", 5000, 1);
    writeFile(root_ / "b.bin", 0, 2);
    writeFile(root_ / "c.bin", 2048, 3);
    ASSERT_EQ(search("A.BIN"), 1);
    EXPECT_EQ(word(kRecord), 0x00100000u);
    ASSERT_EQ(search("B.BIN"), 1);
    EXPECT_EQ(word(kRecord), 0x00100000u + 3 + 1);
    EXPECT_EQ(word(kRecord + 4), 0u);
    ASSERT_EQ(search("C.BIN"), 1);
    EXPECT_EQ(word(kRecord), 0x00100000u + 3 + 1 + 1 + 1);
    fs::remove(root_ / "a.bin");
    ASSERT_EQ(search("a.bin"), 1);
    EXPECT_EQ(word(kRecord), 0x00100000u);
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {0x00100000u, 1, 0x1000}), 0);
}

struct FindCase {
    const char* hostFile;
    const char* guestPath;
    bool found;
};

class CdvdFindTest : public CdvdLooseSearchTest, public ::testing::WithParamInterface<FindCase> {};

// Case-insensitive components, the name index, the loose key (leading zeros of digit
// runs of two or more, file names only), and the refusal of climbing or rooted paths.
TEST_P(CdvdFindTest, Finds) {
    const FindCase& c = GetParam();
    writeFile(root_ / "disc" / c.hostFile, 10, 1);
    writeFile(root_ / "outside.bin", 10, 2);
    IoPathConfig conf = ioPathConfig();
    conf.cdRoot = root_ / "disc";
    ioPathConfig() = conf;
    EXPECT_EQ(search(c.guestPath), c.found ? 1 : 0) << c.guestPath;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CdvdFindTest,
    ::testing::Values(FindCase{"data/file.bin", "\\DATA\\FILE.BIN;1", true},
                      FindCase{"Data/Sub/File.Bin", "cdrom:DATA/SUB/FILE.BIN", true},
                      FindCase{"data/img1.pak", "DATA/IMG001.PAK", true},
                      FindCase{"data/img0.pak", "DATA/IMG000.PAK", true},
                      FindCase{"data/x7.pak", "DATA/X007.PAK", true},
                      FindCase{"data/x07.pak", "DATA/X7.PAK", true},
                      FindCase{"d1/img1.pak", "D01/IMG001.PAK", false},  // folder zeros are kept
                      FindCase{"d01/q.bin", "D1/Q.BIN", true},  // by name, not by key
                      FindCase{"elsewhere/only.bin", "cdrom0:\\NOPE\\ONLY.BIN;1", true},
                      FindCase{"x.bin", "../outside.bin", false},
                      FindCase{"x.bin", "cdrom0:\\..\\OUTSIDE.BIN", false},
                      FindCase{"x.bin", " /x.bin", false}));

TEST_F(CdvdLooseSearchTest, KeyFolding) {
    EXPECT_EQ(cdLooseFileNameKey("FILE007.BIN;1"), "file7.bin");
    EXPECT_EQ(cdLooseFileNameKey("A000B0010C7"), "a0b10c7");
    EXPECT_EQ(cdLoosePathKeyFromRelative("DIR007\\IMG001.PAK"), "dir007/img1.pak");
    EXPECT_THROW(cdLoosePathKeyFromRelative("cdrom0:"), std::runtime_error);
    EXPECT_EQ(cdvdNormalizeGuestPath("CDROM0:\\\\  A\\B.BIN;12  "), "A/B.BIN");
    EXPECT_EQ(cdvdNormalizeGuestPath("x;1a"), "x;1a");
    EXPECT_EQ(cdvdNormalizeGuestPath("x;"), "x;");
}

// Two same-named files: the sorted walk always keeps the first.
TEST_F(CdvdLooseSearchTest, NameIndexIsDeterministic) {
    writeFile(root_ / "b" / "x.bin", 11, 1);
    writeFile(root_ / "a" / "x.bin", 22, 2);
    ASSERT_EQ(search("c/x.bin"), 1);
    EXPECT_EQ(word(kRecord + 4), 22u);
}

TEST_F(CdvdLooseSearchTest, NameIsCutToFifteenBytes) {
    writeFile(root_ / "abcdefghijklmnop.bin", 1, 1);
    ASSERT_EQ(search("ABCDEFGHIJKLMNOP.BIN;1"), 1);
    EXPECT_EQ(recordName(), "ABCDEFGHIJKLMNO");
}

// A record that would cross the end of RDRAM is not written; the file stays registered.
TEST_F(CdvdLooseSearchTest, RecordMustFitItsRegion) {
    writeFile(root_ / "a.bin", 1, 1);
    std::memset(rdram_ + 0x1FFFFF0, 0xEE, 16);
    EXPECT_EQ(search("a.bin", 0x1FFFFF0), 0);
    EXPECT_EQ(bytesAt(0x1FFFFF0, 16), std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(cdvdState().lastError, -1);
    EXPECT_EQ(cdvdState().registeredFiles.size(), 1u);
    EXPECT_EQ(search("a.bin", 0x70000000), 1);  // the scratchpad is a valid target
}

// One missing path 1000 times: repeats 1 to 16 and 512 are reported.
TEST_F(CdvdLooseSearchTest, FailedSearchesAreThrottled) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(search("MISSING.BIN"), 0);
    search("OTHER.BIN");
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t at = err.find("MISSING.BIN"); at != std::string::npos; at = err.find("MISSING.BIN", at + 1)) ++n;
    EXPECT_EQ(n, 17u);
    EXPECT_NE(err.find("repeat=512)"), std::string::npos);
    EXPECT_NE(err.find("OTHER.BIN (root: "), std::string::npos);
    EXPECT_NE(err.find(", repeat=1)"), std::string::npos);
}

TEST_F(CdvdLooseSearchTest, EmptyPathsAreReported) {
    std::memset(rdram_ + kPath, 0, 16);
    rdram_[kPath + 1] = 0xAB;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(callS(ps2_stubs::sceCdSearchFile, {kRecord, kPath}), 0);
    putString(kPath, "cdrom0:  ");
    EXPECT_EQ(callS(ps2_stubs::sceCdSearchFile, {kRecord, kPath}), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sceCdSearchFile] empty path at 0x20000 preview=0 ab 0 0"), std::string::npos) << err;
    EXPECT_NE(err.find("(normalized path is empty, root: "), std::string::npos) << err;
    EXPECT_EQ(cdvdState().lastError, -1);
}

// With an image larger than the first pseudo LBN, pseudo ranges start past its end.
TEST_F(CdvdLooseSearchTest, PseudoLbnsStartPastALargeImage) {
    const fs::path image = root_ / "big.iso";
    { std::ofstream(image, std::ios::binary).put('\0'); }
    fs::resize_file(image, 0x180000ull * 2048 + 100);  // sparse
    configure(root_.path(), image);
    writeFile(root_ / "loose.bin", 10, 1);
    ASSERT_EQ(search("LOOSE.BIN"), 1);
    EXPECT_EQ(word(kRecord), 0x180000u + 1);
}

}  // namespace
}  // namespace cdvd_test
