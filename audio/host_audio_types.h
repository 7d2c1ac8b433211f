#pragma once
// The values the host layer's audio calls trade in: a stream, a decoded wave and a
// one-shot sound. They sit below the host layer so that the audio code and its device
// interface (audio/host_audio_device.h) can name them without the window and drawing
// half of host/layer/host_layer.h; the host layer defines the calls on them.

namespace hostlayer {

namespace detail { struct AudioBuffer; }

// A stream plays two sub-buffers in turn; the producer refills whichever one has been
// played. `buffer` is null when no device was open at load time.
struct AudioStream {
    detail::AudioBuffer* buffer = nullptr;
    unsigned int sampleRate = 0;
    unsigned int sampleSize = 0;  // bits per sample: 16 (signed) or 32 (float)
    unsigned int channels = 0;
};

// Decoded audio, interleaved; `data` is malloc'd and owned by the Wave.
struct Wave {
    unsigned int frameCount = 0;
    unsigned int sampleRate = 0;
    unsigned int sampleSize = 0;  // 16
    unsigned int channels = 0;
    void* data = nullptr;
};

struct Sound {
    AudioStream stream;
    unsigned int frameCount = 0;
};

}  // namespace hostlayer
