/*
 * Writes real debugger dumps into a temporary working folder and compares them line by line with
 * golden files, then checks the short texts the debugger shows for pads, flags, registers and
 * threads. A dump goes through two steps: debugDumpPath makes the folder and a numbered name, then
 * a writer fills the file at that path. Both report failure by a false result and an error text.
 * Since the number and the folder differ between runs, the golden files hold marks that are
 * replaced before the comparison. The working folder belongs to the whole process, so these tests
 * cannot share a process with code running in parallel that uses relative paths.
 */
#include "host/debugger/debugger_dumps.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the test inside a fresh working folder, where the dumps land.
class DumpFolderTest : public ::testing::Test {
protected:
    // The old folder is remembered before the change, as nothing else records it.
    void SetUp() override {
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time it is removed.
    void TearDown() override { fs::current_path(saved_); }
    lqtest::TempDir dir_;
    fs::path saved_;
};

// Binary mode keeps a stray carriage return visible in the comparison. A file that cannot be
// opened gives an empty list, and a missing last line end goes unnoticed, so a test that cares
// about it has to read the raw text.
std::vector<std::string> readLines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The golden file with its {{KEY}} marks replaced.
std::vector<std::string> golden(const char* name, const std::string& key, const std::string& value) {
    // Only the first mark in a line is replaced, so a golden line can hold one. The path starts at
    // the source folder because the working folder is the temporary one during these tests.
    std::vector<std::string> lines = readLines(fs::path(LQ_SOURCE_DIR) / "tests/host/golden" / name);
    for (std::string& l : lines)
        if (const size_t at = l.find(key); at != std::string::npos) l.replace(at, key.size(), value);
    return lines;
}

// Runs to the end of the longer list, so extra and missing lines are both reported. A mismatch
// does not end the loop, and one run shows all the differences.
void expectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<missing>") << "line " << i + 1;
}

TEST_F(DumpFolderTest, NamesShareOneCounterAndTheFolderIsMade) {
    std::string a, b, c, error;
    ASSERT_TRUE(debugDumpPath("runtime_log", 0, a, error)) << error;
    ASSERT_TRUE(debugDumpPath("runtime_log", 0, b, error)) << error;
    ASSERT_TRUE(debugDumpPath("gs_history", 0x1C, c, error)) << error;
    // Made absolute after SetUp has changed the folder, so it points into the temporary one.
    const fs::path folder = fs::absolute("ps2_debug_dumps");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::path(a).parent_path(), folder);
    // The counter is process-wide: take the number of the first name and count on.
    const std::string first = fs::path(a).filename().string();
    ASSERT_EQ(first.rfind("runtime_log_frame_00000000_", 0), 0u) << first;
    // The prefix "runtime_log_frame_00000000_" is 27 characters long and ".txt" is 4. A name of 35
    // characters thus leaves 35 - 27 - 4 = 4 digits for the counter.
    const unsigned n = std::stoul(first.substr(27, first.size() - 27 - 4));
    char want[64];
    std::snprintf(want, sizeof(want), "runtime_log_frame_00000000_%04u.txt", n + 1);
    EXPECT_EQ(fs::path(b).filename().string(), want);
    // The frame is written as eight hexadecimal digits, and the other prefix still takes the next
    // number from the same counter.
    std::snprintf(want, sizeof(want), "gs_history_frame_0000001C_%04u.txt", n + 2);
    EXPECT_EQ(fs::path(c).filename().string(), want);
    // The literal name can be checked only if this test took the first number in the process. Run
    // after another dump test, the counter is already higher.
    if (n == 1) {
        EXPECT_EQ(fs::path(c).filename().string(), "gs_history_frame_0000001C_0003.txt");
    }
}

