// Mixing and the output queue: the IOP clock turns cycles into 48 kHz frames, each frame
// steps both cores' voices, the auto-DMA stream and the reverb, applies the master
// volumes and a soft limiter, and lands in the output ring that the audio thread drains.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"
#include "spu2/spu2_voice_segment.h"
#include "spu2/spu2_voice_step.h"

namespace {
constexpr uint64_t kCyclesPerFrame = 768;
// The frames of a voice-major stretch.
constexpr uint32_t kVoiceStretch = 64;
constexpr uint64_t kOutputMask = Spu2::kOutputFrames - 1;

uint32_t magnitude(int16_t v) { return static_cast<uint32_t>(v < 0 ? -int32_t{v} : int32_t{v}); }
// The limiter's curve starts bending above this share of full scale.
constexpr float kKnee = 0.85f;
constexpr float kSpan = 1.0f - kKnee;  // 0.1499999761581421, not the float nearest 0.15

// The curve's output before rounding, (kKnee + kSpan tanh t) 32767 for the t of a sum
// between the knee and full scale (t below 5), in double between knots 1/kKnotsPerUnit
// apart: the value and the slope at each knot, and a cubic between them, within about
// 1e-6 of the exact value, far closer than the float curve's own roundings.
constexpr int kKnotsPerUnit = 100;
struct CurveKnot {
    double value, slope;
};
const std::array<CurveKnot, 5 * kKnotsPerUnit + 2> kCurveKnots = [] {
    std::array<CurveKnot, 5 * kKnotsPerUnit + 2> knots{};
    for (size_t i = 0; i < knots.size(); ++i) {
        const double th = std::tanh(static_cast<double>(i) / kKnotsPerUnit);
        knots[i] = {(double{kKnee} + double{kSpan} * th) * 32767.0, double{kSpan} * (1.0 - th * th) * 32767.0};
    }
    return knots;
}();

double curveOutput(float t) {
    const double u = static_cast<double>(t) * kKnotsPerUnit;
    const int i = static_cast<int>(u);
    const double f = u - i, h = 1.0 / kKnotsPerUnit;
    const CurveKnot& p = kCurveKnots[static_cast<size_t>(i)];
    const CurveKnot& q = kCurveKnots[static_cast<size_t>(i) + 1];
    // The cubic Hermite form over [0, 1].
    const double f2 = f * f, f3 = f2 * f;
    return (2 * f3 - 3 * f2 + 1) * p.value + (f3 - 2 * f2 + f) * h * p.slope + (3 * f2 - 2 * f3) * q.value +
           (f3 - f2) * h * q.slope;
}
}  // namespace

namespace spu2_detail {

int16_t limitSampleCurve(float sum) {
    float x = sum * (1.0f / 65536.0f);
    const float a = std::fabs(x);
    if (a > kKnee) {
        const float shaped = kKnee + kSpan * std::tanh((a - kKnee) / kSpan);
        x = x < 0 ? -shaped : shaped;
    }
    return clamp16(std::lround(x * 32767.0f));
}

// The curve without its library calls where their result is known: below the knee the
// sum is finite and rounds as lround does, from kLimiterFullScaleFrom up to
// kLimiterFullScaleTo the curve was checked to give full scale at every float, and in
// between the knots give the output unless it lies near a half, where the float curve's
// roundings (a few thousandths of an output step) could take it either way; every float
// there was checked.
int16_t limitSample(float sum) {
    const float x = sum * (1.0f / 65536.0f);
    const float a = std::fabs(x);
    if (a <= kKnee) return roundSample(x * 32767.0f);
    if (a >= kLimiterFullScaleFrom && a <= kLimiterFullScaleTo) return x < 0 ? -32767 : 32767;
    if (a < kLimiterFullScaleFrom) {
        const double y = curveOutput((a - kKnee) / kSpan);
        const int whole = static_cast<int>(y);
        if (std::fabs(y - whole - 0.5) > 1.0 / 128) {
            const int16_t r = static_cast<int16_t>(whole + (y - whole > 0.5));
            return x < 0 ? static_cast<int16_t>(-r) : r;
        }
    }
    return limitSampleCurve(sum);
}

}  // namespace spu2_detail

void Spu2::advance(uint64_t cycles) {
    if (cycles == 0) return;
    // Only the IOP side, on the game thread, touches the remainder.
    cycleRemainder_ += cycles;
    if (cycleRemainder_ < kCyclesPerFrame) return;
    const uint64_t frames = cycleRemainder_ / kCyclesPerFrame;
    cycleRemainder_ %= kCyclesPerFrame;
    if (clockStarted_.load(std::memory_order_relaxed) && !active_.load(std::memory_order_relaxed)) return;
    if (dumpWanted_.load(std::memory_order_relaxed) && active_.load(std::memory_order_relaxed)) openWavDump();
    std::lock_guard lock(mutex_);
    clockStarted_ = 1;
    if (active_) mixFrames(nullptr, frames);
}

