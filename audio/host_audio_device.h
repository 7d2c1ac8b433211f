#pragma once
// The audio device as the host audio uses it: streams that play two sub-buffers in turn
// and one-shot sounds, in the host layer's value types and call shapes. The runtime
// installs the host layer's own device (host/host_audio_device.h); tests install a fake
// one, so the movie feed and the sound rules run without a sound card or a clock.

#include "audio/host_audio_types.h"

class HostAudioDevice {
public:
    virtual ~HostAudioDevice() = default;

    // Sub-buffer size in frames for streams loaded afterwards; 0 restores the default.
    virtual void setAudioStreamBufferSizeDefault(int frames) = 0;
    virtual hostlayer::AudioStream loadAudioStream(unsigned int sampleRate, unsigned int sampleSize,
                                                   unsigned int channels) = 0;
    virtual void unloadAudioStream(hostlayer::AudioStream stream) = 0;
    virtual void updateAudioStream(hostlayer::AudioStream stream, const void* data, int frameCount) = 0;
    virtual bool isAudioStreamProcessed(hostlayer::AudioStream stream) = 0;
    virtual void playAudioStream(hostlayer::AudioStream stream) = 0;
    virtual bool isAudioStreamPlaying(hostlayer::AudioStream stream) = 0;
    virtual void stopAudioStream(hostlayer::AudioStream stream) = 0;
    virtual void setAudioStreamVolume(hostlayer::AudioStream stream, float volume) = 0;

    virtual hostlayer::Wave loadWaveFromMemory(const char* fileType, const unsigned char* data, int size) = 0;
    virtual void unloadWave(hostlayer::Wave wave) = 0;
    virtual hostlayer::Sound loadSoundFromWave(hostlayer::Wave wave) = 0;
    virtual void unloadSound(hostlayer::Sound sound) = 0;
    virtual void playSound(hostlayer::Sound sound) = 0;
    virtual void stopSound(hostlayer::Sound sound) = 0;
    virtual bool isSoundPlaying(hostlayer::Sound sound) = 0;
    virtual void setSoundVolume(hostlayer::Sound sound, float volume) = 0;
    virtual void setSoundPitch(hostlayer::Sound sound, float pitch) = 0;
};
