#pragma once
// The CDVD layer's state: one process-wide record (the drive, the disc position, the
// registered disc files, the image and folder indexes and the CD stream), valid from
// static initialisation on. GameThread owns it; the main thread's debugger reads it only
// through cdvdDebugSnapshot (io/cdvd_state_piece.h).
//
// Locking: cdvdStateMutex() is recursive. Every entry point of the layer (the guest
// stubs, the search, the reads, the save piece, the snapshot) holds it, so the snapshot
// can never see a half-changed table. It is recursive because sceCdStStart takes the
// snapshot itself while it already holds the lock, and a blocking stream read unwinds
// through it with EeDispatcherTransfer (the guard releases it). Never call into the CDVD
// layer while holding the movie layer's lock: the layer calls the movie hooks with its
// own lock held.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

// One disc file the guest has looked up: sector baseLbn + k holds bytes k * 2048 ..
// k * 2048 + 2047 of hostPath.
struct CdRegisteredFile {
    std::filesystem::path hostPath;
    uint32_t bytes = 0;  // reported size: the image's when the image holds the file
    uint32_t baseLbn = 0;
    uint32_t sectors = 1;  // at least 1
};

// A file's extent as its ISO 9660 directory record gives it.
struct IsoExtent {
    uint32_t lbn = 0;
    uint32_t size = 0;
};

// The host's own feed of the PSS file a CD stream started in (io/cdvd_movie_feed.h).
struct MpegHostFeed {
    bool active = false;
    uint32_t baseLbn = 0;
    uint64_t next = 0;  // byte offset in the file of the next byte to feed
    uint64_t size = 0;
    uint32_t refills = 0;
};

inline constexpr uint32_t kCdSectorBytes = 2048;
inline constexpr uint32_t kCdNoEndLbn = 0xFFFFFFFFu;
inline constexpr uint32_t kCdFirstPseudoLbn = 0x00100000u;

struct CdvdState {
    bool initialized = false;
    int32_t lastError = 0;  // 0 after a good host read or lookup, -1 after a failed one
    uint32_t mode = 0;
    uint32_t streamingLbn = 0;
    uint32_t endLbn = kCdNoEndLbn;
    uint32_t nextPseudoLbn = kCdFirstPseudoLbn;
    // By registration key. Ordered so that every walk (reads, the save piece, the
    // stream's end lookup) is the same on every run.
    std::map<std::string, CdRegisteredFile> registeredFiles;

    bool imageValid = false;
    uint64_t imageSize = 0;  // all ones when the size could not be read
    std::filesystem::path imageSizePath;

    bool isoIndexBuilt = false;
    std::filesystem::path isoIndexImagePath;
    std::unordered_map<std::string, IsoExtent> isoPathIndex;  // full lower-case path
    std::unordered_map<std::string, IsoExtent> isoLeafIndex;  // file name, first met

    bool leafIndexBuilt = false;
    std::filesystem::path leafIndexRoot;
    std::unordered_map<std::string, std::filesystem::path> leafIndex;   // lower-case name
    std::unordered_map<std::string, std::filesystem::path> looseIndex;  // loose key

    // CD stream (io/cdvd_stream.h).
    bool streamInitialised = false;
    bool streamActive = false;
    bool streamPaused = false;
    uint32_t bufferSectors = 64;
    uint32_t bankCount = 4;
    uint32_t bankSectors = 16;
    uint32_t streamRate = 2700;  // sectors per second
    uint64_t producedSectors = 0;
    uint64_t consumedSectors = 0;
    uint64_t clockRemainder = 0;  // in 1/60000 sector
    uint64_t lastTick = 0;
    uint32_t readLogCount = 0;

    MpegHostFeed movieFeed;

    // Message throttles (games retry failed reads and searches in tight loops). Never
    // reset during a run; not part of the save state.
    uint32_t unresolvedRequestMessages = 0;
    uint32_t recoveryMessages = 0;
    uint32_t emptyPathMessages = 0;
    uint32_t emptyNormalizedMessages = 0;
    std::string lastFailedPath;
    uint32_t failedRepeat = 0;
};

CdvdState& cdvdState();
std::recursive_mutex& cdvdStateMutex();
using CdvdLock = std::lock_guard<std::recursive_mutex>;

// Back to the static initial values (tests and tools; the run never resets it).
void cdvdResetState();

// The configured disc image (empty when none), read afresh on every call.
std::filesystem::path cdvdConfiguredImagePath();

// LUMBREL_VERBOSE_LOGS, read on the first call only.
bool cdvdVerboseLogs();
