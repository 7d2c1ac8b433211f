#pragma once
// The memory-card piece of the kernel save-state chunk ("KRN1") and the debugger's
// snapshot of the store.
//
// Piece (little-endian, no tag or length of its own), version 2 (a reader also takes 1):
//   u32 version; s32 nextFd; u32 lastCmd; u8 pending; s32 lastResult; u32 cvCursor;
//   per port 0 and 1: u32 length (<= 1024) + current directory, u8 formatted;
//   u32 file count (<= 32), then per open file: u32 descriptor, u32 port, u32 mode,
//   u32 length (<= 4096) + card file host path, s64 position (>= 0), and from version 2
//   u8 usesTemp, u8 dirty, u32 length (<= 4096) + temporary path.
// File contents are not saved: a restore reopens the host files as they are then.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_limits.h"

void memcardStateSave(std::vector<uint8_t>& out);
// Validates the piece and reopens every file before it changes anything: each record's
// port must be 0 or 1 and its card file and temporary must lie inside that port's root.
// On success the store is replaced (current temporaries that no restored record names
// are removed) and `cursor` moves past the piece; on failure nothing changes.
bool memcardStateRestore(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later = nullptr);

struct MemcardPortSnapshot {
    int32_t port = 0;
    std::string currentDir;
    bool formatted = false;
    std::filesystem::path hostRoot;
};

struct MemcardOpenFileSnapshot {
    int32_t descriptor = 0;
    int32_t port = 0;
    std::filesystem::path hostPath;
};

struct MemcardDebugSnapshot {
    int32_t nextFd = 0;
    uint32_t lastCmd = 0;
    int32_t lastResult = 0;
    int32_t cvCursor = 0;
    std::array<MemcardPortSnapshot, 2> ports{};
    std::vector<MemcardOpenFileSnapshot> openFiles;  // by descriptor, ascending
};

// A consistent copy taken under the store's lock, safe from any thread.
MemcardDebugSnapshot memcardDebugSnapshot();
