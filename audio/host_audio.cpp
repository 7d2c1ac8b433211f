#include "audio/host_audio.h"

// Streams and sounds arrive with movie playback; nothing is loaded yet to unload.
HostAudio::~HostAudio() = default;

// The movie stream is not played yet: the track is taken and dropped, and no clock runs.
void HostAudio::submitMovieAudio(const uint8_t* bytes, uint32_t length) {}

double HostAudio::movieAudioClock() { return -1.0; }

void HostAudio::pump() {}

void HostAudio::rearmMovieAudio() {}
