#pragma once
// Random microprograms and the three-road comparison: the same program and start
// state run on the reference stepper (the oracle), on the block interpreter the unit
// picks for it (precise or fast) and on the precise interpreter whatever the unit
// picked (under the unit's rounding mode, so a fast program keeps its FTZ). Shared by
// the differential tests and the libFuzzer target, so it uses no test framework.
//
// What may differ by design: MAC and status flags are compared only on precise runs
// that execute every upper instruction (VU0, or a VU1 call with under 4096 cycles of
// budget), since elsewhere the interpreters drop flag results nothing reads; ESUM adds
// in another order on the interpreters and is left out of the programs.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/vu_encoder.h"
#include "tests/vu/vu_test_support.h"

namespace vugen {

// A source of choices: a seeded generator in the tests, the input bytes in the fuzzer.
class Choices {
public:
    explicit Choices(uint32_t seed) : rng_(seed) {}
    Choices(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    // 0 .. bound - 1 (bound >= 1).
    uint32_t next(uint32_t bound) {
        uint32_t v;
        if (bytes_) {
            v = 0;
            for (int k = 0; k < 4; ++k) v = (v << 8) | (pos_ < size_ ? bytes_[pos_++] : 0u);
        } else {
            v = static_cast<uint32_t>(rng_());
        }
        return bound ? v % bound : 0;
    }
    bool chance(uint32_t percent) { return next(100) < percent; }

private:
    std::mt19937 rng_{1};
    const uint8_t* bytes_ = nullptr;
    size_t size_ = 0, pos_ = 0;
};

struct Case {
    int unit = 1;
    bool flagReads = false;  // FSxx/FMxx may appear (VU1 then runs precise)
    std::vector<uint32_t> words;  // lower, upper, lower, upper, ...
    uint32_t vf[32][4] = {};
    uint32_t vi[16] = {};
    uint32_t acc[4] = {};
    uint32_t q = 0x3F800000u, i = 0, r = 0x3F800000u;
    std::vector<uint8_t> data;
    uint32_t budget1 = 0x10000, budget2 = 0x10000;
};

inline uint32_t paletteWord(Choices& c) {
    static constexpr uint32_t kWords[] = {
        0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x40000000u, 0x3F000000u, 0x40400000u, 0xC0C00000u,
        0x1E3CE508u, 0x9E3CE508u, 0x60AD78ECu, 0x7149F2CAu, 0x0DA24260u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u,
        0x807FFFFFu, 0x7F800000u, 0x7FC00000u, 0xFF800000u, 0x00000005u, 0xFFFFFFFFu, 0x00800000u, 0x4B800000u,
        0xCB800000u, 0x42C80000u, 0x3DCCCCCDu, 0x01000000u, 0x20000000u, 0x5F000000u};
    constexpr uint32_t n = sizeof(kWords) / sizeof(kWords[0]);
    const uint32_t pick = c.next(n + 4);
    return pick < n ? kWords[pick] : c.next(0xFFFFFFFFu);
}

inline uint32_t viValue(Choices& c) {
    static constexpr uint32_t kValues[] = {0, 1, 2, 3, 4, 0x10, 0x100, 0x300, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE};
    const uint32_t pick = c.next(14);
    const uint32_t v = pick < 12 ? kValues[pick] : c.next(0x10000);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
}

// A GIF packet (EOP, two PACKED A+D quadwords) at data quadword 0x300, which VI15
// points at: XGKICK has something sound to send.
inline void putPacket(std::vector<uint8_t>& data) {
    const uint64_t tag = 2u | (1ull << 15) | (0ull << 58) | (1ull << 60);
    const uint64_t regs = 0xE;
    std::memcpy(&data[0x3000], &tag, 8);
    std::memcpy(&data[0x3008], &regs, 8);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint64_t value = 0x1234567800000000ull + k, address = 0x4C;
        std::memcpy(&data[0x3010 + 16 * k], &value, 8);
        std::memcpy(&data[0x3018 + 16 * k], &address, 8);
    }
}

// The registers the generated JR and JALR read and write; no other generated
// instruction names them (vi() picks VI0 to VI6).
inline constexpr uint32_t kJumpVi = 7, kLinkVi = 8;

class Generator {
public:
    Generator(Choices& c, int unit, bool flagReads) : c_(c), unit_(unit), flagReads_(flagReads) {}

