// The shared x86-64 encoding rules decoded by the GNU disassembler: memory operands on
// every base with and without an index at each scale and at the displacement boundaries,
// REX.W/R/X/B in every combination the operands give, byte registers 4-7 (spl..dil, never
// ah..bh), the short and long immediates, rip-relative operands and the jumps; then the
// bytes of the rules the decoded text does not show (the shortest form was chosen).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x64/x64_encoder.h"
#include "tests/support/x64_objdump.h"

namespace {

using namespace platform::x64;
using lqtest::kX64Reg32;
using lqtest::kX64Reg64;
using lqtest::kX64Reg8;
using lqtest::x64Hex;
using lqtest::x64MemText;
using Form = lqtest::X64Form<Encoder>;

std::string memText(Mem m) { return x64MemText(m.base, m.disp, m.index != rsp ? m.index : -1, m.scale); }

const int32_t kDispBoundaries[] = {0, 1, -1, 127, 128, -128, -129, INT32_MAX, INT32_MIN};
const char* const kAluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

std::vector<Form> buildForms() {
    std::vector<Form> f;
    auto add = [&](std::string text, std::function<void(Encoder&)> emit) { f.push_back({std::move(text), std::move(emit)}); };

    // Every base at every displacement boundary, with reg numbers that set and clear REX.R
    // and with and without REX.W.
    for (uint8_t base = 0; base < 16; ++base)
        for (const int32_t disp : kDispBoundaries)
            for (const uint8_t reg : {rax, rdi, r9, r15}) {
                const Mem m{base, disp};
                add("mov " + std::string(kX64Reg32[reg]) + ",DWORD PTR " + memText(m),
                    [=](Encoder& e) { e.movLoad(false, reg, m); });
                add("mov QWORD PTR " + memText(m) + "," + kX64Reg64[reg], [=](Encoder& e) { e.movStore(true, m, reg); });
            }
    // An index (REX.X for 8-15; rbp, r12, r13 are plain indexes) at every scale on the bases
    // that need a SIB byte or a displacement.
    for (const uint8_t base : {rax, rsp, rbp, r8, r12, r13})
        for (uint8_t index = 0; index < 16; ++index) {
            if (index == rsp) continue;  // no index
            for (uint8_t scale = 0; scale < 4; ++scale)
                for (const int32_t disp : {0, 127, 128, -128, -129}) {
                    const Mem m{base, disp, index, scale};
                    const uint8_t reg = static_cast<uint8_t>((base + index + scale) & 15);
                    add("lea " + std::string(kX64Reg64[reg]) + "," + memText(m), [=](Encoder& e) { e.lea(true, reg, m); });
                }
        }
    // Byte registers: 4-7 are spl, bpl, sil, dil with and without other REX bits.
    for (uint8_t reg = 0; reg < 16; ++reg) {
        for (const Mem m : {Mem{rax}, Mem{r8, 4}, Mem{rsp, 0, r9, 1}})
            add("mov BYTE PTR " + memText(m) + "," + kX64Reg8[reg], [=](Encoder& e) { e.movStore8(m, reg); });
        add("sete " + std::string(kX64Reg8[reg]), [=](Encoder& e) { e.setcc(kCondE, reg); });
        for (const uint8_t dst : {rax, rbp, r10})
            add("movzx " + std::string(kX64Reg32[dst]) + "," + kX64Reg8[reg], [=](Encoder& e) { e.movzxByteReg(dst, reg); });
    }
    // Immediates at the signed-byte boundaries, 32- and 64-bit (an imm32 is sign-extended
    // to 64 bits), on registers and on memory.
    for (const uint32_t imm : {0u, 127u, 128u, 0xFFFFFF80u, 0xFFFFFF7Fu, 0x7FFFFFFFu, 0x80000000u})
        for (uint8_t ext = 0; ext < 8; ++ext)
            for (const uint8_t reg : {rax, rsp, r11}) {
                const std::string i32 = x64Hex(imm);
                const std::string i64 = x64Hex(static_cast<int32_t>(imm));
                add(std::string(kAluNames[ext]) + " " + kX64Reg32[reg] + "," + i32, [=](Encoder& e) { e.aluImm(AluOp(ext), reg, imm, false); });
                add(std::string(kAluNames[ext]) + " " + kX64Reg64[reg] + "," + i64, [=](Encoder& e) { e.aluImm(AluOp(ext), reg, imm, true); });
                const Mem m{reg, 8};
                add(std::string(kAluNames[ext]) + " DWORD PTR " + memText(m) + "," + i32,
                    [=](Encoder& e) { e.aluMemImm(AluOp(ext), m, imm); });
            }
    // Register-register forms: every R/B combination, with and without W.
    for (uint8_t a = 0; a < 16; a += 3)
        for (uint8_t b = 0; b < 16; b += 5) {
            add("mov " + std::string(kX64Reg32[a]) + "," + kX64Reg32[b], [=](Encoder& e) { e.movRR(false, a, b); });
            for (uint8_t op = 0; op < 8; ++op)
                add(std::string(kAluNames[op]) + " " + kX64Reg64[a] + "," + kX64Reg64[b],
                    [=](Encoder& e) { e.aluRR(AluOp(op), true, a, b); });
            add("sub " + std::string(kX64Reg32[b]) + ",DWORD PTR " + memText(Mem{a, 8}),
                [=](Encoder& e) { e.aluRM(kAluSub, false, b, Mem{a, 8}); });
            add("test " + std::string(kX64Reg32[a]) + "," + kX64Reg32[b], [=](Encoder& e) { e.testRR(false, a, b); });
            add("cmovl " + std::string(kX64Reg64[a]) + "," + kX64Reg64[b], [=](Encoder& e) { e.cmovcc(true, kCondL, a, b); });
        }
    for (uint8_t reg = 0; reg < 16; ++reg) {
        add("push " + std::string(kX64Reg64[reg]), [=](Encoder& e) { e.push(reg); });
        add("pop " + std::string(kX64Reg64[reg]), [=](Encoder& e) { e.pop(reg); });
        add("mov " + std::string(kX64Reg32[reg]) + ",0x0", [=](Encoder& e) { e.movImm32(reg, 0); });
        add("movabs " + std::string(kX64Reg64[reg]) + ",0x8000000000000001",
            [=](Encoder& e) { e.movImm64(reg, 0x8000000000000001ull); });
        add("sar " + std::string(kX64Reg64[reg]) + ",0x3f", [=](Encoder& e) { e.shiftImm(7, reg, 63, true); });
        add("neg " + std::string(kX64Reg32[reg]), [=](Encoder& e) { e.unary(0xF7, 3, reg, false); });
    }
    // Jumps and calls to the start of the code (address 0 for objdump).
    for (uint8_t cc = 0; cc < 16; ++cc)
        add("j" + std::string(lqtest::kX64Cond[cc]) + " 0x0", [=](Encoder& e) { e.patchRel32(e.jcc32(cc), e.buffer); });
    add("jmp 0x0", [](Encoder& e) { e.patchRel32(e.jmp32(), e.buffer); });
    add("jmp 0x0", [](Encoder& e) { e.jmpAbs(e.buffer); });
    add("call 0x0", [](Encoder& e) { e.callAbs(e.buffer); });
    add("ret", [](Encoder& e) { e.ret(); });
    return f;
}

TEST(X64EncoderObjdump, EveryFormDecodesAsIntended) { lqtest::expectFormsDecodeAsIntended(buildForms()); }

// [rip + disp] counts from the end of the instruction, after its immediate.
TEST(X64EncoderObjdump, RipRelativeOperandsReachTheirTarget) {
    std::vector<uint8_t> code(64);
    Encoder e(code.data(), code.size());
    const uint8_t* target = code.data() + 0x30;
    e.rex(true, r9, 0, 0);
    e.byte(0x8B);
    EXPECT_TRUE(e.modRmRip(r9, target));  // mov r9, [rip + x]: 7 bytes at 0
    const uint64_t second = e.position;
    e.byte(0x83);
    EXPECT_TRUE(e.modRmRip(7, target, 1));  // cmp dword [rip + x], imm8: 7 bytes at 7
    e.byte(5);
    const uint64_t third = e.position;
    e.byte(0xC7);
    EXPECT_TRUE(e.modRmRip(0, target, 4));  // mov dword [rip + x], imm32: 10 bytes at 14
    e.u32(0x12345678);
    const auto decoded = lqtest::objdumpDecodeX64(code.data(), e.position);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded.at(0), "mov r9,QWORD PTR [rip+0x29] # 0x30");
    EXPECT_EQ(decoded.at(second), "cmp DWORD PTR [rip+0x22],0x5 # 0x30");
    EXPECT_EQ(decoded.at(third), "mov DWORD PTR [rip+0x18],0x12345678 # 0x30");

