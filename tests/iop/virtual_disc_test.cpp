/*
 * Checks that a host folder can be served as an ISO 9660 volume whose sectors are made up on
 * demand. Each test fills a temporary folder, builds the volume once, and then looks at the node
 * tree, at single sectors or at a whole image dumped from them. A built volume, or a failed build,
 * stays in force until reset, so tests that change the folder reset before building again. The
 * dumped image is also given to isoinfo, xorriso and dd, and trees taken from mastered images are
 * compared with those images sector by sector.
 */
#include "iop/machine/virtual_disc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "file_iop_host.h"
#include "tests/io/cdvd_fixture.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;
namespace fs = std::filesystem;
using cdvd_test::ddSectors;
using cdvd_test::fileBytes;
using cdvd_test::shellOutput;
using cdvd_test::writeFile;

namespace {

constexpr uint32_t kSector = VirtualDisc::kSectorSize;

// xorriso shows ISO 9660 names without a ";1" version (other versions stay).
std::string withoutVersionOne(const std::string& name) {
    // The size test keeps a name that consists of ";1" alone from becoming empty.
    return name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0 ? name.substr(0, name.size() - 2) : name;
}

struct VirtualDiscTest : ::testing::Test {
    // The order of the members matters: root is derived from dir, and disc is built on host.
    // Destruction runs the other way, so the disc goes before the host it works with, and the
    // folder goes last.
    lqtest::TempDir dir;
    fs::path root = dir / "cd";
    test::FileIopHost host;
    std::unique_ptr<VirtualDisc> disc;

    VirtualDiscTest() {
        fs::create_directories(root);
        host.cdRoot = root.string();
        disc = std::make_unique<VirtualDisc>(host);
    }
    // The buffer starts as 0xCC, so a sector of zeros is known to have been written by the read.
    // It is returned even when the read fails, which lets a test check what a refused read leaves
    // behind.
    std::vector<uint8_t> sector(uint32_t lsn, bool expectOk = true) {
        std::vector<uint8_t> s(kSector, 0xCC);
        EXPECT_EQ(disc->readVirtualSector(lsn, s.data()), expectOk) << lsn;
        return s;
    }
    const VirtualDiscNode& node(const std::string& path) {
        const VirtualDiscNode* n = disc->findVirtualNode(path);
        EXPECT_TRUE(n) << path;
        // A missing node is reported above, and the caller still gets a valid reference to an
        // empty node instead of a null dereference.
        static VirtualDiscNode none;
        return n ? *n : none;
    }
    std::vector<std::string> childNames(const VirtualDiscNode& folder) {
        std::vector<std::string> names;
        // Children are indices into nodes(), not pointers, and come in the order in which the
        // folder lists them.
        for (uint64_t k : folder.children) names.push_back(disc->nodes()[k].isoName);
        return names;
    }
    fs::path dump() {
        const fs::path iso = dir / "virtual.iso";
        std::ofstream out(iso, std::ios::binary);
        // Reads the volume one sector at a time up to its end. The stream is closed when the
        // function returns, so the image is complete before a tool opens it.
        for (uint32_t lsn = 0; lsn < disc->totalSectors(); ++lsn) {
            const auto s = sector(lsn);
            out.write(reinterpret_cast<const char*>(s.data()), kSector);
        }
        return iso;
    }
};

// The root's extent is at sector 20 and one sector long, yet the volume is 32 sectors, so the
// sectors from 21 on must read as zeros. A read of sector 32 fails but still zeroes the buffer.
TEST_F(VirtualDiscTest, AnEmptyFolderIsOneRootSectorInA32SectorVolume) {
    ASSERT_TRUE(disc->buildVirtualDisc());
    EXPECT_EQ(disc->totalSectors(), 32u);
    ASSERT_EQ(disc->nodes().size(), 1u);
    EXPECT_EQ(disc->nodes()[0].lsn, 20u);
    EXPECT_EQ(disc->nodes()[0].sectorCount, 1u);
    const auto pvd = sector(16);
    EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");
    // The system and volume identifiers are 32-byte fields padded with spaces: 10 + 22 and 17 + 15
    // characters.
    EXPECT_EQ(std::string(pvd.begin() + 8, pvd.begin() + 40), "QORVRECOMP" + std::string(22, ' '));
    EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 72), "QORV VIRTUAL DISC" + std::string(15, ' '));
    const auto root = sector(20);
    // A directory record is 33 bytes plus its identifier. The entries . and .. have one-byte
    // identifiers, 0 and 1, so each record takes 34 bytes and the second identifier is at 34 + 33.
    // A length byte of 0 at 68 ends the list.
    EXPECT_EQ(root[0], 34);
    EXPECT_EQ(root[34], 34);
    EXPECT_EQ(root[34 + 33], 1) << "the .. record";
    EXPECT_EQ(root[68], 0) << "nothing after . and ..";
    for (uint32_t lsn = 21; lsn < 32; ++lsn) EXPECT_EQ(sector(lsn), std::vector<uint8_t>(kSector, 0));
    EXPECT_EQ(sector(32, false), std::vector<uint8_t>(kSector, 0));
}

