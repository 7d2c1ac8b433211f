// The SPU2 save block "2UPS": sound RAM, the register shadow, both cores with their
// voices, reverb histories and queued stream frames, and the clock and counters. The
// output ring, the peaks and the dump are not part of it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/byte_stream.h"
#include "spu2/spu2.h"

namespace {
// Writing is one pass: saveState takes the mutex and appends the block to the caller's vector,
// with putCore and putVoice laying out the fields. Reading is split in two: parseState builds a
// separate pending state and checks it as it goes, then commitState takes the mutex and puts it in
// place of the live one. A short or refused block therefore leaves the running model as it was.
// The fields carry no tags, so each put function and its get twin must keep the same order and
// widths, and a layout change needs a new version.
constexpr uint32_t kMagic = 0x53505532;  // the bytes "2UPS"
constexpr uint32_t kWriteVersion = 3;
constexpr uint32_t kMaxStreamFrames = Spu2Core::kRingFrames;

// No length is written: N comes from the array's type, so resizing such an array changes the
// block's layout.
template <size_t N>
void putI16s(ByteWriter& w, const std::array<int16_t, N>& a) {
    for (int16_t v : a) w.i16(v);
}
template <size_t N>
bool getI16s(ByteReader& r, std::array<int16_t, N>& a) {
    for (int16_t& v : a)
        if (!r.i16(v)) return false;
    return true;
}

void putVoice(ByteWriter& w, const Spu2Voice& v) {
    w.u16(v.volumeLeftReg);
    w.f32(v.volumeLeft);
    w.u16(v.volumeRightReg);
    w.f32(v.volumeRight);
    w.u16(v.pitch);
    w.u16(v.adsr1);
    w.u16(v.adsr2);
    w.u32(v.startAddress);
    w.u32(v.loopAddress);
    w.u32(v.nextAddress);
    w.u8(v.loopAddressSet);
    w.u8(v.active);
    w.u8(v.phase);
    w.f32(v.envelope);
    w.u32(v.pitchFraction);
    w.u32(v.sampleIndex);
    // The cast keeps the bits, so a negative history comes back whole through the reader's i32.
    w.u32(static_cast<uint32_t>(v.history1));
    w.u32(static_cast<uint32_t>(v.history2));
    w.u8(v.blockFlags);
    putI16s(w, v.tail);
    putI16s(w, v.samples);
}

// Every volume and envelope the model reaches lies within -1..1: a value beyond (or not
// a number) would reach the rounding to 16 bits as infinity or NaN, and a NaN master
// volume holds its channel at full scale.
bool levelInRange(float level) { return std::fabs(level) <= 1.0f; }
// The histories are decoded samples: outside 16 bits they would overflow the predictor.
bool historyInRange(int32_t h) { return h >= -32768 && h <= 32767; }

// Fills v in place and may leave it half written when it answers false, which is harmless only
// because v belongs to a pending state that is then dropped. A sampleIndex of 28, one past the
// block's last sample, is accepted.
bool getVoice(ByteReader& r, Spu2Voice& v) {
    uint8_t loopSet = 0, active = 0;
    // The || chain runs strictly left to right and stops at the first short read, so this order is
    // the block's order.
    if (!r.u16(v.volumeLeftReg) || !r.f32(v.volumeLeft) || !r.u16(v.volumeRightReg) ||
        !r.f32(v.volumeRight) || !r.u16(v.pitch) || !r.u16(v.adsr1) || !r.u16(v.adsr2) ||
        !r.u32(v.startAddress) || !r.u32(v.loopAddress) || !r.u32(v.nextAddress) || !r.u8(loopSet) ||
        !r.u8(active) || !r.u8(v.phase) || !r.f32(v.envelope) || !r.u32(v.pitchFraction) ||
        !r.u32(v.sampleIndex) || !r.i32(v.history1) || !r.i32(v.history2) || !r.u8(v.blockFlags) ||
        !getI16s(r, v.tail) || !getI16s(r, v.samples))
        return false;
    // The pitch counter keeps 12 fraction bits; a larger one would decode block after block.
    if (v.phase > 4 || v.sampleIndex > 28 || v.pitchFraction > 0xFFF) return false;
    if (!levelInRange(v.volumeLeft) || !levelInRange(v.volumeRight) || !levelInRange(v.envelope)) return false;
    // predictBlock also relies on this: it keeps only the low 32 bits of its unlimited chain, and
    // they show an overflow reliably only when the chain starts from two 16-bit samples.
    if (!historyInRange(v.history1) || !historyInRange(v.history2)) return false;
    // Addresses are wrapped into sound RAM rather than refused, unlike the levels and histories
    // above.
    v.startAddress &= Spu2::kAddressMask;
    v.loopAddress &= Spu2::kAddressMask;
    v.nextAddress &= Spu2::kAddressMask;
    v.loopAddressSet = loopSet != 0;
    v.active = active != 0;
    return true;
}

// The noise generator's state is not written here. It follows the counters at the block's end,
// where only version 3 readers look for it.
void putCore(ByteWriter& w, const Spu2Core& k) {
    for (const Spu2Voice& v : k.voices) putVoice(w, v);
    w.u32(k.pitchModMask);
    w.u32(k.noiseMask);
    w.u32(k.dryLeftMask);
    w.u32(k.wetLeftMask);
    w.u32(k.dryRightMask);
    w.u32(k.wetRightMask);
    w.u16(k.mixControl);
    w.u16(k.attributes);
    w.u16(k.status);
    w.u32(k.endFlags);
    w.u32(k.transferAddress);
    w.u16(k.autoDmaControl);
    w.u16(k.masterVolumeLeftReg);
    w.f32(k.masterVolumeLeft);
    w.u16(k.masterVolumeRightReg);
    w.f32(k.masterVolumeRight);
    for (int16_t v : {k.reverbReturnLeft, k.reverbReturnRight, k.externalInputLeft, k.externalInputRight,
                      k.streamInputLeft, k.streamInputRight})
        w.u16(static_cast<uint16_t>(v));
    w.u32(k.reverbStart);
    w.u16(k.reverbEndHigh);
    // This byte came with version 2 and sits in the middle of the core, so a reader must know the
    // version to find anything after it.
    w.u8(k.reverbConfigured);
    for (uint32_t a : k.reverbAddresses) w.u32(a);
    putI16s(w, k.reverbVolumes);
    putI16s(w, k.reverbInputLeft);
    putI16s(w, k.reverbInputRight);
    putI16s(w, k.reverbOutputLeft);
    putI16s(w, k.reverbOutputRight);
    w.u8(k.reverbInputIndex);
    w.u8(k.reverbOutputIndex);
    w.u8(k.reverbOddPhase);
    w.u32(k.reverbPosition);
    w.u32(k.reverbTail);
    // The queued stream frames, oldest first, across the ring's wrap.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(k.autoDmaCount, kMaxStreamFrames));
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i) {
        // With autoDmaRead on the ring's last slot and two frames queued, the first comes from
        // that slot and the second from slot 0.
        const StereoFrame f = k.autoDmaRing[(k.autoDmaRead + i) % Spu2Core::kRingFrames];
        w.u16(static_cast<uint16_t>(f.left));
        w.u16(static_cast<uint16_t>(f.right));
    }
}