    Encoder far(code.data(), code.size());
    EXPECT_FALSE(far.modRmRip(0, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(code.data()) + 0x100000000ull)));
    EXPECT_EQ(far.position, 5u);
}

using BytesCase = lqtest::X64BytesCase<Encoder>;

class X64EncoderBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(X64EncoderBytes, ShortestForm) { EXPECT_EQ(lqtest::x64BytesOf(GetParam()), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Rules, X64EncoderBytes,
    ::testing::Values(
        BytesCase{"ZeroDispHasNone", [](Encoder& e) { e.movLoad(false, rax, Mem{rbx}); }, {0x8B, 0x03}},
        BytesCase{"Disp127IsDisp8", [](Encoder& e) { e.movLoad(false, rax, Mem{rbx, 127}); }, {0x8B, 0x43, 0x7F}},
        BytesCase{"Disp128IsDisp32", [](Encoder& e) { e.movLoad(false, rax, Mem{rbx, 128}); }, {0x8B, 0x83, 0x80, 0, 0, 0}},
        BytesCase{"DispMinus128IsDisp8", [](Encoder& e) { e.movLoad(false, rax, Mem{rbx, -128}); }, {0x8B, 0x43, 0x80}},
        BytesCase{"DispMinus129IsDisp32", [](Encoder& e) { e.movLoad(false, rax, Mem{rbx, -129}); },
                  {0x8B, 0x83, 0x7F, 0xFF, 0xFF, 0xFF}},
        BytesCase{"RbpZeroDispHasDisp8", [](Encoder& e) { e.movLoad(false, rcx, Mem{rbp}); }, {0x8B, 0x4D, 0x00}},
        BytesCase{"R13ZeroDispHasDisp8", [](Encoder& e) { e.movLoad(true, rax, Mem{r13}); }, {0x49, 0x8B, 0x45, 0x00}},
        BytesCase{"R13IndexedZeroDispHasDisp8", [](Encoder& e) { e.movLoad(false, rax, Mem{r13, 0, rax, 0}); },
                  {0x41, 0x8B, 0x44, 0x05, 0x00}},
        BytesCase{"R13AsIndexNeedsNoDisp", [](Encoder& e) { e.movLoad(false, rax, Mem{rax, 0, r13, 0}); },
                  {0x42, 0x8B, 0x04, 0x28}},
        BytesCase{"RspBaseHasSib", [](Encoder& e) { e.movLoad(false, rax, Mem{rsp}); }, {0x8B, 0x04, 0x24}},
        BytesCase{"R12BaseHasSib", [](Encoder& e) { e.movLoad(false, rax, Mem{r12, 8}); }, {0x41, 0x8B, 0x44, 0x24, 0x08}},
        BytesCase{"ForcedSibWithoutIndex", [](Encoder& e) {
                      e.byte(0x8B);
                      e.modRmSib(rax, rax, rsp, 0, 0);
                  }, {0x8B, 0x04, 0x20}},
        BytesCase{"RexWRXB", [](Encoder& e) { e.movLoad(true, r9, Mem{r10, 0, r11, 2}); }, {0x4F, 0x8B, 0x0C, 0x9A}},
        BytesCase{"NoRexForLowRegs", [](Encoder& e) { e.lea(false, rdx, Mem{rax, 16}); }, {0x8D, 0x50, 0x10}},
        BytesCase{"Imm127IsImm8", [](Encoder& e) { e.aluImm(kAluAdd, rcx, 127, false); }, {0x83, 0xC1, 0x7F}},
        BytesCase{"ImmMinus128IsImm8", [](Encoder& e) { e.aluImm(kAluAdd, rcx, 0xFFFFFF80u, false); }, {0x83, 0xC1, 0x80}},
        BytesCase{"Imm128IsImm32", [](Encoder& e) { e.aluImm(kAluAdd, rcx, 128, false); }, {0x81, 0xC1, 0x80, 0, 0, 0}},
        BytesCase{"MemImm8", [](Encoder& e) { e.aluMemImm(kAluCmp, Mem{r13}, 0xFFFFFFFFu); }, {0x41, 0x83, 0x7D, 0x00, 0xFF}},
        BytesCase{"ByteRegLowNoRex", [](Encoder& e) { e.movStore8(Mem{rax}, rbx); }, {0x88, 0x18}},
        BytesCase{"ByteRegSilBareRex", [](Encoder& e) { e.movStore8(Mem{rax}, rsi); }, {0x40, 0x88, 0x30}},
        BytesCase{"SetccSpl", [](Encoder& e) { e.setcc(kCondNe, rsp); }, {0x40, 0x0F, 0x95, 0xC4}},
        BytesCase{"MovzxFromDil", [](Encoder& e) { e.movzxByteReg(r8, rdi); }, {0x44, 0x0F, 0xB6, 0xC7}},
        BytesCase{"Vex3Prefix", [](Encoder& e) { e.vex3(2, true, 1, 9, 3, 12, 10); }, {0xC4, 0x02, 0xE1}},
        BytesCase{"VexMemHighRegs", [](Encoder& e) { e.vexRM(kMap0F, kPpNone, 0x58, 10, 2, Mem{r13, 16}); },
                  {0xC4, 0x41, 0x68, 0x58, 0x55, 0x10}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
