#pragma once
// The pad layer's save-state block "PAD1" (160 bytes, little-endian): tag, version 1,
// the pad frame counter, port count 2, then 72 bytes per port. Motor bookkeeping is not
// kept: after a load no motor runs until the game commands one again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/state_limits.h"

inline constexpr size_t kPadStateBlockSize = 160;

// Appends the block, read under the pad-port mutex.
void PadSaveState(std::vector<uint8_t>& out);
// Reads the block at cursor; on success stops rumble, installs both ports and the frame
// counter and advances cursor by 160. On any mismatch or a short chunk nothing changes,
// not even cursor.
bool PadLoadState(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later = nullptr);
