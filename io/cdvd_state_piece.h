#pragma once
// The CDVD piece of the kernel save-state chunk ("KRN1") and the debugger's snapshot.
//
// Piece (little-endian, no tag or length of its own): u32 version 1; u8 initialized;
// s32 lastError; u32 mode, streamingLbn, endLbn, nextPseudoLbn; u32 row count, each row
// u32 key length + key, u32 host-path length + path, u32 bytes, baseLbn, sectors; u8
// streamInitialised, streamActive, streamPaused; u32 bufferSectors, bankCount,
// bankSectors, streamRate; u64 producedSectors, consumedSectors, clockRemainder,
// lastTick. The indexes, the image-size cache and the movie feed are not saved.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_limits.h"

// Appends the piece; false, appending nothing and with the line in `error`, when the
// table holds more rows or longer texts than the reader takes.
bool cdvdStateSave(std::vector<uint8_t>& out, std::string* error = nullptr);
// Validates the whole piece before it changes anything; on success replaces the table
// and the fields, leaves the movie feed idle, clears the image-size cache and moves
// `cursor` past the piece. On failure nothing changes.
bool cdvdStateRestore(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later = nullptr);

struct CdFileRow {
    std::string key;
    std::filesystem::path hostPath;
    uint32_t bytes = 0;
    uint32_t baseLbn = 0;
    uint32_t sectors = 0;
};

struct CdvdDebugSnapshot {
    bool initialized = false;
    int32_t lastError = 0;
    uint32_t mode = 0;
    uint32_t streamingLbn = 0;
    uint32_t endLbn = 0;
    uint32_t nextPseudoLbn = 0;
    uint64_t imageSize = 0;
    bool imageValid = false;
    std::filesystem::path resolvedRoot;
    std::filesystem::path cdImagePath;
    std::filesystem::path imageSizePath;
    std::filesystem::path leafIndexRoot;
    bool leafIndexBuilt = false;
    uint64_t leafIndex = 0;
    uint64_t looseIndex = 0;
    std::vector<CdFileRow> rows;  // by baseLbn, ascending
};

// A consistent copy, safe from any thread (it takes the CDVD lock).
CdvdDebugSnapshot cdvdDebugSnapshot();
