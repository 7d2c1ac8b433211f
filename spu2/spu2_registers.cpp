// The register window: the shadow of every halfword, the decoded fields and their side
// effects, and the trace of the first accesses.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"
#include "spu2/spu2_env.h"

namespace spu2_detail {
namespace {
// Reads and writes have separate counters, so a run can print up to 200 lines of each.
constexpr int kTraceLines = 200;

// The environment is asked once, on the first call; changing the variable later has no effect in a
// running process.
bool traceOn() {
    static const bool on = envOn(spu2_env::kTrace);
    return on;
}
// Atomic because both traces run before the register functions take the mutex. Relaxed order is
// enough: only the count matters, and no other data is published through it.
std::atomic<int> gTraceWrites{0};
std::atomic<int> gTraceReads{0};
}  // namespace

void traceWrite(uint32_t offset, uint16_t value) {
    if (!traceOn() || gTraceWrites.fetch_add(1, std::memory_order_relaxed) >= kTraceLines) return;
    std::fprintf(stderr, "[spu2:W] reg=0x%03X val=0x%04X\n", offset & 0x7FF, value);
}

void traceRead(uint32_t offset) {
    if (!traceOn() || gTraceReads.fetch_add(1, std::memory_order_relaxed) >= kTraceLines) return;
    std::fprintf(stderr, "[spu2:R] reg=0x%03X\n", offset & 0x7FF);
}
}  // namespace spu2_detail

namespace {
// Below 0x760 each core has a 0x400-byte window. From 0x760 come two blocks of 0x28 bytes:
// 0x760-0x787 for core 0 and 0x788-0x7AF for core 1.
constexpr uint32_t kCommonBase = 0x760;
constexpr uint32_t kCommonStride = 0x28;
// 24 voices of 12 bytes each, 0x120 in all, fill the range up to 0x2E0.
constexpr uint32_t kVoiceAddressBase = 0x1C0;
constexpr uint32_t kVoiceAddressEnd = 0x2E0;

// Bit 15 clear: a fixed volume, bit 14 its sign (0x3FFF gives 32766/32768). Bit 15
// set: the sweep moves the volume and the write leaves it where it is.
void writeVolume(uint16_t value, uint16_t& reg, float& volume) {
    reg = value;
    // The shift drops bit 15 and moves bit 14 into the sign: 0x4000 becomes 0x8000, which is -1.0,
    // and 0x7FFF becomes 0xFFFE, which is -2/32768.
    if (!(value & 0x8000))
        volume = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(value << 1))) / 32768.0f;
}

// Scales by 32767, not the 32768 used when writing, so the readback differs slightly: a write of
// 0x4000 gives -1.0 and reads as -32767, 0x8001.
uint16_t currentVolume(float v) {
    const float c = std::fmin(std::fmax(v, -1.0f), 1.0f);
    const long r = std::lround(c * 32767.0f);
    return static_cast<uint16_t>(spu2_detail::clamp16(r));
}

// Keeps bits 16-23 and clears all above them, so a mask never grows past its 24 voice bits. The
// halves may be written in either order.
void setLow(uint32_t& field, uint16_t value) { field = (field & 0xFF0000) | value; }
void setHigh(uint32_t& field, uint16_t value) { field = (field & 0xFFFF) | uint32_t{value & 0xFFu} << 16; }
// Sound RAM addresses: bits 16-19 in the high register.
void setAddressHigh(uint32_t& field, uint16_t value) { field = (field & 0xFFFF) | uint32_t{value & 0xFu} << 16; }
}  // namespace

// Every write lands in the raw shadow first, then in a decoded field if it has one. One lock
// covers both steps, so a reader never sees the shadow and the field disagree halfway.
void Spu2::writeRegister(uint32_t offset, uint16_t value) {
    spu2_detail::traceWrite(offset, value);
    std::lock_guard lock(mutex_);
    // Offsets wrap every 0x800 bytes, which also keeps the shadow index within 0x3FF.
    offset &= 0x7FF;
    registers_[offset >> 1] = value;
    if (offset < kCommonBase) {
        // Bit 10 picks the core: offset 0x5A0 is register 0x1A0 of core 1.
        const uint32_t c = (offset >> 10) & 1;
        writeCore(cores_[c], c, offset & 0x3FF, value);
        return;
    }
    // Offset 0x790 gives k = 0x30, which is register 0x08 of core 1's block. From 0x7B0 up a write
    // changes only the shadow.
    const uint32_t k = offset - kCommonBase;
    if (k < 2 * kCommonStride) writeCommon(cores_[k / kCommonStride], k % kCommonStride, value);
}