    uint32_t vf() { return c_.next(9); }
    uint32_t vi() { return c_.chance(8) ? 0 : 1 + c_.next(6); }
    uint32_t dest() { return c_.next(16); }
    uint32_t someDest() { return 1 + c_.next(15); }
    int32_t offset() { return static_cast<int32_t>(c_.next(128)) - 64; }

    uint32_t upperWord() {
        using namespace vuenc;
        const uint32_t pick = c_.next(20);
        if (pick == 0) return kUNop;
        if (pick == 1) return clip(vf(), vf());
        if (pick < 11) return upper(c_.next(0x30), dest(), vf(), vf(), vf());
        static constexpr uint8_t kExtended[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                                0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                                0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x20, 0x21,
                                                0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2C, 0x2D,
                                                0x2E};
        return upperExt(kExtended[c_.next(sizeof(kExtended))], dest(), vf(), vf());
    }

    // No branch lands in a branch's delay slot: what that does is left open by the
    // machine, and the flag-liveness pass does not follow it.
    uint32_t lowerWord(uint32_t index, uint32_t pairs) {
        const uint32_t word = pickLower(index, pairs);
        const uint32_t op = word >> 25;
        const bool isBranch = word < 0x80000000u && (op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 ||
                                                     (op >= 0x28 && op <= 0x2F));
        if (isBranch && lastWasBranch_) return vuenc::kLNop;
        lastWasBranch_ = isBranch;
        return word;
    }
    void immediatePair() { lastWasBranch_ = false; }

private:
    uint32_t pickLower(uint32_t index, uint32_t pairs) {
        using namespace vuenc;
        const bool vu1 = unit_ == 1;
        for (;;) {
            switch (c_.next(48)) {
            case 0: return lq(dest(), vf(), vi(), offset());
            case 1: return sq(dest(), vf(), vi(), offset());
            case 2: return ilw(someDest(), vi(), vi(), offset());
            case 3: return lower(0x05, someDest(), vi(), vi(), offset());
            case 4: return iaddiu(vi(), vi(), c_.next(0x8000));
            case 5: return isubiu(vi(), vi(), c_.next(0x8000));
            case 6: {
                static constexpr uint32_t kOps[] = {0x10, 0x12, 0x13};  // FCEQ, FCAND, FCOR
                return (kOps[c_.next(3)] << 25) | c_.next(0x1000000);
            }
            case 7: return fcset(c_.next(0x1000000));
            case 8: return fcget(vi());
            case 9: {
                if (!flagReads_) continue;
                static constexpr uint32_t kOps[] = {0x14, 0x15, 0x16, 0x17};
                return fsFlag(kOps[c_.next(4)], vi(), c_.next(0x1000));
            }
            case 10: {
                if (!flagReads_) continue;
                static constexpr uint32_t kOps[] = {0x18, 0x1A, 0x1B};
                return lower(kOps[c_.next(3)], 0, vi(), vi(), 0);
            }
            case 11: return branchWord(0x20, index, pairs);
            case 12: return branchWord(0x21, index, pairs);
            case 13: case 14: {
                static constexpr uint32_t kOps[] = {0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
                return branchWord(kOps[c_.next(6)], index, pairs);
            }
            case 15: case 16: {
                static constexpr uint32_t kFns[] = {0x30, 0x31, 0x34, 0x35};
                return lowerFn(kFns[c_.next(4)], vi(), vi(), vi());
            }
            case 17: return iaddi(vi(), vi(), static_cast<int32_t>(c_.next(32)) - 16);
            case 18: return lowerExt(0x30, dest(), vf(), vf());
            case 19: return lowerExt(0x31, dest(), vf(), vf());
            case 20: case 21: return lowerExt(0x34 + c_.next(4), dest(), c_.next(2) ? vf() : vi(), vi());
            case 22: return lowerScalar(0x38 + c_.next(3), vf(), c_.next(4), vf(), c_.next(4));
            case 23: return kWaitq;
            case 24: return lowerScalar(0x3C, vf(), c_.next(4), vi(), 0);
            case 25: return lowerExt(0x3D, dest(), vf(), vi());
            case 26: return lowerExt(0x3E + c_.next(2), someDest(), vi(), vi());
            case 27: return lowerExt(0x40 + c_.next(2), dest(), vf(), 0);
            case 28: return lowerScalar(0x42 + c_.next(2), vf(), c_.next(4), 0, 0);
            case 29: return lowerExt(0x68 + c_.next(2), 0, vi(), 0);
            case 30: if (!vu1) continue; return lowerExt(0x64, dest(), vf(), 0);
            case 31: if (!vu1) continue; return xgkick(15);
            case 32: case 33: {
                if (!vu1) continue;
                static constexpr uint32_t kEfu[] = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x78, 0x79, 0x7A, 0x7C, 0x7D, 0x7E};
                return lowerScalar(kEfu[c_.next(12)], vf(), c_.next(4), 0, 0);
            }
            case 34: if (!vu1) continue; return kWaitp;
            case 35: return lowerExt(0x34, dest(), vf(), vi());  // LQI, the common load
            case 36: return lowerExt(0x35, dest(), vi(), vf());  // SQI
            // The jumps take their targets from registers the other instructions leave
            // alone: VI7 holds a pair of the program, VI8 another or the link of the
            // last JALR, so a later JR through VI8 returns behind that JALR.
            case 37: return lower(0x24, 0, 0, c_.chance(50) ? kJumpVi : kLinkVi, 0);  // JR
            case 38: return lower(0x25, 0, kLinkVi, c_.chance(70) ? kJumpVi : kLinkVi, 0);  // JALR
            default: return kLNop;
            }
        }
    }

