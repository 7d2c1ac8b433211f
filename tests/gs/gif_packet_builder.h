/*
 * Assembles GIF packets as a little-endian byte stream and feeds them to a GSCore whose backend
 * records what it is asked to do. Each builder call appends to one buffer and returns the builder,
 * so tags and data must be chained in the order the parser is to read them. Nothing checks a tag's
 * NLOOP against the data that follows, which lets tests declare more than they supply. The rig
 * owns the memory and privileged registers the core is attached to, and shares the log with the
 * backend.
 */
#pragma once
// Builds GIF packets for tests: GIFtags, A+D quadwords and the PACKED vertex forms.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "gs/gs_core.h"
#include "tests/gs/recording_backend.h"

struct GifTagFields {
    uint32_t nloop = 0;
    uint32_t flg = 0; // 0 PACKED, 1 REGLIST, 2 IMAGE
    std::vector<uint8_t> regs;
    uint32_t nregField = 0xFF; // 0xFF: regs.size() (16 -> 0)
    bool eop = false;
    bool pre = false;
    uint32_t prim = 0;
};

inline uint32_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

class GifPacketBuilder {
public:
    GifPacketBuilder& tag(const GifTagFields& s) {
        const uint32_t nreg = s.nregField != 0xFF ? s.nregField : static_cast<uint32_t>(s.regs.size() & 0xF);
        // NLOOP takes bits 0-14, EOP bit 15, PRE bit 46, PRIM bits 47-57, FLG bits 58-59 and NREG
        // bits 60-63. An NLOOP of 0x8000 would wrap to 0.
        uint64_t lo = (s.nloop & 0x7FFF) | (uint64_t(s.eop) << 15) | (uint64_t(s.pre) << 46) |
                      (uint64_t(s.prim & 0x7FF) << 47) | (uint64_t(s.flg & 3) << 58) | (uint64_t(nreg & 0xF) << 60);
        uint64_t hi = 0;
        // Descriptor i lands in nibble i, so {1, 5} gives 0x51; entries past the sixteenth are
        // dropped.
        for (size_t i = 0; i < s.regs.size() && i < 16; ++i) hi |= uint64_t(s.regs[i] & 0xF) << (4 * i);
        return qword(lo, hi);
    }
    GifPacketBuilder& packed(uint32_t nloop, std::vector<uint8_t> regs) {
        GifTagFields s;
        s.nloop = nloop;
        s.regs = std::move(regs);
        return tag(s);
    }
    GifPacketBuilder& qword(uint64_t lo, uint64_t hi) {
        u64(lo);
        return u64(hi);
    }
    GifPacketBuilder& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    GifPacketBuilder& ad(uint8_t address, uint64_t value) { return qword(value, address); }
    // PACKED forms.
    GifPacketBuilder& rgbaq(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        return qword(r | (uint64_t(g) << 32), b | (uint64_t(a) << 32));
    }
    GifPacketBuilder& st(float s, float t, float q) {
        return qword(floatBits(s) | (uint64_t(floatBits(t)) << 32), floatBits(q));
    }
    GifPacketBuilder& uv(uint32_t u, uint32_t v) { return qword(u | (uint64_t(v) << 32), 0); }
    GifPacketBuilder& fog(uint8_t f) { return qword(0, uint64_t(f) << 36); }
    GifPacketBuilder& xyz2(uint16_t x, uint16_t y, uint32_t z, bool adc = false) {
        return qword(x | (uint64_t(y) << 32), z | (uint64_t(adc) << 47));
    }
    GifPacketBuilder& xyzf2(uint16_t x, uint16_t y, uint32_t z, uint8_t f, bool adc = false) {
        // Z is cut to 24 bits and starts at bit 4 of the high half, whereas xyz2 puts all 32 bits
        // at bit 0. ADC is bit 47 in both.
        return qword(x | (uint64_t(y) << 32), (uint64_t(z & 0xFFFFFF) << 4) | (uint64_t(f) << 36) | (uint64_t(adc) << 47));
    }
    std::vector<uint8_t> bytes;
};

// A core with a recording backend and privileged registers.
struct GSCoreRig {
    std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
    GSPrivRegs priv;
    std::vector<uint8_t> vram = std::vector<uint8_t>(64 * 1024);
    // Declared last, so it is destroyed first, while the memory and registers it was given still
    // exist.
    std::unique_ptr<GSCore> core = std::make_unique<GSCore>();

    GSCoreRig() {
        core->setBackend(std::make_unique<RecordingBackend>(log));
        core->attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);
        clearLog();
    }
    // Leaves the values a test sets in the log, such as memory, image and clearResult, as they
    // were.
    void clearLog() {
        auto keep = log;
        log->ops.clear();
        log->primitives.clear();
        log->batches.clear();
        log->cluts.clear();
        log->transfers.clear();
        log->uploads.clear();
        log->syncs.clear();
        log->clears.clear();
        log->trianglesInOrder.clear();
    }
    void send(const GifPacketBuilder& b) { core->processGifPacket(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())); }
    void send(const std::vector<uint8_t>& bytes) {
        core->processGifPacket(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    void reg(uint8_t address, uint64_t value) { core->writeRegisterLocked(address, value); }
    GSRegisterFile regs() { return core->registers(); }
};

// XYZ2 as an A+D value.
inline uint64_t xyz2Value(uint32_t x, uint32_t y, uint32_t z) {
    // Y sits at bit 16 here, not at bit 32 as in the PACKED form.
    return (x & 0xFFFF) | (uint64_t(y & 0xFFFF) << 16) | (uint64_t(z) << 32);
}