uint16_t Spu2::readRegister(uint32_t offset) {
    spu2_detail::traceRead(offset);
    std::lock_guard lock(mutex_);
    offset &= 0x7FF;
    if (offset < kCommonBase) {
        const uint32_t c = (offset >> 10) & 1;
        return readCore(cores_[c], c, offset & 0x3FF);
    }
    const uint32_t k = offset - kCommonBase;
    if (k < 2 * kCommonStride) return readCommon(cores_[k / kCommonStride], k / kCommonStride, k % kCommonStride);
    return registers_[offset >> 1];
}

// Runs with the mutex already held by writeRegister. r is the offset inside the core's window; c
// is still needed for the core's auto DMA bit and its reverb taps.
void Spu2::writeCore(Spu2Core& core, uint32_t c, uint32_t r, uint16_t value) {
    if (r < 0x180) {
        // 16 bytes per voice: r = 0x034 is register 4, the pitch, of voice 3.
        Spu2Voice& v = core.voices[r >> 4];
        switch (r & 0xE) {
            case 0x0: writeVolume(value, v.volumeLeftReg, v.volumeLeft); break;
            case 0x2: writeVolume(value, v.volumeRightReg, v.volumeRight); break;
            case 0x4: v.pitch = value; break;
            case 0x6: v.adsr1 = value; break;
            case 0x8: v.adsr2 = value; break;
            default: break;  // the envelope and current volumes are read-only
        }
        return;
    }
    if (r < kVoiceAddressBase) {
        switch (r) {
            case 0x180: setLow(core.pitchModMask, value); break;
            case 0x182: setHigh(core.pitchModMask, value); break;
            case 0x184: setLow(core.noiseMask, value); break;
            case 0x186: setHigh(core.noiseMask, value); break;
            case 0x188: setLow(core.dryLeftMask, value); break;
            case 0x18A: setHigh(core.dryLeftMask, value); break;
            case 0x18C: setLow(core.wetLeftMask, value); break;
            case 0x18E: setHigh(core.wetLeftMask, value); break;
            case 0x190: setLow(core.dryRightMask, value); break;
            case 0x192: setHigh(core.dryRightMask, value); break;
            case 0x194: setLow(core.wetRightMask, value); break;
            case 0x196: setHigh(core.wetRightMask, value); break;
            case 0x198: core.mixControl = value; break;
            case 0x19A:
                // Status bit 7 follows attribute bits 4 and 5: set if either is on, cleared if
                // both are off. It is separate from attribute bit 7, which lets processReverb
                // write to sound RAM.
                core.attributes = value;
                if (value & 0x30)
                    core.status |= 0x80;
                else
                    core.status &= static_cast<uint16_t>(~0x80);
                break;
            // Each half acts at once on its own voices; the two writes are not gathered into one
            // mask. Writing 1 to 0x1A2 passes bit 16.
            case 0x1A0: keyOn(core, value); break;
            case 0x1A2: keyOn(core, uint32_t{value & 0xFFu} << 16); break;
            case 0x1A4: keyOff(core, value); break;
            case 0x1A6: keyOff(core, uint32_t{value & 0xFFu} << 16); break;
            case 0x1A8: setAddressHigh(core.transferAddress, value); break;
            case 0x1AA: core.transferAddress = (core.transferAddress & 0xF0000) | value; break;
            case 0x1AC:
                // The data port stores at the current address and then steps one halfword,
                // wrapping at the end of the address range. The address counts halfwords, while
                // the counter below counts bytes.
                setRamHalf(core.transferAddress, static_cast<int16_t>(value));
                core.transferAddress = (core.transferAddress + 1) & kAddressMask;
                ramWriteBytes_ += 2;
                break;
            case 0x1B0:
                core.autoDmaControl = value;
                // Each core looks at its own bit, bit 0 for core 0 and bit 1 for core 1. Writing 2
                // to core 0 therefore resets its read, write and count together.
                if (!(value & (1u << c))) core.autoDmaRead = core.autoDmaWrite = core.autoDmaCount = 0;
                break;
            default: break;
        }
        return;
    }
    if (r < kVoiceAddressEnd) {
        // Three addresses per voice, each a high then a low halfword. r = 0x1D2 is 18 bytes in:
        // voice 1, reg 6, the low half of its loop address.
        const uint32_t reg = (r - kVoiceAddressBase) % 12;
        Spu2Voice& v = core.voices[(r - kVoiceAddressBase) / 12];
        uint32_t* field = reg < 4 ? &v.startAddress : reg < 8 ? &v.loopAddress : &v.nextAddress;
        // Without this an odd offset would fall into the low-half branch and overwrite it.
        if (reg & 1) return;
        // Sample blocks are 8 halfwords: the low half keeps a block boundary.
        if ((reg & 3) == 0)
            setAddressHigh(*field, value);
        else
            *field = (*field & 0xF0000) | (value & 0xFFF8u);
        // Either half is enough to mark the loop address as set, even when the value does not
        // change.
        if (field == &v.loopAddress) v.loopAddressSet = 1;
        return;
    }
    if (r == 0x2E0 || r == 0x2E2) {
        if (r == 0x2E0)
            setAddressHigh(core.reverbStart, value);
        else
            core.reverbStart = (core.reverbStart & 0xF0000) | value;
        // Moving the start changes the size of the work area. The cached taps are reduced modulo
        // that size, so they are marked stale for processReverb to refill, and the position starts
        // again from 0.
        core.reverbConfigured = 1;
        core.reverbPosition = 0;
        reverbTaps_[c & 1].filled = false;
        return;
    }
    if (r >= 0x2E4 && r < 0x33C) {
        // Only the offsets go stale here; the area keeps its size, so the position runs on. The
        // range holds 22 addresses of 4 bytes: r = 0x2EE is the low half of entry 2.
        reverbTaps_[c & 1].filled = false;
        uint32_t& a = core.reverbAddresses[(r - 0x2E4) / 4];
        if ((r & 3) == 0)
            setAddressHigh(a, value);
        else if ((r & 3) == 2)
            a = (a & 0xF0000) | value;
        return;
    }
    if (r == 0x33C) {
        core.reverbEndHigh = value;
        core.reverbPosition = 0;
        reverbTaps_[c & 1].filled = false;
    }
}

