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

private:
    std::atomic<bool> deviceReady_{false};
};