bool getCore(ByteReader& r, Spu2Core& k, uint32_t version) {
    for (Spu2Voice& v : k.voices)
        if (!getVoice(r, v)) return false;
    if (!r.u32(k.pitchModMask) || !r.u32(k.noiseMask) || !r.u32(k.dryLeftMask) || !r.u32(k.wetLeftMask) ||
        !r.u32(k.dryRightMask) || !r.u32(k.wetRightMask) || !r.u16(k.mixControl) || !r.u16(k.attributes) ||
        !r.u16(k.status) || !r.u32(k.endFlags) || !r.u32(k.transferAddress) || !r.u16(k.autoDmaControl) ||
        !r.u16(k.masterVolumeLeftReg) || !r.f32(k.masterVolumeLeft) || !r.u16(k.masterVolumeRightReg) ||
        !r.f32(k.masterVolumeRight) || !r.i16(k.reverbReturnLeft) || !r.i16(k.reverbReturnRight) ||
        !r.i16(k.externalInputLeft) || !r.i16(k.externalInputRight) || !r.i16(k.streamInputLeft) ||
        !r.i16(k.streamInputRight) || !r.u32(k.reverbStart) || !r.u16(k.reverbEndHigh))
        return false;
    if (!levelInRange(k.masterVolumeLeft) || !levelInRange(k.masterVolumeRight)) return false;
    k.transferAddress &= Spu2::kAddressMask;
    k.reverbStart &= Spu2::kAddressMask;
    if (version >= 2) {
        uint8_t configured = 0;
        if (!r.u8(configured)) return false;
        k.reverbConfigured = configured != 0;
    } else {
        // Version 1 kept no flag: a work area, reverb writes or a return volume mean the
        // game had set the reverb up.
        k.reverbConfigured =
            k.reverbStart != 0 || (k.attributes & 0x80) || k.reverbReturnLeft != 0 || k.reverbReturnRight != 0;
    }
    for (uint32_t& a : k.reverbAddresses) {
        if (!r.u32(a)) return false;
        a &= Spu2::kAddressMask;
    }
    if (!getI16s(r, k.reverbVolumes) || !getI16s(r, k.reverbInputLeft) || !getI16s(r, k.reverbInputRight) ||
        !getI16s(r, k.reverbOutputLeft) || !getI16s(r, k.reverbOutputRight) || !r.u8(k.reverbInputIndex) ||
        !r.u8(k.reverbOutputIndex) || !r.u8(k.reverbOddPhase) || !r.u32(k.reverbPosition) || !r.u32(k.reverbTail))
        return false;
    // The mixer never sets a longer tail; a larger one would keep the core mixing for hours.
    if (k.reverbTail > Spu2::kReverbTailFrames) return false;
    // The indices and the phase are wrapped, not refused: an input index of 64 becomes 0.
    k.reverbInputIndex &= 63;
    k.reverbOutputIndex &= 31;
    k.reverbOddPhase &= 1;
    uint32_t n = 0;
    // The count is checked against the ring and then against the bytes left, at 4 per frame (3
    // frames need 12), so the loop below can neither overrun the ring nor run short, and its reads
    // go unchecked.
    if (!r.u32(n) || n > kMaxStreamFrames || !r.has(uint64_t{n} * 4)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        r.i16(k.autoDmaRing[i].left);
        r.i16(k.autoDmaRing[i].right);
    }
    // The frames were laid down from slot 0, so reading restarts there wherever the ring stood at
    // the save. An empty queue leaves both positions at 0.
    k.autoDmaRead = 0;
    k.autoDmaWrite = n & 0xFFFF;
    k.autoDmaCount = n;
    return true;
}
}  // namespace

