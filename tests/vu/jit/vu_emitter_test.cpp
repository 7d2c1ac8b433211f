// The emitter's encodings decoded by the GNU disassembler (and decoded again by llvm-mc):
// every form for every register number and a set of displacements must come back as
// the intended instruction and operands, one instruction per form.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/x64_objdump.h"
#include "vu/jit/vu_emitter.h"

namespace {

using lqtest::kX64Cond;
using lqtest::kX64Reg16;
using lqtest::kX64Reg8;

std::string hex(int64_t v) { return lqtest::x64Hex(v); }
std::string xmm(int n) { return "xmm" + std::to_string(n); }
std::string r32(int n) { return lqtest::kX64Reg32[n]; }
std::string r64(int n) { return lqtest::kX64Reg64[n]; }
std::string mem(int base, int32_t disp) { return lqtest::x64MemText(base, disp); }
// Takes index and scale ahead of the displacement, while x64MemText wants the displacement second.
// The scale is an exponent: 3 prints *8.
std::string memSib(int base, int index, int scale, int32_t disp) { return lqtest::x64MemText(base, disp, index, scale); }

using Case = lqtest::X64Form<VuEmitter>;

// Both sides of the one-byte limits: 127 and -128 still fit a disp8, 128 and -129 need a disp32.
// Zero needs no displacement except with an rbp or r13 base.
const int32_t kDisps[] = {0, 1, 127, 128, -128, -129, 0x1234};

// Pairs each expected text with the call that should produce it. The calls run long after the
// loops have ended, so the lambdas in them capture by value. The list has 7105 forms; at 15 bytes
// or fewer each, they fit the shared buffer of 1 MiB with room to spare.
std::vector<Case> buildCases() {
    std::vector<Case> c;
    auto add = [&](std::string text, std::function<void(VuEmitter&)> f) { c.push_back({std::move(text), std::move(f)}); };
    for (int a = 0; a < 16; ++a) {
        // As 7 is odd, b also runs through all 16 registers while a does. It never equals a, since
        // 6a + 3 is odd: 0 pairs with 3, 1 with 10, 4 with 15. Swapped operands therefore show up
        // in the text.
        const int b = (a * 7 + 3) & 15;
        // 0x7F is the largest immediate that fits a sign-extended byte. 0x80 would turn negative
        // there and needs the 32-bit form, like 0x12345678.
        for (uint32_t imm : {0x7Fu, 0x80u, 0x12345678u}) {
            add("add " + r32(a) + "," + hex(imm), [=](VuEmitter& e) { e.addImm32(a, static_cast<int32_t>(imm)); });
            add("add " + r64(a) + "," + hex(imm), [=](VuEmitter& e) { e.addImm64(a, static_cast<int32_t>(imm)); });
            add("and " + r32(a) + "," + hex(imm), [=](VuEmitter& e) { e.andImm32(a, imm); });
            add("or " + r32(a) + "," + hex(imm), [=](VuEmitter& e) { e.orImm32(a, imm); });
            add("cmp " + r32(a) + "," + hex(imm), [=](VuEmitter& e) { e.cmpImm32(a, imm); });
            add("test " + r32(a) + "," + hex(imm), [=](VuEmitter& e) { e.testImm32(a, imm); });
        }
        add("shl " + r32(a) + ",0x5", [=](VuEmitter& e) { e.shlImm(a, 5); });
        add("shr " + r32(a) + ",0x3", [=](VuEmitter& e) { e.shrImm(a, 3); });
        add("and " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.andReg32(a, b); });
        add("or " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.orReg32(a, b); });
        add("xor " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.xorReg32(a, b); });
        add("cmp " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.cmpReg32(a, b); });
        add("test " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.testReg32(a, b); });
        add("mov " + r32(a) + "," + r32(b), [=](VuEmitter& e) { e.movReg32(a, b); });
        add("cmp " + r64(a) + "," + r64(b), [=](VuEmitter& e) { e.cmpReg64(a, b); });
        add("mov " + r64(a) + "," + r64(b), [=](VuEmitter& e) { e.movReg64(a, b); });
        // movabs is objdump's name for the mov with a full 64-bit immediate, and this value does
        // not fit in 32 bits.
        add("movabs " + r64(a) + ",0x123456789abcdef0", [=](VuEmitter& e) { e.movImm64(a, 0x123456789ABCDEF0ull); });
        add("mov " + r32(a) + ",0x12345678", [=](VuEmitter& e) { e.movImm32(a, 0x12345678u); });
        add("movsx " + r32(a) + "," + kX64Reg16[b], [=](VuEmitter& e) { e.movsxReg16(a, b); });
        add("movzx " + r32(a) + "," + kX64Reg16[b], [=](VuEmitter& e) { e.movzxReg16(a, b); });
        // The condition is the first argument, the register the second. Together with the next
        // line, each register is set under two different conditions. Registers 4 to 7 need a REX
        // prefix, or the same numbers would mean ah, ch, dh and bh.
        add(std::string("set") + kX64Cond[a] + " " + kX64Reg8[a], [=](VuEmitter& e) { e.setcc(a, a); });
        add(std::string("set") + kX64Cond[b] + " " + kX64Reg8[a], [=](VuEmitter& e) { e.setcc(b, a); });
        add("push " + r64(a), [=](VuEmitter& e) { e.push(a); });
        add("pop " + r64(a), [=](VuEmitter& e) { e.pop(a); });
        // Vector register-register forms (xmm numbers 0-15 in every position).
        const int x1 = b, x2 = (a + 5) & 15;
        // Opcode bytes with the names they must decode to. These go through the methods without a
        // mandatory prefix, the integer list below through those with 66; the opcode byte alone
        // does not settle the instruction.
        const std::pair<uint8_t, const char*> ps[] = {{0x58, "vaddps"}, {0x5C, "vsubps"}, {0x59, "vmulps"},
                                                      {0x5D, "vminps"}, {0x5F, "vmaxps"}, {0x57, "vxorps"},
                                                      {0x54, "vandps"}};
        for (auto [op, name] : ps)
            add(std::string(name) + " " + xmm(a) + "," + xmm(x1) + "," + xmm(x2),
                [=](VuEmitter& e) { e.vexPsRegRegReg(op, a, x1, x2); });
        const std::pair<uint8_t, const char*> i66[] = {{0xDB, "vpand"}, {0xDF, "vpandn"}, {0xEB, "vpor"},
                                                       {0xEF, "vpxor"}, {0x76, "vpcmpeqd"}, {0x66, "vpcmpgtd"}};
        for (auto [op, name] : i66)
            add(std::string(name) + " " + xmm(a) + "," + xmm(x1) + "," + xmm(x2),
                [=](VuEmitter& e) { e.vex66RegRegReg(op, a, x1, x2); });
        // The mask has one bit per lane: 10 is binary 1010 and takes lanes 1 and 3 from the second
        // source. The text gives it in hex, as 0xa.
        add("vblendps " + xmm(a) + "," + xmm(x1) + "," + xmm(x2) + ",0xa", [=](VuEmitter& e) { e.vblendps(a, x1, x2, 10); });
        add("vpermilps " + xmm(a) + "," + xmm(x1) + ",0x55", [=](VuEmitter& e) { e.vpermilps(a, x1, 0x55); });
        add("vpshufd " + xmm(a) + "," + xmm(x1) + ",0xaa", [=](VuEmitter& e) { e.vpshufd(a, x1, 0xAA); });
        add("vmovd " + xmm(a) + "," + r32(b), [=](VuEmitter& e) { e.vmovdToXmm(a, b); });
        add("vmovmskps " + r32(a) + "," + xmm(x1), [=](VuEmitter& e) { e.vmovmskps(a, x1); });
        add("vpmovmskb " + r32(a) + "," + xmm(x1), [=](VuEmitter& e) { e.vpmovmskb(a, x1); });
        add("vptest " + xmm(a) + "," + xmm(x1), [=](VuEmitter& e) { e.vptest(a, x1); });
        add("vsqrtss " + xmm(a) + "," + xmm(x1) + "," + xmm(x2), [=](VuEmitter& e) { e.vsqrtss(a, x1, x2); });

        // Memory forms: every register as the base with every displacement of the set.
        for (int32_t d : kDisps) {
            // Since a takes each register as the base, the special cases are among them: 4 and 12
            // need a SIB byte, and 5 and 13 cannot go without a displacement.
            const std::string m = mem(a, d);
            // The data register is never the base, so exchanged ModRM fields would change the
            // text.
            const int r = b;
            add("cmp " + r64(r) + ",QWORD PTR " + m, [=](VuEmitter& e) { e.cmpRegMem64(r, a, d); });
            add("and " + r32(r) + ",DWORD PTR " + m, [=](VuEmitter& e) { e.andRegMem32(r, a, d); });
            // The pair covers both immediate sizes: 0x7f fits the byte form, 0x12345678 needs four
            // bytes. An immediate comes after the displacement, so each size is tried behind each
            // displacement length.
            add("cmp DWORD PTR " + m + ",0x7f", [=](VuEmitter& e) { e.cmpMemImm32(a, d, 0x7F); });
            add("cmp DWORD PTR " + m + ",0x12345678", [=](VuEmitter& e) { e.cmpMemImm32(a, d, 0x12345678); });
            add("cmp BYTE PTR " + m + ",0x0", [=](VuEmitter& e) { e.cmpMemImm8(a, d, 0); });
            add("mov " + r32(r) + ",DWORD PTR " + m, [=](VuEmitter& e) { e.movLoad32(r, a, d); });
            add("mov " + r64(r) + ",QWORD PTR " + m, [=](VuEmitter& e) { e.movLoad64(r, a, d); });
            add("mov DWORD PTR " + m + "," + r32(r), [=](VuEmitter& e) { e.movStore32(a, d, r); });
            add("mov QWORD PTR " + m + "," + r64(r), [=](VuEmitter& e) { e.movStore64(a, d, r); });
            add("mov WORD PTR " + m + "," + kX64Reg16[r], [=](VuEmitter& e) { e.movStore16(a, d, r); });
            add("mov DWORD PTR " + m + ",0x12345678", [=](VuEmitter& e) { e.movStoreImm32(a, d, 0x12345678); });
            add("mov BYTE PTR " + m + ",0x5", [=](VuEmitter& e) { e.movStoreImm8(a, d, 5); });
            add("movsx " + r32(r) + ",WORD PTR " + m, [=](VuEmitter& e) { e.movsxWordMem(r, a, d); });
            add("movzx " + r32(r) + ",WORD PTR " + m, [=](VuEmitter& e) { e.movzxWordMem(r, a, d); });
            add("movzx " + r32(r) + ",BYTE PTR " + m, [=](VuEmitter& e) { e.movzxByteMem(r, a, d); });
            // lea reads no memory, so objdump prints no size keyword in front of the address.
            add("lea " + r32(r) + "," + m, [=](VuEmitter& e) { e.leaRegMem32(r, a, d); });
            add("lea " + r64(r) + "," + m, [=](VuEmitter& e) { e.leaRegMem64(r, a, d); });
            for (auto [op, name] : ps)
                add(std::string(name) + " " + xmm(r) + "," + xmm(x2) + ",XMMWORD PTR " + m,
                    [=](VuEmitter& e) { e.vexPsRegRegMem(op, r, x2, a, d); });
            for (auto [op, name] : i66)
                add(std::string(name) + " " + xmm(r) + "," + xmm(x2) + ",XMMWORD PTR " + m,
                    [=](VuEmitter& e) { e.vex66RegRegMem(op, r, x2, a, d); });
            add("vmovups " + xmm(r) + ",XMMWORD PTR " + m, [=](VuEmitter& e) { e.vmovupsLoad(r, a, d); });
            add("vmovups XMMWORD PTR " + m + "," + xmm(r), [=](VuEmitter& e) { e.vmovupsStore(a, d, r); });
            add("vmovdqu " + xmm(r) + ",XMMWORD PTR " + m, [=](VuEmitter& e) { e.vmovdquLoad(r, a, d); });
            add("vbroadcastss " + xmm(r) + ",DWORD PTR " + m, [=](VuEmitter& e) { e.vbroadcastss(r, a, d); });
            add("vextractps DWORD PTR " + m + "," + xmm(r) + ",0x2", [=](VuEmitter& e) { e.vextractpsStore(a, d, r, 2); });
            add("vblendps " + xmm(r) + "," + xmm(x2) + ",XMMWORD PTR " + m + ",0x5",
                [=](VuEmitter& e) { e.vblendpsMem(r, x2, a, d, 5); });
        }
        // Indexed forms: rsp cannot be an index.
        for (int idx = 0; idx < 16; ++idx) {
            // Index 4 without the REX extension bit means no index at all. r12 shares those low
            // three bits but has the extension bit set, so 12 stays in the loop.
            if (idx == 4) continue;
            // Over the indexes, r meets low and high registers, so the three extension bits for
            // data, index and base occur in many mixes.
            const int r = (a + idx) & 15;
            // One value for each displacement length: none, one byte, four bytes.
            for (int32_t d : {0, 0x40, 0x400}) {
                // movsxWordSib takes no scale and must come out as *1, while the movzx form is
                // given scale 1 and must print *2.
                add("movsx " + r32(r) + ",WORD PTR " + memSib(a, idx, 0, d),
                    [=](VuEmitter& e) { e.movsxWordSib(r, a, idx, d); });
                add("movzx " + r32(r) + ",WORD PTR " + memSib(a, idx, 1, d),
                    [=](VuEmitter& e) { e.movzxWordSib(r, a, idx, 1, d); });
            }
            add("vmovups " + xmm(r) + ",XMMWORD PTR " + memSib(a, idx, 0, 0),
                [=](VuEmitter& e) { e.vmovupsLoadSib(r, a, idx); });
            add("vmovups XMMWORD PTR " + memSib(a, idx, 0, 0) + "," + xmm(r),
                [=](VuEmitter& e) { e.vmovupsStoreSib(a, idx, r); });
            // The index is scaled by 8, the size of a pointer, so it counts entries of a jump
            // table.
            add("jmp QWORD PTR " + memSib(a, idx, 3, 0), [=](VuEmitter& e) { e.jmpMemIndex8(a, idx); });
        }
    }
    add("ret", [](VuEmitter& e) { e.ret(); });
    return c;
}

