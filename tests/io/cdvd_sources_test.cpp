#include <gtest/gtest.h>

#include "io/cdvd_stubs.h"
#include "tests/io/cdvd_fixture.h"

namespace cdvd_test {
namespace {

enum class Mastering { Genisoimage, Xorriso };
const Disc& discOf(Mastering m) { return m == Mastering::Genisoimage ? discs().genisoimage : discs().xorriso; }

class CdvdImageTest : public CdvdTest, public ::testing::WithParamInterface<Mastering> {};

// Every file isoinfo lists is in the index with its LBN and size, by full path (";1"
// and case folded) and with the guest's own spellings; the 80-entry folder spans
// several directory sectors, so its later files are reached only past the zero padding.
TEST_P(CdvdImageTest, IndexMatchesIsoinfoForEveryFile) {
    const Disc& d = discOf(GetParam());
    ASSERT_GE(d.listing.size(), 85u);
    for (const auto& [path, entry] : d.listing) {
        IsoExtent e;
        ASSERT_TRUE(cdvdBuildDiscIndex(d.image, "cdrom0:" + path, e)) << path;
        EXPECT_EQ(e.lbn, entry.lbn) << path;
        EXPECT_EQ(e.size, entry.size) << path;
    }
    IsoExtent a, b;
    ASSERT_TRUE(cdvdBuildDiscIndex(d.image, "cdrom0:\\DATA\\FILE.BIN;1", a));
    ASSERT_TRUE(cdvdBuildDiscIndex(d.image, "/data/file.bin", b));
    EXPECT_EQ(a.lbn, b.lbn);
    EXPECT_EQ(a.lbn, d.listing.at("/DATA/FILE.BIN;1").lbn);
}

// A folder the image does not have falls back to the first file of that name met in
// the walk (DATA/SUB before OTHER).
TEST_P(CdvdImageTest, LeafFallbackTakesTheFirstFileMet) {
    const Disc& d = discOf(GetParam());
    IsoExtent e;
    ASSERT_TRUE(cdvdBuildDiscIndex(d.image, "NOWHERE/LEAF.BIN", e));
    EXPECT_EQ(e.lbn, d.listing.at("/DATA/SUB/LEAF.BIN;1").lbn);
    EXPECT_FALSE(cdvdBuildDiscIndex(d.image, "NOWHERE/MISSING.BIN", e));
}

// Raw image reads are the image's bytes as dd reads them; a read reaching past the end
// is refused whole: zeroed buffer, -1, the unresolved-request line, no unresolved-LBN line.
TEST_P(CdvdImageTest, ImageSectorReadsAndTheEndOfTheImage) {
    const Disc& d = discOf(GetParam());
    configure(d.loose, d.image);
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {16, 2, 0x100000}), 1);
    EXPECT_EQ(bytesAt(0x100000, 4096), ddSectors(d.image, 16, 2));
    EXPECT_EQ(cdvdState().streamingLbn, 18u);
    EXPECT_EQ(callS(ps2_stubs::sceCdGetError, {}), 0);

    const uint32_t sectors = static_cast<uint32_t>(fs::file_size(d.image) / 2048);
    std::memset(rdram_ + 0x200000, 0x77, 3 * 2048);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {sectors - 2, 3, 0x200000}), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytesAt(0x200000, 3 * 2048), std::vector<uint8_t>(3 * 2048, 0));
    EXPECT_EQ(callS(ps2_stubs::sceCdGetError, {}), -1);
    EXPECT_EQ(call(ps2_stubs::sceCdGetError, {}).lo, ~0ull);
    EXPECT_NE(err.find("[sceCdRead] unresolved request pc=0x"), std::string::npos) << err;
    EXPECT_EQ(err.find("unresolved LBN"), std::string::npos) << err;
    EXPECT_EQ(cdvdState().streamingLbn, 18u);
}

INSTANTIATE_TEST_SUITE_P(Masterings, CdvdImageTest, ::testing::Values(Mastering::Genisoimage, Mastering::Xorriso),
                         [](const auto& info) { return info.param == Mastering::Genisoimage ? "genisoimage" : "xorriso"; });