// Answers from the decoded fields where there is one, so values that move by themselves, such as
// the transfer address, read as they stand now. Others, such as key on at 0x1A0, return the last
// value written.
uint16_t Spu2::readCore(const Spu2Core& core, uint32_t c, uint32_t r) const {
    if (r < 0x180) {
        const Spu2Voice& v = core.voices[r >> 4];
        switch (r & 0xE) {
            case 0xA: {
                // Truncated, not rounded, and held to 0-0x7FFF: an envelope of 0.5 reads as 16383.
                const float e = std::trunc(v.envelope * 32767.0f);
                return static_cast<uint16_t>(e <= 0.0f ? 0 : e >= 32767.0f ? 32767 : static_cast<int>(e));
            }
            case 0xC: return currentVolume(v.volumeLeft);
            case 0xE: return currentVolume(v.volumeRight);
            case 0x0: return v.volumeLeftReg;
            case 0x2: return v.volumeRightReg;
            case 0x4: return v.pitch;
            case 0x6: return v.adsr1;
            // Only register 8 is left here, since the mask has removed bit 0.
            default: return v.adsr2;
        }
    }
    auto low = [](uint32_t f) { return static_cast<uint16_t>(f & 0xFFFF); };
    auto high = [](uint32_t f) { return static_cast<uint16_t>((f >> 16) & 0xFF); };
    switch (r) {
        case 0x180: return low(core.pitchModMask);
        case 0x182: return high(core.pitchModMask);
        case 0x184: return low(core.noiseMask);
        case 0x186: return high(core.noiseMask);
        case 0x188: return low(core.dryLeftMask);
        case 0x18A: return high(core.dryLeftMask);
        case 0x18C: return low(core.wetLeftMask);
        case 0x18E: return high(core.wetLeftMask);
        case 0x190: return low(core.dryRightMask);
        case 0x192: return high(core.dryRightMask);
        case 0x194: return low(core.wetRightMask);
        case 0x196: return high(core.wetRightMask);
        case 0x198: return core.mixControl;
        case 0x19A: return core.attributes;
        case 0x1A8: return static_cast<uint16_t>((core.transferAddress >> 16) & 0xF);
        case 0x1AA: return low(core.transferAddress);
        case 0x1B0: return core.autoDmaControl;
        // The end flags come from the core's own field; a value written to these offsets reaches
        // only the shadow and does not show here.
        case 0x340: return low(core.endFlags);
        case 0x342: return high(core.endFlags);
        // Joins attribute bits 0-5 with status bits 7-15; bit 6 reads as 0. Attributes of 0x30
        // also set status bit 7, so the low byte reads 0xB0.
        case 0x344: return static_cast<uint16_t>((core.attributes & 0x3F) | (core.status & 0xFF80));
        default: break;
    }
    auto addressHalf = [](uint32_t f, bool highHalf) {
        return static_cast<uint16_t>(highHalf ? (f >> 16) & 0xF : f & 0xFFFF);
    };
    if (r >= kVoiceAddressBase && r < kVoiceAddressEnd) {
        const uint32_t reg = (r - kVoiceAddressBase) % 12;
        const Spu2Voice& v = core.voices[(r - kVoiceAddressBase) / 12];
        if (reg & 1) return 0;
        const uint32_t f = reg < 4 ? v.startAddress : reg < 8 ? v.loopAddress : v.nextAddress;
        return addressHalf(f, (reg & 3) == 0);
    }
    if (r == 0x2E0 || r == 0x2E2) return addressHalf(core.reverbStart, r == 0x2E0);
    if (r >= 0x2E4 && r < 0x33C && !(r & 1)) return addressHalf(core.reverbAddresses[(r - 0x2E4) / 4], (r & 3) == 0);
    if (r == 0x33C) return core.reverbEndHigh;
    // Rebuilds the window offset from core and register: core 1 with r = 0x1A0 gives 0x5A0, shadow
    // entry 0x2D0.
    return registers_[(c * 0x400 + r) >> 1];
}

