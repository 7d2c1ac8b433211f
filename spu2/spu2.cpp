// Construction, reset, key on and off, and the DMA path.
#include "spu2/spu2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "spu2/spu2_detail.h"
#include "spu2/spu2_env.h"

namespace {
constexpr uint32_t kDmaBlockBytes = 1024;  // 256 left samples, then 256 right
}  // namespace

// The buffers get their sizes here because the reset only fills them.
Spu2::Spu2() : gaussian_(&spu2_detail::gaussianTable()), soundRam_(kSoundRamBytes, 0), output_(kOutputFrames) {
    dumpBase_ = dumpBaseFor(envRaw(spu2_env::kAudioDumpWav));
    dumpEnabled_ = !dumpBase_.empty();
    reset();
}

// Taking the mutex makes the close wait for any call that still holds it.
Spu2::~Spu2() {
    std::lock_guard lock(mutex_);
    closeWavDump();
}

// The mutex is not recursive, so code already holding it must use resetLocked instead.
void Spu2::reset() {
    std::lock_guard lock(mutex_);
    // The dump's files get their final sizes; the next rendered frame starts them anew.
    closeWavDump();
    resetLocked();
}

// The caller holds mutex_. Cores are reset field by field because assigning a fresh Spu2Core would
// allocate a new 65536-frame ring and lose the old contents.
void Spu2::resetLocked() {
    std::fill(soundRam_.begin(), soundRam_.end(), uint8_t{0});
    // The loop below writes cores_ directly, without the core() view that marks the taps stale, so
    // they are dropped here.
    reverbTaps_ = {};
    registers_.fill(0);
    for (Spu2Core& c : cores_) {
        for (Spu2Voice& v : c.voices) v = Spu2Voice{};
        c.pitchModMask = 0;
        c.noiseMask = 0;
        // One bit per voice: all 24 go to the dry mix and, with the wet masks at 0, none to the
        // reverb. The mix control value below leaves all four routing switches on.
        c.dryLeftMask = 0xFFFFFF;
        c.wetLeftMask = 0;
        c.dryRightMask = 0xFFFFFF;
        c.wetRightMask = 0;
        c.mixControl = 0x0FFF;
        c.attributes = 0;
        c.status = 0;
        c.endFlags = 0xFFFFFF;
        c.transferAddress = 0;
        c.autoDmaControl = 0;
        c.masterVolumeLeftReg = c.masterVolumeRightReg = 0x3FFF;
        // Matches the register value above: 0x3FFF * 2 = 32766, just under full scale.
        c.masterVolumeLeft = c.masterVolumeRight = 32766.0f / 32768.0f;
        c.reverbReturnLeft = c.reverbReturnRight = 0;
        c.externalInputLeft = c.externalInputRight = 0x7FFF;
        c.streamInputLeft = c.streamInputRight = 0x7FFF;
        c.noiseState = 1;
        c.noiseCounter = 0;
        c.reverbStart = 0;
        // Puts the work area's end at 0xFFFFF, the last halfword of sound RAM. The reverb still
        // stays off until reverbConfigured is set.
        c.reverbEndHigh = 0xF;
        c.reverbConfigured = 0;
        c.reverbAddresses.fill(0);
        c.reverbVolumes.fill(0);
        c.reverbInputLeft.fill(0);
        c.reverbInputRight.fill(0);
        c.reverbOutputLeft.fill(0);
        c.reverbOutputRight.fill(0);
        c.reverbInputIndex = c.reverbOutputIndex = c.reverbOddPhase = 0;
        c.reverbPosition = 0;
        c.reverbTail = 0;
        // The stream ring's contents stay; only its indices restart.
        c.autoDmaRead = c.autoDmaWrite = c.autoDmaCount = 0;
    }
    std::fill(output_.begin(), output_.end(), StereoFrame{});
    outputRead_ = outputWrite_ = outputQueued_ = 0;
    cycleRemainder_ = 0;
    // With the clock not started, pulls mix frames on demand again until the IOP clock runs.
    clockStarted_ = 0;
    active_ = 0;
    keyOnCount_ = ramWriteBytes_ = autoDmaBytes_ = 0;
    peakLeft_ = peakRight_ = 0;
    reverbMask_ = 0;
    reverbPeakLeft_ = reverbPeakRight_ = 0;
    lastLeft_ = lastRight_ = 0;
    // consumerSeen_ stays: the audio thread keeps pulling across a reset.
}

