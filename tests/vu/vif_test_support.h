/*
 * Gives the VIF decoders an in-memory machine, so a test can feed them a hand-built command stream
 * and check what came out. A test sets the public fields of FakeVifMachine, assembles bytes with
 * VifStream and passes both to runVif0 or runVif1. The decoder then works through the
 * VifMachinePort overrides, which hand out the fake's own storage or append to its record vectors.
 * Registers, memory and pending DIRECT state stay in the machine between runs, so a second stream
 * continues from the first. Tests that need a fresh state build a new machine.
 */
#pragma once
// A machine for the VIF decoders: VU memories of the real sizes, register blocks, the
// cut-off DIRECT state, and records of what the decoders sent out (GIF packets, PATH3
// flushes, kicks, micro-memory changes). Kicks are installed per unit.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "vu/vif/vif_decoders.h"
#include "runtime/vif_machine_port.h"

namespace viftest {

struct GifPacket {
    uint32_t path;
    std::vector<uint8_t> bytes;
    bool flush;
    bool hl;
};

struct Kick {
    int unit;
    // False marks a continueVu call, which has no start address; pc is then recorded as 0.
    bool start;
    uint32_t pc, top, itop;
};

class FakeVifMachine final : public VifMachinePort {
public:
    // Every memory carries guard bytes behind its real size: a write past the end shows.
    static constexpr size_t kGuard = 256;
    static constexpr uint8_t kGuardByte = 0xEE;
    // Index 0 gets 4 KiB and index 1 gets 16 KiB, each plus the guard, so size() of these vectors
    // is 256 more than the real memory.
    FakeVifMachine()
        : micro{guarded(0x1000), guarded(0x4000)}, data{guarded(0x1000), guarded(0x4000)} {}
    static std::vector<uint8_t> guarded(size_t size) {
        std::vector<uint8_t> v(size + kGuard, 0);
        std::fill(v.end() - kGuard, v.end(), kGuardByte);
        return v;
    }
    bool guardsIntact() const {
        for (const std::vector<uint8_t>* v : {&micro[0], &micro[1], &data[0], &data[1]})
            for (size_t i = v->size() - kGuard; i < v->size(); ++i)
                if ((*v)[i] != kGuardByte) return false;
        return true;
    }

    // Clearing hasMemory makes both memory getters return null for both units.
    uint8_t* vuMicroMemory(int unit) override { return hasMemory ? micro[unit].data() : nullptr; }
    uint64_t vuMicroVersion(int unit) const override { return versions[unit]; }
    void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow,
                         bool arbiterFlag) override {
        // The bytes are copied, so the record does not depend on the caller's buffer living on.
        gif.push_back({path, {bytes, bytes + count}, flushNow, arbiterFlag});
    }
    VifRegisters& vifRegisters(int unit) override { return regs[unit]; }
    uint8_t* vuDataMemory(int unit) override { return hasMemory ? data[unit].data() : nullptr; }
    // Bumps the same counter that vuMicroVersion returns, so a change shows up as a different
    // version.
    void noteMicroMemoryChanged(int unit) override { ++versions[unit]; }
    bool path3Masked() const override { return masked; }
    void setPath3Masked(bool m) override { masked = m; }
    void flushDeferredGifPackets(bool flushArbiter) override { flushes.push_back(flushArbiter); }
    // Returned by reference: what the decoder stores here is still there for the next stream on
    // this machine.
    uint32_t& pendingDirectImageQwords() override { return pendingQwords; }
    uint8_t& pendingDirectImageHl() override { return pendingHl; }
    std::vector<uint8_t>& directContinuationBuffer() override { return continuation; }
    bool startVu(int unit, uint32_t pc, uint32_t top, uint32_t itop) override {
        // A refused kick returns false and leaves no record.
        if (!kicksInstalled[unit]) return false;
        kicks.push_back({unit, true, pc, top, itop});
        return true;
    }
    bool continueVu(int unit, uint32_t top, uint32_t itop) override {
        if (!kicksInstalled[unit]) return false;
        kicks.push_back({unit, false, 0, top, itop});
        return true;
    }

    uint32_t dataWord(int unit, uint32_t qword, uint32_t lane) const {
        uint32_t v;
        std::memcpy(&v, data[unit].data() + qword * 16 + lane * 4, 4);
        return v;
    }

    bool hasMemory = true;
    std::vector<uint8_t> micro[2];
    std::vector<uint8_t> data[2];
    uint64_t versions[2] = {};
    VifRegisters regs[2];
    bool masked = false;
    std::vector<bool> flushes;
    uint32_t pendingQwords = 0;
    uint8_t pendingHl = 0;
    std::vector<uint8_t> continuation;
    bool kicksInstalled[2] = {true, true};
    std::vector<Kick> kicks;
    std::vector<GifPacket> gif;
};

// A VIF stream built word by word.
struct VifStream {
    std::vector<uint8_t> bytes;
    VifStream& word(uint32_t w) {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &w, 4);
        return *this;
    }
    VifStream& cmd(uint32_t opcode, uint32_t num = 0, uint32_t imm = 0) {
        // Opcode 0x6C with num 4 and imm 5 gives 0x6C040005. A num of 256 is cut to 0.
        return word((opcode << 24) | ((num & 0xFF) << 16) | (imm & 0xFFFF));
    }
    VifStream& raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        // Nothing is padded, so a stream can end in the middle of a word.
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    VifStream& qword(uint64_t lo, uint64_t hi) {
        raw(&lo, 8);
        return raw(&hi, 8);
    }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

inline void runVif1(FakeVifMachine& m, const VifStream& s, UnpackRoute route = UnpackRoute::Automatic) {
    decodeVif1Stream(m, s.bytes.data(), s.size(), route);
}
inline void runVif0(FakeVifMachine& m, const VifStream& s) { decodeVif0Stream(m, s.bytes.data(), s.size()); }

}  // namespace viftest
