/*
 * Hands the guest one movie picture per request, timed against the display's vsyncs and corrected
 * by the sound clock. A request pumps the sound, refills the picture queue when it runs low,
 * dispatches a staged packet and then delivers the front picture, waits, or reports the end. A
 * wait resumes by running the whole request again, so nothing is taken from the queue before the
 * decision to deliver. Vsync times are 32.32 fixed point, and their anchors live in the handle's
 * state under the MPEG mutex. The mutex is released around the refill, the callbacks and the
 * writes of the picture to guest memory.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/host_audio.h"
#include "io/cdvd_movie_feed.h"
#include "kernel/ee_scheduler.h"
#include "movie/macroblock_layout.h"
#include "movie/mpeg_guest_words.h"
#include "movie/mpeg_playback.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

namespace {

// The upper 32 bits count whole vsyncs, the lower 32 bits the fraction.
constexpr uint64_t kOneVsync = 0x100000000ull;
// With 112 pictures waiting a request still refills; with 113 it does not.
constexpr size_t kRefillBelow = 113;
// One vsync of a 60000/1001 Hz display in seconds, per 32.32 unit.
constexpr double kSecondsPerUnit = 3.884391238292059e-12;

// Counts resumed requests too and serves only to limit the log.
std::atomic<uint32_t> gCalls{0};

// Until a sequence header has given a rate, a picture lasts two vsyncs, about 29.97 pictures a
// second.
uint64_t periodOf(const MpegHandleState& s) { return s.vsyncsPerFrame ? s.vsyncsPerFrame : 0x200000000ull; }

uint64_t nowOf(PS2Runtime& runtime) {
    const EeScheduler* scheduler = runtime.eeScheduler();
    return scheduler ? scheduler->vsyncCount() << 32 : 0;
}

// The result of the locked section, carried out of it so that guest memory is written without the
// mutex. The field served is filled only when no picture goes out; there 0 means that none ever
// did.
struct Delivery {
    bool picture = false;
    MpegDecodedFrame frame;
    uint32_t number = 0;
    int32_t width = 0, height = 0;
    uint32_t served = 0;
};

void resumeAfterWait(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, int which) {
    const int32_t v0 = int32_t(ctx.gpr[r5900::kRegV0].lo);
    if (mpegVerboseLogs() && gCalls.load() <= 64) {
        const EeScheduler* s = runtime.eeScheduler();
        std::fprintf(stderr, "[lumbrel:mpeg-getpic-resume-%d] tick=%llu v0=%d\n", which,
                     static_cast<unsigned long long>(s ? s->vsyncCount() : 0), v0);
    }
    // A negative result of the wait stays in v0 for the guest. Otherwise the request starts over
    // and reads its arguments from the same registers again.
    if (v0 < 0) return;
    ps2_stubs::sceMpegGetPicture(rdram, ctx, runtime);
}

}  // namespace

// How many queued pictures to drop so that the video reaches the sound. At two vsyncs a picture,
// 1.0 s of sound is 29 whole pictures; with sourceBase 1 the expected position is 30. With 19
// served and none dropped, the next picture is number 20, so 10 are dropped. At least one picture
// always stays: a queue of 5 gives up 4.
size_t mpegCatchUpCount(const MpegHandleState& s, double clock, uint64_t& expected) {
    expected = 0;
    if (!s.avSyncArmed || clock < s.audioBase || s.frames.size() <= 1) return 0;
    const double frameSeconds = double(periodOf(s)) * kSecondsPerUnit;
    if (!(frameSeconds > 0)) return 0;
    expected = uint64_t(std::trunc((clock - s.audioBase) / frameSeconds)) + s.sourceBase;
    const uint64_t progress = s.dropped + s.served + 1;
    if (progress >= expected) return 0;
    return size_t(std::min<uint64_t>(expected - progress, s.frames.size() - 1));
}

// The period times (repeatPict + 2) / 2, rounded and never below one vsync. A period of two vsyncs
// with repeatPict 1 lasts three vsyncs, as in 3:2 pulldown; a negative repeatPict counts as 0.
uint64_t mpegPictureDuration(const MpegHandleState& state, const MpegDecodedFrame& picture) {
    const uint64_t p = periodOf(state);
    const uint64_t w = (p * uint64_t(std::max(picture.repeatPict, 0) + 2) + 1) >> 1;
    return std::max(kOneVsync, w);
}

// Time stamps have 33 bits and wrap, so the distance to the base is taken modulo 2^33 and read as
// signed: from a base of 2^33 - 3003 a PTS of 0 is 3003 ticks later, not far earlier.
uint64_t mpegDueVsync(const MpegHandleState& state, int64_t pts) {
    constexpr int64_t kWrap = int64_t(1) << 33;
    int64_t d = (pts - state.basePts) & (kWrap - 1);
    if (d >= kWrap / 2) d -= kWrap;
    const uint64_t a = uint64_t(d < 0 ? -d : d);
    // 3003 ticks of 90 kHz are exactly two vsyncs, or 1 << 33 in fixed point; 15015 ticks give 10
    // vsyncs. Whole groups and remainder are scaled apart because the full product could exceed 64
    // bits. Adding 1501 rounds to nearest.
    const uint64_t amount = (a / 3003) * (uint64_t(1) << 33) + ((a % 3003) * (uint64_t(1) << 33) + 1501) / 3003;
    if (d >= 0) return state.baseVsync + amount;
    // A time before vsync 0 becomes 0 instead of wrapping to a huge due time.
    return amount > state.baseVsync ? 0 : state.baseVsync - amount;
}

bool mpegWriteMacroblocks(uint8_t* rdram, uint32_t image, const MpegDecodedFrame& picture) {
    const int32_t w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0 || picture.rgba.size() < size_t(w) * size_t(h) * 4) return false;
    const uint64_t bytes = macroblockLayoutBytes(uint32_t(w), uint32_t(h));
    // The guest pointer check takes a 32-bit length, so a larger size must be refused before the
    // cast. Nothing is written unless the whole layout translates.
    if (bytes > 0xFFFFFFFFull) return false;
    uint8_t* out = guestToHostPointer(rdram, image, uint32_t(bytes));
    if (!out) return false;
    macroblockLayoutVector(reinterpret_cast<const uint32_t*>(picture.rgba.data()), uint32_t(w), uint32_t(h), out);
    return true;
}

void mpegFillBlackPicture(uint8_t* rdram, uint32_t image, int32_t width, int32_t height) {
    // Sizes round up to whole macroblocks: 640 x 448 gives 40 columns of 448 rows, 286720 pixels.
    // An unknown size of 0 x 0 is taken as 320 x 240, and a negative size fills nothing.
    const uint32_t columns = width == 0 ? 20u : uint32_t(std::max(width, 0) + 15) / 16;
    const uint32_t rows = height == 0 ? 240u : (uint32_t(std::max(height, 0)) + 15) & ~15u;
    const uint64_t words = uint64_t(columns) * rows * 16;
    if (words == 0 || words * 4 > 0xFFFFFFFFull) return;
    uint8_t* out = guestToHostPointer(rdram, image, uint32_t(words * 4));
    if (!out) return;
    // Copied bytewise because the guest's address need not be aligned for a 32-bit store.
    for (uint64_t i = 0; i < words; ++i) std::memcpy(out + i * 4, &kMacroblockPadPixel, 4);
}

void mpegFinalSyncReport(uint32_t handle, MpegHandleState& s, double clock) {
    if (!mpegVerboseLogs()) return;
    const double frameSeconds = double(periodOf(s)) * kSecondsPerUnit;
    const uint64_t source = s.dropped + s.served;
    const double audioProgress = std::max(0.0, clock - s.audioBase);
    // The subtraction is unsigned, hence the test before it. A positive drift in the line means
    // that the sound is ahead of the video.
    const double videoProgress = double(source > s.sourceBase ? source - s.sourceBase : 0) * frameSeconds;
    std::fprintf(stderr,
                 "[lumbrel:boot175-av-sync] stage=final served=%u dropped=%llu sourceProgress=%llu audioProgress=%.6f "
                 "videoProgress=%.6f drift=%.6f frameSeconds=%.6f\n",
                 s.served, static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(source),
                 audioProgress, videoProgress, audioProgress - videoProgress, frameSeconds);
}

namespace ps2_stubs {

void sceMpegGetPicture(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = argU32(ctx, 0), image = argU32(ctx, 1), macroblocks = argU32(ctx, 2);
    const uint32_t call = gCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool verbose = mpegVerboseLogs();
    EeScheduler* scheduler = runtime.eeScheduler();
    if (verbose && call <= 64)
        std::fprintf(stderr, "[lumbrel:mpeg-getpic-enter] call=%u mpeg=0x%x image=0x%x tick=%llu\n", call, handle,
                     image, static_cast<unsigned long long>(scheduler ? scheduler->vsyncCount() : 0));

    // 1: the movie's sound first, and its clock.
    HostAudio& audio = runtime.hostAudio();
    audio.pump();
    // Read once, so that catching up and arming in this request judge by the same moment.
    const double clock = audio.movieAudioClock();

    // 2: more of the movie from the disc while few pictures wait.
    bool refill = false;
    size_t queueBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        const auto it = g.handles.find(handle);
        if (it != g.handles.end()) {
            const MpegHandleState& s = it->second;
            queueBefore = s.frames.size();
            // A handle is refilled only after its first input and while its stream generation is
            // current; a stopped source gives nothing more.
            refill = s.generation == g.generation && !g.sourceStopped && s.sawInput && s.frames.size() < kRefillBelow;
        }
    }
    if (refill) {
        // Called without the mutex, which is a plain std::mutex: a callee that locks it would
        // block if it were still held here.
        const uint64_t accepted = cdvdMovieRefill(&runtime, 0x100000);
        static std::atomic<uint32_t> lines{0};
        if (verbose && accepted > 0) {
            const uint32_t n = lines.fetch_add(1) + 1;
            if (n <= 256) {
                size_t after = 0;
                {
                    std::lock_guard<std::mutex> lock(mpegMutex());
                    const auto& handles = mpegGlobalState().handles;
                    if (auto it = handles.find(handle); it != handles.end()) after = it->second.frames.size();
                }
                std::fprintf(stderr,
                             "[lumbrel:boot167-getpic-refill] n=%u mpeg=0x%x queueBefore=%zu accepted=%llu "
                             "queueAfter=%zu\n",
                             n, handle, queueBefore, static_cast<unsigned long long>(accepted), after);
            }
        }
    }

    // 3: one staged host packet for the guest's stream callbacks.
    std::vector<MpegStreamCallbackEvent> staged;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        // The hook is optional; without it staged stays empty.
        if (const auto take = mpegPlaybackHooks().takeStagedEvents) take(handle, staged, 1);
        static std::atomic<uint32_t> drains{0};
        if (verbose && !staged.empty()) {
            const uint32_t n = drains.fetch_add(1) + 1;
            if (n <= 32)
                std::fprintf(stderr, "[lumbrel:boot144-host-audio] stage=drain n=%u mpeg=0x%x events=%zu pending=%zu\n", n,
                             handle, staged.size(), mpegGlobalState().staged.size());
        }
    }
    // Guest callbacks run after the lock is released, and they may change the movie's state. The
    // handle is therefore looked up again below instead of being kept from the refill check.
    mpegDispatchStreamEvents(rdram, ctx, runtime, staged);

    // 4-6: the picture, or a wait.
    Delivery out;
    const uint64_t now = nowOf(runtime);
    uint64_t waitUntil = 0;
    bool waitPictures = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        MpegHandleState& s = mpegHandleStateFor(handle);
        const bool finished = g.sourceStopped || s.streamEnded || s.decoderFailed;
        // Pictures already queued are still delivered after the stream has ended; only an empty
        // queue tells waiting from the end.
        if (s.frames.empty() && !finished) {
            waitPictures = true;
        } else if (s.frames.empty()) {
            out.width = s.width;
            out.height = s.height;
            out.served = s.served;
            // At the end the last size is repeated and the number is the count served: after 100
            // pictures, numbered 0 to 99, it is 100.
            out.number = s.served;
        } else {
            const MpegDecodedFrame& f = s.frames.front();
            uint64_t w = mpegPictureDuration(s, f);
            uint64_t u = 0;
            bool anchored = false;
            // The first picture with a time stamp ties its PTS to the present vsync and goes out
            // at once; later ones are placed relative to this pair.
            if (f.pts >= 0 && s.basePts == -1) {
                s.basePts = f.pts;
                s.baseVsync = now;
                u = now;
                anchored = true;
            } else {
                uint64_t due = 0;
                if (f.pts < 0) {
                    // Without a time stamp a picture follows the end of the one before it, or
                    // starts now if there was none.
                    if (s.nextEligibleVsync == kMpegVsyncUnset) s.nextEligibleVsync = now;
                    due = s.nextEligibleVsync;
                } else {
                    due = mpegDueVsync(s, f.pts);
                }
                // A delay of a full picture or more moves the time base instead of rushing the
                // following pictures. Due at 100 and asked for at 103 with a duration of 2, the
                // picture counts as shown at 103 and the base moves by 3. A delay of 1 keeps 100
                // as its time, so the delay is made up.
                if (due < now && now - due >= w) {
                    if (f.pts >= 0 && s.basePts != -1) s.baseVsync += now - due;
                    s.nextEligibleVsync = now;
                    due = now;
                }
                if (due > now) waitUntil = due;
                u = due;
            }
            if (waitUntil == 0 || anchored) {
                waitUntil = 0;
                // g: catch up with the movie's sound.
                uint64_t expected = 0;
                if (const size_t n = mpegCatchUpCount(s, clock, expected)) {
                    const double frameSeconds = double(periodOf(s)) * kSecondsPerUnit;
                    for (size_t i = 0; i < n; ++i) {
                        // Dropped pictures give their memory back, which needs the mutex held
                        // here.
                        mpegRecyclePicture(std::move(s.frames.front()));
                        s.frames.pop_front();
                    }
                    s.dropped += n;
                    const MpegDecodedFrame& g2 = s.frames.front();
                    // The new front picture takes over the time slot u. With the old base, the
                    // pictures after it would still be due at their later times and the gain would
                    // be lost. Without a time stamp the base is cleared, and the next stamped
                    // picture sets it again.
                    s.basePts = g2.pts >= 0 ? g2.pts : -1;
                    s.baseVsync = g2.pts >= 0 ? u : 0;
                    s.nextEligibleVsync = u;
                    // The duration must come from the new front picture, since f referred to one
                    // that is gone by now.
                    w = mpegPictureDuration(s, g2);
                    static std::atomic<uint32_t> drops{0};
                    if (verbose) {
                        const uint32_t k = drops.fetch_add(1) + 1;
                        if (k <= 256)
                            std::fprintf(stderr,
                                         "[lumbrel:boot175-av-sync] stage=drop n=%u drop=%zu totalDropped=%llu "
                                         "served=%u sourceProgress=%llu expected=%llu audio=%.6f "
                                         "audioProgress=%.6f frameSeconds=%.6f queued=%zu\n",
                                         k, n, static_cast<unsigned long long>(s.dropped), s.served,
                                         static_cast<unsigned long long>(s.dropped + s.served),
                                         static_cast<unsigned long long>(expected), clock, clock - s.audioBase,
                                         frameSeconds, s.frames.size());
                    }
                }
                // h: the front picture goes out.
                out.picture = true;
                out.frame = std::move(s.frames.front());
                s.frames.pop_front();
                s.width = out.frame.width;
                s.height = out.frame.height;
                out.width = s.width;
                out.height = s.height;
                out.number = s.served++;
                // i: arm the synchronisation on the first picture while the sound plays.
                if (!s.avSyncArmed && clock >= 0) {
                    s.avSyncArmed = 1;
                    s.audioBase = clock;
                    // served already includes the picture going out, so the base counts it, which
                    // matches the + 1 in mpegCatchUpCount. Armed at the first picture, the base is
                    // 1; two periods later 3 is expected against 2, and one picture is dropped.
                    s.sourceBase = s.dropped + s.served;
                    if (verbose) {
                        const double frameSeconds = double(periodOf(s)) * kSecondsPerUnit;
                        std::fprintf(stderr,
                                     "[lumbrel:boot175-av-sync] stage=armed served=%u dropped=%llu sourceBase=%llu "
                                     "audioBase=%.6f frameSeconds=%.6f nominalFps=%.6f\n",
                                     s.served, static_cast<unsigned long long>(s.dropped),
                                     static_cast<unsigned long long>(s.sourceBase), s.audioBase, frameSeconds,
                                     1.0 / frameSeconds);
                    }
                }
                // j: the next picture's earliest vsync.
                s.nextEligibleVsync = s.displayEndVsync = u + w;
                if (verbose && s.served % 300 == 0 && clock >= s.audioBase) {
                    const double frameSeconds = double(periodOf(s)) * kSecondsPerUnit;
                    const uint64_t source = s.dropped + s.served;
                    const double audioProgress = clock - s.audioBase;
                    const double videoProgress = double(source > s.sourceBase ? source - s.sourceBase : 0) * frameSeconds;
                    std::fprintf(stderr,
                                 "[lumbrel:boot175-av-sync] stage=sample served=%u dropped=%llu sourceProgress=%llu "
                                 "audioProgress=%.6f videoProgress=%.6f drift=%.6f\n",
                                 s.served, static_cast<unsigned long long>(s.dropped),
                                 static_cast<unsigned long long>(source), audioProgress, videoProgress,
                                 audioProgress - videoProgress);
                }
                MpegGlobalState& gm = mpegGlobalState();
                if (verbose && gm.framesLogged < 32) {
                    ++gm.framesLogged;
                    std::fprintf(stderr,
                                 "[lumbrel:mpeg-frame] mpeg=0x%x image=0x%x generation=%llu frame=%u queued=%zu "
                                 "size=%dx%d\n",
                                 handle, image, static_cast<unsigned long long>(s.generation), out.number,
                                 s.frames.size(), out.width, out.height);
                }
            }
        }
        if (verbose && call <= 64 && !waitPictures) {
            if (waitUntil)
                std::fprintf(stderr, "[lumbrel:mpeg-getpic-wait-vsync] call=%u current=%llu eligible=%llu queued=%zu\n",
                             call, static_cast<unsigned long long>(now), static_cast<unsigned long long>(waitUntil),
                             s.frames.size());
            else
                std::fprintf(stderr,
                             "[lumbrel:mpeg-getpic-ready] call=%u queued=%zu served=%u streamEnded=%d "
                             "decoderFailed=%d sawInput=%d tick=%llu\n",
                             call, s.frames.size(), s.served, s.streamEnded, s.decoderFailed, s.sawInput,
                             static_cast<unsigned long long>(now >> 32));
        }
    }

    if (waitPictures || waitUntil) {
        // With no scheduler there is nothing to wait on: the request returns 0 and leaves the
        // guest's records and image untouched.
        if (!scheduler) return setResultS32(ctx, 0);
        PS2Runtime* rt = &runtime;
        if (waitPictures)
            scheduler->waitExternal(EeWaitKind::MPEG, 1, handle,
                                    [rdram, rt](R5900Context& c) { resumeAfterWait(rdram, c, *rt, 1); });
        // Wake at the vsync whose count reaches the due time.
        const uint64_t target = ((waitUntil + kOneVsync - 1) >> 32) - 1;
        scheduler->waitVSync(target, -1, [rdram, rt](R5900Context& c) { resumeAfterWait(rdram, c, *rt, 2); });
    }

    // 7: the records.
    mpegPutWord(rdram, handle + 0, uint32_t(out.width));
    mpegPutWord(rdram, handle + 4, uint32_t(out.height));
    mpegPutWord(rdram, handle + 8, out.number);
    uint32_t w = 0;
    // The word at handle + 64 is the guest address of a second record; when it is 0 or unreadable,
    // that record is skipped.
    if (mpegGetWord(rdram, handle + 64, w) && w != 0) {
        mpegPutWord(rdram, w + 0xB0, 1);
        // Keeps the low 28 bits of the address and sets one fixed bit: 0x00412340 is stored as
        // 0x20412340.
        mpegPutWord(rdram, w + 0xD8, (image & 0x0FFFFFFFu) | 0x20000000u);
        mpegPutDword(rdram, w + 0xDC, 0);
        mpegPutWord(rdram, w + 0xE4, macroblocks);
    }
    // 8: the picture, or black before the first one.
    if (out.picture) {
        // A zero image address still uses up the picture; only the write is left out. The
        // conversion runs before the lock is taken, and the lock covers just the recycling.
        if (image != 0) mpegWriteMacroblocks(rdram, image, out.frame);
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegRecyclePicture(std::move(out.frame));
    } else if (out.served == 0) {
        // Once a picture has been served, the end of the movie leaves the image buffer as it is,
        // so black does not replace the last picture.
        mpegFillBlackPicture(rdram, image, out.width, out.height);
    }
    setResultS32(ctx, 0);
}

}  // namespace ps2_stubs
