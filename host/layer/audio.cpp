// Audio device, streams and one-shot sounds over SDL2 audio. SDL pulls mixed float
// frames on its own thread; streams and sounds are mixed there with linear resampling
// from their own rate (and pitch) to the device rate.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "host/layer/host_layer.h"

namespace hostlayer {

namespace detail {

// Sample store and play state behind both streams and sounds. A stream alternates between two
// halves: UpdateAudioStream fills one marked processed, and the mixer plays the current one and
// marks it processed when it runs out. A sound uses only index 0.
struct AudioBuffer {
    unsigned int channels = 2;
    unsigned int sampleRate = 48000;
    unsigned int sampleSize = 16;
    unsigned int subFrames = 0;  // frames per sub-buffer; a sound has one sub-buffer of all its frames
    bool isSound = false;
    std::vector<float> samples;  // two sub-buffers for a stream, interleaved channels
    // Everything below is guarded by the mixer mutex.
    bool processed[2] = {true, true};
    int current = 0;
    double cursor = 0.0;  // frame position inside the current sub-buffer
    bool playing = false;
    float volume = 1.0f;
    float pitch = 1.0f;
};

}  // namespace detail

using detail::AudioBuffer;

namespace {

constexpr int kDeviceRate = 48000;
constexpr unsigned int kDefaultSubFrames = 4096;
// 1,048,576 frames, about 21.8 seconds at 48 kHz; bounds the size SetAudioStreamBufferSizeDefault
// accepts.
constexpr unsigned int kMaxSubFrames = 1u << 20;

// State shared by the API callers and SDL's audio thread. The mutex covers the buffer list and the
// play state inside the listed buffers; ready is atomic so that entry points can test it without
// locking.
struct Mixer {
    std::mutex mutex;
    SDL_AudioDeviceID device = 0;
    std::atomic<bool> ready{false};
    int rate = kDeviceRate;
    unsigned int periodFrames = 512;
    float master = 1.0f;
    // Zero means no size was set, and LoadAudioStream falls back to kDefaultSubFrames.
    unsigned int defaultSubFrames = 0;
    std::vector<AudioBuffer*> buffers;
};

Mixer m;

// Clamping the channel index makes a mono buffer return its single sample for both left and right.
float sampleAt(const AudioBuffer& b, std::size_t frame, unsigned int channel) {
    return b.samples[frame * b.channels + std::min(channel, b.channels - 1)];
}

// Mixes one buffer into `out` (stereo float). Called with the mixer mutex held.
void mixBuffer(AudioBuffer& b, float* out, int frames, int deviceRate, float master) {
    if (!b.playing || b.subFrames == 0) return;
    // Source frames advanced per output frame: 44100 Hz at pitch 1 on a 48000 Hz device gives
    // 0.91875, and pitch 2 gives 1.8375.
    const double step = static_cast<double>(b.sampleRate) * std::max(b.pitch, 0.0f) / deviceRate;
    // A zero step would repeat one frame forever. Written as a negation, the test also rejects
    // NaN.
    if (!(step > 0.0)) return;
    const float gain = b.volume * master;
    for (int i = 0; i < frames; ++i) {
        if (b.processed[b.current]) {
            // Nothing queued: a stream under-runs into silence and keeps playing.
            if (b.isSound) b.playing = false;
            return;
        }
        const std::size_t base = b.isSound ? 0 : static_cast<std::size_t>(b.current) * b.subFrames;
        const std::size_t f0 = static_cast<std::size_t>(b.cursor);
        // The last frame of a sub-buffer is interpolated with itself, because the frame after it
        // belongs to the other half or lies past the end of a sound.
        const std::size_t f1 = std::min<std::size_t>(f0 + 1, b.subFrames - 1);
        const float t = static_cast<float>(b.cursor - static_cast<double>(f0));
        for (unsigned int c = 0; c < 2; ++c) {
            const float s0 = sampleAt(b, base + f0, c);
            const float s1 = sampleAt(b, base + f1, c);
            // Adds to what earlier buffers wrote, so the output must be zeroed before the first
            // buffer is mixed.
            out[i * 2 + c] += (s0 + (s1 - s0) * t) * gain;
        }
        b.cursor += step;
        // Carries the fraction into the next half: 4095.5 + 0.91875 in a 4096-frame half becomes
        // 0.41875. It loops because a high pitch can step past more than one short half.
        while (b.cursor >= b.subFrames) {
            b.cursor -= b.subFrames;
            if (b.isSound) {
                b.playing = false;
                b.cursor = 0.0;
                return;
            }
            b.processed[b.current] = true;
            b.current ^= 1;
            // The other half has not been refilled. Dropping the fraction makes the next data
            // start at its first frame, and the check at the top of the loop then ends the mix for
            // this callback.
            if (b.processed[b.current]) {
                b.cursor = 0.0;
                break;
            }
        }
    }
}

// Runs on SDL's thread. The length is in bytes, so 4096 bytes are 512 stereo float frames.
void SDLCALL audioCallback(void*, Uint8* stream, int len) {
    auto* out = reinterpret_cast<float*>(stream);
    const int frames = len / static_cast<int>(sizeof(float) * 2);
    std::fill(out, out + frames * 2, 0.0f);
    // SDL's thread is C code: nothing may unwind into it.
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (AudioBuffer* b : m.buffers) mixBuffer(*b, out, frames, m.rate, m.master);
    } catch (const std::exception&) {
        // Discards a partial mix, so a failure gives one silent period.
        std::fill(out, out + frames * 2, 0.0f);
    }
    // Buffers are summed without a limit: two at 0.8 reach 1.6 and are cut to 1.0 here.
    for (int i = 0; i < frames * 2; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

AudioBuffer* createBuffer(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels,
                          unsigned int subFrames, bool isSound) {
    auto* b = new AudioBuffer;
    b->sampleRate = sampleRate;
    b->sampleSize = sampleSize;
    b->channels = channels;
    b->subFrames = subFrames;
    b->isSound = isSound;
    // Allocated and filled before the buffer joins the mixer's list, so the callback never meets a
    // half-built one and the lock is held only for the push.
    b->samples.assign(static_cast<std::size_t>(subFrames) * channels * (isSound ? 1 : 2), 0.0f);
    std::lock_guard<std::mutex> lock(m.mutex);
    m.buffers.push_back(b);
    return b;
}

void destroyBuffer(AudioBuffer* b) {
    if (!b) return;
    {
        // The callback holds this mutex for its whole mix, so once the pointer is off the list no
        // mix can still be reading the buffer when it is deleted.
        std::lock_guard<std::mutex> lock(m.mutex);
        m.buffers.erase(std::remove(m.buffers.begin(), m.buffers.end(), b), m.buffers.end());
    }
    delete b;
}

void convertToFloat(const void* data, unsigned int sampleSize, std::size_t count, float* out) {
    if (sampleSize == 8) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<int>(p[i]) - 128) / 128.0f;
    } else if (sampleSize == 32) {
        const auto* p = static_cast<const float*>(data);
        // A NaN would spread through the sum to the other buffers and pass through the final
        // clamp, so non-finite samples become silence.
        for (std::size_t i = 0; i < count; ++i) out[i] = std::isfinite(p[i]) ? p[i] : 0.0f;
    } else {
        const auto* p = static_cast<const std::int16_t*>(data);
        for (std::size_t i = 0; i < count; ++i) out[i] = p[i] / 32768.0f;
    }
}

// A sample size of 32 means float here, not integer, as convertToFloat reads it.
bool formatOk(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels) {
    return sampleRate > 0 && sampleRate <= 384000 && (sampleSize == 8 || sampleSize == 16 || sampleSize == 32) &&
           (channels == 1 || channels == 2);
}

}  // namespace