    // Mostly forward and inside the program; now and then back, which the budget bounds.
    uint32_t branchWord(uint32_t opcode, uint32_t index, uint32_t pairs) {
        int32_t imm = 1 + static_cast<int32_t>(c_.next(3));
        if (c_.chance(15)) imm = -static_cast<int32_t>(1 + c_.next(std::min<uint32_t>(index + 1, 6)));
        if (static_cast<int32_t>(index) + 1 + imm >= static_cast<int32_t>(pairs)) imm = 1;
        return vuenc::lower(opcode, 0, vi(), vi(), imm);
    }

    Choices& c_;
    int unit_;
    bool flagReads_;
    bool lastWasBranch_ = false;
};

// A program of `pairs` random pairs, then four empty pairs (so flag results of the body
// land before the end on every road), the E pair and its delay slot.
inline Case makeCase(Choices& c, int unit, bool flagReads, uint32_t pairs) {
    Case k;
    k.unit = unit;
    k.flagReads = flagReads;
    Generator g(c, unit, flagReads);
    for (uint32_t n = 0; n < pairs; ++n) {
        if (c.chance(5)) {
            g.immediatePair();
            k.words.push_back(paletteWord(c));
            k.words.push_back(g.upperWord() | vuenc::kI);
        } else {
            k.words.push_back(g.lowerWord(n, pairs + 4));
            k.words.push_back(g.upperWord());
        }
    }
    for (int n = 0; n < 4; ++n) {
        k.words.push_back(vuenc::kLNop);
        k.words.push_back(vuenc::kUNop);
    }
    k.words.push_back(vuenc::kLNop);
    k.words.push_back(vuenc::kUNop | vuenc::kE);
    k.words.push_back(vuenc::kLNop);
    k.words.push_back(vuenc::kUNop);

    for (int n = 1; n < 32; ++n)
        for (uint32_t& lane : k.vf[n]) lane = paletteWord(c);
    for (int n = 1; n < 16; ++n) k.vi[n] = viValue(c);
    k.vi[15] = 0x300;
    for (uint32_t& lane : k.acc) lane = paletteWord(c);
    k.q = paletteWord(c);
    k.i = paletteWord(c);
    k.r = 0x3F800000u | c.next(0x800000);
    k.data.resize(unit ? 0x4000 : 0x1000);
    for (size_t a = 0; a < k.data.size(); a += 4) {
        const uint32_t w = paletteWord(c);
        std::memcpy(&k.data[a], &w, 4);
    }
    if (unit == 1) putPacket(k.data);
    const uint32_t split = c.next(4);
    k.budget1 = split == 0 ? 0x10000 : split == 1 ? 3000 : 1 + c.next(300);
    k.budget2 = c.next(2) ? 0x10000 : 3000;
    // Jump targets: a pair of the program, now and then with bits above the pair count,
    // which the target's mask drops.
    const uint32_t microPairs = unit ? 2048 : 512;
    for (uint32_t reg : {kJumpVi, kLinkVi}) {
        const uint32_t target = c.next(pairs + 6);
        const uint32_t v = target + (c.chance(30) ? microPairs * (1 + c.next(65536 / microPairs - 1)) : 0);
        k.vi[reg] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    }
    return k;
}

// A hand-written program: pairs put one by one into a zeroed start state.
struct Rig {
    Case k;
    explicit Rig(int unit = 1) {
        k.unit = unit;
        k.data.assign(unit ? 0x4000 : 0x1000, 0);
        k.vf[0][3] = kVuOne;
    }
    void put(uint32_t index, uint32_t lowerWord, uint32_t upperWord = vuenc::kUNop) {
        if (k.words.size() < (index + 1) * 2) k.words.resize((index + 1) * 2, 0);
        k.words[index * 2] = lowerWord;
        k.words[index * 2 + 1] = upperWord;
    }
    void putWord(uint32_t address, uint32_t v) { std::memcpy(&k.data[address], &v, 4); }
    // The program from pair `at` on ends: four empty pairs, then the E pair.
    void end(uint32_t at) {
        for (uint32_t n = 0; n < 4; ++n) put(at + n, vuenc::kLNop);
        put(at + 4, vuenc::kLNop, vuenc::kUNop | vuenc::kE);
        put(at + 5, vuenc::kLNop);
    }
};

// How a road is picked for a run.
// Compiled: the unit's own choice with compiled blocks allowed (every other road keeps
// the unit off compiled code); CompiledAnyBudget also with budgets under 4096, so that
// budgets end inside blocks and calls hand over at yield points.
enum class Road { Stepper, Chosen, ForcedPrecise, Compiled, CompiledAnyBudget };

// What one call leaves.
struct Outcome {
    VuRegisters regs;
    uint64_t cycle;
    uint8_t halted, preciseMode;
    uint32_t clipShadow;
    std::vector<uint8_t> data;
    std::vector<vutest::FakeMachine::Packet> packets;
    bool flagsExact;  // MAC and status must match the stepper's
    bool compiled;    // compiled code stores ready cycles only where a later reader needs them
    bool allFlags;    // dead MAC and status results are kept too
    uint64_t vfReady[32][4], viReady[16], accReady[4];
};

// Declines the interpreters (the stepper runs) or forces the precise one.
class RoadOps : public VuCoreStepperOps {
public:
    explicit RoadOps(Road road) : road_(road) {}
    bool interpret(VectorUnit& vu, bool precise, const uint8_t* micro, uint32_t microSize, uint64_t budgetEnd,
                   bool& stopped) override {
        if (road_ == Road::Stepper) return false;
        if (road_ == Road::ForcedPrecise) precise = true;
        if (road_ == Road::Compiled || road_ == Road::CompiledAnyBudget) ++interpretedCalls;
        return VuCoreStepperOps::interpret(vu, precise, micro, microSize, budgetEnd, stopped);
    }

