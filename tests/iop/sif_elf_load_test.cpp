// Guest ELF loading over SIF against an executable built by the MIPS cross toolchain
// (a text/data/bss segment, a scratchpad segment from a linker script, .reginfo), and
// the guest-path resolution with its root rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iop/sif/sif_elf_load.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"

using namespace ps2_stubs;

namespace {

// Each variable exercises one kind of loading: counter is initialised data, zeroed is 256 bytes of
// bss with no file content, and sprWord has its own section so the script can place it in the
// scratchpad. The tests never run _start; it supplies the entry address.
constexpr const char* kSource = R"(int counter = 5;
int zeroed[64];
__attribute__((section(".spr"))) int sprWord = 0x1234;
void _start(void) { counter += zeroed[3] + sprWord; for (;;) {} }
)";

// The order in PHDRS matters, because the tests patch headers by position: 0 is the RDRAM segment,
// 1 the scratchpad, 2 the register info. The number 0x70000000 appears in two roles: as the type
// of the reginfo header and as the scratchpad address of .spr.
constexpr const char* kScript = R"(ENTRY(_start)
PHDRS { text PT_LOAD; spr PT_LOAD; reginfo 0x70000000; }
SECTIONS {
  . = 0x100000;
  .text : { *(.text*) } :text
  .reginfo : { *(.reginfo) } :text :reginfo
  .data : { *(.data*) } :text
  _gp = ALIGN(16) + 0x7ff0;
  .sdata : { *(.sdata*) } :text
  .sbss : { *(.sbss*) *(.scommon) } :text
  .bss : { *(.bss*) *(COMMON) } :text
  .spr 0x70000000 : { *(.spr*) } :spr
  /DISCARD/ : { *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
)";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// compiler reads it.
void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Does no bounds check: at + 4 must lie within the vector. The bytes go in host order, which
// matches the little-endian ELF on a little-endian host.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// The executable is built once for the whole suite and shared through static members, while each
// test gets its own runtime, registers and path configuration.
class SifElfLoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new lqtest::TempDir();
        writeFile(*dir / "game.c", kSource);
        writeFile(*dir / "game.ld", kScript);
        std::filesystem::create_directories(*dir / "dir");
        const std::string d = dir->path().string();
        // Without PIE, PIC or start files, the addresses in the linker script are final and _start
        // from the source is the entry. The && makes the command succeed only when both the build
        // and the symbol listing did, so one flag covers both.
        const std::string cmd = "mipsel-linux-gnu-gcc -O1 -mfp32 -static -no-pie -nostdlib -fno-pic -mno-abicalls "
                                "-Wl,--build-id=none -T '" + d + "/game.ld' -o '" + d + "/dir/GAME.ELF' '" + d +
                                "/game.c' && mipsel-linux-gnu-nm '" + d + "/dir/GAME.ELF' > '" + d + "/syms.txt'";
        built = std::system(cmd.c_str()) == 0;
        std::ifstream syms(dir->path() / "syms.txt");
        std::string line;
        while (std::getline(syms, line)) {
            std::istringstream f(line);
            std::string addr, kind, name;
            // Lines with fewer than three fields are skipped. Addresses are parsed as hex, so
            // tests look symbols up by name instead of fixing the compiler's layout in numbers.
            if (f >> addr >> kind >> name) symbols[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(built) << "the MIPS cross toolchain (gcc-mipsel-linux-gnu) builds the fixture";
        // The path configuration is shared state, so the whole record is copied here and put back
        // in TearDown.
        saved = ioPathConfig();
        ioPathConfig().hostRoot = dir->path();
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize());
        rdram = rt->memory().getRDRAM();
        // Recognisable caller values: sp must appear in the execution record, and gp only when the
        // file has no register info.
        ctx.gpr[r5900::kRegGp] = GuestQuad{0x11110000, 0};
        ctx.gpr[r5900::kRegSp] = GuestQuad{0x1F00000, 0};
    }
    void TearDown() override { ioPathConfig() = saved; }
    // Puts the path at 0x200000 and asks for the execution record at 0x300000, both clear of the
    // fixture's own load address of 0x100000. Passing 0 for exec asks for no record.
    int32_t load(const std::string& guestPath, uint32_t exec = 0x300000) {
        std::strcpy(reinterpret_cast<char*>(rdram + 0x200000), guestPath.c_str());
        return SifLoadElfPart(rdram, &ctx, rt.get(), 0x200000, "all", exec);
    }
    // The fixture with `patch` applied, under host0:patched.elf.
    void writePatched(void (*patch)(std::vector<uint8_t>&)) {
        // Patches a fresh copy each time, so GAME.ELF stays intact and patches do not add up
        // between calls.
        std::vector<uint8_t> b = readAll(dir->path() / "dir" / "GAME.ELF");
        patch(b);
        std::ofstream(dir->path() / "patched.elf", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // Returns the load result and hands back what the loader printed through err, so a test can
    // tell which check refused the file and not just that one did.
    int32_t loadPatched(void (*patch)(std::vector<uint8_t>&), std::string& err) {
        writePatched(patch);
        testing::internal::CaptureStderr();
        const int32_t r = load("host0:patched.elf");
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    static inline lqtest::TempDir* dir = nullptr;
    static inline bool built = false;
    static inline std::map<std::string, uint32_t> symbols;
    IoPathConfig saved;
    std::unique_ptr<PS2Runtime> rt;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

TEST_F(SifElfLoadTest, LoadsEverySegmentWithEntryAndGpFromRegInfo) {
    const uint32_t zeroed = symbols.at("zeroed");
    // Dirties the 64 words of zeroed first; otherwise memory that was already 0 would hide a
    // loader that skips the bss.
    std::memset(rdram + zeroed, 0xFF, 256);
    ASSERT_EQ(load("host0:\\dir\\GAME.ELF;1"), 0);
    uint32_t exec[4];
    // Four words in order: entry, gp, sp and 0.
    std::memcpy(exec, rdram + 0x300000, 16);
    EXPECT_EQ(exec[0], symbols.at("_start"));
    EXPECT_EQ(exec[1], symbols.at("_gp"));
    EXPECT_EQ(exec[2], 0x1F00000u) << "sp is always the caller's";
    EXPECT_EQ(exec[3], 0u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(rdram[zeroed + i], 0) << "bss is zeroed";
    uint32_t counter;
    std::memcpy(&counter, rdram + symbols.at("counter"), 4);
    // Also shows that loading does not run the program: _start would have made it 5 + 0 + 0x1234 =
    // 0x1239.
    EXPECT_EQ(counter, 5u);
    uint32_t spr;
    // The scratchpad is a separate host buffer, so the guest address is turned into an offset from
    // 0x70000000.
    std::memcpy(&spr, rt->memory().getScratchpad() + (symbols.at("sprWord") - 0x70000000u), 4);
    EXPECT_EQ(spr, 0x1234u);
    EXPECT_EQ(load("host0:\\dir\\GAME.ELF;1", 0), 0) << "no execution record";
}

TEST_F(SifElfLoadTest, GuestPathsStayBelowTheirRoot) {
    const std::string root = dir->path().lexically_normal().string();
    EXPECT_EQ(resolveSifHostPath("host0:\\dir\\GAME.ELF;1"), root + "/dir/GAME.ELF");
    // Going up is allowed while the result stays at or below the root: /a/.. cancels out here, but
    // a/../../ two lines on ends one level above and resolves to an empty string.
    EXPECT_EQ(resolveSifHostPath("host0:/a/../b.elf"), root + "/b.elf");
    EXPECT_EQ(resolveSifHostPath("host0:../escape.elf"), "");
    EXPECT_EQ(resolveSifHostPath("host0:a/../../escape.elf"), "");
    EXPECT_EQ(resolveSifHostPath("rom0:OSDSYS"), "");
    testing::internal::CaptureStderr();
    // The target exists as dir/GAME.ELF under the root, so a resolver that merely dropped the
    // leading .. would load it. The path must be refused instead.
    EXPECT_EQ(load("host0:../dir/GAME.ELF"), -1);
    EXPECT_EQ(load("rom0:OSDSYS"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "unresolvable paths fail without a line";
}

// Program header 0 is the RDRAM segment (memsz 0x160 in the fixture's layout is not
// assumed: each patch reads it), program header 1 the scratchpad segment.
constexpr size_t kPh0 = 52, kPh1 = 84;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(SifElfLoadTest, SegmentBoundsAreCheckedToTheByte) {
    std::string err;
    // The address is chosen so that the segment ends exactly at 32 MiB: a memory size of 0x160
    // gives 0x1FFFEA0. The next case ends one byte later and must fail.
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh0 + 8, 0x2000000u - get32(b, kPh0 + 20)); }, err), 0)
        << err;
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh0 + 8, 0x2000001u - get32(b, kPh0 + 20)); }, err), -1);
    EXPECT_NE(err.find("reason=ELF RDRAM segment out of range"), std::string::npos) << err;
    // The same pair of cases for the 16 KiB scratchpad, whose end is 0x70004000. The failing one
    // also sets bit 31 of the address, and its reason shows that it is still judged as scratchpad.
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh1 + 8, 0x70004000u - get32(b, kPh1 + 20)); }, err), 0)
        << err;
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh1 + 8, 0xF0004001u - get32(b, kPh1 + 20)); }, err), -1);
    EXPECT_NE(err.find("reason=ELF scratchpad segment out of range"), std::string::npos) << err;
    // A TLB-mapped address with no TLB entry is refused, not thrown.
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh0 + 8, 0xC0000000u); }, err), -1);
    EXPECT_NE(err.find("reason=ELF RDRAM segment out of range"), std::string::npos) << err;
    // KSEG0 loads at the physical offset.
    EXPECT_EQ(loadPatched([](std::vector<uint8_t>& b) { put32(b, kPh0 + 8, 0x80400000u); }, err), 0) << err;
    // The first byte of the segment must equal the file byte at the offset given in program header
    // 0.
    EXPECT_EQ(rdram[0x400000], readAll(dir->path() / "dir" / "GAME.ELF")[get32(readAll(dir->path() / "dir" / "GAME.ELF"), kPh0 + 4)]);
}

