#pragma once
// The CDVD tests' discs: one source tree mastered by genisoimage and by xorriso, the
// same tree extracted from each image as loose files by xorriso, and isoinfo's listing
// of each image as the oracle for names, sizes and LBNs. Built once per test program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/cdvd.h"
#include "io/cdvd_state.h"
#include "runtime/io_paths.h"
#include "tests/stubs/stub_fixture.h"
#include "tests/support/test_support.h"

namespace cdvd_test {

namespace fs = std::filesystem;

inline void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::string shellOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline std::vector<uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, size_t size, uint32_t seed) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out.put(static_cast<char>(x >> 24));
    }
}

// Sectors of an image as dd reads them.
inline std::vector<uint8_t> ddSectors(const fs::path& image, uint32_t lbn, uint32_t count) {
    const std::string out = shellOutput("dd if='" + image.string() + "' bs=2048 skip=" + std::to_string(lbn) +
                                        " count=" + std::to_string(count) + " status=none");
    return std::vector<uint8_t>(out.begin(), out.end());
}

struct IsoinfoEntry {
    uint32_t lbn = 0;
    uint32_t size = 0;
};

// isoinfo -l (plain ISO 9660 names): "/DATA/FILE.BIN" -> extent, files only.
inline std::map<std::string, IsoinfoEntry> isoinfoFiles(const fs::path& image) {
    std::map<std::string, IsoinfoEntry> files;
    std::istringstream in(shellOutput("isoinfo -l -i '" + image.string() + "'"));
    std::string line, dir;
    while (std::getline(in, line)) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            dir = line.substr(21);
            continue;
        }
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        if (line.size() < 10 || line[0] == 'd' || open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(line.substr(0, open));
        std::string perms, a, b, c, size;
        fields >> perms >> a >> b >> c >> size;
        std::istringstream extent(line.substr(open + 1, close - open - 1));
        uint32_t lbn = 0;
        extent >> lbn;
        std::string name = line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        files[dir + name] = IsoinfoEntry{lbn, static_cast<uint32_t>(std::stoul(size))};
    }
    return files;
}

struct Disc {
    fs::path image;
    fs::path loose;  // the image's tree extracted by xorriso, plus loose-only files
    std::map<std::string, IsoinfoEntry> listing;
};

// The source tree: nested folders, a folder of 80 files whose directory spans several
// sectors, files of odd sizes, and one name the mastering tools map to 8.3.
struct Discs {
    lqtest::TempDir dir;
    Disc genisoimage;
    Disc xorriso;

    Discs() {
        const fs::path src = dir / "src";
        writeFile(src / "DATA" / "FILE.BIN", 5000, 1);
        writeFile(src / "DATA" / "SOUND.PAK", 4096, 2);
        writeFile(src / "DATA" / "SUB" / "DEEP.DAT", 7777, 3);
        writeFile(src / "DATA" / "SUB" / "LEAF.BIN", 2049, 4);
        writeFile(src / "OTHER" / "LEAF.BIN", 100, 5);
        for (int i = 0; i < 80; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%02d.BIN", i);
            writeFile(src / "BIG" / name, static_cast<size_t>(i) * 37 + 1, 10 + i);
        }
        writeFile(src / "longname_file.bin", 3000, 6);
        make(genisoimage, "genisoimage -quiet -V CDVDTEST -o '" + (dir / "g.iso").string() + "' '" + src.string() + "'",
             dir / "g.iso", dir / "loose-g", src);
        make(xorriso,
             "xorriso -as mkisofs -quiet -V CDVDTEST -o '" + (dir / "x.iso").string() + "' '" + src.string() +
                 "' 2>/dev/null",
             dir / "x.iso", dir / "loose-x", src);
    }

    static void make(Disc& d, const std::string& master, const fs::path& image, const fs::path& loose,
                     const fs::path& src) {
        shell(master);
        shell("xorriso -osirrox on -indev '" + image.string() + "' -extract / '" + loose.string() +
              "' >/dev/null 2>&1");
        shell("chmod -R u+w '" + loose.string() + "'");
        // The original long name, which the image holds only under its mapped 8.3 name
        // (xorriso adds Rock Ridge, so its extraction has the long name already).
        fs::copy_file(src / "longname_file.bin", loose / "longname_file.bin", fs::copy_options::skip_existing);
        d.image = image;
        d.loose = loose;
        d.listing = isoinfoFiles(image);
    }
};

inline Discs& discs() {
    static Discs* d = new Discs();
    return *d;
}

// A stub test with a clean CDVD state and the path configuration restored afterwards.
class CdvdTest : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        savedPaths_ = ioPathConfig();
        cdvdResetState();
    }
    void TearDown() override {
        ioPathConfig() = savedPaths_;
        cdvdResetState();
        StubTest::TearDown();
    }
    void configure(const fs::path& cdRoot, const fs::path& image) {
        IoPathConfig c = savedPaths_;
        c.cdRoot = cdRoot;
        c.discImage = image;
        ioPathConfig() = c;
    }
    void putString(uint32_t address, const std::string& s) {
        std::memcpy(rdram_ + address, s.c_str(), s.size() + 1);
    }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, rdram_ + address, 4);
        return v;
    }
    std::vector<uint8_t> bytesAt(uint32_t address, size_t n) const {
        return std::vector<uint8_t>(rdram_ + address, rdram_ + address + n);
    }

    IoPathConfig savedPaths_;
};

}  // namespace cdvd_test