// The voices of one frame of a core, frame by frame: each voice in ascending order, its
// sample added to the sums its routing selects. Voices that stopped leave the mask.
void Spu2::mixCoreVoices(uint32_t c, bool needOutput, uint32_t& mask, CoreSums& sums) {
    Spu2Core& k = cores_[c];
    clockNoise(c);
    int16_t previous = 0;
    int previousVoice = -2;
    const CoreRouting route = routing(k);
    for (uint32_t n = 0; n < 24; ++n) {
        if (!((mask >> n) & 1)) continue;
        Spu2Voice& v = k.voices[n];
        // The sums take the volumes of this frame, before the voice's sweeps move them.
        const float vl = v.volumeLeft, vr = v.volumeRight;
        float s = 0;
        // Only a modulated next voice uses the rounded output.
        const int16_t out =
            stepVoice(c, n, needOutput, previousVoice == static_cast<int>(n) - 1 ? previous : 0, s, false);
        previous = out;
        previousVoice = static_cast<int>(n);
        if (needOutput) {
            const float l = s * vl, r = s * vr;
            if ((route.dryL >> n) & 1) sums.dryL += l;
            if ((route.wetL >> n) & 1) sums.wetL += l;
            if ((route.dryR >> n) & 1) sums.dryR += r;
            if ((route.wetR >> n) & 1) sums.wetR += r;
        }
        if (!v.active) mask &= ~(1u << n);
    }
}

// The rest of a core's frame once its voices are summed: the stream, core 0's output
// into core 1, the reverb and its tail, the master volumes and their sweeps. voicesLeft:
// some voice of the core still sounds after this frame. Inlined into both frame loops,
// where its core and whether output is wanted are known: the calls (two a frame, and
// emitFrame's) took about a quarter of the frame's instructions outside the reverb.
[[gnu::always_inline]] inline void Spu2::finishCore(uint32_t c, bool needOutput, bool voicesLeft, CoreSums sums, const float* core0Out,
                      float* coreOut, float* ret) {
    Spu2Core& k = cores_[c];
    if (k.autoDmaCount > 0) {
        const StereoFrame f = k.autoDmaRing[k.autoDmaRead];
        k.autoDmaRead = (k.autoDmaRead + 1) & 0xFFFF;
        --k.autoDmaCount;
        if (needOutput) {
            const float l = static_cast<float>(f.left) * static_cast<float>(k.streamInputLeft) / 32768.0f;
            const float r = static_cast<float>(f.right) * static_cast<float>(k.streamInputRight) / 32768.0f;
            if (k.mixControl & 0x80) sums.dryL += l;
            if (k.mixControl & 0x20) sums.wetL += l;
            if (k.mixControl & 0x40) sums.dryR += r;
            if (k.mixControl & 0x10) sums.wetR += r;
        }
    }

    if (!needOutput) {
        if (k.reverbTail) --k.reverbTail;
    } else {
        if (c == 1) {
            if ((k.mixControl & 0x2) && k.externalInputLeft != 0)
                sums.wetL += core0Out[0] * static_cast<float>(k.externalInputLeft) / 32768.0f;
            if ((k.mixControl & 0x1) && k.externalInputRight != 0)
                sums.wetR += core0Out[1] * static_cast<float>(k.externalInputRight) / 32768.0f;
        }
        const int16_t wl = spu2_detail::roundSample(sums.wetL), wr = spu2_detail::roundSample(sums.wetR);
        const bool enabled = k.reverbOn();
        const bool returns = k.reverbReturnLeft != 0 || k.reverbReturnRight != 0;
        const bool writes = k.attributes & 0x80;
        StereoFrame rv{};
        float retL = 0, retR = 0;
        if ((enabled && (wl || wr)) || k.reverbTail || ((voicesLeft || k.autoDmaCount) && (returns || writes))) {
            rv = processReverb(c, wl, wr);
            reverbMask_ |= static_cast<uint8_t>(1u << c);
            retL = static_cast<float>(rv.left) * static_cast<float>(k.reverbReturnLeft) / 32768.0f;
            retR = static_cast<float>(rv.right) * static_cast<float>(k.reverbReturnRight) / 32768.0f;
        }
        if (writes) reverbMask_ |= static_cast<uint8_t>(1u << (2 + c));
        if (enabled && returns && (wl || wr || magnitude(rv.left) > 8 || magnitude(rv.right) > 8))
            k.reverbTail = Spu2::kReverbTailFrames;
        else if (k.reverbTail)
            --k.reverbTail;
        coreOut[0] = sums.dryL * k.masterVolumeLeft + retL;
        coreOut[1] = sums.dryR * k.masterVolumeRight + retR;
        ret[0] = retL;
        ret[1] = retR;
    }
    sweepVolume(k.masterVolumeLeftReg, k.masterVolumeLeft);
    sweepVolume(k.masterVolumeRightReg, k.masterVolumeRight);
}

