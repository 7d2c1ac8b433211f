#pragma once
// The guest FILE table: guest FILE handles (u32, never 0) that stand for host C streams,
// with the table's piece of the kernel save-state chunk.
//
// No stub opens guest FILE streams; the table is filled only by a state restore, which
// reopens the files it names. Such a file is reopened only when its stored host path lies
// below one of the configured I/O roots (host0:, cdrom0:, mc0:) by the guest file
// table's path rule, and never created: a state file must not be able to create or
// change an arbitrary host file. Modes holding "w", "a" or "+" reopen with "r+b" (the
// file is not truncated), all others with "rb".
//
// Piece layout (little-endian): u32 version 1, u32 next handle, u32 count (<= 4096), then
// per entry: u32 handle (!= 0), u32 path length (<= 4096), path bytes, u32 mode length
// (<= 64), mode bytes, u64 position (top bit clear; the stream's position when it is open
// and positive, else 0).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_limits.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr uint32_t kFileStateVersion = 1;
inline constexpr uint32_t kFileStateMaxEntries = 4096;
inline constexpr uint32_t kFileStateMaxPath = 4096;
inline constexpr uint32_t kFileStateMaxMode = 64;

// a0 = 0: host fflush of every output stream; a known handle: fflush of its stream;
// v0 = the host result. An unknown handle prints "fflush error: Invalid file handle 0x.."
// and answers -1.
void fflush(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// The host stream of a guest handle; null for 0 or an unknown handle.
FILE* lookupGuestFile(uint32_t handle);

// The save-state piece writer and reader (the reader takes the roots from the I/O path
// configuration). The reader checks the whole piece and reopens every file before it
// replaces the table; on any failure the table and `position` stay as they were.
void libcFileStateSave(std::vector<uint8_t>& out);
// With `later` the reopened files replace the table only when `later` runs (and are
// closed when it is dropped unrun).
bool libcFileStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later = nullptr);
bool libcFileStateRestore(const uint8_t* data, size_t size, size_t& position,
                          const std::vector<std::filesystem::path>& roots, StateCommits* later = nullptr);

// Closes every stream and empties the table; the next handle goes back to 1.
void resetGuestFileTable();

}  // namespace ps2_stubs