void Spu2::writeCommon(Spu2Core& core, uint32_t k, uint16_t value) {
    switch (k) {
        case 0x0: writeVolume(value, core.masterVolumeLeftReg, core.masterVolumeLeft); break;
        case 0x2: writeVolume(value, core.masterVolumeRightReg, core.masterVolumeRight); break;
        case 0x4: core.reverbReturnLeft = static_cast<int16_t>(value); break;
        case 0x6: core.reverbReturnRight = static_cast<int16_t>(value); break;
        case 0x8: core.externalInputLeft = static_cast<int16_t>(value); break;
        case 0xA: core.externalInputRight = static_cast<int16_t>(value); break;
        case 0xC: core.streamInputLeft = static_cast<int16_t>(value); break;
        case 0xE: core.streamInputRight = static_cast<int16_t>(value); break;
        default:
            // Ten signed volumes, k = 0x14 to 0x26, go to entries 0-9; processReverb scales its
            // left and right inputs by entries 8 and 9. The current volumes at 0x10 and 0x12
            // cannot be set from here.
            if (k >= 0x14 && k < 0x28 && !(k & 1)) core.reverbVolumes[(k - 0x14) / 2] = static_cast<int16_t>(value);
            break;
    }
}

uint16_t Spu2::readCommon(const Spu2Core& core, uint32_t c, uint32_t k) const {
    switch (k) {
        case 0x0: return core.masterVolumeLeftReg;
        case 0x2: return core.masterVolumeRightReg;
        case 0x4: return static_cast<uint16_t>(core.reverbReturnLeft);
        case 0x6: return static_cast<uint16_t>(core.reverbReturnRight);
        case 0x8: return static_cast<uint16_t>(core.externalInputLeft);
        case 0xA: return static_cast<uint16_t>(core.externalInputRight);
        case 0xC: return static_cast<uint16_t>(core.streamInputLeft);
        case 0xE: return static_cast<uint16_t>(core.streamInputRight);
        // The live volume, which a sweep may have moved, whereas 0x0 and 0x2 return the register
        // as written.
        case 0x10: return currentVolume(core.masterVolumeLeft);
        case 0x12: return currentVolume(core.masterVolumeRight);
        default:
            if (k >= 0x14 && k < 0x28 && !(k & 1)) return static_cast<uint16_t>(core.reverbVolumes[(k - 0x14) / 2]);
            // Only odd offsets get here, as every even one below 0x28 has a field; they return the
            // shadow halfword that contains them.
            return registers_[(kCommonBase + c * kCommonStride + k) >> 1];
    }
}