    uint32_t interpretedCalls = 0;

private:
    Road road_;
};

struct Runner {
    vutest::FakeMachine machine;
    RoadOps ops;
    VectorUnit vu;
    std::vector<uint8_t> data;
    bool exactSoFar = true;

    Runner(const Case& k, Road road) : ops(road), vu(k.unit), data(k.data) {
        vu.setStepperOps(&ops);
        if (road == Road::CompiledAnyBudget) vu.jitState().minimumBudget = 1;
        else if (road != Road::Compiled) vutest::keepInterpreted(vu);
        std::vector<uint8_t>& micro = machine.micro[k.unit];
        std::memcpy(micro.data(), k.words.data(), std::min(micro.size(), k.words.size() * 4));
        VuRegisters& r = vu.regs();
        std::memcpy(r.vf, k.vf, sizeof(r.vf));
        std::memcpy(r.vi, k.vi, sizeof(r.vi));
        std::memcpy(r.acc, k.acc, sizeof(r.acc));
        r.q = k.q;
        r.i = k.i;
        r.r = k.r;
    }
    Outcome outcome(uint32_t budget) {
        Outcome o;
        o.regs = vu.regs();
        o.cycle = vu.cycle;
        o.halted = vu.halted;
        o.preciseMode = vu.preciseMode;
        o.clipShadow = vu.clipShadow;
        o.data = data;
        o.packets = machine.packets;
        // Sticky status bits remember every earlier call, so each must have been exact.
        exactSoFar = exactSoFar && vu.preciseMode && (vu.unitIndex == 0 || budget < 4096);
        o.flagsExact = exactSoFar;
        o.compiled = vu.jitState().codeBase != nullptr;
        // Compiled VU1 code keeps only the flags something reads (the program's flag
        // reads land in VI registers, which are compared); VU0 keeps them all.
        o.allFlags = !o.compiled || vu.unitIndex == 0 || vu.jitState().minimumBudget >= 4096;
        std::memcpy(o.vfReady, vu.vfReadyCycle, sizeof(o.vfReady));
        std::memcpy(o.viReady, vu.viReadyCycle, sizeof(o.viReady));
        std::memcpy(o.accReady, vu.accReadyCycle, sizeof(o.accReady));
        return o;
    }
    Outcome start(uint32_t budget) {
        std::vector<uint8_t>& micro = machine.micro[vu.unitIndex];
        vu.startProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
                        static_cast<uint32_t>(data.size()), nullptr, &machine, 0, 0x1A5, 0x2B6, budget);
        return outcome(budget);
    }
    Outcome resume(uint32_t budget) {
        std::vector<uint8_t>& micro = machine.micro[vu.unitIndex];
        vu.continueProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
                           static_cast<uint32_t>(data.size()), nullptr, &machine, 0x1A5, 0x2B6, budget);
        return outcome(budget);
    }
};