// --- damaged images: records patched with dd-style byte edits of a real image ----------
class CdvdDamagedImageTest : public CdvdTest {
protected:
    // A copy of the genisoimage disc with DATA/SUB's directory record rewritten.
    fs::path patchedImage(uint32_t extent, uint32_t size) {
        const Disc& d = discs().genisoimage;
        const fs::path out = tmp_ / "patched.iso";
        fs::copy_file(d.image, out, fs::copy_options::overwrite_existing);
        std::vector<uint8_t> bytes = fileBytes(out);
        // DATA's directory: find the record named SUB.
        const uint32_t dataLbn = dirLbn(bytes, "DATA");
        uint8_t* dir = bytes.data() + static_cast<size_t>(dataLbn) * 2048;
        for (uint32_t off = 0; off < 2048 && dir[off];) {
            if (dir[off + 32] == 3 && std::memcmp(dir + off + 33, "SUB", 3) == 0) {
                for (int i = 0; i < 4; ++i) {
                    dir[off + 2 + i] = static_cast<uint8_t>(extent >> (8 * i));
                    dir[off + 10 + i] = static_cast<uint8_t>(size >> (8 * i));
                }
            }
            off += dir[off];
        }
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Room for an oversized directory to be read whole (sparse).
        fs::resize_file(out, bytes.size() + 8 * 1024 * 1024);
        return out;
    }
    static uint32_t dirLbn(const std::vector<uint8_t>& img, const char* name) {
        const uint8_t* pvd = img.data() + 0x8000;
        uint32_t root;
        std::memcpy(&root, pvd + 158, 4);
        const uint8_t* dir = img.data() + static_cast<size_t>(root) * 2048;
        for (uint32_t off = 0; off < 2048 && dir[off]; off += dir[off])
            if (dir[off + 32] == std::strlen(name) && std::memcmp(dir + off + 33, name, dir[off + 32]) == 0) {
                uint32_t lbn;
                std::memcpy(&lbn, dir + off + 2, 4);
                return lbn;
            }
        return 0;
    }
    // DATA/SUB's own extent.
    static uint32_t subLbn() {
        const auto img = fileBytes(discs().genisoimage.image);
        const uint8_t* dir = img.data() + static_cast<size_t>(dirLbn(img, "DATA")) * 2048;
        for (uint32_t off = 0; off < 2048 && dir[off]; off += dir[off])
            if (dir[off + 32] == 3 && std::memcmp(dir + off + 33, "SUB", 3) == 0) {
                uint32_t lbn;
                std::memcpy(&lbn, dir + off + 2, 4);
                return lbn;
            }
        return 0;
    }
    uint32_t rootLbn() const {
        const auto bytes = fileBytes(discs().genisoimage.image);
        uint32_t root;
        std::memcpy(&root, bytes.data() + 0x8000 + 158, 4);
        return root;
    }
    lqtest::TempDir tmp_;
};

// A subdirectory record pointing back at the root ends instead of recursing forever;
// everything else is still indexed.
TEST_F(CdvdDamagedImageTest, ARecordPointingAtAnAncestorIsNotWalkedAgain) {
    const fs::path img = patchedImage(rootLbn(), 2048);
    IsoExtent e;
    ASSERT_TRUE(cdvdBuildDiscIndex(img, "DATA/FILE.BIN", e));
    EXPECT_EQ(e.lbn, discs().genisoimage.listing.at("/DATA/FILE.BIN;1").lbn);
    EXPECT_TRUE(cdvdBuildDiscIndex(img, "BIG/F79.BIN", e));
    EXPECT_FALSE(cdvdBuildDiscIndex(img, "DATA/SUB/DEEP.DAT", e));
    EXPECT_LT(cdvdState().isoPathIndex.size(), 100u);
}

TEST_F(CdvdDamagedImageTest, EmptyAndOversizedDirectoriesAreSkipped) {
    IsoExtent e;
    ASSERT_TRUE(cdvdBuildDiscIndex(patchedImage(subLbn(), 0x400000u), "DATA/SUB/DEEP.DAT", e));
    for (uint32_t size : {0u, 0x400001u}) {
        cdvdResetState();
        const fs::path img = patchedImage(subLbn(), size);
        IsoExtent e;
        EXPECT_TRUE(cdvdBuildDiscIndex(img, "DATA/FILE.BIN", e)) << size;
        EXPECT_FALSE(cdvdBuildDiscIndex(img, "DATA/SUB/DEEP.DAT", e)) << size;
    }
}

