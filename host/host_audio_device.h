#pragma once
// The host layer's audio device behind the host audio's device interface.

#include "audio/host_audio_device.h"
#include "host/layer/host_layer.h"

// Stateless; one for the process.
HostAudioDevice& hostLayerAudioDevice();
