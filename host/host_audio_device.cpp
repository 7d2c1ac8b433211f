/*
 * Lets audio code reach the host layer's sound functions through the HostAudioDevice interface.
 * Each override passes its arguments on unchanged and keeps nothing, so lifetimes and call order
 * stay with the caller: what is loaded here has to be unloaded through the matching call.
 */
#include "host/host_audio_device.h"

namespace hl = hostlayer;

namespace {

class HostLayerAudioDevice final : public HostAudioDevice {
public:
    void setAudioStreamBufferSizeDefault(int frames) override { hl::SetAudioStreamBufferSizeDefault(frames); }
    // All three parameters are unsigned int, so a swapped pair would compile unnoticed; the order
    // is rate, size, channels.
    hl::AudioStream loadAudioStream(unsigned int rate, unsigned int size, unsigned int channels) override {
        return hl::LoadAudioStream(rate, size, channels);
    }
    void unloadAudioStream(hl::AudioStream s) override { hl::UnloadAudioStream(s); }
    void updateAudioStream(hl::AudioStream s, const void* data, int frames) override {
        hl::UpdateAudioStream(s, data, frames);
    }
    bool isAudioStreamProcessed(hl::AudioStream s) override { return hl::IsAudioStreamProcessed(s); }
    void playAudioStream(hl::AudioStream s) override { hl::PlayAudioStream(s); }
    bool isAudioStreamPlaying(hl::AudioStream s) override { return hl::IsAudioStreamPlaying(s); }
    void stopAudioStream(hl::AudioStream s) override { hl::StopAudioStream(s); }
    void setAudioStreamVolume(hl::AudioStream s, float v) override { hl::SetAudioStreamVolume(s, v); }

    hl::Wave loadWaveFromMemory(const char* type, const unsigned char* data, int size) override {
        return hl::LoadWaveFromMemory(type, data, size);
    }
    void unloadWave(hl::Wave w) override { hl::UnloadWave(w); }
    // The wave stays a separate handle with its own unload call.
    hl::Sound loadSoundFromWave(hl::Wave w) override { return hl::LoadSoundFromWave(w); }
    void unloadSound(hl::Sound s) override { hl::UnloadSound(s); }
    void playSound(hl::Sound s) override { hl::PlaySound(s); }
    void stopSound(hl::Sound s) override { hl::StopSound(s); }
    bool isSoundPlaying(hl::Sound s) override { return hl::IsSoundPlaying(s); }
    void setSoundVolume(hl::Sound s, float v) override { hl::SetSoundVolume(s, v); }
    void setSoundPitch(hl::Sound s, float p) override { hl::SetSoundPitch(s, p); }
};

}  // namespace

HostAudioDevice& hostLayerAudioDevice() {
    // Built on the first call; C++ guarantees a single initialisation even if several threads
    // arrive together.
    static HostLayerAudioDevice device;
    return device;
}
