#pragma once
// The movie layer's side of the CD stream: told when a stream starts, reads and ends,
// and fed the PSS file's bytes by the host feed (io/cdvd_movie_feed.h). The movie layer
// installs its implementation at start-up; until then nothing listens and a live refill
// takes nothing. The hooks are called with the CDVD lock held (io/cdvd_state.h).

#include <cstdint>

class PS2Runtime;

class CdvdMovieHooks {
public:
    virtual ~CdvdMovieHooks() = default;
    // A new stream generation: counters cleared, staged data dropped.
    virtual void onCdStreamStart(PS2Runtime* runtime) = 0;
    virtual void onCdStreamRead(uint64_t bytes, bool atEnd) = 0;
    // The source ended: staged data dropped, movie waiters woken.
    virtual void onCdStreamEnd(PS2Runtime* runtime) = 0;
    // Bytes handed to every live handle of the current generation; returns how many were
    // taken (0 before any stream or after its end).
    virtual uint64_t liveRefill(const uint8_t* data, uint64_t length, PS2Runtime* runtime) = 0;
};

// Null uninstalls. The hooks object must outlive its installation.
void cdvdSetMovieHooks(CdvdMovieHooks* hooks);
CdvdMovieHooks* cdvdMovieHooks();