// The limited output frame of both cores, to out[j] or the ring, with the peaks and the
// dump. Inlined into both frame loops as finishCore is.
[[gnu::always_inline]] inline void Spu2::emitFrame(StereoFrame* out, uint64_t j, bool ringMode, bool dumping, const float* core0Out,
                     const float* core1Out, const float* ret0, const float* ret1) {
    const StereoFrame frame{spu2_detail::limitSample(core0Out[0] + core1Out[0]),
                            spu2_detail::limitSample(core0Out[1] + core1Out[1])};
    if (out) {
        out[j] = frame;
    } else if (ringMode) {
        if (outputQueued_ > kOutputMask) {
            outputRead_ = (outputRead_ + 1) & kOutputMask;
            --outputQueued_;
        }
        output_[outputWrite_] = frame;
        outputWrite_ = (outputWrite_ + 1) & kOutputMask;
        ++outputQueued_;
    }
    peakLeft_ = std::max(peakLeft_, magnitude(frame.left));
    peakRight_ = std::max(peakRight_, magnitude(frame.right));
    const StereoFrame wet{spu2_detail::roundSample(ret0[0] + ret1[0]), spu2_detail::roundSample(ret0[1] + ret1[1])};
    reverbPeakLeft_ = std::max(reverbPeakLeft_, magnitude(wet.left));
    reverbPeakRight_ = std::max(reverbPeakRight_, magnitude(wet.right));
    if (dumping) appendDump(frame, wet);
}

bool Spu2::mixIdle(const uint32_t* masks) const {
    return !masks[0] && !masks[1] && !cores_[0].autoDmaCount && !cores_[1].autoDmaCount && !cores_[0].reverbTail &&
           !cores_[1].reverbTail;
}

// Frame j of a call frame by frame; false when nothing sounds any more, the rest of out
// (when given) zeroed.
bool Spu2::mixOneFrame(StereoFrame* out, uint64_t j, uint64_t count, bool ringMode, bool dumping, bool needOutput,
                       uint32_t* masks) {
    if (mixIdle(masks)) {
        if (out) std::fill(out + j, out + count, StereoFrame{});
        return false;
    }
    float core0Out[2] = {0, 0}, core1Out[2] = {0, 0}, ret0[2] = {0, 0}, ret1[2] = {0, 0};
    CoreSums sums0, sums1;
    mixCoreVoices(0, needOutput, masks[0], sums0);
    finishCore(0, needOutput, masks[0] != 0, sums0, core0Out, core0Out, ret0);
    mixCoreVoices(1, needOutput, masks[1], sums1);
    finishCore(1, needOutput, masks[1] != 0, sums1, core0Out, core1Out, ret1);
    if (needOutput) emitFrame(out, j, ringMode, dumping, core0Out, core1Out, ret0, ret1);
    return true;
}

// A voice decodes at most 12 blocks in a stretch (a 12-bit pitch fraction and pitches
// below 4 samples a frame), each 8 halfwords after the one before or at its loop
// address, which is only ever set to a block it decoded: every block lies within that
// many blocks of its next or its loop address.
constexpr uint32_t kStretchWindow = 16 * 8;

// True when no voice can decode a block that a reverb writes during the stretch: the
// reverb's writes would otherwise reach the voice a frame later than frame by frame.
bool Spu2::voicesMissReverbWrites(const uint32_t* masks) const {
    // The writing work areas first, then each voice once against all of them.
    uint32_t firsts[2], lasts[2], areas = 0;
    for (const Spu2Core& w : cores_) {
        if (!w.reverbOn() || !(w.attributes & 0x80)) continue;
        firsts[areas] = w.reverbFirst();
        lasts[areas++] = w.reverbLast();
    }
    if (areas == 0) return true;
    const auto hits = [&](uint32_t base) {
        const uint32_t a = base & 0xFFFF8, end = a + kStretchWindow - 1;
        for (uint32_t i = 0; i < areas; ++i) {
            const uint32_t first = firsts[i], last = lasts[i];
            if (end <= kAddressMask ? a <= last && first <= end
                                    : first <= (end & kAddressMask) || a <= last)  // the window wraps to address 0
                return true;
        }
        return false;
    };
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t n = 0; n < 24; ++n) {
            if (!((masks[c] >> n) & 1)) continue;
            const Spu2Voice& v = cores_[c].voices[n];
            if (v.pitchFraction > 0xFFF || hits(v.nextAddress) || hits(v.loopAddress)) return false;
        }
    return true;
}

