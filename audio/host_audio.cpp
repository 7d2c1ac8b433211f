#include "audio/host_audio.h"

// Streams and sounds arrive with movie playback; nothing is loaded yet to unload.
HostAudio::~HostAudio() = default;