void Spu2::saveState(std::vector<uint8_t>& out) {
    std::lock_guard lock(mutex_);
    // The reservation only spares regrowth while appending; each queued stream frame takes 4
    // bytes.
    out.reserve(out.size() + 0x204000 + 4 * (cores_[0].autoDmaCount + cores_[1].autoDmaCount));
    ByteWriter w(out);
    w.u32(kMagic);
    w.u32(kWriteVersion);
    w.u32(kSoundRamBytes);
    w.bytes(soundRam_.data(), kSoundRamBytes);
    for (uint16_t v : registers_) w.u16(v);
    for (const Spu2Core& k : cores_) putCore(w, k);
    w.u64(cycleRemainder_);
    w.u8(clockStarted_ ? 1 : 0);
    w.u16(static_cast<uint16_t>(lastLeft_));
    w.u16(static_cast<uint16_t>(lastRight_));
    w.u64(keyOnCount_);
    w.u64(ramWriteBytes_);
    w.u64(autoDmaBytes_);
    for (const Spu2Core& k : cores_) {
        w.u16(k.noiseState);
        w.u32(k.noiseCounter);
    }
}

// A block read whole, waiting for its commit.
struct Spu2PendingState {
    std::vector<uint8_t> ram = std::vector<uint8_t>(Spu2::kSoundRamBytes);
    std::array<uint16_t, 1024> shadow{};
    // Whatever getCore does not set keeps its constructed value, and the commit carries that into
    // the live cores too.
    std::array<Spu2Core, 2> cores;
    uint64_t remainder = 0, keyOns = 0, ramBytes = 0, dmaBytes = 0;
    uint8_t started = 0;
    int16_t lastLeft = 0, lastRight = 0;
};