void Spu2::mixFrames(StereoFrame* out, uint64_t count) { mixFramesWith(out, count, true); }

void Spu2::mixFramesFrameByFrame(StereoFrame* out, uint64_t count) { mixFramesWith(out, count, false); }

void Spu2::mixFramesWith(StereoFrame* out, uint64_t count, bool voiceMajor) {
    const bool ringMode = !out && consumerSeen_;
    uint32_t masks[2] = {0, 0};
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t n = 0; n < 24; ++n) masks[c] |= uint32_t{cores_[c].voices[n].active} << n;
    if (mixIdle(masks)) {
        for (Spu2Core& k : cores_) {
            // The sweeps go on while nothing sounds.
            if (k.masterVolumeLeftReg & 0x8000)
                for (uint64_t i = 0; i < count; ++i) sweepVolume(k.masterVolumeLeftReg, k.masterVolumeLeft);
            if (k.masterVolumeRightReg & 0x8000)
                for (uint64_t i = 0; i < count; ++i) sweepVolume(k.masterVolumeRightReg, k.masterVolumeRight);
        }
        active_ = 0;
        if (out) std::fill(out, out + count, StereoFrame{});
        return;
    }

    // The files are opened before the lock is taken (openWavDump), never here.
    const bool dumping = dumpEnabled_ && (dumpMain_.file || dumpWet_.file);
    const bool needOutput = ringMode || out || dumping;
    if (voiceMajor) {
        mixVoiceMajor(out, count, ringMode, dumping, needOutput, masks);
    } else {
        for (uint64_t j = 0; j < count; ++j)
            if (!mixOneFrame(out, j, count, ringMode, dumping, needOutput, masks)) break;
    }
    if (dumping) writeDumpBuffers(true);
    active_ = !mixIdle(masks);
}

namespace {
// to[i] = from + i * step for the count frames of an evenly stepped run, four at a time
// where the host has the lanes: up to three entries past count are written too.
void fillPositions(uint32_t* to, uint32_t from, uint32_t step, uint32_t count) {
#if defined(__SSE2__)
    __m128i p = _mm_setr_epi32(static_cast<int>(from), static_cast<int>(from + step), static_cast<int>(from + 2 * step),
                               static_cast<int>(from + 3 * step));
    const __m128i four = _mm_set1_epi32(static_cast<int>(4 * step));
    for (uint32_t i = 0; i < count; i += 4, p = _mm_add_epi32(p, four))
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), p);
#else
    for (uint32_t i = 0; i < count; ++i) to[i] = from + i * step;
#endif
}

// to[0] = from and to[i + 1] = to[i] + steps[i] for the count steps, four at a time
// where the host has the lanes: steps holds count rounded up to four entries, and up to
// three entries past to[count] are written too.
void runningPositions(uint32_t* to, uint32_t from, const uint32_t* steps, uint32_t count) {
    to[0] = from;
#if defined(__SSE2__)
    __m128i carry = _mm_set1_epi32(static_cast<int>(from));
    for (uint32_t i = 0; i < count; i += 4) {
        // Each lane the sum of the steps up to it, then the position before them.
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps + i));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 1 + i), x);
        carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    }
#else
    for (uint32_t i = 0; i < count; ++i) to[i + 1] = to[i] + steps[i];
#endif
}

// How many of to[0 .. count] lie below end: where they never fall, the index of the
// first at or past it. They stay below 2^31, so the signed compares order them as
// unsigned ones would; to holds count + 1 rounded up to four entries, those after
// to[count] never below end. The same work for every count of a stretch: no branch
// follows the positions.
uint32_t positionsBelow(const uint32_t* to, uint32_t count, uint32_t end) {
#if defined(__SSE2__)
    const __m128i e = _mm_set1_epi32(static_cast<int>(end));
    __m128i below = _mm_setzero_si128();
    for (uint32_t i = 0; i <= count; i += 4)
        below = _mm_sub_epi32(below, _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(to + i)), e));
    below = _mm_add_epi32(below, _mm_shuffle_epi32(below, _MM_SHUFFLE(1, 0, 3, 2)));
    below = _mm_add_epi32(below, _mm_shuffle_epi32(below, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(below));
#else
    uint32_t below = 0;
    for (uint32_t i = 0; i <= count; ++i) below += to[i] < end;
    return below;
#endif
}
}  // namespace

