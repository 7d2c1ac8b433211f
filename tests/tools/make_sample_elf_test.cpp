/*
 * Runs the make_sample_elf tool and checks the ELF file it writes from several sides: readelf's
 * headers and sections, objdump's disassembly, raw words picked out of the file, and the runtime's
 * own loader. The fixture produces a new file for each of its tests and keeps both the path, for
 * the external programs, and the bytes, for direct reads. Expected positions come from the layout
 * constants, which are turned into file offsets segment by segment. The tool's refusals are tested
 * without the fixture, as they leave no file to look at.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/elf_loader.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "tools/sample_elf_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace sample_elf;

const std::string kTool = LQ_BINARY_DIR "/tools/make_sample_elf";

using lqtest::onPath;

// The main function table's range for the boot executable.
constexpr uint32_t kTableBase = 0x100008;
// Exclusive end: the code segment may finish exactly here.
constexpr uint32_t kTableEnd = 0x27CAD4;

struct LoadSegment {
    uint64_t offset, vaddr, filesz, memsz, align;
    std::string flags;
};

// Copies rather than casts, as the offset need not be aligned. There is no bounds check, so the
// caller keeps at + 4 within the file. The word comes out in host order, which matches the file on
// a little-endian host.
uint32_t wordAt(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

class MakeSampleElfTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can take a finished file
    // and its bytes for granted.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
        // TheRuntimeLoadsIt expects the loaded module to carry this file name.
        elf_ = dir_ / "PLIM.01E";
        const lqtest::ProcessResult r = lqtest::runProcess(kTool, {elf_.string()});
        ASSERT_EQ(0, r.exitCode) << r.err;
        bytes_ = lqtest::readFile(elf_);
    }

    lqtest::ProcessResult tool(const std::string& program, std::vector<std::string> args) {
        args.push_back(elf_.string());
        return lqtest::runProcess(onPath(program), args);
    }

    // The value after "<label>:" in readelf's file-header listing.
    static std::string headerField(const std::string& listing, const std::string& label) {
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            // The first line with the label wins, so the file header must come before other
            // listings in the same output. A label that is not found gives an empty string.
            const size_t at = line.find(label + ":");
            if (at == std::string::npos) continue;
            std::string value = line.substr(at + label.size() + 1);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        return {};
    }

    static std::vector<LoadSegment> loadSegments(const std::string& listing) {
        std::vector<LoadSegment> segs;
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string type, off, va, pa, fsz, msz;
            // Headings and section rows share the listing; they fail either the six-word read or
            // the comparison with LOAD.
            if (!(l >> type >> off >> va >> pa >> fsz >> msz) || type != "LOAD") continue;
            LoadSegment s{std::stoull(off, nullptr, 16), std::stoull(va, nullptr, 16), std::stoull(fsz, nullptr, 16),
                          std::stoull(msz, nullptr, 16), 0, {}};
            std::string rest;
            std::getline(l, rest);
            // The flags can contain a blank, so they cannot be read as one word. The alignment is
            // the next 0x, and what stands before it is the flags: " R E 0x10" splits at 5 into "R
            // E" and 16.
            const size_t align = rest.find("0x");
            s.align = std::stoull(rest.substr(align), nullptr, 16);
            s.flags = rest.substr(0, align);
            s.flags.erase(0, s.flags.find_first_not_of(' '));
            s.flags.erase(s.flags.find_last_not_of(' ') + 1);
            segs.push_back(s);
        }
        return segs;
    }

    lqtest::TempDir dir_;
    fs::path elf_;
    std::string bytes_;
};

TEST_F(MakeSampleElfTest, ReadelfSeesAnEeExecutableWithCodeAndDataSegments) {
    const lqtest::ProcessResult r = tool("readelf", {"-h", "-l", "-S", "-W"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    // readelf can warn on its error stream and still exit with 0, so the exit code alone is not
    // enough.
    EXPECT_EQ("", r.err) << "readelf found the file inconsistent";
    EXPECT_EQ("ELF32", headerField(r.out, "Class"));
    EXPECT_EQ("2's complement, little endian", headerField(r.out, "Data"));
    EXPECT_EQ("EXEC (Executable file)", headerField(r.out, "Type"));
    EXPECT_EQ("MIPS R3000", headerField(r.out, "Machine"));  // e_machine 8
    EXPECT_EQ("0x100008", headerField(r.out, "Entry point address"));
    EXPECT_NE(std::string::npos, headerField(r.out, "Flags").find("5900"));

    const std::vector<LoadSegment> segs = loadSegments(r.out);
    ASSERT_EQ(2u, segs.size()) << r.out;
    const LoadSegment& code = segs[0];
    EXPECT_EQ("R E", code.flags);
    EXPECT_EQ(kEntry, code.vaddr);
    EXPECT_GE(code.vaddr, kTableBase);
    EXPECT_LE(code.vaddr + code.memsz, kTableEnd);
    // Equal sizes mean this segment has no zero-filled tail, unlike the data segment below.
    EXPECT_EQ(code.filesz, code.memsz);
    EXPECT_GT(code.filesz, 0u);

    const LoadSegment& data = segs[1];
    EXPECT_EQ("RW", data.flags);
    EXPECT_EQ(kDataBase, data.vaddr);
    EXPECT_EQ(kDataFileSize, data.filesz);
    EXPECT_EQ(kDataMemSize, data.memsz);
    EXPECT_GT(data.memsz, data.filesz);  // a bss part

    for (const LoadSegment& s : segs) {
        EXPECT_LE(s.offset + s.filesz, bytes_.size());
        // ELF asks for file offset and address to agree modulo the alignment, so that a segment
        // can be mapped page by page.
        EXPECT_EQ(s.offset % s.align, s.vaddr % s.align);
    }
}

TEST_F(MakeSampleElfTest, CodeDisassemblesToTheSampleProgram) {
    const lqtest::ProcessResult r = tool("mipsel-linux-gnu-objdump", {"-d"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("(bad)")) << r.out;
    // Finds the listing line that begins with the address; the colon in the key keeps a longer
    // number from matching. Tabs become blanks and one blank is added at the end, so that an
    // instruction without operands, such as syscall, can still be found as a whole word.
    auto at = [&](uint32_t address) {
        std::ostringstream key;
        key << std::hex << address << ":";
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.rfind(key.str(), 0) == 0) {
                std::replace(line.begin(), line.end(), '\t', ' ');
                return line + " ";
            }
        }
        return std::string("missing");
    };
    // The mnemonic must match as a whole word, the operands only as a part of the line. An empty
    // operand string therefore asks for nothing more, and "t1," checks just the register of a
    // branch.
    auto expectAt = [&](uint32_t address, const char* mnemonic, const char* operands) {
        const std::string line = at(address);
        EXPECT_NE(std::string::npos, line.find(std::string(" ") + mnemonic + " ")) << line;
        EXPECT_NE(std::string::npos, line.find(operands)) << line;
    };
    // This makes gp 0x280000, and the routines below reach their data by small offsets from it,
    // such as 4(gp). The places looked at follow the layout constants, but the jump targets are
    // literals: when a routine moves, the lines that jump to it must change too.
    expectAt(kEntry, "lui", "gp,0x28");
    expectAt(kEntry + 12, "jal", "0x100040");  // main
    expectAt(kEntry + 28, "syscall", "");       // Exit
    expectAt(kGuestMain + 0x1C, "jal", "0x100180");  // the kernel scene's flag and alarm
    expectAt(kGuestMain + 0x58, "syscall", "");  // AddIntcHandler
    expectAt(kGuestMain + 0x68, "jal", "0x100200");  // the display
    expectAt(kGuestMain + 0x78, "jal", "0x100240");  // the frame loop draws the picture,
    // The instruction after a MIPS jump runs before the callee's first one, so the argument is in
    // place in time. objdump prints the immediate in decimal, hence to_string.
    expectAt(kGuestMain + 0x7C, "li", ("a1," + std::to_string(kScenePacketQwc)).c_str());  // delay slot
    expectAt(kGuestMain + 0x80, "jal", "0x100140");  // waits for the vertical blank
    // A backward branch: main starts at 0x100040, so this is 0x1000cc, and the target is main +
    // 0x74, just ahead of the call that draws the picture.
    expectAt(kGuestMain + 0x8C, "bgtz", "0x1000b4");
    expectAt(kGuestMain + 0x94, "jal", "0x1001c0");  // then for the event flag
    expectAt(kGuestMain + 0xB4, "jr", "ra");
    expectAt(kWorkerThread, "lw", "s0,4(gp)");
    // The kernel takes the number of the call in v1, so this line tells which syscall follows.
    expectAt(kWorkerThread + 0x20, "li", "v1,82");  // SetEventFlag
    expectAt(kWaitVblank + 8, "syscall", "");
    expectAt(kWaitVblank + 12, "jr", "ra");
    expectAt(kKernelSceneStart + 0x20, "li", "v1,24");  // SetAlarm
    expectAt(kKernelSceneFinish + 0x10, "li", "v1,86");  // WaitEventFlag
    expectAt(kAlarmHandler + 0x0C, "li", "v1,-83");      // iSetEventFlag
    // t0 becomes 0x12000000, the base of the GS's privileged registers. PMODE is at offset 0 and
    // DISPLAY1 at 128, which is 0x80.
    expectAt(kPictureSetup, "lui", "t0,0x1200");
    expectAt(kPictureSetup + 0x04, "ld", "t1,144(gp)");  // PMODE's value
    expectAt(kPictureSetup + 0x08, "sd", "t1,0(t0)");
    expectAt(kPictureSetup + 0x20, "sd", "t1,128(t0)");  // DISPLAY1
    // j leaves ra alone, so sceDmaSendN returns straight to the caller of this routine.
    expectAt(kDrawPacket + 0x08, "j", "0x1002f8");  // sceDmaSendN as a tail call,
    expectAt(kDrawPacket + 0x0C, "li", "a0,2");      // on the GIF channel
    expectAt(kLibraryScene + 0x54, "jal", "0x100308");  // library_text once the message checks out
    expectAt(kLibraryText + 0x24, "jal", "0x1002f0");   // sprintf
    expectAt(kLibraryText + 0x40, "jal", "0x1002d8");   // strcmp of the caption
    expectAt(kLibraryText + 0x54, "jal", "0x100300");   // sceGsPutDispEnv
    expectAt(kLibraryText + 0x70, "jal", "0x1002e8");   // memcpy of the packet
    expectAt(kLibraryText + 0x80, "jr", "ra");
    expectAt(kLibraryScene + 0x60, "j", "0x1003b8");  // then input_setup, as a tail call
    expectAt(kInputSetup + 0x08, "syscall", "");       // CreateSema
    expectAt(kInputThread + 0x00, "jal", "0x1003a0");  // scePadInit
    expectAt(kInputThread + 0x10, "jal", "0x1003a8");  // scePadPortOpen
    expectAt(kInputThread + 0x2C, "jal", "0x1003b0");  // scePadRead
    expectAt(kVblankHandler + 12, "syscall", "");  // iSignalSema
    // From here the setup routines hand over to one another by plain jumps, so each link must hold
    // for the later ones to run at all.
    expectAt(kMovieSetup + 0x44, "j", "0x100b20");     // movie_setup ends in movie_show_setup,
    expectAt(kMovieShowSetup + 0x50, "j", "0x100948");  // and that in sound_setup,
    expectAt(kSoundSetup + 0x08, "jal", "0x101808");   // which resets the IOP,
    expectAt(kSoundSetup + 0x18, "jal", "0x100940");   // loads the sound library
    expectAt(kSoundSetup + 0x20, "bltz", "0x10097c");  // and, when that worked,
    expectAt(kSoundSetup + 0x2C, "jal", "0x100940");   // the tone module
    expectAt(kSoundSetup + 0x3C, "j", "0x100d48");     // then vu_setup, as a tail call
    expectAt(kVuSetup + 0x50, "j", "0x101870");        // which ends in iop_setup,
    expectAt(kIopSetup + 0x50, "j", "0x100a00");       // and that in state_setup
    expectAt(kVuSetup + 0x2C, "syscall", "");           // AddIntcHandler
    expectAt(kVuThread + 0x10, "li", "a0,1");           // the VIF1 channel
    expectAt(kVuThread + 0x18, "jal", "0x100d40");      // sceDmaSend
    expectAt(kMovieThread + 0xD8, "jal", "0x100b00");    // each picture logged goes to movie_upload,
    expectAt(kMovieUpload + 0x14, "j", "0x100d40");      // which sends its chain with sceDmaSend
    expectAt(kMovieUpload + 0x18, "li", "a0,2");         // on the GIF channel;
    expectAt(kMovieShowThread + 0x18, "beqz", "t1,");    // once one was, the show thread
    expectAt(kMovieShowThread + 0x28, "jal", "0x100240");  // draws the sprite every frame
    // The chain is read-only data, not code.
    EXPECT_EQ("missing", at(kVuChainAddr)) << "objdump disassembled the VU chain";
}

TEST_F(MakeSampleElfTest, DataSegmentHoldsTheLayoutValues) {
    // wordAt does not check its offset, so the size has to be settled first.
    ASSERT_GE(bytes_.size(), kDataFileOffset + kDataFileSize);
    // Turns a guest address into a file offset: kDataBase + 4 is read at kDataFileOffset + 4.
    auto data = [&](uint32_t address) { return wordAt(bytes_, kDataFileOffset + (address - kDataBase)); };
    EXPECT_EQ(kFrameCount, data(kFrameCountAddr));
    EXPECT_EQ(kWorkerFrameCount, data(kWorkerFrameCountAddr));
    EXPECT_EQ(kExitCode, data(kExitCodeAddr));
    // This is -1, which is no semaphore id; the event flag's id below starts the same way.
    EXPECT_EQ(0xFFFFFFFFu, data(kVblankSemaAddr));
    EXPECT_EQ(1u, data(kSemaParamAddr + 4));  // max count
    EXPECT_EQ(kWorkerThread, data(kThreadParamAddr + 4));
    EXPECT_EQ(kWorkerStackAddr, data(kThreadParamAddr + 8));
    EXPECT_EQ(kWorkerStackSize, data(kThreadParamAddr + 12));
    // The slot at 16 is the new thread's gp. With kDataBase there, the worker's 4(gp) reads the
    // word at kDataBase + 4.
    EXPECT_EQ(kDataBase, data(kThreadParamAddr + 16));
    // The string is built up to the first zero byte, so this also needs the message to be
    // terminated in the file.
    EXPECT_EQ(std::string(kMessage), std::string(bytes_.data() + kDataFileOffset + (kMessageAddr - kDataBase)));
    EXPECT_LE(kWorkerStackAddr + kWorkerStackSize, kImageEnd);
    EXPECT_EQ(0xFFFFFFFFu, data(kEventFlagIdAddr));
    EXPECT_EQ(0u, data(kEventFlagParamAddr + 8));  // no bits at first
    // A 64-bit value in little-endian order: the low word comes first, the high word four bytes
    // on.
    EXPECT_EQ(static_cast<uint32_t>(kDisplay1), data(kDisplay1ValueAddr));
    EXPECT_EQ(static_cast<uint32_t>(kDisplay1 >> 32), data(kDisplay1ValueAddr + 4));
    EXPECT_LE(kDonePacketAddr + kDonePacketQwc * 16, kWorkerStackAddr);
    // A low bit set in either address survives the OR, so one comparison covers both.
    EXPECT_EQ(0u, (kScenePacketAddr | kDonePacketAddr) % 16);  // DMA takes whole quadwords
    // The scene packet's first tag: PACKED, one A+D register, a write per setup register.
    const uint32_t tagAt = kDataFileOffset + (kScenePacketAddr - kDataBase);
    // The loop count is the low 15 bits; the mask drops bit 15, the end-of-packet flag.
    EXPECT_EQ(uint32_t(std::size(kSceneSetup)), wordAt(bytes_, tagAt) & 0x7FFF);
    // The top four bits hold the register count, 1, and the format bits below them are 0, which is
    // PACKED.
    EXPECT_EQ(0x10000000u, wordAt(bytes_, tagAt + 4));
    EXPECT_EQ(0xEu, wordAt(bytes_, tagAt + 8));
}

TEST_F(MakeSampleElfTest, ReadOnlyDataHoldsTheVuAndMovieThreadsAndTheirChains) {
    // Read-only data lies in the first segment behind the code, so the code's base and file offset
    // apply.
    auto rodata = [&](uint32_t address) { return wordAt(bytes_, kCodeFileOffset + (address - kCodeBase)); };
    EXPECT_EQ(1u, rodata(kVuSemaParamAddr + 4));  // max count
    EXPECT_EQ(kVuThread, rodata(kVuThreadParamAddr + 4));
    EXPECT_EQ(kVuStackAddr, rodata(kVuThreadParamAddr + 8));
    EXPECT_EQ(kDataBase, rodata(kVuThreadParamAddr + 16));
    EXPECT_EQ(0u, kVuChainAddr % 16);
    // The first tag: CNT with the program, whose MPG (in the tag's upper half) loads as
    // many pairs as the tag carries doublewords, at 0.
    const uint32_t lo = rodata(kVuChainAddr), mpg = rodata(kVuChainAddr + 12);
    EXPECT_EQ(1u, (lo >> 28) & 7);
    EXPECT_EQ(0x4Au, mpg >> 24);
    // An instruction pair is 8 bytes and the tag counts quadwords, so 5 quadwords carry 10 pairs.
    // The MPG count has eight bits, so the equality can hold only below 256 pairs.
    EXPECT_EQ(2 * (lo & 0xFFFF), (mpg >> 16) & 0xFF);
    EXPECT_EQ(0u, mpg & 0xFFFF);

    // The movie's show thread, and its chain: per column of macroblocks a CNT tag with
    // the transfer's registers and IMAGE tag, then a REF tag to the column's bytes where
    // sceMpegGetPicture writes them; END last.
    EXPECT_EQ(kMovieShowThread, rodata(kMovieShowThreadParamAddr + 4));
    EXPECT_EQ(kMovieShowStackAddr, rodata(kMovieShowThreadParamAddr + 8));
    EXPECT_EQ(kMovieShowPriority, rodata(kMovieShowThreadParamAddr + 20));
    uint32_t tag = kMovieShowChainAddr;
    for (uint32_t column = 0; column < kMovieColumns; ++column) {
        const uint32_t cnt = rodata(tag);
        EXPECT_EQ(1u, (cnt >> 28) & 7) << "column " << column;
        // A CNT tag's data follows it, so the next tag is one quadword plus the count further on:
        // a count of 6 moves 112 bytes. A REF tag's data lies elsewhere, so only the tag itself is
        // stepped over.
        tag += 16 * (1 + (cnt & 0xFFFF));
        const uint32_t ref = rodata(tag);
        EXPECT_EQ(3u, (ref >> 28) & 7) << "column " << column;
        EXPECT_EQ(kMovieColumnQwc, ref & 0xFFFF);
        EXPECT_EQ(kMovieImageAddr + column * kMovieColumnQwc * 16, rodata(tag + 4));
        tag += 16;
    }
    EXPECT_EQ(7u, (rodata(tag) >> 28) & 7);
    // tag still points at END, so adding its 16 bytes must give the end of the chain. A wrong
    // count in a CNT tag would have led the walk astray before this.
    EXPECT_EQ(kMovieShowChainAddr + kMovieShowChainQwc * 16, tag + 16);

    const lqtest::ProcessResult r = tool("readelf", {"-S", "-W"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::istringstream in(r.out);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.find(" .rodata ") == std::string::npos) continue;
        found = true;
        std::ostringstream addr;
        // readelf prints section addresses as eight hex digits without a prefix.
        addr << std::hex << std::setw(8) << std::setfill('0') << kRodataBase;
        EXPECT_NE(std::string::npos, line.find(addr.str())) << line;
        // The blanks on both sides matter: AX or WA would not match.
        EXPECT_NE(std::string::npos, line.find(" A ")) << line;  // allocated, not executable
    }
    EXPECT_TRUE(found) << r.out;
}

TEST_F(MakeSampleElfTest, TheRuntimeLoadsIt) {
    lqtest::EnvGuard env;
    auto runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize());
    uint8_t* rdram = runtime->memory().getRDRAM();
    // Fills the bss range with a non-zero pattern, so that zeros after loading prove the loader
    // cleared it and did not just find it empty.
    std::memset(rdram + kBssBase, 0xCC, kImageEnd - kBssBase);
    ASSERT_TRUE(loadElf(*runtime, elf_.string()));

    EXPECT_EQ(kEntry, runtime->bootContext().pc);
    EXPECT_EQ(0, std::memcmp(rdram + kDataBase, bytes_.data() + kDataFileOffset, kDataFileSize));
    // The range runs on through the read-only data, which the loader must bring in with the code.
    EXPECT_EQ(0, std::memcmp(rdram + kCodeBase, bytes_.data() + kCodeFileOffset, kRodataEnd - kCodeBase));
    EXPECT_TRUE(std::all_of(rdram + kBssBase, rdram + kImageEnd, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(runtime->memory().isInCodeRegion(kEntry));
    // kCodeEnd is exclusive, so this is the last instruction word.
    EXPECT_TRUE(runtime->memory().isInCodeRegion(kCodeEnd - 4));
    EXPECT_FALSE(runtime->memory().isInCodeRegion(kDataBase));
    ASSERT_EQ(1u, runtime->loadedModules.size());
    EXPECT_EQ("PLIM.01E", runtime->loadedModules[0].name);
    EXPECT_EQ(kCodeBase, runtime->loadedModules[0].baseAddress);
    // The size spans the whole image, with data and bss, not only the code.
    EXPECT_EQ(kImageEnd - kCodeBase, runtime->loadedModules[0].size);
    EXPECT_EQ(kImageEnd + 0x1000, runtime->heap().configuredBase);
}

TEST_F(MakeSampleElfTest, OutputIsTheSameEveryRun) {
    const fs::path again = dir_ / "again.elf";
    // Written under another name, so the comparison also shows that the output path does not find
    // its way into the bytes.
    ASSERT_EQ(0, lqtest::runProcess(kTool, {again.string()}).exitCode);
    EXPECT_EQ(bytes_, lqtest::readFile(again));
}

// Exit code 2 stands for wrong usage and 1 for a file that could not be created; neither may be
// confused with success.
TEST(MakeSampleElfUsage, RefusesBadArgumentsAndUnwritablePaths) {
    const lqtest::ProcessResult none = lqtest::runProcess(kTool, {});
    EXPECT_EQ(2, none.exitCode);
    EXPECT_NE(std::string::npos, none.err.find("usage: make_sample_elf <output path>"));

    lqtest::TempDir dir;
    const lqtest::ProcessResult bad = lqtest::runProcess(kTool, {(dir / "no" / "such" / "folder.elf").string()});
    EXPECT_EQ(1, bad.exitCode);
    EXPECT_NE(std::string::npos, bad.err.find("cannot create"));
}

}  // namespace
