// libFuzzer target for the "VFS0" reader, the guest file table's open descriptors, with
// host, CD and card roots in the build folder: any bytes must be either refused with
// the table as it was, or accepted (every descriptor reopened) into a table whose own
// payload loads back and saves again to the same size (the table is a hash table,
// written in its iteration order, which a reload may change).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/guest_file_table.h"
#include "io/rom_profile.h"

#include "tools/fuzz/fuzz_files.h"
#include "tools/fuzz/state_fuzz_checks.h"

namespace {

struct Fixture {
    GuestFileRoots roots;
    RomProfileRegistry rom;
    GuestFileTable table;
    Fixture() {
        roots.host = lqfuzz::fuzzFiles("host");
        roots.cd = lqfuzz::fuzzFiles("cd");
        roots.mc = lqfuzz::fuzzFiles("mc0");
        lqfuzz::fuzzFile(roots.host / "log.txt", "host file\n");
        lqfuzz::fuzzFile(roots.cd / "DATA" / "SAMPLE.BIN", std::string(4096, 's'));
        lqfuzz::fuzzFile(roots.mc / "SAMPLE" / "SAVE.DAT", "card zero");
        rom.romverContents();
    }
    void saveState(std::vector<uint8_t>& out) { table.saveState(out); }
    bool loadState(const uint8_t* data, size_t size, size_t& cursor) {
        return table.loadState(data, size, cursor, roots, rom);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture;
    lqfuzz::checkPiece(*fixture, data, size, lqfuzz::Resave::sameSize);
    return 0;
}