// Bit n of the mask starts voice n, and higher bits are ignored. A voice that is already playing
// restarts from its start address.
void Spu2::keyOn(Spu2Core& core, uint32_t mask) {
    mask &= 0xFFFFFF;
    // Ends the idle state in which advance drops frames unrendered; an empty mask leaves it as it
    // was.
    if (mask) active_ = 1;
    for (uint32_t n = 0; n < 24; ++n) {
        if (!((mask >> n) & 1)) continue;
        Spu2Voice& v = core.voices[n];
        v.active = 1;
        v.nextAddress = v.startAddress & kAddressMask;
        // A loop address written before the key-on survives it, once.
        if (!v.loopAddressSet) v.loopAddress = v.nextAddress;
        // With start 0x1000 and loop 0x1200 written beforehand, the first key-on keeps 0x1200; a
        // second one without a new write loops at 0x1000.
        v.loopAddressSet = 0;
        v.envelope = 0.0f;
        v.pitchFraction = 0;
        // Old history or tail samples would otherwise leak into the new sound's first block
        // through prediction and interpolation.
        v.history1 = v.history2 = 0;
        v.blockFlags = 0;
        v.tail.fill(0);
        v.samples.fill(0);
        v.sampleIndex = 28;
        v.phase = 1;
        core.endFlags &= ~(1u << n);
        ++keyOnCount_;
    }
}

// Moves sounding voices to release, where they fade from their present envelope rather than stop.
// A voice that is off is skipped, so it cannot enter release.
void Spu2::keyOff(Spu2Core& core, uint32_t mask) {
    for (uint32_t n = 0; n < 24; ++n) {
        Spu2Voice& v = core.voices[n];
        if (((mask >> n) & 1) && v.active && v.phase != 0) v.phase = 4;
    }
}

// A false result is not an error: ordinary sound RAM copies return it too, as do refused
// transfers.
bool Spu2::dmaTransfer(uint32_t c, uint8_t* iopRam, uint32_t iopRamSize, uint32_t address, uint32_t bytes,
                       bool toSpu) {
    if (!iopRam || bytes == 0 || c > 1) return false;
    std::lock_guard lock(mutex_);
    Spu2Core& core = cores_[c];
    // Set before the range check, so a transfer that starts outside IOP RAM still shows as
    // started.
    core.status |= 0x80;
    const uint32_t a = address & 0x1FFFFF;
    if (a >= iopRamSize) return false;
    // A transfer past the end of IOP RAM is cut short, not wrapped: with 2 MiB, 0x400 bytes from
    // 0x1FFF00 become 0x100.
    const uint32_t n = std::min(iopRamSize - a, bytes);
    const uint8_t* src = iopRam + a;

    // Core 0 tests bit 0 and core 1 bit 1. Reads from the SPU2 take the sound RAM path even when
    // the bit is set.
    if (toSpu && (core.autoDmaControl & (1u << c))) {
        // Only whole blocks are taken: 2500 bytes give two blocks, and the last 452 are dropped.
        for (uint32_t block = 0; block + kDmaBlockBytes <= n; block += kDmaBlockBytes) {
            for (uint32_t k = 0; k < 256; ++k) {
                StereoFrame f;
                f.left = static_cast<int16_t>(src[block + 2 * k] | src[block + 2 * k + 1] << 8);
                f.right = static_cast<int16_t>(src[block + 512 + 2 * k] | src[block + 512 + 2 * k + 1] << 8);
                // A full ring drops its oldest frame.
                if (core.autoDmaCount > 0xFFFF) {
                    // The read and write indices are equal both when the ring is empty and when it
                    // is full, so the count alone tells the two apart.
                    core.autoDmaRead = (core.autoDmaRead + 1) & 0xFFFF;
                    --core.autoDmaCount;
                }
                core.autoDmaRing[core.autoDmaWrite] = f;
                core.autoDmaWrite = (core.autoDmaWrite + 1) & 0xFFFF;
                ++core.autoDmaCount;
            }
        }
        if (core.autoDmaCount) active_ = 1;
        autoDmaBytes_ += n;  // a tail shorter than a block counts, though it is dropped
        return true;
    }

    // Sound RAM wraps at 2 MiB: the copy goes in pieces that each end at the wrap.
    uint32_t ramByte = (core.transferAddress & kAddressMask) * 2;
    // The start is below 2 MiB, so no piece is ever empty. From halfword 0xFFF80, 0x400 bytes go
    // as 0x100 at byte 0x1FFF00, then 0x300 at byte 0.
    uint32_t done = 0;
    while (done < n) {
        const uint32_t piece = std::min(n - done, kSoundRamBytes - ramByte);
        if (toSpu)
            std::memcpy(soundRam_.data() + ramByte, iopRam + a + done, piece);
        else
            std::memcpy(iopRam + a + done, soundRam_.data() + ramByte, piece);
        done += piece;
        ramByte = (ramByte + piece) % kSoundRamBytes;
    }
    // Counts halfwords, so the same example ends at 0x180. The last byte of an odd length is
    // copied but does not move the address.
    core.transferAddress = (core.transferAddress + n / 2) & kAddressMask;
    if (toSpu) ramWriteBytes_ += n;
    return false;
}