// --- damaged images: a directory tree written into a tail of a real image -------------
// The genisoimage disc with sectors appended and the root record of its volume
// descriptor pointing at the first of them, so the test writes the whole tree.
class CdvdTailTreeTest : public CdvdTest {
protected:
    struct Record {
        uint32_t extent;  // relative to the tail when `inTail`
        uint32_t size;
        bool directory;
        std::string name;
        bool inTail = true;
    };
    uint32_t tailLbn() const { return static_cast<uint32_t>(fs::file_size(discs().genisoimage.image) / 2048); }
    // Records packed into one sector, as a mastering tool writes them.
    std::vector<uint8_t> sector(const std::vector<Record>& records) const {
        std::vector<uint8_t> s(2048, 0);
        size_t off = 0;
        for (const Record& r : records) {
            const size_t length = (33 + r.name.size() + 1) & ~size_t{1};
            if (off + length > s.size()) ADD_FAILURE() << "records overflow the sector";
            if (off + length > s.size()) break;
            uint8_t* rec = s.data() + off;
            rec[0] = static_cast<uint8_t>(length);
            const uint32_t extent = r.extent + (r.inTail ? tailLbn() : 0);
            for (int i = 0; i < 4; ++i) {
                rec[2 + i] = static_cast<uint8_t>(extent >> (8 * i));
                rec[10 + i] = static_cast<uint8_t>(r.size >> (8 * i));
            }
            rec[25] = r.directory ? 0x02 : 0;
            rec[32] = static_cast<uint8_t>(r.name.size());
            std::memcpy(rec + 33, r.name.data(), r.name.size());
            off += length;
        }
        return s;
    }
    fs::path image(const std::vector<std::vector<uint8_t>>& tail, uint32_t rootSize) {
        std::vector<uint8_t> bytes = fileBytes(discs().genisoimage.image);
        const uint32_t root = tailLbn();
        for (int i = 0; i < 4; ++i) {
            bytes[0x8000 + 158 + i] = static_cast<uint8_t>(root >> (8 * i));
            bytes[0x8000 + 166 + i] = static_cast<uint8_t>(rootSize >> (8 * i));
        }
        for (const auto& s : tail) bytes.insert(bytes.end(), s.begin(), s.end());
        const fs::path out = tmp_ / "tail.iso";
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return out;
    }
    bool indexed(const fs::path& img, const std::string& path) {
        IsoExtent e;
        return cdvdBuildDiscIndex(img, path, e) && cdvdState().isoPathIndex.count(path) != 0;
    }
    lqtest::TempDir tmp_;
};

struct OverlapCase {
    const char* name;
    uint32_t bExtent, bSize;  // B's directory, met after A's sectors 2 and 3 were walked
    bool bWalked;
};

class CdvdDirectoryOverlapTest : public CdvdTailTreeTest, public ::testing::WithParamInterface<OverlapCase> {};

// Two directories of a real image never share sectors, so one that reaches into sectors
// already walked as a directory is not walked again: each directory byte of the image is
// parsed once at most. A directory just beside another is walked.
TEST_P(CdvdDirectoryOverlapTest, ADirectoryOverlappingOneWalkedIsNotWalked) {
    const OverlapCase& c = GetParam();
    const fs::path img = image({sector({{2, 4096, true, "A"}, {c.bExtent, c.bSize, true, "B"}}), sector({{0, 0, false, "W.BIN;1"}}),
                                sector({{0, 0, false, "X.BIN;1"}}), sector({{0, 0, false, "Y.BIN;1"}}),
                                sector({{0, 0, false, "Z.BIN;1"}})},
                               2048);
    EXPECT_TRUE(indexed(img, "a/x.bin"));
    EXPECT_TRUE(indexed(img, "a/y.bin"));
    EXPECT_FALSE(indexed(img, "a/z.bin"));
    EXPECT_FALSE(indexed(img, "a/w.bin"));
    bool bAny = false;
    for (const char* f : {"b/w.bin", "b/x.bin", "b/y.bin", "b/z.bin"}) bAny |= indexed(img, f);
    EXPECT_EQ(bAny, c.bWalked);
}

