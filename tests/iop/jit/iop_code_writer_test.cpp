// The IOP block compiler's encoders decoded by the GNU disassembler: every form for
// every register number it can take (and bases that need a SIB byte or a displacement)
// must come back as the intended instruction, one instruction per form; and the
// trampoline and a compiled block decode without a single undecodable byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iop/machine/iop_memory.h"
#include "iop/machine/jit/iop_code_writer.h"
#include "iop/machine/jit/iop_jit.h"
#include "tests/support/x64_objdump.h"

using namespace qorv::iop::detail;

namespace {

using lqtest::kX64Cond;
using lqtest::kX64Reg16;
using lqtest::kX64Reg32;
using lqtest::kX64Reg64;
using lqtest::kX64Reg8;
using Case = lqtest::X64Form<CodeWriter>;

std::string hex(int64_t v) { return lqtest::x64Hex(v); }
// x86 cannot use rsp as an index register, so an index of rsp stands for none here and is handed
// on as -1.
std::string mem(Mem m) { return lqtest::x64MemText(m.base, m.disp, m.index != rsp ? m.index : -1, m.scale); }

// Each case pairs the text the disassembler should print with a lambda that emits the instruction.
// The lambdas run after the loops have ended, so they capture registers, operands and immediates
// by value.
std::vector<Case> buildCases() {
    std::vector<Case> c;
    // The displacements sit at the encoding's edges: 127 and -128 are the last to fit one byte,
    // 128 and -129 need four. Over all bases this also meets rsp and r12, which need a SIB byte,
    // and rbp and r13, which need a displacement even when it is 0.
    std::vector<Mem> mems;
    for (uint8_t base = 0; base < 16; ++base)
        for (const int32_t disp : {0, 4, 127, 128, -128, -129, 0x2000})
            mems.push_back(Mem{base, disp});
    // Indexed forms without a displacement. r13 as base must still encode a zero byte for it, and
    // r11 as index needs a REX bit that rax and rcx do not.
    for (uint8_t base : {r12, r13, rbx})
        for (uint8_t index : {rax, rcx, r11})
            for (uint8_t scale : {0, 3}) mems.push_back(Mem{base, 0, index, scale});

    for (uint8_t r = 0; r < 16; ++r) {
        const std::string r32 = kX64Reg32[r], r64 = kX64Reg64[r];
        // The plain 32-bit load and store meet every register with every operand: 112 base and
        // displacement pairs plus 18 indexed ones.
        for (const Mem& m : mems) {
            c.push_back({"mov " + r32 + ",DWORD PTR " + mem(m), [=](CodeWriter& w) { w.load32(r, m); }});
            c.push_back({"mov DWORD PTR " + mem(m) + "," + r32, [=](CodeWriter& w) { w.store32(m, r); }});
        }
        // The other memory forms get three operands that still reach the special cases: an index
        // on r12, rsp with its SIB byte, and r13 with a displacement.
        for (const Mem& m : {Mem{r12, 0, rax, 0}, Mem{rsp, 0}, Mem{r13, 8}}) {
            c.push_back({"mov " + r64 + ",QWORD PTR " + mem(m), [=](CodeWriter& w) { w.load64(r, m); }});
            c.push_back({"mov QWORD PTR " + mem(m) + "," + r64, [=](CodeWriter& w) { w.store64(m, r); }});
            c.push_back({"movzx " + r32 + ",BYTE PTR " + mem(m), [=](CodeWriter& w) { w.loadU8(r, m); }});
            c.push_back({"movsx " + r32 + ",BYTE PTR " + mem(m), [=](CodeWriter& w) { w.loadS8(r, m); }});
            c.push_back({"movzx " + r32 + ",WORD PTR " + mem(m), [=](CodeWriter& w) { w.loadU16(r, m); }});
            c.push_back({"movsx " + r32 + ",WORD PTR " + mem(m), [=](CodeWriter& w) { w.loadS16(r, m); }});
            // Registers 4 to 7 need a REX prefix to mean spl, bpl, sil and dil; without one the
            // same bits name ah, ch, dh and bh.
            c.push_back({"mov BYTE PTR " + mem(m) + "," + kX64Reg8[r], [=](CodeWriter& w) { w.store8(m, r); }});
            c.push_back({"mov WORD PTR " + mem(m) + "," + kX64Reg16[r], [=](CodeWriter& w) { w.store16(m, r); }});
            c.push_back({"cmp " + r32 + ",DWORD PTR " + mem(m), [=](CodeWriter& w) { w.cmpRM32(r, m); }});
            c.push_back({"add " + r64 + ",QWORD PTR " + mem(m), [=](CodeWriter& w) { w.addRM64(r, m); }});
        }
        // Steps of 5 give rax, rbp, r10 and r15: two low registers and two that need a REX bit,
        // each paired with all 16 values of r.
        for (uint8_t s = 0; s < 16; s += 5) {
            const std::string s32 = kX64Reg32[s];
            c.push_back({"mov " + r32 + "," + s32, [=](CodeWriter& w) { w.movRR32(r, s); }});
            c.push_back({"mov " + r64 + "," + kX64Reg64[s], [=](CodeWriter& w) { w.movRR64(r, s); }});
            c.push_back({"add " + r32 + "," + s32, [=](CodeWriter& w) { w.addRR(r, s); }});
            c.push_back({"sub " + r32 + "," + s32, [=](CodeWriter& w) { w.subRR(r, s); }});
            c.push_back({"and " + r32 + "," + s32, [=](CodeWriter& w) { w.andRR(r, s); }});
            c.push_back({"or " + r32 + "," + s32, [=](CodeWriter& w) { w.orRR(r, s); }});
            c.push_back({"xor " + r32 + "," + s32, [=](CodeWriter& w) { w.xorRR(r, s); }});
            c.push_back({"cmp " + r32 + "," + s32, [=](CodeWriter& w) { w.cmpRR(r, s); }});
            c.push_back({"test " + r32 + "," + s32, [=](CodeWriter& w) { w.testRR(r, s); }});
            c.push_back({"test " + r64 + "," + kX64Reg64[s], [=](CodeWriter& w) { w.testRR64(r, s); }});
            c.push_back({"sub " + r64 + "," + kX64Reg64[s], [=](CodeWriter& w) { w.subRR64(r, s); }});
            c.push_back({"movsxd " + r64 + "," + s32, [=](CodeWriter& w) { w.movsxd(r, s); }});
            // Here the source is the byte register, so rbp as s needs the REX prefix to read bpl
            // and not ch.
            c.push_back({"movzx " + r32 + "," + kX64Reg8[s], [=](CodeWriter& w) { w.movzx8(r, s); }});
            c.push_back({"imul " + r64 + "," + kX64Reg64[s], [=](CodeWriter& w) { w.imulRR64(r, s); }});
            c.push_back({"bt " + r64 + "," + kX64Reg64[s], [=](CodeWriter& w) { w.btRR64(r, s); }});
            c.push_back({"cmovne " + r32 + "," + s32, [=](CodeWriter& w) { w.cmovcc(kCondNe, r, s); }});
        }
        // 0x7F is the largest positive value that fits a sign-extended byte, and 0x80 is the first
        // that needs four. 0xFFFFFFFF fits a byte again, as -1.
        for (const uint32_t imm : {1u, 0x7Fu, 0x80u, 0xFFFFFFFFu, 0x1FFFFFFFu, 0x80000000u}) {
            const std::string i = hex(imm);
            // objdump shows an imm8 sign-extended to the operand size.
            const std::string i8 = imm == 0xFFFFFFFFu ? "0xffffffff" : i;
            c.push_back({"add " + r32 + "," + i8, [=](CodeWriter& w) { w.addImm(r, imm); }});
            c.push_back({"or " + r32 + "," + i8, [=](CodeWriter& w) { w.orImm(r, imm); }});
            c.push_back({"and " + r32 + "," + i8, [=](CodeWriter& w) { w.andImm(r, imm); }});
            c.push_back({"sub " + r32 + "," + i8, [=](CodeWriter& w) { w.subImm(r, imm); }});
            c.push_back({"xor " + r32 + "," + i8, [=](CodeWriter& w) { w.xorImm(r, imm); }});
            c.push_back({"cmp " + r32 + "," + i8, [=](CodeWriter& w) { w.cmpImm(r, imm); }});
            c.push_back({"mov " + r32 + "," + i, [=](CodeWriter& w) { w.movImm32(r, imm); }});
        }
        // Loading zero comes out as xor, which changes the flags, unlike mov. It must therefore
        // not stand between a compare and the jump or setcc that uses its result.
        c.push_back({"xor " + r32 + "," + r32, [=](CodeWriter& w) { w.movImm32(r, 0); }});
        // A value wider than 32 bits, so the form with a full 8-byte immediate is needed.
        c.push_back({"movabs " + r64 + ",0x123456789abc", [=](CodeWriter& w) { w.movImm64(r, 0x123456789ABCull); }});
        c.push_back({"add " + r64 + ",0x8", [=](CodeWriter& w) { w.addImm64(r, 8); }});
        c.push_back({"sub " + r64 + ",0x8", [=](CodeWriter& w) { w.subImm64(r, 8); }});
        c.push_back({"shl " + r32 + ",0x5", [=](CodeWriter& w) { w.shlImm(r, 5); }});
        // 31 is the largest count that a 32-bit shift keeps.
        c.push_back({"shr " + r32 + ",0x1f", [=](CodeWriter& w) { w.shrImm(r, 31); }});
        c.push_back({"sar " + r32 + ",0x1", [=](CodeWriter& w) { w.sarImm(r, 1); }});
        // The count 32 works only in the 64-bit form, where it moves the high half down; a 32-bit
        // shift would mask it to 0.
        c.push_back({"shr " + r64 + ",0x20", [=](CodeWriter& w) { w.shrImm64(r, 32); }});
        c.push_back({"shl " + r32 + ",cl", [=](CodeWriter& w) { w.shlCl(r); }});
        c.push_back({"shr " + r32 + ",cl", [=](CodeWriter& w) { w.shrCl(r); }});
        c.push_back({"sar " + r32 + ",cl", [=](CodeWriter& w) { w.sarCl(r); }});
        c.push_back({"not " + r32, [=](CodeWriter& w) { w.notR(r); }});
        c.push_back({"neg " + r32, [=](CodeWriter& w) { w.negR(r); }});
        c.push_back({"inc " + r64, [=](CodeWriter& w) { w.incR64(r); }});
        c.push_back({"dec " + r64, [=](CodeWriter& w) { w.decR64(r); }});
        // Only the divisor is encoded. The dividend is implied in edx:eax, which cdq fills by sign
        // extension for idiv.
        c.push_back({"idiv " + r32, [=](CodeWriter& w) { w.idivR(r); }});
        c.push_back({"div " + r32, [=](CodeWriter& w) { w.divR(r); }});
        // Another byte register form, so registers 4 to 7 need the REX prefix here too.
        c.push_back({"test " + std::string(kX64Reg8[r]) + ",0x3", [=](CodeWriter& w) { w.testImm8(r, 3); }});
        // test has no short form with a sign-extended byte, so the 32-bit operand carries its
        // immediate in full.
        c.push_back({"test " + r32 + ",0x1fe00003", [=](CodeWriter& w) { w.testImm32(r, 0x1FE00003); }});
        c.push_back({"push " + r64, [=](CodeWriter& w) { w.push(r); }});
        c.push_back({"pop " + r64, [=](CodeWriter& w) { w.pop(r); }});
        // Every third condition is enough here, as the code is just the low four bits of the
        // opcode; the jumps at the end go through all 16.
        for (uint8_t cc = 0; cc < 16; cc += 3)
            c.push_back({"set" + std::string(kX64Cond[cc]) + " " + kX64Reg8[r], [=](CodeWriter& w) { w.setcc(HostCond(cc), r); }});
    }
    // The four operands cover a displacement too large for a signed byte (0xBD is 189), r13 with
    // an index, a short positive displacement, and a negative one on r12.
    for (const Mem& m : {Mem{rbx, 0xBD}, Mem{r13, 0, rax, 0}, Mem{rcx, 4}, Mem{r12, -8}}) {
        c.push_back({"mov DWORD PTR " + mem(m) + ",0x12345678", [=](CodeWriter& w) { w.store32Imm(m, 0x12345678); }});
        // The immediate must be two bytes long here. If four were written, the extra two would
        // decode as a separate instruction and the case would fail.
        c.push_back({"mov WORD PTR " + mem(m) + ",0x101", [=](CodeWriter& w) { w.store16Imm(m, 0x0101); }});
        c.push_back({"mov BYTE PTR " + mem(m) + ",0x1", [=](CodeWriter& w) { w.store8Imm(m, 1); }});
        // 0x80001000 needs a four-byte immediate, while the 7 below fits the one-byte form, so
        // both encodings of the compare are met.
        c.push_back({"cmp DWORD PTR " + mem(m) + ",0x80001000", [=](CodeWriter& w) { w.cmpMemImm32(m, 0x80001000); }});
        c.push_back({"cmp DWORD PTR " + mem(m) + ",0x7", [=](CodeWriter& w) { w.cmpMemImm32(m, 7); }});
        c.push_back({"cmp BYTE PTR " + mem(m) + ",0x0", [=](CodeWriter& w) { w.cmpMemImm8(m, 0); }});
        c.push_back({"jmp QWORD PTR " + mem(m), [=](CodeWriter& w) { w.jmpMem(m); }});
    }
    c.push_back({"cdq", [](CodeWriter& w) { w.cdq(); }});
    c.push_back({"ret", [](CodeWriter& w) { w.ret(); }});
    // Jumps to the start of the code (address 0 for objdump).
    for (uint8_t cc = 0; cc < 16; ++cc)
        c.push_back({"j" + std::string(kX64Cond[cc]) + " 0x0", [=](CodeWriter& w) { w.jcc(HostCond(cc), w.buffer); }});
    // The target is the start of the buffer, so the encoder must work out a backward distance from
    // wherever the writer stands; objdump shows the resolved address.
    c.push_back({"jmp 0x0", [](CodeWriter& w) { w.jmp(w.buffer); }});
    return c;
}

// The whole list goes to the shared checker at once, so a new encoder is covered by adding its
// case to buildCases.
TEST(IopCodeWriterObjdump, EveryFormDecodesAsIntended) { lqtest::expectFormsDecodeAsIntended(buildCases()); }

// The trampoline and a block with every kind of instruction, a branch and its exits.
TEST(IopCodeWriterObjdump, TheTrampolineAndABlockDecodeCompletely) {
    IopMemory memory;
    IopJit jit(memory);
    // A host that refuses executable memory leaves the compiler disabled, and the test is skipped
    // there, not failed.
    if (!jit.enabled()) GTEST_SKIP() << "no executable memory here";
    const uint32_t block[] = {
        0x3C08EDB8, 0x35088320, 0x00094880, 0x01095021, 0x8D0B0010, 0xA10A0004, 0x01280018,
        0x0128001A, 0x00001010, 0x2D0B0100, 0x910C0003, 0x1500FFF4, 0xAD0C0008,
    };
    // The compiler reads its source from IOP memory, so the words must be at 0x1000 before
    // compileBlock is asked for that address.
    memory.writeBlock(0x1000, block, sizeof block);
    ASSERT_TRUE(jit.compileBlock(0x1000));
    // Decodes from the start of the code buffer to the current write position, so the thunks, the
    // trampoline and the new block are all included. The result is keyed by offset.
    const auto decoded = lqtest::objdumpDecodeX64(jit.codeBase(), jit.codePosition());
    size_t bad = 0;
    // "(bad)" is what objdump prints for bytes it cannot decode.
    for (const auto& [offset, text] : decoded)
        if (text.find("(bad)") != std::string::npos) ++bad;
    EXPECT_EQ(bad, 0u);
    // A lower bound on the count, since an empty or cut-off listing would also contain no bad
    // entries.
    EXPECT_GT(decoded.size(), 60u);
    // The three thunks are jumps 8 bytes apart at the start of the buffer.
    for (const uint64_t at : {IopJit::kThunkDispatch, IopJit::kThunkBudget, IopJit::kThunkInterpreter}) {
        // An entry at this exact offset means an instruction starts there; a thunk that ran over
        // its 8 bytes would shift the following ones.
        ASSERT_TRUE(decoded.count(at));
        // rfind with position 0 can match only at the beginning, so this checks that the text
        // starts with "jmp ".
        EXPECT_EQ(decoded.at(at).rfind("jmp ", 0), 0u) << decoded.at(at);
    }
    ASSERT_TRUE(decoded.count(IopJit::kEntry));
    // rbx belongs to the caller in the x64 calling conventions, so the entry saves it before use.
    EXPECT_EQ(decoded.at(IopJit::kEntry), "push rbx");
}

}  // namespace
