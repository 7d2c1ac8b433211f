/*
 * Backs each stream or sound handle with a heap record whose address sits in the handle's buffer
 * pointer, so a call taking a handle casts it back to reach its record. Loading appends a record
 * and unloading merely flags it, which keeps pointers held by a test valid for as long as the
 * device lives. A sound arrives as WAV bytes, becomes a malloc'd wave and ends as a voice with its
 * own copy of the samples. Tests drive playback by writing to the record, raising freeBuffers or
 * clearing playing.
 */
#pragma once
// A device double for the host audio: streams whose sub-buffers a test plays out by
// hand, sounds that play until a test finishes them, and a record of what was loaded,
// fed and started. No clock, no thread.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/host_audio_device.h"

namespace audiotest {

struct FakeVoice {
    bool isSound = false;
    unsigned int rate = 0, channels = 0;
    // An update with more frames than this is dropped, so a stream loaded while the default is 0
    // accepts no samples.
    int bufferFrames = 0;  // the default size in force at load
    // Each accepted update takes one and the device itself gives none back; a test raises the
    // count to stand for a buffer that has played out.
    int freeBuffers = 2;   // sub-buffers that may be refilled
    bool playing = false;
    bool unloaded = false;
    int plays = 0;
    float volume = 1.0f, pitch = 1.0f;
    std::vector<std::vector<int16_t>> updates;  // each feed's samples
    std::vector<int16_t> pcm;                   // a sound's samples
};

class FakeAudioDevice final : public HostAudioDevice {
public:
    // Valid just for handles made by this device's load calls, since the buffer pointer is really
    // a FakeVoice address.
    static FakeVoice* voice(const hostlayer::AudioStream& s) { return reinterpret_cast<FakeVoice*>(s.buffer); }
    static FakeVoice* voice(const hostlayer::Sound& s) { return voice(s.stream); }

    int defaultFrames = 0;
    // Held by pointer so that a record's address, which the handles carry, survives growth of the
    // vector.
    std::vector<std::unique_ptr<FakeVoice>> voices;
    std::vector<std::vector<uint8_t>> wavs;  // every WAV image handed in
    int wavesUnloaded = 0;

    // The newest sound, even one that has finished or been unloaded.
    FakeVoice* lastSound() {
        for (auto it = voices.rbegin(); it != voices.rend(); ++it)
            if ((*it)->isSound) return it->get();
        return nullptr;
    }
    // Skips unloaded streams, so after a re-arm it finds the new stream and not the first one.
    FakeVoice* stream() {
        for (auto& v : voices)
            if (!v->isSound && !v->unloaded) return v.get();
        return nullptr;
    }
    size_t soundsLoaded() const {
        size_t n = 0;
        for (auto& v : voices) n += v->isSound && !v->unloaded;
        return n;
    }

    void setAudioStreamBufferSizeDefault(int frames) override { defaultFrames = frames; }
    hostlayer::AudioStream loadAudioStream(unsigned int rate, unsigned int size, unsigned int channels) override {
        auto v = std::make_unique<FakeVoice>();
        v->rate = rate;
        v->channels = channels;
        v->bufferFrames = defaultFrames;
        hostlayer::AudioStream s{reinterpret_cast<hostlayer::detail::AudioBuffer*>(v.get()), rate, size, channels};
        voices.push_back(std::move(v));
        return s;
    }
    void unloadAudioStream(hostlayer::AudioStream s) override { voice(s)->unloaded = true; }
    void updateAudioStream(hostlayer::AudioStream s, const void* data, int frames) override {
        FakeVoice* v = voice(s);
        // The refusal is silent; a test sees it as a missing entry in updates.
        if (v->freeBuffers == 0 || frames > v->bufferFrames) return;
        --v->freeBuffers;
        const auto* p = static_cast<const int16_t*>(data);
        // Frames become samples here: 16384 stereo frames are stored as 32768 values.
        v->updates.emplace_back(p, p + static_cast<size_t>(frames) * v->channels);
    }
    bool isAudioStreamProcessed(hostlayer::AudioStream s) override { return voice(s)->freeBuffers > 0; }
    void playAudioStream(hostlayer::AudioStream s) override {
        voice(s)->playing = true;
        ++voice(s)->plays;
    }
    bool isAudioStreamPlaying(hostlayer::AudioStream s) override { return voice(s)->playing; }
    void stopAudioStream(hostlayer::AudioStream s) override { voice(s)->playing = false; }
    void setAudioStreamVolume(hostlayer::AudioStream s, float v) override { voice(s)->volume = v; }

    hostlayer::Wave loadWaveFromMemory(const char* type, const unsigned char* data, int size) override {
        hostlayer::Wave w;
        // Recorded before the checks below, so refused images are kept too.
        wavs.emplace_back(data, data + size);
        if (std::strcmp(type, ".wav") != 0 || size < 44 || std::memcmp(data, "RIFF", 4) != 0) return w;
        uint32_t rate = 0, bytes = 0;
        // Offsets 24 and 40 are the sample rate and data size of a plain 44-byte WAV header. They
        // are copied straight into integers, which relies on a little-endian host.
        std::memcpy(&rate, data + 24, 4);
        std::memcpy(&bytes, data + 40, 4);
        if (bytes == 0 || bytes > static_cast<uint32_t>(size - 44)) return w;
        w.frameCount = bytes / 2;
        w.sampleRate = rate;
        w.sampleSize = 16;
        w.channels = 1;
        // Owned by the wave until unloadWave frees it, hence malloc and not new.
        w.data = std::malloc(bytes);
        std::memcpy(w.data, data + 44, bytes);
        return w;
    }
    void unloadWave(hostlayer::Wave w) override {
        std::free(w.data);
        ++wavesUnloaded;
    }
    hostlayer::Sound loadSoundFromWave(hostlayer::Wave w) override {
        auto v = std::make_unique<FakeVoice>();
        v->isSound = true;
        v->rate = w.sampleRate;
        v->channels = 1;
        const auto* p = static_cast<const int16_t*>(w.data);
        // Copied, so the caller may unload the wave as soon as this returns.
        v->pcm.assign(p, p + w.frameCount);
        hostlayer::Sound s;
        s.stream = hostlayer::AudioStream{reinterpret_cast<hostlayer::detail::AudioBuffer*>(v.get()), w.sampleRate,
                                          16, 1};
        s.frameCount = w.frameCount;
        voices.push_back(std::move(v));
        return s;
    }
    void unloadSound(hostlayer::Sound s) override { voice(s)->unloaded = true; }
    void playSound(hostlayer::Sound s) override { playAudioStream(s.stream); }
    void stopSound(hostlayer::Sound s) override { voice(s)->playing = false; }
    bool isSoundPlaying(hostlayer::Sound s) override { return voice(s)->playing; }
    void setSoundVolume(hostlayer::Sound s, float v) override { voice(s)->volume = v; }
    void setSoundPitch(hostlayer::Sound s, float p) override { voice(s)->pitch = p; }
};

}  // namespace audiotest