INSTANTIATE_TEST_SUITE_P(Cases, CdvdDirectoryOverlapTest,
                         ::testing::Values(OverlapCase{"StartsInside", 3, 2048, false},
                                           OverlapCase{"SameStart", 2, 2048, false},
                                           OverlapCase{"EndsInside", 1, 4096, false},
                                           OverlapCase{"Covers", 1, 8192, false},
                                           OverlapCase{"JustAfter", 4, 2048, true},
                                           OverlapCase{"JustBefore", 1, 2048, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory reaching past the end of the image is skipped whole.
TEST_F(CdvdTailTreeTest, ADirectoryPastTheImageEndIsSkipped) {
    const fs::path img = image({sector({{1, 2048, true, "A"}, {1, 4096, true, "B"}}), sector({{0, 0, false, "X.BIN;1"}})},
                               2048);
    EXPECT_TRUE(indexed(img, "a/x.bin"));
    EXPECT_FALSE(indexed(img, "b/x.bin"));
}

// An 8.5 MiB tail whose every record is a 4 MiB directory at another of its sectors (or
// past its end): the walk reads each directory byte once at most and ends.
TEST_F(CdvdTailTreeTest, DirectoriesPointingAcrossTheirOwnSectorsEnd) {
    const uint32_t sectors = 4352;
    std::vector<std::vector<uint8_t>> tail;
    uint32_t x = 1;
    for (uint32_t i = 0; i < sectors; ++i) {
        std::vector<Record> records;
        for (int r = 0; r < 56; ++r) {
            x = x * 1103515245u + 12345u;
            records.push_back({(x >> 8) % (sectors + 64), 0x400000u, true, std::string(1, static_cast<char>('A' + r % 26))});
        }
        tail.push_back(sector(records));
    }
    const fs::path img = image(tail, 0x400000u);
    IsoExtent e;
    EXPECT_FALSE(cdvdBuildDiscIndex(img, "DATA/FILE.BIN", e));
    EXPECT_TRUE(cdvdState().isoPathIndex.empty());
}

// --- sceCdRead ------------------------------------------------------------------------
class CdvdReadTest : public CdvdTest {
protected:
    // A loose-only disc: one 5000-byte file registered at the first pseudo LBN.
    void SetUp() override {
        CdvdTest::SetUp();
        writeFile(root_ / "A.BIN", 5000, 42);
        configure(root_.path(), {});
        CdRegisteredFile f;
        ASSERT_TRUE(cdvdResolveDiscFile("A.BIN", f));
        base_ = f.baseLbn;
    }
    lqtest::TempDir root_;
    uint32_t base_ = 0;
};

TEST_F(CdvdReadTest, LooseFileSectorsAndZeroTail) {
    std::memset(rdram_ + 0x1000, 0x55, 3 * 2048);
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {base_, 3, 0x1000}), 1);
    std::vector<uint8_t> want = fileBytes(root_ / "A.BIN");
    want.resize(3 * 2048, 0);
    EXPECT_EQ(bytesAt(0x1000, 3 * 2048), want);
    EXPECT_EQ(cdvdState().lastError, 0);
    EXPECT_EQ(cdvdState().streamingLbn, base_ + 3);
    // Segment bits of the buffer drop: 0x20001000 is RDRAM offset 0x1000.
    std::memset(rdram_ + 0x1000, 0, 2048);
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {base_ + 1, 1, 0x20001000}), 1);
    EXPECT_EQ(bytesAt(0x1000, 2048), std::vector<uint8_t>(want.begin() + 2048, want.begin() + 4096));
}

TEST_F(CdvdReadTest, CountZeroOnlyMovesThePosition) {
    std::memset(rdram_ + 0x1000, 0x55, 16);
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {1234, 0, 0x1000}), 1);
    EXPECT_EQ(cdvdState().streamingLbn, 1234u);
    EXPECT_EQ(bytesAt(0x1000, 16), std::vector<uint8_t>(16, 0x55));
}