TEST_F(DumpFolderTest, AFileInTheWayOfTheFolderIsAnError) {
    std::ofstream("ps2_debug_dumps") << "x";
    std::string path, error;
    EXPECT_FALSE(debugDumpPath("runtime_log", 0, path, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(path.empty());
}

// The filter "-skip" leaves out entries that contain "skip", so the third one is missing. The tail
// checked below is 22 characters long: 8 for the first entry with its line end and 14 for the
// second.
TEST_F(DumpFolderTest, LogDumpMatchesItsGoldenFile) {
    const std::vector<RuntimeLogEntry> entries = {{1, "first\n"}, {2, "no line end"}, {3, "skip me\n"}};
    ImGuiTextFilter filter("-skip");
    std::string path, error;
    ASSERT_TRUE(debugDumpPath("runtime_log", 0, path, error)) << error;
    ASSERT_TRUE(writeLogDump(path, entries, filter, error)) << error;
    expectSameLines(readLines(path), golden("log_dump.txt", "{{PS2_LOG_TXT}}", fs::absolute("ps2_log.txt").string()));
    // The last text without a line end still ends its line, and no line gets two.
    EXPECT_EQ(lqtest::readFile(path).substr(lqtest::readFile(path).size() - 22), "1\tfirst\n2\tno line end\n");

    ImGuiTextFilter none;
    ASSERT_TRUE(writeLogDump(path, entries, none, error));
    const auto lines = readLines(path);
    // Six header lines and three entries: index 2 is the filter line and index 8 the last entry,
    // which an empty filter lets through.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[2], "filter=<none>");
    EXPECT_EQ(lines[8], "3\tskip me");
}

TEST_F(DumpFolderTest, DumpsThatCannotOpenTheirFileSayWhy) {
    // A folder with the name of the dump makes opening it for writing fail, without the need to
    // change permissions.
    fs::create_directory("taken");
    ImGuiTextFilter none;
    std::string error;
    EXPECT_FALSE(writeLogDump("taken", {}, none, error));
    EXPECT_EQ(error, "failed to open dump path");
    error.clear();
    EXPECT_FALSE(writeGsDump("taken", {}, {}, {}, false, false, 0, error));
    EXPECT_EQ(error, "failed to open output file");
    std::ofstream("plain") << "x";
    error.clear();
    // Here the path leads through a regular file, so its folders cannot be made. The error must
    // tell this apart from a file that did not open.
    EXPECT_FALSE(writeGsDump("plain/inside/gs.txt", {}, {}, {}, false, false, 0, error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "failed to open output file");
}

// The input of the GS dump tests: registers, a state snapshot and a history of six entries. The
// golden file gs_dump.txt is compared with a dump of exactly these values, so the two have to be
// changed together.
struct GsFixture {
    GSDumpPrivRegs priv;
    GSDebugSnapshot snap;
    std::vector<GSHistoryEntry> history;

    GsFixture() {
        priv.pmode = 0x66;
        priv.smode2 = 3;
        priv.dispfb1 = 0x1400;
        priv.display1 = 0xdf9ff0182000a0ull;
        priv.bgcolor = 0x102030;
        priv.csr = 0x551f000d;
        priv.imr = 0x7f00;
        priv.siglblid = 0x1234000000005678ull;

        // Filled by position, so a change in the member order of GSPrim would silently move these
        // values. The same holds for GSTexClut below.
        snap.prim = GSPrim{4, 1, 1, 0, 1, 0, 1, 1, 0};
        snap.ta0 = 0x80;
        snap.aem = 1;
        snap.ta1 = 0x7f;
        snap.texclut = GSTexClut{4, 2, 16};
        GSTransferRegs& x = snap.transfer;
        x.sbp = 10, x.sbw = 2, x.spsm = 0x13, x.dbp = 300, x.dbw = 10, x.dpsm = 0;
        x.ssax = 1, x.ssay = 2, x.dsax = 3, x.dsay = 4, x.dir = 2, x.rrw = 64, x.rrh = 32;
        // The numbers fit together: the transfer is 64 by 32, 2048 pixels in total, and 100 copied
        // pixels are one full row of 64 and 36 more, hence x = 36 and y = 1.
        snap.direction = 0, snap.copied = 100, snap.total = 2048, snap.x = 36, snap.y = 1;
        snap.readbackValid = 1, snap.readbackWidth = 640, snap.readbackHeight = 448;
        snap.readbackDisplayFbp = 0, snap.readbackSourceFbp = 70, snap.readbackPreferred = 1;
        snap.lastDisplayBaseBytes = 0x118000, snap.pending = 12;
        snap.hasPreferredSource = 1, snap.preferredSource.base = 70, snap.preferredSource.width = 10;
        snap.preferredSource.psm = 2;
        // Only the second context is filled and the first keeps its initial values. The history
        // entries below copy their texture, test and alpha settings from this one.
        GSDrawContext& c = snap.contexts[1];
        c.fbp = 70, c.fbw = 10, c.psm = 2, c.fbmsk = 0xff000000u;
        c.zbp = 140, c.zpsm = 0x31, c.zmsk = 1;
        c.scax0 = 0, c.scax1 = 639, c.scay0 = 0, c.scay1 = 447;
        c.tex0.tbp0 = 8192, c.tex0.tbw = 4, c.tex0.psm = 0x14, c.tex0.tw = 8, c.tex0.th = 7, c.tex0.tcc = 1;
        c.tex0.cbp = 12288, c.tex0.cld = 1;
        c.ofx = 27648, c.ofy = 30976;
        c.test = 0x5180D, c.alpha = 0x8000000044ull, c.tex1 = 0x60, c.fba = 1;

        // Sets what the entries have in common; the caller adds the fields that belong to the
        // kind.
        auto entry = [&](uint64_t seq, uint64_t frame, uint32_t tick, uint8_t kind) {
            GSHistoryEntry e;
            e.seq = seq, e.frame = frame, e.tick = tick, e.kind = kind;
            e.prim.type = 3, e.prim.ctxt = 1;
            e.frameReg = GSDisplayFrame{70, 10, 2, 0};
            e.zbuf = GSHistoryZbuf{140, 0x31, 1};
            e.tex0 = c.tex0;
            e.test = c.test, e.alpha = c.alpha;
            return e;
        };
        // The only entry of frame 5, there to be dropped by the filter for the latest frame. Two
        // loops of three registers at 16 bytes each are 96 bytes, and 112 with the tag itself.
        GSHistoryEntry gif = entry(1, 5, 0, GS_HISTORY_GIF_TAG);
        gif.nloop = 2, gif.nreg = 3, gif.gifBytes = 112;
        GSHistoryEntry reg = entry(2, 6, 1, GS_HISTORY_REGISTER);
        reg.reg = 0x4C, reg.value = 0xA000046;
        GSHistoryEntry draw = entry(3, 6, 1, GS_HISTORY_PRIMITIVE);
        // The last value has seven digits, one more than a stream keeps by default, so the golden
        // file also fixes how large coordinates are written.
        draw.minX = 10.5f, draw.maxX = 100.25f, draw.minY = -2.0f, draw.maxY = 1234567.0f;
        draw.minZ = 0, draw.maxZ = 16777215.0, draw.minA = 0, draw.maxA = 128;
        GSHistoryEntry xfer = entry(4, 6, 1, GS_HISTORY_TRANSFER);
        xfer.transferDirection = 0, xfer.transfer.rrw = 64, xfer.transfer.rrh = 32, xfer.transferTotal = 2048;
        xfer.transfer.dbp = 300;
        GSHistoryEntry present = entry(5, 6, 1, GS_HISTORY_PRESENT);
        present.width = 640, present.height = 448, present.sourceFbp = 70, present.preferred = 1;
        // A bare kind number and primitive type 7 hold the dump's form for values outside the five
        // kinds above.
        GSHistoryEntry odd = entry(6, 6, 1, 9);
        odd.prim.type = 7;
        history = {gif, reg, draw, xfer, present, odd};
    }
};

TEST_F(DumpFolderTest, GsDumpMatchesItsGoldenFile) {
    GsFixture f;
    std::string path, error;
    ASSERT_TRUE(debugDumpPath("gs_history", 6, path, error)) << error;
    ASSERT_TRUE(writeGsDump(path, f.priv, f.snap, f.history, false, false, 6, error)) << error;
    expectSameLines(readLines(path), golden("gs_dump.txt", "{{PATH}}", path));
}

// Entries are written newest first. With only the latest frame kept, the last line is therefore
// sequence 2, the oldest entry of frame 6.
TEST_F(DumpFolderTest, GsDumpFiltersKeepTheLatestFrameAndItsDraws) {
    GsFixture f;
    const std::string path = fs::absolute("filtered.txt").string();
    std::string error;
    ASSERT_TRUE(writeGsDump(path, f.priv, f.snap, f.history, true, false, 6, error)) << error;
    auto lines = readLines(path);
    EXPECT_EQ(lines[3], "filters: currentFrameOnly=1 drawsOnly=0");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back().substr(0, 2), "2\t");  // the GIF tag of frame 5 is left out

    // Of the six entries only sequence 3 is a primitive, so it is the last line and the column
    // header stands right before it.
    ASSERT_TRUE(writeGsDump(path, f.priv, f.snap, f.history, false, true, 6, error)) << error;
    lines = readLines(path);
    EXPECT_EQ(lines.back().substr(0, 7), "3\t6\t1\tD");
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 3), "seq");

    // An empty history under both filters: the header alone.
    ASSERT_TRUE(writeGsDump(path, f.priv, f.snap, {}, true, true, 0, error)) << error;
    EXPECT_EQ(readLines(path).back().substr(0, 4), "seq\t");
}