// The voice step frame after frame for one voice: the rules and the order of
// Spu2::stepVoice (spu2_voice_step.h, the per-frame twin; a change to the step's rules
// goes into both), but the position kept in registers between block ends, the block's
// samples converted to float once (the step converts the same four each frame), and for
// a steady voice the envelope and the volume sweeps left out, since they would not move,
// and its frames worked out together once their positions are known
// (spu2_voice_segment.h).
template <bool kSteady, bool kLinked, bool kModulated>
uint32_t Spu2::runVoice(Spu2Core& core, uint32_t n, bool needOutput, uint32_t len, float* l, float* r,
                        const VoiceLinks& links) {
    Spu2Voice& v = core.voices[n];
    const uint16_t pitch = v.pitch;
    const uint32_t plain = spu2_detail::plainPitch(pitch);
    const float* noise = kLinked ? links.noise : nullptr;
    const int16_t* modIn = kModulated ? links.modIn : nullptr;
    int16_t* modOut = kLinked ? links.modOut : nullptr;
    const bool compute = needOutput || modOut;
    const auto* gauss = gaussian_->data();
    uint32_t frames = 0;
    if constexpr (kSteady) {
        // The positions of all the stretch's frames first (a steady voice does not stop
        // inside a block), then their samples in one segment. The blocks' samples follow
        // each other in seq, each block's three before its first (its tail: the last three
        // of the block before) overlapping that block's last three, so a position is its
        // block's place in seq times 0x1000 plus its index and fraction. When seq is full
        // the frames so far are worked out and the next block starts it again.
        constexpr uint32_t kBlocks = 6;
        float seq[3 + 28 * kBlocks];
        // Each frame's position and the one after the last frame, with room for the
        // four-lane forms' last group (fillPositions', positionsBelow's, the segment's).
        std::array<uint32_t, kVoiceStretch + 4> at;
        uint32_t base = 0, rendered = 0;
        // Taken before a stop at a block's end clears the envelope.
        const spu2_detail::SegmentGains gains{v.envelope, v.volumeLeft, v.volumeRight};
        const auto render = [&] {
            if (!compute || frames == rendered) return;
            at[frames] = at[frames + 1] = at[frames + 2] = at[frames - 1];
            const spu2_detail::SegmentFrames f{seq, at.data() + rendered, noise ? noise + rendered : nullptr,
                                               frames - rendered, true};
            spu2_detail::SegmentOut o;
            if (needOutput) {
                o.l = l + rendered;
                o.r = r + rendered;
            }
            if (modOut) o.mod = modOut + rendered;
            spu2_detail::renderSegment(f, gauss, gains, o);
            rendered = frames;
        };
        // The block decoded last, at base in seq.
        const auto convert = [&] {
            if (noise) return;
            float* const block = seq + base;
            for (int k = 0; k < 3; ++k) block[k] = static_cast<float>(v.tail[k]);
            for (int k = 0; k < 28; ++k) block[3 + k] = static_cast<float>(v.samples[k]);
        };
        if (v.sampleIndex > 27) {
            decodeBlock(v);
            v.sampleIndex = 0;
        }
        convert();
        // Every frame's position as if the stretch ran through one block after another
        // without a jump: a running sum of the steps (a modulated voice's follow from the
        // voice below alone), fixed in length for the whole stretch. A block's frames are
        // then the ones below its end, found without a branch that depends on them, and
        // the positions after it move only where the run jumps: a loop that drops the
        // samples stepped past the end, or seq starting again.
        constexpr uint32_t kBlockEnd = 28u << 12;
        const uint32_t start = v.sampleIndex << 12 | v.pitchFraction;
        if constexpr (kModulated) {
            std::array<uint32_t, kVoiceStretch> steps;
            for (uint32_t i = 0; i < len; ++i) steps[i] = spu2_detail::modulatedPitch32(pitch, modIn[i]);
            for (uint32_t i = len; i % 4; ++i) steps[i] = 0;
            runningPositions(at.data(), start, steps.data(), len);
            at[len + 1] = at[len + 2] = at[len + 3] = INT32_MAX;
        } else {
            fillPositions(at.data(), start, plain, len + 1);
        }
        while (true) {
            // The frames up to the block's end or the stretch's, the last one stepping
            // past the block when it ends there.
            const uint32_t end = (base << 12) + kBlockEnd;
            if constexpr (kModulated)
                frames = std::min(len, positionsBelow(at.data(), len, end));
            else if (plain)
                frames += std::min(len - frames, (end - at[frames] + plain - 1) / plain);
            else
                frames = len;
            const uint32_t position = at[frames] - (base << 12);
            v.sampleIndex = position >> 12;
            v.pitchFraction = position & 0xFFF;
            if (v.sampleIndex <= 27) break;
            passBlockEnd(core, n, v);
            // A loop's block at the stretch's very end is decoded at the next one's start.
            if (!v.active || frames == len) break;
            if (v.sampleIndex > 27) {
                decodeBlock(v);
                v.sampleIndex = 0;
            }
            if (base + 28 + 31 > std::size(seq)) {
                // The segment's last group overwrites the three positions after its frames.
                const std::array<uint32_t, 3> kept{at[frames], at[frames + 1], at[frames + 2]};
                render();
                std::copy(kept.begin(), kept.end(), at.begin() + frames);
                // The frames worked out stay below every later block's end for the count.
                if constexpr (kModulated) std::fill(at.begin(), at.begin() + frames, 0u);
                base = 0;
            } else {
                base += 28;
            }
            convert();
            const uint32_t now = (base << 12) + (v.sampleIndex << 12 | v.pitchFraction);
            if (now != at[frames]) {
                const uint32_t shift = now - at[frames];
                for (uint32_t i = frames; i <= len; ++i) at[i] += shift;
            }
        }
        render();
        return frames;
    }
    // seq[i + k] is source sample i - 3 + k: the previous block's last three, then this
    // one's.
    float seq[31];
    const auto convert = [&] {
        if (noise) return;
        for (int k = 0; k < 3; ++k) seq[k] = static_cast<float>(v.tail[k]);
        for (int k = 0; k < 28; ++k) seq[3 + k] = static_cast<float>(v.samples[k]);
    };
    if (v.sampleIndex <= 27) convert();
    while (frames < len) {
        if (v.sampleIndex > 27) {
            decodeBlock(v);
            v.sampleIndex = 0;
            convert();
        }
        uint32_t index = v.sampleIndex, fraction = v.pitchFraction;
        // The frames up to the block's end, the stretch's end or the voice's stop.
        do {
            const int16_t previous = modIn ? modIn[frames] : 0;
            if (compute) {
                // The sums take the volumes of this frame, before the sweeps move them.
                const float vl = v.volumeLeft, vr = v.volumeRight, envelope = v.envelope;
                float s = noise ? noise[frames] : spu2_detail::interpolate(seq + index, gauss[(fraction >> 4) & 0xFF]);
                s = s * envelope;
                if (needOutput) {
                    l[frames] = s * vl;
                    r[frames] = s * vr;
                }
                if (modOut) modOut[frames] = spu2_detail::roundSample(s);
            }
            ++frames;
            spu2_detail::sweepVolume(v.volumeLeftReg, v.volumeLeft);
            spu2_detail::sweepVolume(v.volumeRightReg, v.volumeRight);
            spu2_detail::stepEnvelope(v);
            spu2_detail::advancePosition(index, fraction, modIn ? spu2_detail::modulatedPitch(pitch, previous) : plain);
        } while (index <= 27 && frames < len && v.active);
        v.sampleIndex = index;
        v.pitchFraction = fraction;
        if (index > 27) {
            passBlockEnd(core, n, v);
            if (v.active && v.sampleIndex <= 27) convert();
        }
        if (!v.active) break;
    }
    return frames;
}