// ---------------------------------------------------------------- device

void InitAudioDevice() {
    if (m.ready.load()) return;
    // The process installs its own crash and interrupt handlers; SDL must leave them be.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        TraceLog(LOG_WARNING, "AUDIO: SDL audio did not start: %s", SDL_GetError());
        return;
    }
    SDL_AudioSpec want{};
    want.freq = kDeviceRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 512;
    want.callback = audioCallback;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts our 48 kHz stereo float to whatever the device needs.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        TraceLog(LOG_WARNING, "AUDIO: no playback device: %s", SDL_GetError());
        // Balances the successful SDL_InitSubSystem, so a later InitAudioDevice call can try again
        // from the start.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.device = device;
        m.rate = kDeviceRate;
        m.periodFrames = have.samples > 0 ? have.samples : 512;
    }
    m.ready.store(true);
    // SDL opens a device paused; the callback starts only now, after the mixer's rate and period
    // are set.
    SDL_PauseAudioDevice(device, 0);
}

void CloseAudioDevice() {
    if (!m.ready.load()) return;
    m.ready.store(false);
    // Must be called without the mixer mutex: the callback takes that mutex, so holding it while
    // SDL waits for the callback would deadlock.
    SDL_CloseAudioDevice(m.device);  // waits for a running callback to return
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.device = 0;
        // Buffers outlive the device and still belong to their handles, which must be unloaded.
        // Clearing the flag keeps them silent if a device is opened again.
        for (AudioBuffer* b : m.buffers) b->playing = false;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // SDL's shared helpers (its D-Bus connection) are only released by SDL_Quit.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

bool IsAudioDeviceReady() { return m.ready.load(); }

void SetMasterVolume(float volume) {
    // std::clamp returns NaN unchanged, so it has to be caught first.
    if (!std::isfinite(volume)) volume = 0.0f;
    std::lock_guard<std::mutex> lock(m.mutex);
    m.master = std::clamp(volume, 0.0f, 1.0f);
}

float GetMasterVolume() {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.master;
}

// ---------------------------------------------------------------- streams

void SetAudioStreamBufferSizeDefault(int size) {
    std::lock_guard<std::mutex> lock(m.mutex);
    // Applies to streams loaded afterwards; existing buffers keep their size.
    m.defaultSubFrames = size > 0 ? std::min(static_cast<unsigned int>(size), kMaxSubFrames) : 0;
}

AudioStream LoadAudioStream(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels) {
    // On failure this handle goes back with a null buffer, which the other stream calls accept and
    // ignore.
    AudioStream stream{nullptr, sampleRate, sampleSize, channels};
    if (!m.ready.load()) return stream;
    if (!formatOk(sampleRate, sampleSize, channels)) {
        TraceLog(LOG_WARNING, "STREAM: unsupported format %u Hz, %u bits, %u channels", sampleRate, sampleSize, channels);
        return stream;
    }
    unsigned int frames = 0;
    unsigned int period = 0;
    {
        // The scope must end before createBuffer, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m.mutex);
        frames = m.defaultSubFrames > 0 ? m.defaultSubFrames : kDefaultSubFrames;
        period = m.periodFrames;
    }
    // A sub-buffer shorter than one device period would under-run on every callback.
    frames = std::max(frames, period);
    stream.buffer = createBuffer(sampleRate, sampleSize, channels, frames, false);
    return stream;
}

bool IsAudioStreamValid(AudioStream stream) { return stream.buffer != nullptr; }

void UnloadAudioStream(AudioStream stream) { destroyBuffer(stream.buffer); }

// Queues at most one half per call and silently drops the data when both are still waiting, so
// callers should ask IsAudioStreamProcessed first. Two calls before playing fill both halves in
// order.
void UpdateAudioStream(AudioStream stream, const void* data, int frameCount) {
    AudioBuffer* b = stream.buffer;
    if (!b || !data || frameCount <= 0) return;
    if (static_cast<unsigned int>(frameCount) > b->subFrames) {
        TraceLog(LOG_WARNING, "STREAM: %d frames do not fit a %u-frame buffer", frameCount, b->subFrames);
        return;
    }
    const std::size_t count = static_cast<std::size_t>(frameCount) * b->channels;
    // Conversion happens outside the lock, so the audio thread can be held up only by the copy.
    std::vector<float> converted(count);
    convertToFloat(data, b->sampleSize, count, converted.data());
    std::lock_guard<std::mutex> lock(m.mutex);
    int target = -1;
    if (b->processed[0] && b->processed[1]) {
        // Both played out: restart from the first sub-buffer.
        target = 0;
        b->current = 0;
        b->cursor = 0.0;
    } else if (b->processed[0]) {
        target = 0;
    } else if (b->processed[1]) {
        target = 1;
    }
    if (target < 0) return;  // both still queued
    float* dst = b->samples.data() + static_cast<std::size_t>(target) * b->subFrames * b->channels;
    std::memcpy(dst, converted.data(), count * sizeof(float));
    // A short update still plays for a full half: 1000 frames in a 4096-frame half are followed by
    // 3096 frames of silence. The fill also wipes old samples.
    std::fill(dst + count, dst + static_cast<std::size_t>(b->subFrames) * b->channels, 0.0f);
    // Hands the half to the mixer, which skips it while the flag is set.
    b->processed[target] = false;
}

bool IsAudioStreamProcessed(AudioStream stream) {
    if (!stream.buffer) return false;
    std::lock_guard<std::mutex> lock(m.mutex);
    return stream.buffer->processed[0] || stream.buffer->processed[1];
}

// Rewinds within the current half and leaves queued data in place. With nothing queued the stream
// counts as playing but stays silent until an update arrives.
void PlayAudioStream(AudioStream stream) {
    if (!stream.buffer) return;
    std::lock_guard<std::mutex> lock(m.mutex);
    stream.buffer->playing = true;
    stream.buffer->cursor = 0.0;
}

bool IsAudioStreamPlaying(AudioStream stream) {
    if (!stream.buffer) return false;
    std::lock_guard<std::mutex> lock(m.mutex);
    return stream.buffer->playing;
}

void StopAudioStream(AudioStream stream) {
    if (!stream.buffer) return;
    std::lock_guard<std::mutex> lock(m.mutex);
    AudioBuffer* b = stream.buffer;
    b->playing = false;
    b->cursor = 0.0;
    b->current = 0;
    // A stopped stream loses its queued data and restarts at half 0. A sound keeps its flag clear
    // because its samples are never refilled.
    if (!b->isSound) b->processed[0] = b->processed[1] = true;
}

void SetAudioStreamVolume(AudioStream stream, float volume) {
    if (!stream.buffer) return;
    std::lock_guard<std::mutex> lock(m.mutex);
    // There is no upper limit, so values above 1 amplify; only the finished mix is clamped.
    stream.buffer->volume = std::isfinite(volume) ? std::max(volume, 0.0f) : 0.0f;
}

void SetAudioStreamPitch(AudioStream stream, float pitch) {
    if (!stream.buffer) return;
    std::lock_guard<std::mutex> lock(m.mutex);
    // An invalid pitch falls back to normal speed, whereas an invalid volume falls back to
    // silence.
    stream.buffer->pitch = std::isfinite(pitch) && pitch > 0.0f ? pitch : 1.0f;
}

// ---------------------------------------------------------------- waves and sounds

Wave LoadWaveFromMemory(const char* fileType, const unsigned char* fileData, int dataSize) {
    Wave wave;
    if (!fileType || !fileData || dataSize <= 0) return wave;
    std::string type(fileType);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type != ".wav" && type != "wav") {
        TraceLog(LOG_WARNING, "WAVE: unsupported file type %s", fileType);
        return wave;
    }
    SDL_RWops* rw = SDL_RWFromConstMem(fileData, dataSize);
    if (!rw) return wave;
    SDL_AudioSpec spec{};
    Uint8* buf = nullptr;
    Uint32 len = 0;
    // The 1 makes SDL close the reader, even when loading fails, so no path here has to.
    if (!SDL_LoadWAV_RW(rw, 1, &spec, &buf, &len)) {
        TraceLog(LOG_WARNING, "WAVE: %s", SDL_GetError());
        return wave;
    }
    const int channels = spec.channels >= 2 ? 2 : 1;
    SDL_AudioCVT cvt{};
    // Source and target rates are equal, so only the sample format and the channel count can
    // change. A result of 0 means no conversion is needed.
    const int built = SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, AUDIO_S16SYS,
                                        static_cast<Uint8>(channels), spec.freq);
    if (built < 0 || spec.freq <= 0) {
        SDL_FreeWAV(buf);
        return wave;
    }
    // SDL converts in place, so the block must hold the largest intermediate size, len times
    // len_mult.
    const std::size_t capacity = static_cast<std::size_t>(len) * static_cast<std::size_t>(std::max(cvt.len_mult, 1));
    auto* work = static_cast<Uint8*>(std::malloc(std::max<std::size_t>(capacity, 1)));
    if (!work) {
        SDL_FreeWAV(buf);
        return wave;
    }
    // Copied even when no conversion follows, because UnloadWave uses free while SDL's own buffer
    // needs SDL_FreeWAV.
    std::memcpy(work, buf, len);
    SDL_FreeWAV(buf);
    std::size_t outBytes = len;
    if (built > 0) {
        cvt.buf = work;
        cvt.len = static_cast<int>(len);
        if (SDL_ConvertAudio(&cvt) != 0) {
            std::free(work);
            return wave;
        }
        outBytes = static_cast<std::size_t>(cvt.len_cvt);
    }
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * 2;
    // A stereo frame takes 4 bytes, so 176400 bytes give 44100 frames; a trailing partial frame is
    // dropped.
    const std::size_t frames = outBytes / frameBytes;
    if (frames == 0 || frames > 0xFFFFFFFFu) {
        std::free(work);
        return wave;
    }
    wave.frameCount = static_cast<unsigned int>(frames);
    wave.sampleRate = static_cast<unsigned int>(spec.freq);
    wave.sampleSize = 16;
    wave.channels = static_cast<unsigned int>(channels);
    wave.data = work;
    return wave;
}

