#pragma once
// The SPU2 as the IOP sees it: two cores of 24 voices, 2 MiB of sound RAM addressed in
// 20-bit halfword units, the 2 KiB register window at IOP 0x1F900000, the DMA of channels
// 4 and 7, the per-sample voice generator, each core's reverb, and the mixer that turns
// IOP cycles into 48 kHz frames for the output ring the audio thread drains.
//
// One mutex guards the whole model. The IOP side (register accesses, DMA, advance) and
// the audio thread's queue calls each take it; the mixer and its building blocks (voice
// step, noise clock, reverb step) expect the caller to hold it already. No access ever
// raises an IOP interrupt: the model signals nothing back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spu2/spu2_pending_state.h"

struct StereoFrame {
    int16_t left = 0;
    int16_t right = 0;
};
static_assert(sizeof(StereoFrame) == 4, "frames are copied as interleaved 16-bit pairs");

struct Spu2Voice {
    uint16_t volumeLeftReg = 0;  // bit 15 selects a sweep
    float volumeLeft = 0.0f;
    uint16_t volumeRightReg = 0;
    float volumeRight = 0.0f;
    uint16_t pitch = 0;  // 0x1000: one source sample per output frame
    uint16_t adsr1 = 0;
    uint16_t adsr2 = 0;
    uint32_t startAddress = 0;
    uint32_t loopAddress = 0;
    uint32_t nextAddress = 0;
    uint8_t loopAddressSet = 0;  // written through a register since the last key-on
    uint8_t active = 0;
    uint8_t phase = 0;  // 0 off, 1 attack, 2 decay, 3 sustain, 4 release
    float envelope = 0.0f;
    uint32_t pitchFraction = 0;  // 12 bits
    uint32_t sampleIndex = 28;   // 28: the next block must be decoded before use
    int32_t history1 = 0;
    int32_t history2 = 0;
    uint8_t blockFlags = 0;
    std::array<int16_t, 3> tail{};  // samples 25..27 of the previous block
    std::array<int16_t, 28> samples{};
};

struct Spu2Core {
    static constexpr uint32_t kRingFrames = 65536;

    std::array<Spu2Voice, 24> voices{};
    uint32_t pitchModMask = 0;  // bit n: voice n is modulated by voice n-1
    uint32_t noiseMask = 0;
    uint32_t dryLeftMask = 0;
    uint32_t wetLeftMask = 0;
    uint32_t dryRightMask = 0;
    uint32_t wetRightMask = 0;
    uint16_t mixControl = 0;
    uint16_t attributes = 0;  // bit 7 reverb writes, bits 8-13 noise clock
    uint16_t status = 0;      // bit 7: a transfer was started
    uint32_t endFlags = 0;
    uint32_t transferAddress = 0;
    uint16_t autoDmaControl = 0;
    uint16_t masterVolumeLeftReg = 0;
    float masterVolumeLeft = 0.0f;
    uint16_t masterVolumeRightReg = 0;
    float masterVolumeRight = 0.0f;
    int16_t reverbReturnLeft = 0, reverbReturnRight = 0;
    int16_t externalInputLeft = 0, externalInputRight = 0;
    int16_t streamInputLeft = 0, streamInputRight = 0;
    uint16_t noiseState = 0;
    uint32_t noiseCounter = 0;
    uint32_t reverbStart = 0;
    uint16_t reverbEndHigh = 0;  // bits 16-19 of the work area's last address
    uint8_t reverbConfigured = 0;
    std::array<uint32_t, 22> reverbAddresses{};
    std::array<int16_t, 10> reverbVolumes{};
    std::array<int16_t, 64> reverbInputLeft{}, reverbInputRight{};
    std::array<int16_t, 32> reverbOutputLeft{}, reverbOutputRight{};
    uint8_t reverbInputIndex = 0, reverbOutputIndex = 0, reverbOddPhase = 0;
    uint32_t reverbPosition = 0;
    uint32_t reverbTail = 0;
    std::vector<StereoFrame> autoDmaRing = std::vector<StereoFrame>(kRingFrames);
    uint64_t autoDmaRead = 0, autoDmaWrite = 0, autoDmaCount = 0;

    // The work area's first and last halfwords, and whether the reverb runs over it: set
    // up, with the last at or after the first.
    uint32_t reverbFirst() const { return reverbStart & 0xFFFFF; }
    uint32_t reverbLast() const { return (uint32_t{reverbEndHigh & 0xFu} << 16) | 0xFFFF; }
    bool reverbOn() const { return reverbConfigured && reverbLast() >= reverbFirst(); }
};

struct Spu2Stats {
    uint32_t activeVoices = 0;
    uint64_t keyOns = 0;
    uint64_t ramBytes = 0;
    uint64_t autoDmaBytes = 0;
    uint32_t peakLeft = 0, peakRight = 0;
    uint8_t reverbMask = 0;  // bit c: core c's reverb ran; bit 2 + c: its writes are on
    uint32_t reverbPeakLeft = 0, reverbPeakRight = 0;
};