// The same frames voice by voice: each voice of a core runs a stretch of up to 64
// frames alone (its state stays in registers, its branches see one voice's pattern), its
// samples are added to the core's sums of those frames in ascending voice order, which
// is the order of the frame-by-frame sums, so every float comes out the same; then the
// frames are finished one by one as above. The links between voices keep that order
// too: the noise generator, clocked once a frame per core before its voices, is clocked
// for the whole stretch first, and a voice that modulates the next runs before it and
// leaves its output of each frame.
void Spu2::mixVoiceMajor(StereoFrame* out, uint64_t count, bool ringMode, bool dumping, bool needOutput,
                         uint32_t* masks) {
    constexpr uint32_t kStretch = kVoiceStretch;
    struct Stretch {
        std::array<float, kStretch> dryL, dryR, wetL, wetR;
        uint32_t sounding = 0;  // frames from the stretch's start with a voice in the mask
        uint32_t left = 0;      // frames after which a voice still sounds
        std::array<float, kStretch + 3> noise{};  // three spare entries for the four-lane form
        uint16_t noiseState = 0;  // the generator before the stretch
        uint32_t noiseCounter = 0;
    };
    Stretch st[2];
    std::array<float, kStretch + 3> l, r;  // as noise
    const bool avx2 = spu2_detail::hostHasAvx2();
    std::array<int16_t, kStretch> link;
    // The noise generators as frame by frame after the first frames of the stretch.
    const auto rewindNoise = [&](uint32_t frames) {
        for (uint32_t c = 0; c < 2; ++c) {
            cores_[c].noiseState = st[c].noiseState;
            cores_[c].noiseCounter = st[c].noiseCounter;
            for (uint32_t i = 0; i < frames; ++i) clockNoise(c);
        }
    };
    for (uint64_t j0 = 0; j0 < count; j0 += kStretch) {
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kStretch, count - j0));
        if (!voicesMissReverbWrites(masks)) {
            for (uint32_t i = 0; i < len; ++i)
                if (!mixOneFrame(out, j0 + i, count, ringMode, dumping, needOutput, masks)) return;
            continue;
        }
        for (uint32_t c = 0; c < 2; ++c) {
            Spu2Core& k = cores_[c];
            Stretch& t = st[c];
            t.sounding = t.left = 0;
            t.noiseState = k.noiseState;
            t.noiseCounter = k.noiseCounter;
            clockNoiseFrames(c, t.noise.data(), len);
            if (needOutput) {
                t.dryL.fill(0.0f);
                t.dryR.fill(0.0f);
                t.wetL.fill(0.0f);
                t.wetR.fill(0.0f);
            }
            const CoreRouting route = routing(k);
            const uint32_t modulated = k.pitchModMask & 0xFFFFFEu;  // voice 0 has no voice below
            int linkFrom = -1;  // the voice whose output link holds
            for (uint32_t n = 0; n < 24; ++n) {
                if (!((masks[c] >> n) & 1)) continue;
                Spu2Voice& v = k.voices[n];
                VoiceLinks links;
                if ((k.noiseMask >> n) & 1) links.noise = t.noise.data();
                if ((modulated >> n) & 1) {
                    // A voice below that does not sound this stretch gives 0.
                    if (linkFrom != static_cast<int>(n) - 1) link.fill(0);
                    links.modIn = link.data();
                }
                const bool modulatesNext = ((modulated >> (n + 1)) & 1) && ((masks[c] >> (n + 1)) & 1);
                if (modulatesNext) links.modOut = link.data();
                const bool linked = links.noise || links.modIn || links.modOut;
                const bool steady = voiceIsSteady(v);
                // A modulated voice runs a form of its own: its branches never take the
                // pattern of a noise voice's or one that only modulates the next.
                const auto run = [&]<bool kLinked, bool kModulated>() {
                    return steady ? runVoice<true, kLinked, kModulated>(k, n, needOutput, len, l.data(), r.data(), links)
                                  : runVoice<false, kLinked, kModulated>(k, n, needOutput, len, l.data(), r.data(), links);
                };
                const uint32_t frames = links.modIn ? run.template operator()<true, true>()
                                        : linked    ? run.template operator()<true, false>()
                                                    : run.template operator()<false, false>();
                if (modulatesNext) {
                    // After the voice stops the next one is modulated by 0.
                    std::fill(link.begin() + frames, link.begin() + len, int16_t{0});
                    linkFrom = static_cast<int>(n);
                }
                if (needOutput) {
                    auto add = [&](uint32_t routed, std::array<float, kStretch>& sum, const std::array<float, kStretch + 3>& x) {
                        if (!((routed >> n) & 1)) return;
                        if (avx2) return spu2_detail::addFramesAvx2(sum.data(), x.data(), frames);
                        for (uint32_t i = 0; i < frames; ++i) sum[i] += x[i];
                    };
                    add(route.dryL, t.dryL, l);
                    add(route.wetL, t.wetL, l);
                    add(route.dryR, t.dryR, r);
                    add(route.wetR, t.wetR, r);
                }
                t.sounding = std::max(t.sounding, frames);
                t.left = std::max(t.left, v.active ? len : frames - 1);
                if (!v.active) masks[c] &= ~(1u << n);
            }
        }
        for (uint32_t i = 0; i < len; ++i) {
            // A frame with no voice sounding, no stream and no reverb tail ends the call.
            const uint32_t atStart[2] = {i < st[0].sounding ? 1u : 0u, i < st[1].sounding ? 1u : 0u};
            if (mixIdle(atStart)) {
                // The generators stop with the frames: clocked only for those mixed.
                rewindNoise(i);
                if (out) std::fill(out + j0 + i, out + count, StereoFrame{});
                return;
            }
            float core0Out[2] = {0, 0}, core1Out[2] = {0, 0}, ret0[2] = {0, 0}, ret1[2] = {0, 0};
            const auto sumsAt = [&](const Stretch& t) {
                return needOutput ? CoreSums{t.dryL[i], t.dryR[i], t.wetL[i], t.wetR[i]} : CoreSums{};
            };
            finishCore(0, needOutput, i < st[0].left, sumsAt(st[0]), core0Out, core0Out, ret0);
            finishCore(1, needOutput, i < st[1].left, sumsAt(st[1]), core0Out, core1Out, ret1);
            if (needOutput) emitFrame(out, j0 + i, ringMode, dumping, core0Out, core1Out, ret0, ret1);
        }
    }
}