// A failed build is remembered like a successful one: creating the folder afterwards changes
// nothing until reset is called.
TEST_F(VirtualDiscTest, NoRootMeansNoVolumeAndNoSecondAttempt) {
    host.cdRoot = (dir / "missing").string();
    EXPECT_FALSE(disc->buildVirtualDisc());
    fs::create_directories(dir / "missing");
    EXPECT_FALSE(disc->buildVirtualDisc()) << "no second attempt until reset";
    disc->reset();
    EXPECT_TRUE(disc->buildVirtualDisc());
    std::ofstream(dir / "plain") << "x";
    host.cdRoot = (dir / "plain").string();
    disc->reset();
    EXPECT_FALSE(disc->buildVirtualDisc()) << "a file is no root";
    host.cdRoot.clear();
    disc->reset();
    EXPECT_FALSE(disc->buildVirtualDisc());
}

TEST(IsoNames, MappingAndNormalising) {
    // Only the last path component counts. It is put in upper case and gets ";1" unless it already
    // carries a version; folders get none.
    EXPECT_EQ(isoNameOf("x/readme.txt", false), "README.TXT;1");
    EXPECT_EQ(isoNameOf("data;2", false), "DATA;2");
    EXPECT_EQ(isoNameOf("movies", true), "MOVIES");
    EXPECT_EQ(isoNameOf("two  dots..x y", false), "TWO  DOTS..X Y;1");
    // The letter é is two bytes in UTF-8, and each byte becomes an underscore of its own.
    EXPECT_EQ(isoNameOf("caf\xc3\xa9.txt", false), "CAF__.TXT;1");
    // The name is cut to 200 characters before the version is added. With the 33 fixed bytes, such
    // a record still fits the single byte that holds its length.
    EXPECT_EQ(isoNameOf(std::string(250, 'q'), false), std::string(200, 'Q') + ";1");
    // Only a semicolon followed by digits is dropped as a version. An empty or non-numeric tail
    // stays part of the name.
    EXPECT_EQ(normalizeIsoName("file.bin;1"), "FILE.BIN");
    EXPECT_EQ(normalizeIsoName("a;"), "A;");
    EXPECT_EQ(normalizeIsoName("a;b1"), "A;B1");
    uint8_t both[8];
    // ISO 9660 stores such numbers twice, little-endian first and then big-endian.
    writeBothEndian32(both, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(both, both + 8), (std::vector<uint8_t>{4, 3, 2, 1, 1, 2, 3, 4}));
}

