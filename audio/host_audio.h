#pragma once
// Host audio for movies and one-shot sounds (48000 Hz, stereo). The runtime records
// here whether the host audio device is open.

#include <atomic>
#include <cstdint>

class HostAudio {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

    HostAudio() = default;
    ~HostAudio();
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    bool deviceReady() const { return deviceReady_.load(std::memory_order_acquire); }
    void setDeviceReady(bool ready) { deviceReady_.store(ready, std::memory_order_release); }

    // The movie's audio track as the demultiplexer finds it (nothing for null or empty).
    void submitMovieAudio(const uint8_t* bytes, uint32_t length);
    // Once per picture: feeds the host stream.
    void pump();
    // Seconds since the movie's sound started playing; -1 while none plays.
    double movieAudioClock();
    // A new movie: the stream is dropped and its header forgotten.
    void rearmMovieAudio();

private:
    std::atomic<bool> deviceReady_{false};
};
