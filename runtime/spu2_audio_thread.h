#pragma once
// The body of "Spu2AudioThread": moves the SPU2's output into a host audio stream in
// 1024-frame blocks, feeds silence while the runtime is paused, keeps the latency bounded
// by trimming the SPU2 queue, and honours the pause hold of a save or restore. The audio
// library plays the stream on its own device thread; this thread only refills it.

#include <atomic>
#include <cstdint>

class PS2Runtime;

inline constexpr int kSpu2BlockFrames = 1024;
inline constexpr uint32_t kSpu2CrossfadeFrames = 48;

// Frames to drop from a queue of `queued` frames: above 8192 back to 2048, and while
// fast-forward is on above 2048 back to 1536; 0 otherwise.
uint32_t spu2FramesToDrop(uint32_t queued, bool fastForward);

// Runs until `audioQuit` or the runtime's stop flag is set. Ends at once when no stream
// can be opened (no audio device).
void runSpu2AudioThread(PS2Runtime& runtime, const std::atomic<bool>* audioQuit);