TEST_F(SifElfLoadTest, BrokenHeadersAreRefusedWithTheirReason) {
    // Each patch breaks one thing, and the reason text shows which check caught it. Byte 18 starts
    // the machine field, where 3 means x86, and offset 28 holds the file position of the program
    // headers. Cutting the file to 40 bytes leaves less than a full 52-byte header.
    struct Case {
        void (*patch)(std::vector<uint8_t>&);
        const char* reason;
    } cases[] = {
        {[](std::vector<uint8_t>& b) { b[18] = 3; }, "not a MIPS executable ELF"},
        {[](std::vector<uint8_t>& b) { put32(b, kPh0 + 16, get32(b, kPh0 + 20) + 1); }, "ELF segment filesz > memsz"},
        {[](std::vector<uint8_t>& b) { put32(b, 28, 0xFFFFFFF0u); }, "failed to read ELF program headers"},
        {[](std::vector<uint8_t>& b) { put32(b, kPh0 + 4, 0xFFFFFF00u); }, "failed to read ELF segment payload"},
        {[](std::vector<uint8_t>& b) {
             // File sizes are cleared along with memory sizes, since a file size above the memory
             // size is refused for a different reason.
             put32(b, kPh0 + 20, 0);
             put32(b, kPh0 + 16, 0);
             put32(b, kPh1 + 20, 0);
             put32(b, kPh1 + 16, 0);
         },
         "ELF has no loadable segments"},
        {[](std::vector<uint8_t>& b) { b.resize(40); }, "failed to read ELF header"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(loadPatched(c.patch, err), -1) << c.reason;
        EXPECT_NE(err.find(std::string("reason=") + c.reason), std::string::npos) << err;
    }
}

TEST_F(SifElfLoadTest, WithoutRegInfoTheCallersGpIsReported) {
    std::string err;
    // The REGINFO program header and the MIPS_REGINFO section both turned into other types.
    writePatched([](std::vector<uint8_t>& b) {
        // Header 2 starts at 52 + 2 * 32 = 116 with its type field; 4 makes it a note.
        put32(b, 52 + 2 * 32, 4);
        // Offset 32 holds the section table's file position and offset 48 its 16-bit entry count.
        // Entries are 40 bytes with the type at +4; the register info type 0x70000006 becomes 1,
        // plain program data.
        const uint32_t shoff = get32(b, 32);
        const uint16_t shnum = static_cast<uint16_t>(b[48] | (b[49] << 8));
        for (uint32_t j = 0; j < shnum; ++j)
            if (get32(b, shoff + 40 * j + 4) == 0x70000006u) put32(b, shoff + 40 * j + 4, 1);
    });
    ASSERT_EQ(load("host0:patched.elf"), 0);
    uint32_t gp;
    // The second word of the execution record is gp, which must now be the value SetUp put in the
    // register.
    std::memcpy(&gp, rdram + 0x300004, 4);
    EXPECT_EQ(gp, 0x11110000u);
}

}  // namespace