// One WAV file of the dump: 48 kHz, stereo, 16-bit PCM after a 44-byte header whose size
// fields are brought up to date now and then, so a killed process leaves a readable file.
struct WavDumpFile {
    std::FILE* file = nullptr;
    uint32_t bytesWritten = 0;  // sample bytes after the header
    uint32_t headerBytes = 0;   // the data size the header on disk states
    void refreshHeader();
};
// Writes the 44-byte header at the file's current position.
void writeWavHeader(std::FILE* file, uint32_t dataBytes);

// The status report's line: "[spu2] active=... revPeak=(l,r)" and a line end.
std::string formatSpu2StatusLine(const Spu2Stats& s);

class Spu2 {
public:
    static constexpr uint32_t kSoundRamBytes = 0x200000;
    static constexpr uint32_t kAddressMask = 0xFFFFF;  // halfword addresses
    // Frames a core keeps mixing its reverb after the last input reached it (three seconds).
    static constexpr uint32_t kReverbTailFrames = 144000;
    static constexpr uint32_t kOutputFrames = 32768;

    Spu2();
    ~Spu2();
    Spu2(const Spu2&) = delete;
    Spu2& operator=(const Spu2&) = delete;

    void reset();

    // A 16-bit store or load of the window; the low 11 bits of offset select the register.
    void writeRegister(uint32_t offset, uint16_t value);
    uint16_t readRegister(uint32_t offset);

    // One DMA transfer between IOP RAM and a core. True only when the data went into the
    // core's auto-DMA ring (the caller times the completion by it).
    bool dmaTransfer(uint32_t core, uint8_t* iopRam, uint32_t iopRamSize, uint32_t address, uint32_t bytes,
                     bool toSpu);

    // IOP cycles elapsed since the previous call; 768 make one 48 kHz frame. While nothing
    // can sound the frames are dropped unrendered, at the cost of one test and no lock.
    void advance(uint64_t cycles);
    // Always fills count frames and answers count (0 for a null buffer or count): queued
    // frames first, then the last one fading by 253/256 a frame. Before the IOP clock
    // first runs, the frames are mixed on demand. The second form writes interleaved
    // left/right samples.
    uint64_t pullFrames(StereoFrame* frames, uint64_t count);
    uint64_t pullFrames(int16_t* interleaved, uint64_t count);
    uint64_t queuedFrames();
    // Drops up to maxDrop of the oldest queued frames, blending them into the fadeFrames
    // that follow; answers the number dropped.
    uint64_t dropFrames(uint64_t maxDrop, uint64_t fadeFrames);
    // Counters and peaks; the peaks and the reverb mask restart from 0.
    Spu2Stats stats();

    // The save block "2UPS": written as version 3, read as versions 1 to 3. A block that
    // does not read whole leaves the model and position untouched.
    void saveState(std::vector<uint8_t>& out);
    bool loadState(const uint8_t* data, uint64_t end, uint64_t& position);
    // loadState in two steps, for a reader that commits several blocks together: the
    // parse checks the whole block and touches nothing; the commit cannot fail.
    using PendingState = Spu2PendingStatePtr;
    static PendingState parseState(const uint8_t* data, uint64_t end, uint64_t& position);
    void commitState(PendingState state);

    // The WAV dump of everything rendered, named from LUMBREL_AUDIO_DUMP_WAV at
    // construction: <base>.wav (the output) and <base>_wet.wav (the reverb return).
    bool dumpEnabled() const { return dumpEnabled_ != 0; }
    const std::string& dumpBase() const { return dumpBase_; }
    // The base name a value of LUMBREL_AUDIO_DUMP_WAV gives (empty: no dump).
    static std::string dumpBaseFor(const char* value);

    // Renders count frames into out, or into the output ring when out is null; the
    // caller holds mutex(). Each voice runs over a stretch of frames on its own. The
    // mixer's other building blocks are reached through Spu2TestAccess
    // (spu2/spu2_test_access.h).
    void mixFrames(StereoFrame* out, uint64_t count);

    std::mutex& mutex() { return mutex_; }
    // Direct views for the mixer, the save block and tests (hold mutex() while others run).
    // A write view may change the reverb's work area or taps: the reduced taps are worked
    // out again at the reverb's next step.
    Spu2Core& core(uint32_t c) {
        reverbTaps_[c & 1].filled = false;
        return cores_[c & 1];
    }
    const Spu2Core& core(uint32_t c) const { return cores_[c & 1]; }
    uint8_t* soundRam() { return soundRam_.data(); }
    const uint8_t* soundRam() const { return soundRam_.data(); }
    uint16_t shadow(uint32_t offset) const { return registers_[(offset & 0x7FF) >> 1]; }
    bool active() const { return active_ != 0; }
    uint64_t keyOnCount() const { return keyOnCount_; }
    uint64_t ramWriteBytes() const { return ramWriteBytes_; }
    uint64_t autoDmaBytes() const { return autoDmaBytes_; }
    WavDumpFile& dumpFile(bool wet) { return wet ? dumpWet_ : dumpMain_; }

private:
    friend struct Spu2TestAccess;