TEST_F(VirtualDiscTest, SortOrderRecordsAndExtents) {
    fs::create_directories(root / "A");
    writeFile(root / "A.BIN", 10, 1);
    writeFile(root / "a;1", 5, 2);
    writeFile(root / "AB", 1, 3);
    writeFile(root / "ABC", 1, 4);
    writeFile(root / "zero", 0, 5);
    writeFile(root / "A" / "inner.dat", 3000, 6);
    ASSERT_TRUE(disc->buildVirtualDisc());
    // The order is that of the identifiers' bytes: '.' (0x2E) comes before ';' (0x3B), which comes
    // before 'B' (0x42). That puts A.BIN;1 ahead of A;1, and A;1 ahead of AB;1.
    EXPECT_EQ(childNames(disc->nodes()[0]),
              (std::vector<std::string>{"A", "A.BIN;1", "A;1", "AB;1", "ABC;1", "ZERO;1"}));
    // Folder extents first (root 20, A 21), then the files in node order.
    EXPECT_EQ(node("A").lsn, 21u);
    // The file inside A comes before the root's own files and takes sectors 22 and 23, which puts
    // A.BIN at 24.
    EXPECT_EQ(node("A/INNER.DAT").lsn, 22u);
    EXPECT_EQ(node("A.BIN").lsn, 24u);
    // Record lengths: 'AB;1' and 'ABC;1' both 38 bytes.
    const auto s = sector(20);
    size_t at = 0;
    std::map<std::string, uint8_t> lengths;
    // Steps from record to record by the length in the first byte, until a 0 marks the end. The
    // identifier's length is at offset 32 and its text starts at 33.
    while (at < kSector && s[at]) {
        lengths[std::string(s.begin() + at + 33, s.begin() + at + 33 + s[at + 32])] = s[at];
        at += s[at];
    }
    // Records are padded to an even length: 33 + 4 = 37 becomes 38, while 33 + 5 = 38 needs no
    // padding.
    EXPECT_EQ(lengths.at("AB;1"), 38);
    EXPECT_EQ(lengths.at("ABC;1"), 38);
    // A zero-byte file has no sectors and the LSN of the next extent.
    const VirtualDiscNode& zero = node("ZERO;1");
    EXPECT_EQ(zero.sectorCount, 0u);
    EXPECT_EQ(zero.lsn, node("ABC").lsn + 1);
    // 3000 bytes: two sectors, the second 952 bytes and zeros.
    const VirtualDiscNode& inner = node("A/INNER.DAT");
    EXPECT_EQ(inner.sectorCount, 2u);
    const auto data = fileBytes(root / "A" / "inner.dat");
    const auto second = sector(inner.lsn + 1);
    EXPECT_TRUE(std::equal(data.begin() + 2048, data.end(), second.begin()));
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 952, second.end()), std::vector<uint8_t>(kSector - 952, 0));
}

TEST_F(VirtualDiscTest, LinksAreNeitherListedNorFollowed) {
    fs::create_directories(root / "real");
    writeFile(root / "real" / "f.bin", 100, 1);
    fs::create_symlink(root / "real" / "f.bin", root / "flink");
    fs::create_directory_symlink(root / "real", root / "dlink");
    ASSERT_TRUE(disc->buildVirtualDisc());
    EXPECT_EQ(childNames(disc->nodes()[0]), std::vector<std::string>{"REAL"});
    // The three nodes are the root, REAL and the file in it. Following dlink would have added the
    // folder a second time.
    EXPECT_EQ(disc->nodes().size(), 3u);
}

