#pragma once
// The PSS movie host feed: when a CD stream starts inside a registered ".PSS"/".pss"
// file, the host reads the same file ahead of the guest (primed with up to 4 MiB) and
// pushes it to the movie layer's live handles, so the decoder is not starved while the
// guest's stream catches up. The movie layer asks for more through cdvdMovieRefill.
// Not saved; a state restore leaves the feed idle.

#include <cstdint>

class PS2Runtime;

inline constexpr uint64_t kMovieFeedPrimeBytes = 0x400000;

// Resets the feed and arms it when `startLbn` lies in a PSS file (inside sceCdStStart).
void cdvdArmMovieFeed(uint32_t startLbn, PS2Runtime* runtime);
// Feeds at most maxBytes (whole sectors but the file's last piece); returns the bytes
// the movie layer accepted, 0 when nothing was fed.
uint64_t cdvdMovieRefill(PS2Runtime* runtime, uint64_t maxBytes);