void UnloadWave(Wave wave) { std::free(wave.data); }

// Copies the samples into a new mixer buffer, so the wave can be unloaded straight afterwards. It
// needs an open device and otherwise returns a sound without a buffer.
Sound LoadSoundFromWave(Wave wave) {
    Sound sound;
    if (!m.ready.load() || !wave.data || wave.frameCount == 0 || wave.sampleSize != 16 ||
        !formatOk(wave.sampleRate, wave.sampleSize, wave.channels)) {
        return sound;
    }
    AudioBuffer* b = createBuffer(wave.sampleRate, 16, wave.channels, wave.frameCount, true);
    {
        // createBuffer has already listed the buffer for the callback, so filling it needs the
        // lock.
        std::lock_guard<std::mutex> lock(m.mutex);
        convertToFloat(wave.data, 16, static_cast<std::size_t>(wave.frameCount) * wave.channels, b->samples.data());
        b->processed[0] = false;
    }
    sound.stream = AudioStream{b, wave.sampleRate, 16, wave.channels};
    sound.frameCount = wave.frameCount;
    return sound;
}

void UnloadSound(Sound sound) { destroyBuffer(sound.stream.buffer); }

// A sound has a single cursor, so playing it again while it is heard restarts it instead of
// overlapping.
void PlaySound(Sound sound) {
    if (!sound.stream.buffer) return;
    std::lock_guard<std::mutex> lock(m.mutex);
    AudioBuffer* b = sound.stream.buffer;
    b->playing = true;
    b->cursor = 0.0;
    b->processed[0] = false;
}

// Sounds share the stream controls because both wrap an AudioBuffer; after a stop, PlaySound
// starts again from the first frame.
void StopSound(Sound sound) { StopAudioStream(sound.stream); }

bool IsSoundPlaying(Sound sound) { return IsAudioStreamPlaying(sound.stream); }

void SetSoundVolume(Sound sound, float volume) { SetAudioStreamVolume(sound.stream, volume); }

void SetSoundPitch(Sound sound, float pitch) { SetAudioStreamPitch(sound.stream, pitch); }

}  // namespace hostlayer