// Works on the pending state alone and takes no lock. position moves only on success, to the first
// byte after the block.
Spu2::PendingState Spu2::parseState(const uint8_t* data, uint64_t end, uint64_t& position) {
    if (!data || end < position) return nullptr;
    ByteReader r(data, end, position);
    uint32_t magic = 0, version = 0, ramSize = 0;
    if (!r.u32(magic) || !r.u32(version) || !r.u32(ramSize)) return nullptr;
    // The upper limit is a literal, so raising kWriteVersion without it would make new blocks
    // unreadable.
    if (magic != kMagic || version < 1 || version > 3 || ramSize != kSoundRamBytes) return nullptr;
    // Checked before the pending state and its RAM are allocated, which also lets the bytes call
    // below go unchecked.
    if (!r.has(kSoundRamBytes)) return nullptr;
    PendingState s(new Spu2PendingState);
    r.bytes(s->ram.data(), kSoundRamBytes);
    for (uint16_t& v : s->shadow)
        if (!r.u16(v)) return nullptr;
    for (Spu2Core& k : s->cores)
        if (!getCore(r, k, version)) return nullptr;
    if (!r.u64(s->remainder) || !r.u8(s->started) || !r.i16(s->lastLeft) || !r.i16(s->lastRight) ||
        !r.u64(s->keyOns) || !r.u64(s->ramBytes) || !r.u64(s->dmaBytes))
        return nullptr;
    for (Spu2Core& k : s->cores) {
        if (version >= 3) {
            if (!r.u16(k.noiseState) || !r.u32(k.noiseCounter)) return nullptr;
        } else {
            // Versions 1 and 2 hold no generator state, so it starts from 1 with an empty counter;
            // the first shift then gives 3.
            k.noiseState = 1;
            k.noiseCounter = 0;
        }
    }
    position = r.position();
    return s;
}

void Spu2::commitState(PendingState s) {
    if (!s) return;
    std::lock_guard lock(mutex_);
    // The decoded-block cache needs no clearing: decodeBlock compares an entry's 16 bytes with
    // sound RAM, and the history where the filter uses it, before taking its samples.
    soundRam_ = std::move(s->ram);
    registers_ = s->shadow;
    // The old cores leave in s, which is a parameter and so is destroyed after the lock is
    // released.
    for (uint32_t c = 0; c < 2; ++c) std::swap(cores_[c], s->cores[c]);
    reverbTaps_ = {};
    cycleRemainder_ = s->remainder;
    clockStarted_ = s->started != 0;
    lastLeft_ = s->lastLeft;
    lastRight_ = s->lastRight;
    keyOnCount_ = s->keyOns;
    ramWriteBytes_ = s->ramBytes;
    autoDmaBytes_ = s->dmaBytes;
    peakLeft_ = peakRight_ = 0;
    reverbPeakLeft_ = reverbPeakRight_ = 0;
    reverbMask_ = 0;
    // Frames mixed before the load are dropped, and equal positions with a zero count leave the
    // ring empty.
    std::fill(output_.begin(), output_.end(), StereoFrame{});
    outputRead_ = outputWrite_ = outputQueued_ = 0;
    // active_ is not in the block but worked out from it: one active voice, a queued stream frame
    // or a remaining reverb tail in either core is enough to set it.
    bool anything = false;
    for (const Spu2Core& k : cores_) {
        anything = anything || k.autoDmaCount || k.reverbTail;
        for (const Spu2Voice& v : k.voices) anything = anything || v.active;
    }
    active_ = anything;
    // consumerSeen_ and the dump carry on as they were.
}

// Defined where the struct is complete, so a holder of a PendingState can destroy it without
// knowing its fields.
void Spu2PendingStateDeleter::operator()(Spu2PendingState* s) const { delete s; }

bool Spu2::loadState(const uint8_t* data, uint64_t end, uint64_t& position) {
    // Parsing advances a copy, so on failure the caller's position still points at the block's
    // start.
    uint64_t p = position;
    PendingState s = parseState(data, end, p);
    if (!s) return false;
    commitState(std::move(s));
    position = p;
    return true;
}
