// The instruction handlers of the run loop, included five times into its body: for
// instructions in sequence, for the one right after a load, for those in a taken
// branch's delay slot, for those in the delay slot of a branch over one instruction and
// for the word such a branch skips, so that no copy tests at run time which of them it
// is. The includer defines H (the label of a handler in this copy), kSpecialTable,
// DECLINE (stop before this instruction), LAND (the landing of the load in flight, none
// but in the copy after a load), NEXT, NEXT_LOADED (NEXT after a load), RETIRE,
// RETIRE_NONE, RETIRE_LOAD, RETIRE_BRANCH, RETIRE_BRANCH_REL (that of a branch relative
// to its pc) and RETIRE_TEST (the retire of a set-on-less-than); the ones that differ
// between the copies (all but the RETIRE, RETIRE_NONE and RETIRE_LOAD of the first four)
// are undefined at the end.

H(special):
    goto* kSpecialTable[insn & 63];
H(sll):
    RETIRE(RD, r[RT] << SHAMT);
H(srl):
    RETIRE(RD, r[RT] >> SHAMT);
H(sra):
    RETIRE(RD, static_cast<uint32_t>(static_cast<int32_t>(r[RT]) >> SHAMT));
H(sllv):
    RETIRE(RD, r[RT] << (r[RS] & 31));
H(srlv):
    RETIRE(RD, r[RT] >> (r[RS] & 31));
H(srav):
    RETIRE(RD, static_cast<uint32_t>(static_cast<int32_t>(r[RT]) >> (r[RS] & 31)));
H(jr):
    if (insn == kJrRa) DECLINE();  // may be an import stub: the step decides
    RETIRE_BRANCH(0, 0, true, r[RS]);
H(jalr): {
    // The link is written before the target register is read.
    const uint32_t d = RD ? RD : 31;
    RETIRE_BRANCH(d, PC + 8, true, RS == d ? PC + 8 : r[RS]);
}
H(mfhi):
    RETIRE(RD, hi);
H(mthi):
    hi = r[RS];
    RETIRE_NONE();
H(mflo):
    RETIRE(RD, lo);
H(mtlo):
    lo = r[RS];
    RETIRE_NONE();
H(mult): {
    const int64_t m = int64_t{static_cast<int32_t>(r[RS])} * static_cast<int32_t>(r[RT]);
    lo = static_cast<uint32_t>(m);
    hi = static_cast<uint32_t>(static_cast<uint64_t>(m) >> 32);
    RETIRE_NONE();
}
H(multu): {
    const uint64_t m = uint64_t{r[RS]} * r[RT];
    lo = static_cast<uint32_t>(m);
    hi = static_cast<uint32_t>(m >> 32);
    RETIRE_NONE();
}
H(div): {
    const int32_t a = static_cast<int32_t>(r[RS]), b = static_cast<int32_t>(r[RT]);
    if (b == 0) {
        lo = a < 0 ? 1u : 0xFFFFFFFFu;
        hi = r[RS];
    } else if (r[RS] == 0x80000000u && b == -1) {
        lo = 0x80000000u;
        hi = 0;
    } else {
        lo = static_cast<uint32_t>(a / b);
        hi = static_cast<uint32_t>(a % b);
    }
    RETIRE_NONE();
}
H(divu):
    if (r[RT] == 0) {
        lo = 0xFFFFFFFFu;
        hi = r[RS];
    } else {
        lo = r[RS] / r[RT];
        hi = r[RS] % r[RT];
    }
    RETIRE_NONE();
H(add): {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} + static_cast<int32_t>(r[RT]);
    if (overflows(v)) DECLINE();
    RETIRE(RD, static_cast<uint32_t>(v));
}
H(sub): {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} - static_cast<int32_t>(r[RT]);
    if (overflows(v)) DECLINE();
    RETIRE(RD, static_cast<uint32_t>(v));
}
H(addu):
    RETIRE(RD, r[RS] + r[RT]);
H(subu):
    RETIRE(RD, r[RS] - r[RT]);
H(and_):
    RETIRE(RD, r[RS] & r[RT]);
H(or_):
    RETIRE(RD, r[RS] | r[RT]);
H(xor_):
    RETIRE(RD, r[RS] ^ r[RT]);
H(nor):
    RETIRE(RD, ~(r[RS] | r[RT]));
H(slt):
    RETIRE_TEST(RD, static_cast<int32_t>(r[RS]) < static_cast<int32_t>(r[RT]) ? 1 : 0);
H(sltu):
    RETIRE_TEST(RD, r[RS] < r[RT] ? 1 : 0);