// Pointers are compared, so the spellings must lead to the same node and not just to equal ones.
// The device prefix, the kind of slash, letter case, the version and a "." component make no
// difference. A ".." component is not resolved, so the path to X fails although X exists, and a
// device other than the disc gives no node.
TEST_F(VirtualDiscTest, PathsFindNodesThroughAnySpelling) {
    writeFile(root / "Data" / "file.bin", 100, 1);
    writeFile(root / "X", 1, 2);
    const VirtualDiscNode* a = disc->findVirtualNode("cdrom0:\\DATA\\FILE.BIN;1");
    ASSERT_TRUE(a);
    EXPECT_EQ(disc->findVirtualNode("DATA/file.bin"), a);
    EXPECT_EQ(disc->findVirtualNode("cdrom:/data/./FILE.BIN"), a);
    EXPECT_EQ(disc->findVirtualNode("cdrom0:\\DATA\\..\\X"), nullptr);
    EXPECT_EQ(disc->findVirtualNode("host0:DATA"), nullptr);
    EXPECT_EQ(disc->findVirtualNode("cdrom0:\\"), &disc->nodes()[0]);
    EXPECT_EQ(disc->findVirtualNode("cdrom0:\\NOPE"), nullptr);
}

// Host names that differ only in case or in non-ASCII bytes give one identifier; their
// order is the host names' bytes, and the look-up takes the first.
TEST_F(VirtualDiscTest, CollidingNamesSortByTheirHostBytes) {
    writeFile(root / "x.bin", 1, 1);
    writeFile(root / "X.BIN", 2, 2);
    writeFile(root / "X.bin", 3, 3);
    writeFile(root / "\xc3\xa9.txt", 4, 4);
    writeFile(root / "\xc3\xa8.txt", 5, 5);
    // The second round rebuilds after a reset and must give the same order, so the result may not
    // depend on state kept from the first build. The reset at the end also leaves the disc ready
    // for the folder built below.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(disc->buildVirtualDisc());
        const auto& nodes = disc->nodes();
        std::vector<std::string> hostNames;
        for (uint64_t k : nodes[0].children) hostNames.push_back(nodes[k].hostPath.filename().string());
        EXPECT_EQ(hostNames, (std::vector<std::string>{"X.BIN", "X.bin", "x.bin", "\xc3\xa8.txt", "\xc3\xa9.txt"}));
        // File sizes tell the colliding files apart. X.BIN, with 2 bytes, sorts first because 'X'
        // is below 'x' and 'B' is below 'b'.
        EXPECT_EQ(disc->findVirtualNode("x.bin")->size, 2u) << "the first of the three";
        EXPECT_EQ(disc->findVirtualNode("__.TXT")->size, 5u);
        disc->reset();
    }
    // 32 spellings of one name: however the folder lists them, the order is the bytes'.
    fs::remove_all(root);
    std::vector<std::string> spellings;
    // Each bit of mask turns one letter into upper case by subtracting 32, so 0 gives abcde and 31
    // gives ABCDE. All 32 share one ISO name, and ABCDE has the lowest bytes, which makes it the
    // one found by the look-up.
    for (int mask = 0; mask < 32; ++mask) {
        std::string name = "abcde";
        for (int i = 0; i < 5; ++i)
            if (mask & (1 << i)) name[static_cast<size_t>(i)] = static_cast<char>(name[static_cast<size_t>(i)] - 32);
        writeFile(root / name, static_cast<size_t>(mask) + 1, static_cast<uint32_t>(mask));
        spellings.push_back(name);
    }
    std::sort(spellings.begin(), spellings.end());
    ASSERT_TRUE(disc->buildVirtualDisc());
    std::vector<std::string> listed;
    for (uint64_t k : disc->nodes()[0].children) listed.push_back(disc->nodes()[k].hostPath.filename().string());
    EXPECT_EQ(listed, spellings);
    EXPECT_EQ(disc->findVirtualNode("abcde")->hostPath.filename(), "ABCDE");
}