// The first difference between an oracle outcome and a road's, or "" when none. A
// register lane with a write still in flight (its ready cycle ahead) is not compared:
// no pair can read it before the write lands, and the roads hold such writes in
// different pools (the stepper drops a queued write that a later one to the same lane
// overtakes, the interpreters land both in order). The ready tables themselves are.
inline std::string differences(const Outcome& want, const Outcome& got) {
    char line[160];
    auto word = [&](const char* name, uint64_t a, uint64_t b) -> std::string {
        if (a == b) return "";
        std::snprintf(line, sizeof(line), "%s: stepper 0x%llx, road 0x%llx", name, static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        return line;
    };
    const VuRegisters &w = want.regs, &g = got.regs;
    std::string d;
    // A ready cycle that has passed on both sides means nothing any more; compiled code
    // does not store the ones no later reader needs.
    auto ready = [&](const char* name, uint64_t a, uint64_t b) -> std::string {
        if (got.compiled && a <= want.cycle && b <= want.cycle) return "";
        // A fault ends compiled code wherever it stands, before the ready cycles of what
        // is in flight are stored; the next start clears those tables.
        if (got.compiled && want.halted && got.halted) return "";
        return word(name, a, b);
    };
    for (int n = 0; n < 32 && d.empty(); ++n)
        for (int k = 0; k < 4 && d.empty(); ++k) {
            std::snprintf(line, sizeof(line), "vf%d[%d] ready", n, k);
            d = ready(std::string(line).c_str(), want.vfReady[n][k], got.vfReady[n][k]);
            if (!d.empty() || want.vfReady[n][k] > want.cycle) continue;
            std::snprintf(line, sizeof(line), "vf%d[%d]", n, k);
            d = word(std::string(line).c_str(), w.vf[n][k], g.vf[n][k]);
        }
    for (int n = 0; n < 16 && d.empty(); ++n) {
        std::snprintf(line, sizeof(line), "vi%d ready", n);
        d = ready(std::string(line).c_str(), want.viReady[n], got.viReady[n]);
        if (!d.empty() || want.viReady[n] > want.cycle) continue;
        std::snprintf(line, sizeof(line), "vi%d", n);
        d = word(std::string(line).c_str(), w.vi[n], g.vi[n]);
    }
    for (int k = 0; k < 4 && d.empty(); ++k) {
        d = ready("acc ready", want.accReady[k], got.accReady[k]);
        if (d.empty() && want.accReady[k] <= want.cycle) d = word(k == 0 ? "acc.x" : k == 1 ? "acc.y" : k == 2 ? "acc.z" : "acc.w", w.acc[k], g.acc[k]);
    }
    if (d.empty()) d = word("cycle", want.cycle, got.cycle);
    if (d.empty()) d = word("cycleMirror", w.cycleMirror, g.cycleMirror);
    if (d.empty()) d = word("q", w.q, g.q);
    if (d.empty()) d = word("p", w.p, g.p);
    if (d.empty()) d = word("i", w.i, g.i);
    if (d.empty()) d = word("r", w.r, g.r);
    if (d.empty()) d = word("tpc", w.tpc, g.tpc);
    if (d.empty()) d = word("clipFlag", w.clipFlag, g.clipFlag);
    if (d.empty()) d = word("clipShadow", want.clipShadow, got.clipShadow);
    if (d.empty() && want.flagsExact && got.preciseMode && got.allFlags) d = word("macFlag", w.macFlag, g.macFlag);
    if (d.empty() && want.flagsExact && got.preciseMode && got.allFlags) d = word("statusFlag", w.statusFlag, g.statusFlag);
    if (d.empty()) d = word("endPending", w.endPending, g.endPending);
    if (d.empty()) d = word("debugStopPending", w.debugStopPending, g.debugStopPending);
    if (d.empty()) d = word("branchPending", w.branchPending, g.branchPending);
    if (d.empty() && w.branchPending) d = word("branchTarget", w.branchTarget, g.branchTarget);
    if (d.empty()) d = word("halted", want.halted, got.halted);
    if (d.empty()) d = word("preciseMode", want.preciseMode, got.preciseMode);
    for (size_t a = 0; a < want.data.size() && d.empty(); a += 4) {
        uint32_t x, y;
        std::memcpy(&x, &want.data[a], 4);
        std::memcpy(&y, &got.data[a], 4);
        std::snprintf(line, sizeof(line), "data[0x%zx]", a);
        d = word(std::string(line).c_str(), x, y);
    }
    if (d.empty()) d = word("packets", want.packets.size(), got.packets.size());
    for (size_t n = 0; n < want.packets.size() && d.empty(); ++n)
        if (want.packets[n].bytes != got.packets[n].bytes || want.packets[n].path != got.packets[n].path)
            d = "packet " + std::to_string(n) + " differs";
    return d;
}

// Runs the case on the stepper and on `road` (two calls each: start, then continue)
// and gives the first difference, prefixed with the call it showed in.
inline std::string compareRoads(const Case& k, Road road) {
    Runner oracle(k, Road::Stepper), other(k, road);
    const Outcome first = other.start(k.budget1);
    std::string d = differences(oracle.start(k.budget1), first);
    if (!d.empty()) return "start: " + d;
    // Flag results the interpreters dropped as dead are dead only within the run that
    // made them; a continued program may read them, so they are handed over first.
    if (!oracle.exactSoFar || !first.allFlags) {
        other.vu.regs().macFlag = oracle.vu.regs().macFlag;
        other.vu.regs().statusFlag = oracle.vu.regs().statusFlag;
    }
    d = differences(oracle.resume(k.budget2), other.resume(k.budget2));
    if (!d.empty()) return "continue: " + d;
    return "";
}

}  // namespace vugen

namespace vugen {

// The program as text, one pair a line (for failure messages).
inline std::string listing(const Case& k) {
    std::string out;
    char line[64];
    for (size_t n = 0; n + 1 < k.words.size(); n += 2) {
        std::snprintf(line, sizeof(line), "%03zu: %08x %08x\n", n / 2, k.words[n], k.words[n + 1]);
        out += line;
    }
    std::snprintf(line, sizeof(line), "budgets %u then %u\n", k.budget1, k.budget2);
    return out + line;
}

}  // namespace vugen