// Both texts are computed when the value list is built, so the test body only compares them.
struct NameCase {
    std::string got, want;
};

class DebuggerNamesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DebuggerNamesTest, Formats) { EXPECT_EQ(GetParam().got, GetParam().want); }

// Holds a byte that needs a leading zero and one with letters, which fixes two digits for each
// byte and capital letters.
const uint8_t kBytes[] = {0x00, 0x7F, 0xAB};

// Pad bits are active low: 0x7FF6 has 0x8009 cleared, which is Square, Start and Select, listed
// from the lowest bit up. Flag bits without a name are left out: 0x3DE has eight bits set but
// gives seven names, as 0x200 has none. Register and primitive names ignore the 0x100 bit, so
// 0x14C reads as 0x4C. Numbers outside a table, negative ones included, give "?".
INSTANTIATE_TEST_SUITE_P(
    Tables, DebuggerNamesTest,
    ::testing::Values(NameCase{padPressedNames(0xFFFF), "none"}, NameCase{padPressedNames(0xFFFE), "Select"},
                      NameCase{padPressedNames(0x0FFF), "Triangle, Circle, Cross, Square"},
                      NameCase{padPressedNames(0x7FF6), "Select, Start, Square"},
                      NameCase{rpcFlagNames(0x41), "nowait,unhandled"}, NameCase{rpcFlagNames(0x20), ""},
                      NameCase{rpcFlagNames(0x3DE), "hle,callback,bad-client,server,unhandled,fallback-copy,fallback-zero"},
                      NameCase{rpcFlagNames(0x200), ""}, NameCase{gsRegisterName(0x0A), "?"},
                      NameCase{gsRegisterName(0x14C), "FRAME_1"}, NameCase{gsRegisterName(0x62), "LABEL"},
                      NameCase{gsRegisterName(0x3B), "TEXA"}, NameCase{gsRegisterName(0x3C), "?"},
                      NameCase{gsPrimName(6), "SPRITE"}, NameCase{gsPrimName(0x107), "?"}, NameCase{gsPrimName(0x103), "TRI"},
                      NameCase{threadStatusName(EeThreadStatus::DORMANT), "DORMANT"}, NameCase{threadStatusName(6), "?"},
                      NameCase{threadStatusName(-1), "?"}, NameCase{waitKindName(EeWaitKind::MPEG), "MPEG"},
                      NameCase{waitKindName(7), "?"}, NameCase{hexBytes(kBytes, 3), "00 7F AB"},
                      NameCase{hexBytes(kBytes, 0), ""}, NameCase{showPathLine("Host root", ""), "Host root: <empty>"},
                      NameCase{showPathLine("CD root", "/d/\xC3\xA9"), "CD root: /d/\xC3\xA9"}));

}  // namespace