// Sizes run from 3000 to 3099 bytes, so each file takes two sectors. The second pass returns to
// files read earlier, whose handles may have been closed to stay within the limit, and their
// contents must still be right.
TEST_F(VirtualDiscTest, HostFilesStayBoundedAndReadsStayRight) {
    for (int i = 0; i < 100; ++i) writeFile(root / ("f" + std::to_string(i) + ".bin"), 3000 + i, 100 + i);
    ASSERT_TRUE(disc->buildVirtualDisc());
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 100; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            const VirtualDiscNode& n = node(name);
            std::vector<uint8_t> two(2 * kSector);
            ASSERT_TRUE(disc->readVirtualSectors(n.lsn, 2, two.data())) << name;
            const auto want = fileBytes(root / name);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), two.begin())) << name;
        }
    }
    EXPECT_LE(host.maxOpen, VirtualDisc::kMaxOpenFiles);
    // The host's count of open files must agree with the disc's own, which would fail if a handle
    // were dropped without being closed.
    EXPECT_EQ(host.open.size(), disc->openFiles());
    disc->closeHandles();
    EXPECT_TRUE(host.open.empty());
}

TEST_F(VirtualDiscTest, AHugeCountIsCountedIn64Bits) {
    ASSERT_TRUE(disc->buildVirtualDisc());
    // 0x200000 sectors would be 2^32 bytes: a 32-bit product would be 0. The read stops
    // at the first sector past the volume, having written only that one.
    std::vector<uint8_t> buffer(kSector * 13, 0xCC);
    EXPECT_FALSE(disc->readVirtualSectors(20, 0x200000, buffer.data()));
    EXPECT_EQ(buffer[12 * kSector], 0) << "sector 32 zeroed";
    // The second sector number would be 0xFFFFFFFF + 1, which is 0 in 32 bits and must not be
    // taken for the start of the volume.
    EXPECT_FALSE(disc->readVirtualSectors(0xFFFFFFFF, 2, buffer.data()));
}