TEST(VuEmitterObjdump, EveryFormDecodesAsIntended) {
    const auto cases = buildCases();
    // An empty answer means the emitter overflowed its buffer; there is then nothing for the
    // second decoder to read.
    const std::vector<uint8_t> code = lqtest::expectFormsDecodeAsIntended(cases);
    ASSERT_FALSE(code.empty());
    lqtest::TempDir dir;

    // llvm-mc as a second decoder: the same bytes give as many instructions, none invalid.
    std::string hexText;
    // llvm-mc takes its input as text, one 0x number per byte with blanks between.
    for (uint8_t b : code) hexText += hex(b) + " ";
    const auto input = dir / "code.txt";
    std::ofstream(input) << hexText << "\n";
    // The shell is there for the input redirection; the quotes keep the path in one piece.
    const auto mc = lqtest::runProcess("/bin/sh", {"-c", "llvm-mc-14 --disassemble -triple=x86_64 < '" +
                                                           input.string() + "'"});
    ASSERT_EQ(mc.exitCode, 0) << mc.err;
    // Bytes that llvm-mc cannot decode are reported as text on its error stream, so the exit code
    // is not the only sign. The message is cut to 400 characters to keep a failure readable.
    EXPECT_EQ(mc.err.find("invalid"), std::string::npos) << mc.err.substr(0, 400);
    // Instructions are the lines that start with a tab; a tab followed by a dot is a directive
    // such as .text and is not counted.
    size_t lines = 0;
    std::istringstream in(mc.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '\t' && line[1] != '.') ++lines;
    EXPECT_EQ(lines, cases.size());
}