    // ---- the mixer's building blocks: the caller holds mutex_ ----
    // The frames of mixFrames always mixed frame by frame: its plain twin.
    void mixFramesFrameByFrame(StereoFrame* out, uint64_t count);
    // Once per frame per core, before its voices.
    void clockNoise(uint32_t core);
    // The frames of clockNoise one after another, each frame's generator as a sample to
    // samples[i]; nothing when the core has no noise voice.
    void clockNoiseFrames(uint32_t core, float* samples, uint32_t frames);
    // One frame of voice n. previous is the output of voice n-1 in this frame (0 when
    // that voice was not stepped); the unrounded sample goes to *sample when asked for.
    int16_t stepVoice(uint32_t core, uint32_t n, bool needOutput, int16_t previous, float* sample = nullptr);
    void decodeBlock(Spu2Voice& voice);
    void decodeSamples(const uint8_t* block, Spu2Voice& voice);
    void stepEnvelope(Spu2Voice& voice);
    static void sweepVolume(uint16_t reg, float& volume);
    // One 48 kHz frame of a core's reverb; answers the return pair.
    StereoFrame processReverb(uint32_t core, int16_t wetLeft, int16_t wetRight);

    void resetLocked();
    // The voice step; the rounded output is worked out only when asked for or when the
    // next voice is modulated by it (0 otherwise).
    int16_t stepVoice(uint32_t c, uint32_t n, bool needOutput, int16_t previous, float& sample, bool rounded);
    void passBlockEnd(Spu2Core& core, uint32_t n, Spu2Voice& v);
    static bool voiceIsSteady(const Spu2Voice& v);
    // What a voice of a stretch takes from the rest of its core, one entry per frame:
    // for a noise voice the core's noise sample, for a modulated voice the rounded output
    // of the voice below (0 where that voice did not step), and for a voice that
    // modulates the next its own rounded output. Null where the voice has no such link;
    // modIn and modOut may be the same array (each frame reads before it writes).
    struct VoiceLinks {
        const float* noise = nullptr;
        const int16_t* modIn = nullptr;
        int16_t* modOut = nullptr;
    };
    // Up to len frames of voice n of a core (kSteady: one that voiceIsSteady; kLinked: one
    // with a link; kModulated: one with links.modIn, linked too), its samples times its
    // volumes to l and r when needOutput; answers the frames stepped (fewer when it
    // stopped).
    template <bool kSteady, bool kLinked, bool kModulated>
    uint32_t runVoice(Spu2Core& core, uint32_t n, bool needOutput, uint32_t len, float* l, float* r,
                      const VoiceLinks& links);
    void keyOn(Spu2Core& core, uint32_t mask);
    void keyOff(Spu2Core& core, uint32_t mask);
    void writeCore(Spu2Core& core, uint32_t c, uint32_t r, uint16_t value);
    uint16_t readCore(const Spu2Core& core, uint32_t c, uint32_t r) const;
    void writeCommon(Spu2Core& core, uint32_t k, uint16_t value);
    uint16_t readCommon(const Spu2Core& core, uint32_t c, uint32_t k) const;
    uint64_t pull(void* dst, uint64_t count);
    // Opens the dump's files when they are wanted, before the caller takes mutex_: a
    // file system that is slow to open then holds up neither the game thread's mixing
    // nor the audio thread's pulls.
    void openWavDump();
    void closeWavDump();
    void appendDump(StereoFrame out, StereoFrame wet);
    void writeDumpBuffers(bool endOfCall);
    // A core's voice sums of one frame and the masks its routing switches leave.
    struct CoreSums {
        float dryL = 0, dryR = 0, wetL = 0, wetR = 0;
    };
    struct CoreRouting {
        uint32_t dryL, wetL, dryR, wetR;
    };
    static CoreRouting routing(const Spu2Core& k) {
        return {(k.mixControl & 0x800) ? k.dryLeftMask : 0, (k.mixControl & 0x200) ? k.wetLeftMask : 0,
                (k.mixControl & 0x400) ? k.dryRightMask : 0, (k.mixControl & 0x100) ? k.wetRightMask : 0};
    }
    void mixFramesWith(StereoFrame* out, uint64_t count, bool voiceMajor);
    void mixVoiceMajor(StereoFrame* out, uint64_t count, bool ringMode, bool dumping, bool needOutput,
                       uint32_t* masks);
    bool mixIdle(const uint32_t* masks) const;
    bool mixOneFrame(StereoFrame* out, uint64_t j, uint64_t count, bool ringMode, bool dumping, bool needOutput,
                     uint32_t* masks);
    bool voicesMissReverbWrites(const uint32_t* masks) const;
    void mixCoreVoices(uint32_t c, bool needOutput, uint32_t& mask, CoreSums& sums);
    void finishCore(uint32_t c, bool needOutput, bool voicesLeft, CoreSums sums, const float* core0Out,
                    float* coreOut, float* ret);
    void emitFrame(StereoFrame* out, uint64_t j, bool ringMode, bool dumping, const float* core0Out,
                   const float* core1Out, const float* ret0, const float* ret1);
    int16_t ramHalf(uint32_t address) const {
        const uint32_t b = (address & kAddressMask) * 2;
        return static_cast<int16_t>(soundRam_[b] | soundRam_[b + 1] << 8);
    }
    void setRamHalf(uint32_t address, int16_t value) {
        const uint32_t b = (address & kAddressMask) * 2;
        soundRam_[b] = static_cast<uint8_t>(value);
        soundRam_[b + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    }

    std::mutex mutex_;
    const std::array<std::array<float, 4>, 256>* gaussian_;
    std::vector<uint8_t> soundRam_;
    std::array<Spu2Core, 2> cores_;
    // Each core's reverb taps reduced into its work area, worked out at the reverb's first
    // step after a reset, a loaded state, a write view of the core or a write of the
    // area's bounds or a tap register: a tap then wraps with one compare a frame instead
    // of its own reduction.
    struct ReverbTaps {
        bool filled = false;
        std::array<uint32_t, 28> offsets{};
    };
    std::array<ReverbTaps, 2> reverbTaps_{};
    // Blocks decoded lately, each with the bytes and the history it was decoded from. A
    // looping sample whose history has settled decodes to the same samples on every pass,
    // as do voices that play one sample alike, and the predictor's chain is the
    // decoder's slow part: decodeBlock copies a block's samples from here when its 16
    // bytes and both history values match an entry (a filter-0 block's bytes alone), and
    // decodes it otherwise. The samples follow from those alone, so the entries need no
    // clearing: an unused one holds the all-zero block from a zero history, which is what
    // that decodes to (from any history, being of filter 0).
    // Derived state: never saved.
    struct DecodedBlock {
        std::array<uint8_t, 16> bytes{};
        int32_t history1 = 0, history2 = 0;  // before the block
        std::array<int16_t, 28> samples{};
        int32_t after1 = 0, after2 = 0;
    };
    // 1024 entries (88 KiB) hold the blocks of 48 voices looping over their samples with
    // the few histories each block meets: over 64 such blocks one decode in six missed
    // with 256 entries, one in fifty with 1024.
    static constexpr uint32_t kDecodedBlocks = 1024;
    std::vector<DecodedBlock> decoded_ = std::vector<DecodedBlock>(kDecodedBlocks);
    void fillReverbTaps(ReverbTaps& taps, const std::array<uint32_t, 22>& addresses, uint32_t size);
    std::array<uint16_t, 1024> registers_{};
    std::vector<StereoFrame> output_;
    uint64_t outputRead_ = 0, outputWrite_ = 0, outputQueued_ = 0;
    uint64_t cycleRemainder_ = 0;
    // Read without the lock: by advance's idle test, and consumerSeen_ is set before a
    // pull takes the lock.
    std::atomic<uint8_t> clockStarted_{0};
    std::atomic<uint8_t> active_{0};
    std::atomic<uint8_t> consumerSeen_{0};
    uint64_t keyOnCount_ = 0;
    uint64_t ramWriteBytes_ = 0;
    uint64_t autoDmaBytes_ = 0;
    uint32_t peakLeft_ = 0, peakRight_ = 0;
    uint8_t reverbMask_ = 0;
    uint32_t reverbPeakLeft_ = 0, reverbPeakRight_ = 0;
    int16_t lastLeft_ = 0, lastRight_ = 0;

    static constexpr uint32_t kDumpBufferFrames = 256;
    uint8_t dumpEnabled_ = 0;
    // Set (under mutex_) while the dump is enabled and neither file is open; the
    // opening itself is serialised by dumpOpenMutex_ (taken before mutex_, never while
    // holding it), so two mixing threads never both empty the files.
    std::atomic<uint8_t> dumpWanted_{0};
    std::mutex dumpOpenMutex_;
    std::string dumpBase_;
    WavDumpFile dumpMain_, dumpWet_;
    std::array<StereoFrame, kDumpBufferFrames> dumpMainBuffer_{}, dumpWetBuffer_{};
    uint32_t dumpBuffered_ = 0;
};