// The real tools read the synthesised volume: isoinfo lists the same names, sizes and
// LBNs, xorriso reports the same LBNs and extracts the same bytes, dd reads the files.
TEST_F(VirtualDiscTest, RealToolsReadTheVolume) {
    writeFile(root / "DATA" / "file.bin", 5000, 1);
    writeFile(root / "DATA" / "SUB" / "deep.dat", 7777, 2);
    writeFile(root / "readme.txt", 12, 3);
    writeFile(root / "empty.bin", 0, 4);
    writeFile(root / "version;2", 30, 5);
    // A folder whose records span several sectors.
    for (int i = 0; i < 40; ++i)
        writeFile(root / "BIG" / (std::string(90, 'n') + std::to_string(i)), static_cast<size_t>(i) * 100 + 1, 10 + i);
    ASSERT_TRUE(disc->buildVirtualDisc());
    // The two one-byte entries take 68 bytes, the ten names ending in one digit 126 each and the
    // other thirty 128 each, 5168 bytes in all. That is more than two sectors can hold.
    ASSERT_GT(node("BIG").sectorCount, 1u);
    const fs::path iso = dump();

    // Maps full ISO paths to nodes. The pointers lead into the disc's node list, so the disc may
    // not be reset while the map is in use.
    std::map<std::string, const VirtualDiscNode*> want;
    // A std::function is needed because the lambda calls itself by name. Folders are walked into
    // but not entered in the map.
    std::function<void(const VirtualDiscNode&, const std::string&)> walk = [&](const VirtualDiscNode& n,
                                                                                 const std::string& at) {
        for (uint64_t k : n.children) {
            const VirtualDiscNode& c = disc->nodes()[k];
            if (c.isDirectory) walk(c, at + c.isoName + "/");
            else want[at + c.isoName] = &c;
        }
    };
    walk(disc->nodes()[0], "/");
    // There are 5 files outside BIG and 40 in it.
    ASSERT_EQ(want.size(), 45u);

    const auto listed = cdvd_test::isoinfoFiles(iso);
    ASSERT_EQ(listed.size(), want.size());
    for (const auto& [path, n] : want) {
        ASSERT_EQ(listed.count(path), 1u) << path;
        EXPECT_EQ(listed.at(path).lbn, n->lsn) << path;
        EXPECT_EQ(listed.at(path).size, n->size) << path;
        if (n->size) {
            auto bytes = ddSectors(iso, n->lsn, n->sectorCount);
            // dd returns whole sectors, so the padding after the file's last byte is cut off
            // before comparing.
            bytes.resize(n->size);
            EXPECT_EQ(bytes, fileBytes(n->hostPath)) << path;
        }
    }

    // xorriso: "File data lba:  0 , <lba> , <blocks> , <size> , '<path without ;1>'".
    std::istringstream report(shellOutput("xorriso -indev '" + iso.string() +
                                          "' -find / -exec report_lba -- 2>/dev/null"));
    std::map<std::string, uint32_t> lbas;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("File data lba:", 0) != 0) continue;
        // Skips the 14 characters of "File data lba:". What follows is a number, a comma and then
        // the address.
        std::istringstream f(line.substr(14));
        std::string xt, comma;
        uint32_t lba = 0;
        f >> xt >> comma >> lba;
        const size_t q = line.find('\'');
        // The path lies between the first and the last quote, so a quote within a name would not
        // cut it short.
        lbas[line.substr(q + 1, line.rfind('\'') - q - 1)] = lba;
    }
    size_t withData = 0;
    for (const auto& [path, n] : want) {
        const std::string stripped = withoutVersionOne(path);
        // An empty file has no extent of its own, so its reported address is not compared. That
        // leaves 44 of the 45 files.
        if (!n->size) continue;
        ++withData;
        ASSERT_EQ(lbas.count(stripped), 1u) << stripped;
        EXPECT_EQ(lbas.at(stripped), n->lsn) << stripped;
    }
    EXPECT_EQ(withData, 44u);

    const fs::path out = dir / "extracted";
    ASSERT_EQ(std::system(("xorriso -osirrox on -indev '" + iso.string() + "' -extract / '" + out.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    // The leading slash is cut off because joining an absolute path would replace the output
    // folder instead of extending it.
    for (const auto& [path, n] : want)
        EXPECT_EQ(fileBytes(out / withoutVersionOne(path.substr(1))), fileBytes(n->hostPath)) << path;
}

}  // namespace

// The trees genisoimage and xorriso mastered, extracted as loose files, served as the
// virtual volume: every file the image lists has the image's size, and its virtual
// sectors hold the bytes dd reads from the image at the image's own LBN.
class VirtualDiscOfMasteredTree : public ::testing::TestWithParam<bool> {};

TEST_P(VirtualDiscOfMasteredTree, FilesReadAsTheImageHoldsThem) {
    const cdvd_test::Disc& d = GetParam() ? cdvd_test::discs().xorriso : cdvd_test::discs().genisoimage;
    test::FileIopHost host;
    host.cdRoot = d.loose.string();
    VirtualDisc disc(host);
    ASSERT_TRUE(disc.buildVirtualDisc());
    size_t compared = 0;
    for (const auto& [path, entry] : d.listing) {
        const VirtualDiscNode* n = disc.findVirtualNode("cdrom0:" + path);
        // Such names are skipped, since the path in the image no longer leads to the loose file's
        // name. The lower bound on compared at the end keeps the test from passing when hardly any
        // file was found.
        if (!n) continue;  // a name the mastering tool mapped
        ++compared;
        EXPECT_EQ(n->size, entry.size) << path;
        // Rounds up to whole sectors: 5000 bytes need (5000 + 2047) / 2048 = 3. Whole sectors are
        // compared, so the zeros after the file's end must match as well.
        const uint32_t sectors = (entry.size + kSector - 1) / kSector;
        std::vector<uint8_t> mine(uint64_t{sectors} * kSector);
        ASSERT_TRUE(disc.readVirtualSectors(n->lsn, sectors, mine.data())) << path;
        EXPECT_EQ(mine, ddSectors(d.image, entry.lbn, sectors)) << path;
    }
    EXPECT_GE(compared, 85u);
}

INSTANTIATE_TEST_SUITE_P(Masterings, VirtualDiscOfMasteredTree, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "xorriso" : "genisoimage"; });
