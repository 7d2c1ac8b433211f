// The VU encoder's words for the sample guest's VU1 program, against literal words put
// together by hand from the field tables (dest 24..21, ft 20..16, fs 15..11, then the
// extended number's bits 10..6 and the opcode 0x3C + its two low bits).
#include <gtest/gtest.h>

#include "tools/vu_encoder.h"

namespace {

using namespace vuenc;

TEST(VuEncoder, ExtendedUpperWords) {
    struct Case {
        const char* what;
        uint32_t got, want;
    };
    const Case cases[] = {
        {"MULAx.xyzw ACC, vf01, vf05", mulabc(0, XYZW, 1, 5), 0x01E509BCu},  // 00110 11 11 00
        {"MULAw.xy ACC, vf03, vf07", mulabc(3, X | Y, 3, 7), 0x018719BFu},
        {"MADDAy.xyzw ACC, vf02, vf05", maddabc(1, XYZW, 2, 5), 0x01E510BDu},  // 00010 11 11 01
        {"ITOF0.xyzw vf05, vf05", itof0(XYZW, 5, 5), 0x01E5293Cu},             // 00100 11 11 00
        {"FTOI4.xyzw vf06, vf06", ftoi4(XYZW, 6, 6), 0x01E6317Du},             // 00101 11 11 01
        {"FTOI4.w vf09, vf02", ftoi4(W, 9, 2), 0x0029117Du},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

}  // namespace
