#pragma once
// Host audio: sound the host plays directly, beside the SPU2 model, in two cases.
//
// Movies: the PCM track the movie demultiplexer pulls out of PSS data (an "SShd" header
// chunk, then an "SSbd" body of interleaved left/right blocks) is de-interleaved and
// streamed at the track's own rate; the movie code pumps it once per picture and paces
// pictures by its clock. The stream is created once 16384 frames wait and is meant to
// play from then on; the clock counts from its first sound. Movie audio is re-armed
// (stream dropped, header forgotten) by reset and at every CD stream start, so each
// movie is read with its own header.
//
// Guest sounds: VAG images the guest reads from disc are decoded when it closes the
// file and cached by the guest address they were read to; a sound-library request to
// the IOP server then plays the cached sample as a one-shot sound, at most four at once.
//
// Threads: everything runs on the game thread (movie stubs, file close, sound-library
// RPCs, the save-state loader) or on the main thread (construction, destruction), under
// the host-audio mutex. The movie code calls in while holding its MPEG mutex: the order
// is MPEG mutex, then host-audio mutex; nothing here takes another lock. The device
// mixes streams and sounds on its own thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "audio/host_audio_device.h"
#include "io/vag_capture.h"

struct GuestSample {
    std::vector<int16_t> pcm;  // mono
    uint32_t sampleRate = 44100;
};

struct LiveSound {
    hostlayer::Sound sound;
    int32_t key = 0;  // the sample it plays
};

struct MovieAudioStream {
    std::vector<LiveSound> sounds;  // oldest first
    std::vector<uint8_t> raw;       // submitted movie audio not yet consumed
    std::vector<int16_t> pcm;       // interleaved stereo waiting for the host stream
    uint32_t sampleRate = 48000;
    uint32_t channels = 2;
    uint32_t interleave = 512;  // bytes per channel per block
    uint32_t bodyRemaining = 0;
    uint8_t headerParsed = 0;
    uint8_t failed = 0;  // the header was unusable: nothing more until the next re-arm
    hostlayer::AudioStream stream;
    uint8_t streamCreated = 0;
    uint8_t playing = 0;
    uint64_t bytesReceived = 0;
    uint64_t framesSubmitted = 0;
    uint8_t clockStarted = 0;
    uint64_t startTime = 0;  // steady-clock nanoseconds
    uint8_t rawCapReported = 0;
};

inline constexpr uint32_t kMovieStreamFrames = 0x4000;  // per host sub-buffer and per feed
// Queued movie bytes beyond this are dropped oldest first (a header whose body never
// comes would otherwise grow the queue for as long as the movie runs).
inline constexpr size_t kMovieRawLimit = size_t{4} << 20;

class HostAudio final : public GuestVagSink {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr uint32_t kLibsdSid = 0x80000701u;
    static constexpr size_t kRecentSamples = 32;

    HostAudio();
    ~HostAudio() override;
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    // The device the streams and sounds go to (not owned; null plays nothing).
    void setDevice(HostAudioDevice* device);

    // `enabled`: the host audio device is open. Set by the runtime after opening it,
    // cleared in headless runs and after closing it; nothing plays while it is clear.
    bool deviceReady() const { return enabled_.load(std::memory_order_acquire); }
    void setDeviceReady(bool ready) { enabled_.store(ready, std::memory_order_release); }

    // --- movies -----------------------------------------------------------------------
    void submitMovieAudio(const uint8_t* bytes, uint32_t length);
    // length bytes at base + (offset & 0x1FFFFFF), refused when they would run past 32 MiB.
    void streamMovieAudio(const uint8_t* base, uint32_t offset, uint32_t length);
    // Once per picture: feeds the host stream and restarts it when it ran dry.
    void pump();
    // Seconds since the movie's sound started; -1 while none plays.
    double movieAudioClock();
    // A new movie: stops and drops the stream, empties the queues and forgets the header,
    // the failure and the clock. The counters and the guest sounds stay.
    void rearmMovieAudio();

    // --- guest sounds ---------------------------------------------------------------------
    // Decodes and caches a VAG image under guestAddress & 0x1FFFFFF; one that does not
    // decode is dropped. Does not consult `enabled`.
    void registerGuestVag(const uint8_t* data, size_t length, uint32_t guestAddress) override;
    // Every sound-library RPC; a play request (function 0x8010 or 0x81xx, 20 bytes or more
    // of send data) starts the sound it names. The receive buffer is not used.
    void onLibsdRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint32_t sendSize,
                    uint8_t* receive, uint32_t receiveSize);
    void playGuestSound(uint32_t address, float pitch, float volume, int32_t voiceIndex);

    // Save-state load: re-arms movie audio and stops every guest sound; the sample cache
    // stays.
    void reset();

    // Tests and the debugger: copies taken under the lock.
    struct MovieSnapshot {
        size_t rawBytes = 0, pcmSamples = 0, liveSounds = 0, soundsPlaying = 0;
        uint32_t sampleRate = 0, interleave = 0, bodyRemaining = 0;
        bool headerParsed = false, failed = false, streamCreated = false, playing = false, clockStarted = false;
        uint64_t bytesReceived = 0, framesSubmitted = 0;
        std::vector<int32_t> soundKeys;
    };
    MovieSnapshot movieSnapshot();
    bool cachedSample(uint32_t key, GuestSample& out);
    std::vector<uint32_t> recentAddresses();
    uint32_t lastVagAddress();

private:
    // All with mutex_ held.
    void startSoundLocked(int32_t key, const GuestSample& sample, float pitch, float volume, bool exclusive);
    void rearmLocked();
    void takeMovieBytesLocked(const uint8_t* bytes, uint32_t length);
    bool parseHeaderLocked();
    void deinterleaveLocked();
    void createStreamLocked();
    size_t feedLocked(bool fromPump);
    void startStreamLocked(bool fromPump);
    void dropStreamLocked();
    void unloadSoundLocked(const LiveSound& s);

    std::unique_ptr<MovieAudioStream> movie_;
    std::atomic<bool> enabled_{false};
    uint32_t lastVagAddress_ = 0;
    // The cache and the recent list share their samples (a long VAG decodes to tens of
    // MiB of PCM).
    std::vector<std::shared_ptr<const GuestSample>> recentSamples_;
    std::vector<uint32_t> recentAddresses_;
    std::unordered_map<uint32_t, std::shared_ptr<const GuestSample>> sampleCache_;
    std::mutex mutex_;
    HostAudioDevice* device_ = nullptr;
};

// The WAV file image of 16-bit mono samples: a 44-byte RIFF header, then the samples.
std::vector<uint8_t> buildWavImage(const int16_t* samples, uint32_t count, uint32_t rate);

// LUMBREL_VERBOSE_LOGS is set, non-empty and does not start with "0"; read once.
bool hostAudioVerboseLogs();
// Tests: the capped diagnostic lines count from 1 again.
void resetHostAudioLogCounters();