// dst receives count frames of 4 bytes (left, right): a StereoFrame array or interleaved
// samples alike.
uint64_t Spu2::pull(void* dst, uint64_t count) {
    auto* bytes = static_cast<uint8_t*>(dst);
    // Set before the lock is taken, once: later pulls skip the locked store.
    if (!consumerSeen_.load(std::memory_order_relaxed)) consumerSeen_ = 1;
    if (dumpWanted_.load(std::memory_order_relaxed) && !clockStarted_.load(std::memory_order_relaxed)) openWavDump();
    std::lock_guard lock(mutex_);
    if (!clockStarted_) {
        // Before the IOP runs, a pull renders its own frames.
        std::vector<StereoFrame> frames(count);
        mixFrames(frames.data(), count);
        std::memcpy(bytes, frames.data(), count * sizeof(StereoFrame));
        return count;
    }
    const uint64_t n = std::min(outputQueued_, count);
    // The queued frames in at most two pieces, split at the ring's wrap.
    const uint64_t first = std::min(n, kOutputFrames - outputRead_);
    std::memcpy(bytes, &output_[outputRead_], first * sizeof(StereoFrame));
    std::memcpy(bytes + first * sizeof(StereoFrame), output_.data(), (n - first) * sizeof(StereoFrame));
    if (n > 0) {
        const StereoFrame last = output_[(outputRead_ + n - 1) & kOutputMask];
        lastLeft_ = last.left;
        lastRight_ = last.right;
    }
    outputQueued_ -= n;
    outputRead_ = (outputRead_ + n) & kOutputMask;
    // An underrun repeats the last frame, decaying toward 0.
    for (uint64_t i = n; i < count; ++i) {
        lastLeft_ = static_cast<int16_t>((int32_t{lastLeft_} * 253) >> 8);
        lastRight_ = static_cast<int16_t>((int32_t{lastRight_} * 253) >> 8);
        const StereoFrame f{lastLeft_, lastRight_};
        std::memcpy(bytes + i * sizeof(StereoFrame), &f, sizeof f);
    }
    return count;
}