// The destination is clamped at the end of RDRAM; the guard bytes of the fixture catch
// a write past it.
TEST_F(CdvdReadTest, ReadStopsAtTheEndOfRdram) {
    ASSERT_EQ(callS(ps2_stubs::sceCdRead, {base_, 4, 0x1FFF800}), 1);
    const std::vector<uint8_t> file = fileBytes(root_ / "A.BIN");
    EXPECT_EQ(bytesAt(0x1FFF800, 2048), std::vector<uint8_t>(file.begin(), file.begin() + 2048));
}

// Arguments given as (buffer, count, LBN): the first candidate takes them, the data
// lands at a0's buffer, and the recovery is logged.
TEST_F(CdvdReadTest, ArgumentOrderRecoveryIsTakenAndLogged) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(callS(ps2_stubs::sceCdRead, {0x300000, 2, base_}), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> file = fileBytes(root_ / "A.BIN");
    EXPECT_EQ(bytesAt(0x300000, 4096), std::vector<uint8_t>(file.begin(), file.begin() + 4096));
    EXPECT_EQ(cdvdState().streamingLbn, base_ + 2);
    EXPECT_NE(err.find("[sceCdRead] argument order recovered"), std::string::npos) << err;
    EXPECT_EQ(err.find("unresolved request"), std::string::npos) << err;
}

// The candidates are tried in a fixed order, (a2,a1,a0), (a0,a2,a1), (a1,a0,a2),
// (a1,a2,a0), (a2,a0,a1), and each takes at most 0x4000 sectors; the LBN they leave
// the drive at (LBN + count) tells which one was taken. B is the file's first LBN;
// 0x1E00000 is a buffer too large to be a count.
TEST_F(CdvdReadTest, ArgumentOrderCandidatesInOrderUpToTheSectorCap) {
    constexpr uint32_t kB = 0xFFFFFFFFu;  // stands for the file's LBN
    constexpr uint32_t kHigh = 0x1E00000;
    struct Case {
        uint32_t a0, a1, a2;
        int64_t v0;
        uint32_t lbnAfter;  // offset from B; unused when refused
    } cases[] = {
        {1, 2, kB, 1, 2},               // (a2,a1,a0) before (a2,a0,a1)
        {1, kB, 2, 1, 1},               // (a1,a0,a2) before (a1,a2,a0)
        {kHigh, kB, 2, 1, 2},           // (a1,a2,a0) once a0 is no count
        {1, kHigh, kB, 1, 1},           // (a2,a0,a1) once a1 is no count
        {kHigh, 0x4000, kB, 1, 0x4000}, // the cap itself is taken
        {kHigh, 0x4001, kB, 0, 0},      // one above it is not
    };
    for (const Case& c : cases) {
        auto arg = [&](uint32_t v) { return v == kB ? base_ : v; };
        cdvdState().streamingLbn = 7;
        ::testing::internal::CaptureStderr();
        const int64_t v0 = callS(ps2_stubs::sceCdRead, {arg(c.a0), arg(c.a1), arg(c.a2)});
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(v0, c.v0) << c.a0 << " " << c.a1 << " " << c.a2;
        EXPECT_EQ(cdvdState().streamingLbn, c.v0 ? base_ + c.lbnAfter : 7u) << c.a0 << " " << c.a1 << " " << c.a2;
    }
}

// No image, no registered file: the unresolved-LBN line every time, the request line
// at most 32 times, the buffer zeroed, the position kept.
TEST_F(CdvdReadTest, UnresolvedRequestsZeroTheBufferAndCapTheirLine) {
    cdvdState().streamingLbn = 7;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        std::memset(rdram_ + 0x1000, 0x55, 2048);
        EXPECT_EQ(callS(ps2_stubs::sceCdRead, {5, 1, 0x1000}), 0);
        EXPECT_EQ(bytesAt(0x1000, 2048), std::vector<uint8_t>(2048, 0));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("sceCdRead unresolved LBN 0x5 sectors=1 (no mapped file and no configured CD image)"), 40u);
    EXPECT_EQ(count("[sceCdRead] unresolved request"), 32u);
    EXPECT_EQ(cdvdState().streamingLbn, 7u);
    EXPECT_EQ(cdvdState().lastError, -1);
}

}  // namespace
}  // namespace cdvd_test