// Encoding rules that the decoded text alone does not show.
using BytesCase = lqtest::X64BytesCase<VuEmitter>;

// Compares exact bytes, because a longer encoding can read the same: [rbx+0x7f] with a four-byte
// displacement gives the same text as with one byte.
class VuEmitterBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(VuEmitterBytes, ShortestForm) { EXPECT_EQ(lqtest::x64BytesOf(GetParam()), GetParam().bytes); }

using namespace vujit;
// In 8B 43 7F the ModRM byte 43 says one-byte displacement, register 0, base 3; at 128 it becomes
// 83 with four bytes behind it. For Vex3Prefix, registers 9, 12 and 10 are all above 7, and their
// extension bits are stored inverted, so only map 2 is left: 02. The last byte is W (80), the
// inverted 3 (60) and prefix code 1, which makes E1.
INSTANTIATE_TEST_SUITE_P(
    Rules, VuEmitterBytes,
    ::testing::Values(
        BytesCase{"Disp127IsDisp8", [](VuEmitter& e) { e.movLoad32(rax, rbx, 127); }, {0x8B, 0x43, 0x7F}},
        BytesCase{"Disp128IsDisp32", [](VuEmitter& e) { e.movLoad32(rax, rbx, 128); }, {0x8B, 0x83, 0x80, 0, 0, 0}},
        BytesCase{"DispMinus128IsDisp8", [](VuEmitter& e) { e.movLoad32(rax, rbx, -128); }, {0x8B, 0x43, 0x80}},
        BytesCase{"R13ZeroDispHasDisp8", [](VuEmitter& e) { e.movLoad64(rax, r13, 0); }, {0x49, 0x8B, 0x45, 0x00}},
        BytesCase{"RbpZeroDispHasDisp8", [](VuEmitter& e) { e.movLoad32(rcx, rbp, 0); }, {0x8B, 0x4D, 0x00}},
        BytesCase{"R12BaseHasSib", [](VuEmitter& e) { e.movLoad32(rax, r12, 0); }, {0x41, 0x8B, 0x04, 0x24}},
        BytesCase{"RspBaseHasSib", [](VuEmitter& e) { e.leaRegMem64(rcx, rsp, 48); }, {0x48, 0x8D, 0x4C, 0x24, 0x30}},
        BytesCase{"Lea32NoRexLowRegs", [](VuEmitter& e) { e.leaRegMem32(rdx, rax, 16); }, {0x8D, 0x50, 0x10}},
        BytesCase{"Lea32RexHighRegs", [](VuEmitter& e) { e.leaRegMem32(r8, rax, 16); }, {0x44, 0x8D, 0x40, 0x10}},
        BytesCase{"Lea64RexW", [](VuEmitter& e) { e.leaRegMem64(rax, r13, 21); }, {0x49, 0x8D, 0x45, 0x15}},
        BytesCase{"AddImm8", [](VuEmitter& e) { e.addImm64(r13, 5); }, {0x49, 0x83, 0xC5, 0x05}},
        BytesCase{"AddImm32", [](VuEmitter& e) { e.addImm32(rax, 128); }, {0x81, 0xC0, 0x80, 0, 0, 0}},
        BytesCase{"SetccLowNoRex", [](VuEmitter& e) { e.setcc(kCondE, rbx); }, {0x0F, 0x94, 0xC3}},
        BytesCase{"SetccSilRex", [](VuEmitter& e) { e.setcc(kCondE, rsi); }, {0x40, 0x0F, 0x94, 0xC6}},
        BytesCase{"JccPlaceholder", [](VuEmitter& e) { e.jccPlaceholder(kCondNe); }, {0x0F, 0x85, 0, 0, 0, 0}},
        BytesCase{"Vex3Prefix", [](VuEmitter& e) { e.vex3(2, true, 1, 9, 3, 12, 10); }, {0xC4, 0x02 /* ~R ~X ~B */, 0xE1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VuEmitter, FieldPastCapacityIsDroppedWholeAndPositionMoves) {
    uint8_t buf[8];
    // A pattern that none of the writes below contains, so any byte that gets through is seen.
    std::memset(buf, 0xCC, sizeof buf);
    // Capacity 6 and start position 4 leave two bytes. The four-byte field must not be split:
    // bytes 4 and 5 stay untouched, while the position still goes on to 8. It keeps counting past
    // the capacity, and so the overflow can be asked for afterwards.
    VuEmitter e(buf, 6, 4);  // capacity - 2
    e.u32(0x11223344);
    EXPECT_EQ(e.position, 8u);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xCC);
    e.byte(0x55);  // beyond the capacity: dropped
    EXPECT_EQ(e.position, 9u);
    EXPECT_TRUE(e.overflowed());
    for (uint8_t b : buf) EXPECT_EQ(b, 0xCC);
}

TEST(VuEmitter, PatchedRel32LandsOnTarget) {
    uint8_t buf[64] = {};
    VuEmitter e(buf, sizeof buf);
    // at is the offset of the four-byte field, here 2, behind the two opcode bytes.
    const uint64_t at = e.jccPlaceholder(kCondE);
    e.ret();
    e.ret();
    // The distance counts from the end of the jump, 2 + 4 = 6, so target 40 gives 34. Patching
    // writes back into the code and must not move the position, which stays at 6 + 2 for the two
    // ret bytes.
    e.patchRel32(at, buf + 40);
    int32_t rel;
    std::memcpy(&rel, buf + at, 4);
    EXPECT_EQ(buf + at + 4 + rel, buf + 40);
    EXPECT_EQ(e.position, 8u);
}

TEST(VuEmitter, JumpAndCallBeyondTwoGigabytesGoThroughRax) {
    uint8_t buf[32] = {};
    VuEmitter e(buf, sizeof buf);
    // A rel32 is signed and reaches 0x7FFFFFFF forward, so this distance is out of range.
    const uint64_t far = reinterpret_cast<uint64_t>(buf) + 0x90000000ull;
    e.jumpTo(reinterpret_cast<void*>(far));
    // Ten bytes for loading the address into rax (48 B8 and eight bytes) and two for the jump
    // through it (FF E0). Whatever rax held before is lost.
    ASSERT_EQ(e.position, 12u);
    EXPECT_EQ(buf[0], 0x48);
    EXPECT_EQ(buf[1], 0xB8);
    uint64_t imm;
    std::memcpy(&imm, buf + 2, 8);
    EXPECT_EQ(imm, far);
    EXPECT_EQ(buf[10], 0xFF);
    EXPECT_EQ(buf[11], 0xE0);
    // A new emitter starts at 0 and writes over the same buffer. Only the last byte tells call rax
    // (D0) from jmp rax (E0).
    VuEmitter c(buf, sizeof buf);
    c.callAbs(reinterpret_cast<void*>(far));
    EXPECT_EQ(buf[11], 0xD0);

    // Within reach: one rel32 form measured from the end of the instruction.
    VuEmitter n(buf, sizeof buf);
    // The jump is 5 bytes long, so the distance is exactly 0x7FFFFFFF, the farthest that still
    // fits.
    n.jumpTo(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(buf) + 0x7FFFFFFFull + 5));
    EXPECT_EQ(n.position, 5u);
    EXPECT_EQ(buf[0], 0xE9);
    VuEmitter m(buf, sizeof buf);
    // One byte farther than above: the distance would be 0x80000000, so the call falls back to the
    // 12-byte form through rax.
    m.callAbs(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(buf) + 0x7FFFFFFFull + 6));
    EXPECT_EQ(m.position, 12u);
}

}  // namespace