uint64_t Spu2::pullFrames(StereoFrame* frames, uint64_t count) {
    if (!frames || count == 0) return 0;
    return pull(frames, count);
}

uint64_t Spu2::pullFrames(int16_t* interleaved, uint64_t count) {
    if (!interleaved || count == 0) return 0;
    return pull(interleaved, count);
}

uint64_t Spu2::queuedFrames() {
    std::lock_guard lock(mutex_);
    return outputQueued_;
}

uint64_t Spu2::dropFrames(uint64_t maxDrop, uint64_t fadeFrames) {
    std::lock_guard lock(mutex_);
    const uint64_t q = outputQueued_;
    const uint64_t n = std::min(q, maxDrop);
    if (n == 0) return 0;
    const uint64_t r = outputRead_;
    if (fadeFrames > 0) {
        // The fade reaches only the frames that remain.
        const uint64_t fade = std::min(q - n, fadeFrames);
        for (uint64_t i = 0; i < fade; ++i) {
            StereoFrame& kept = output_[(r + n + i) & kOutputMask];
            const StereoFrame old = output_[(r + std::min(n - 1, i)) & kOutputMask];
            const float t = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
            kept.left = spu2_detail::roundSample(static_cast<float>(old.left) * (1.0f - t) + static_cast<float>(kept.left) * t);
            kept.right = spu2_detail::roundSample(static_cast<float>(old.right) * (1.0f - t) + static_cast<float>(kept.right) * t);
        }
    }
    outputRead_ = (r + n) & kOutputMask;
    outputQueued_ = q - n;
    return n;
}

std::string formatSpu2StatusLine(const Spu2Stats& s) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", unsigned{s.reverbMask});
    return "[spu2] active=" + std::to_string(s.activeVoices) + " kon=" + std::to_string(s.keyOns) +
           " dma=" + std::to_string(s.ramBytes) + "B adma=" + std::to_string(s.autoDmaBytes) + "B peak=(" +
           std::to_string(s.peakLeft) + "," + std::to_string(s.peakRight) + ") revMask=0x" + hex + " revPeak=(" +
           std::to_string(s.reverbPeakLeft) + "," + std::to_string(s.reverbPeakRight) + ")\n";
}

Spu2Stats Spu2::stats() {
    std::lock_guard lock(mutex_);
    Spu2Stats s;
    for (const Spu2Core& k : cores_)
        for (const Spu2Voice& v : k.voices) s.activeVoices += v.active;
    s.keyOns = keyOnCount_;
    s.ramBytes = ramWriteBytes_;
    s.autoDmaBytes = autoDmaBytes_;
    s.peakLeft = peakLeft_;
    s.peakRight = peakRight_;
    s.reverbMask = static_cast<uint8_t>(reverbMask_ | ((cores_[0].attributes & 0x80) ? 4 : 0) |
                                        ((cores_[1].attributes & 0x80) ? 8 : 0));
    s.reverbPeakLeft = reverbPeakLeft_;
    s.reverbPeakRight = reverbPeakRight_;
    peakLeft_ = peakRight_ = 0;
    reverbPeakLeft_ = reverbPeakRight_ = 0;
    reverbMask_ = 0;
    return s;
}