H(regimm): {
    // BLTZAL / BGEZAL link before they test, so rs = ra tests the link.
    const uint32_t rt = RT;
    if (rt == 0 || rt == 1) {
        const auto s = static_cast<int32_t>(r[RS]);
        RETIRE_BRANCH_REL(0, 0, rt ? s >= 0 : s < 0);
    }
    if (rt != 16 && rt != 17) DECLINE();
    const auto s = static_cast<int32_t>(RS == 31 ? PC + 8 : r[RS]);
    RETIRE_BRANCH_REL(31, PC + 8, rt == 17 ? s >= 0 : s < 0);
}
H(j):
    RETIRE_BRANCH(0, 0, true, ((PC + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2);
H(jal):
    RETIRE_BRANCH(31, PC + 8, true, ((PC + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2);
H(beq):
    RETIRE_BRANCH_REL(0, 0, r[RS] == r[RT]);
H(bne):
    RETIRE_BRANCH_REL(0, 0, r[RS] != r[RT]);
H(blez):
    RETIRE_BRANCH_REL(0, 0, static_cast<int32_t>(r[RS]) <= 0);
H(bgtz):
    RETIRE_BRANCH_REL(0, 0, static_cast<int32_t>(r[RS]) > 0);
H(addi): {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} + static_cast<int32_t>(SIMM);
    if (overflows(v)) DECLINE();
    RETIRE(RT, static_cast<uint32_t>(v));
}
H(addiu):
    RETIRE(RT, r[RS] + SIMM);
H(slti):
    RETIRE_TEST(RT, static_cast<int32_t>(r[RS]) < static_cast<int32_t>(SIMM) ? 1 : 0);
H(sltiu):
    RETIRE_TEST(RT, r[RS] < SIMM ? 1 : 0);
H(andi):
    RETIRE(RT, r[RS] & IMM);
H(ori):
    RETIRE(RT, r[RS] | IMM);
H(xori):
    RETIRE(RT, r[RS] ^ IMM);
H(lui):
    RETIRE(RT, IMM << 16);

// A load of a T from an address aligned to its size, extended to 32 bits by its
// signedness (an int32_t step first, so that a signed T extends its sign).
#define LOAD_ALIGNED(T)                                          \
    do {                                                         \
        const uint32_t a = (r[RS] + SIMM) & kMask;               \
        if ((a & (sizeof(T) - 1)) || a >= kRam) DECLINE();       \
        T v;                                                     \
        std::memcpy(&v, ram + a, sizeof(T));                     \
        RETIRE_LOAD(static_cast<uint32_t>(static_cast<int32_t>(v))); \
    } while (0)
H(lb):
    LOAD_ALIGNED(int8_t);
H(lbu):
    LOAD_ALIGNED(uint8_t);
H(lh):
    LOAD_ALIGNED(int16_t);
H(lhu):
    LOAD_ALIGNED(uint16_t);
H(lw):
    LOAD_ALIGNED(uint32_t);
#undef LOAD_ALIGNED
H(lwl):
H(lwr): {
    const uint32_t a = (r[RS] + SIMM) & kMask, k = a & 3, wa = a & ~3u;
    if (wa >= kRam) DECLINE();
    uint32_t w;
    std::memcpy(&w, ram + wa, 4);
    // LWL/LWR merge into the value a delayed load into rt is about to land.
    const uint32_t merge = ldReg == RT ? ldVal : r[RT];
    static constexpr uint32_t kLeft[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
    static constexpr uint32_t kRight[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
    RETIRE_LOAD((insn >> 26) == 34 ? (merge & kLeft[k]) | w << (24 - 8 * k) : (merge & kRight[k]) | w >> (8 * k));
}
H(sb): {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if (a >= kRam) DECLINE();
    ram[a] = static_cast<uint8_t>(r[RT]);
    written[a] = 1;
    storeDone(a);
    RETIRE_NONE();
}
H(sh): {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 1) || a >= kRam) DECLINE();
    const auto h = static_cast<uint16_t>(r[RT]);
    std::memcpy(ram + a, &h, 2);
    std::memset(written + a, 1, 2);
    storeDone(a);
    RETIRE_NONE();
}
H(sw): {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 3) || a >= kRam) DECLINE();
    std::memcpy(ram + a, &r[RT], 4);
    std::memset(written + a, 1, 4);
    storeDone(a);
    RETIRE_NONE();
}
H(swl):
H(swr): {
    // SWL/SWR rewrite (and mark written) the whole aligned word.
    const uint32_t a = (r[RS] + SIMM) & kMask, k = a & 3, wa = a & ~3u;
    if (wa >= kRam) DECLINE();
    uint32_t w;
    std::memcpy(&w, ram + wa, 4);
    static constexpr uint32_t kKeepLeft[4] = {0xFFFFFF00, 0xFFFF0000, 0xFF000000, 0};
    static constexpr uint32_t kKeepRight[4] = {0, 0x000000FF, 0x0000FFFF, 0x00FFFFFF};
    w = (insn >> 26) == 42 ? (w & kKeepLeft[k]) | r[RT] >> (24 - 8 * k) : (w & kKeepRight[k]) | r[RT] << (8 * k);
    std::memcpy(ram + wa, &w, 4);
    std::memset(written + wa, 1, 4);
    storeDone(wa);
    RETIRE_NONE();
}

#undef H
#undef kSpecialTable
#undef DECLINE
#undef NEXT
#undef RETIRE_BRANCH
#undef RETIRE_BRANCH_REL
#undef RETIRE_TEST
#undef LAND
#undef NEXT_LOADED
