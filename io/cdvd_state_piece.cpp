/*
 * Converts the shared CDVD state to and from a flat run of bytes and copies it for a debugger.
 * Saving checks the table's sizes first, then writes the fields in one fixed order. Restoring
 * reads the same order into a private CdvdState, and only an accepted piece is handed to a commit
 * that installs it. The bytes carry no field tags, so writer and reader must change together.
 * Access to the shared state here happens under the CDVD lock.
 */
#include "io/cdvd_state_piece.h"

#include <algorithm>
#include <map>
#include <memory>

#include "platform/byte_stream.h"
#include "io/cdvd.h"

namespace {

constexpr uint32_t kPieceVersion = 1;
// Shared by writer and reader, so a save refuses whatever a restore would reject.
constexpr uint32_t kMaxRows = 0x10000;
constexpr uint32_t kMaxText = 4096;

bool getText(ByteReader& r, std::string& text) { return getLengthText(r, text, kMaxText); }

}  // namespace

bool cdvdStateSave(std::vector<uint8_t>& out, std::string* error) {
    CdvdLock lock(cdvdStateMutex());
    const CdvdState& s = cdvdState();
    if (!stateCountsFit(error, {{"CDVD file rows", s.registeredFiles.size()}}, kMaxRows)) return false;
    // A separate pass over the rows, because an oversized text found while writing would leave
    // half a piece in the output.
    for (const auto& [key, f] : s.registeredFiles) {
        // Measures the same string() form that is written below, since the native path may have
        // another length.
        const std::string host = f.hostPath.string();
        if (!stateCountsFit(error, {{"CDVD file name bytes", key.size()}, {"CDVD host path bytes", host.size()}},
                            kMaxText))
            return false;
    }
    ByteWriter w(out);
    w.u32(kPieceVersion);
    w.u8(s.initialized ? 1 : 0);
    // The signed value travels as its bit pattern: -1 is stored as 0xFFFFFFFF and cast back on
    // restore.
    w.u32(static_cast<uint32_t>(s.lastError));
    w.u32(s.mode);
    w.u32(s.streamingLbn);
    w.u32(s.endLbn);
    w.u32(s.nextPseudoLbn);
    w.u32(static_cast<uint32_t>(s.registeredFiles.size()));
    for (const auto& [key, f] : s.registeredFiles) {
        putLengthText(w, key);
        putLengthText(w, f.hostPath.string());
        w.u32(f.bytes);
        w.u32(f.baseLbn);
        w.u32(f.sectors);
    }
    w.u8(s.streamInitialised ? 1 : 0);
    w.u8(s.streamActive ? 1 : 0);
    w.u8(s.streamPaused ? 1 : 0);
    w.u32(s.bufferSectors);
    w.u32(s.bankCount);
    w.u32(s.bankSectors);
    w.u32(s.streamRate);
    w.u64(s.producedSectors);
    w.u64(s.consumedSectors);
    w.u64(s.clockRemainder);
    w.u64(s.lastTick);
    return true;
}

namespace {
// Takes a mutable state because it moves the file table out, so one parsed state can be applied
// only once.
void applyPiece(CdvdState& t);
}  // namespace

bool cdvdStateRestore(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later) {
    // A cursor equal to size passes here and is left to the reader's own checks.
    if (cursor > size || (!data && size != 0)) return false;
    ByteReader r(data, size, cursor);
    uint32_t version = 0;
    CdvdState t;  // only the saved fields are read into it
    uint32_t lastError = 0, rowCount = 0;
    if (!r.u32(version) || version != kPieceVersion) return false;
    if (!getFlagByte(r, t.initialized) || !r.u32(lastError) || !r.u32(t.mode) || !r.u32(t.streamingLbn) ||
        !r.u32(t.endLbn) || !r.u32(t.nextPseudoLbn) || !r.u32(rowCount) || rowCount > kMaxRows)
        return false;
    t.lastError = static_cast<int32_t>(lastError);
    for (uint32_t i = 0; i < rowCount; ++i) {
        std::string key, hostPath;
        CdRegisteredFile f;
        if (!getText(r, key) || !getText(r, hostPath) || !r.u32(f.bytes) || !r.u32(f.baseLbn) || !r.u32(f.sectors))
            return false;
        f.hostPath = std::filesystem::path(hostPath);
        t.registeredFiles.emplace(std::move(key), std::move(f));
    }
    if (!getFlagByte(r, t.streamInitialised) || !getFlagByte(r, t.streamActive) || !getFlagByte(r, t.streamPaused) ||
        !r.u32(t.bufferSectors) || !r.u32(t.bankCount) || !r.u32(t.bankSectors) || !r.u32(t.streamRate) ||
        !r.u64(t.producedSectors) || !r.u64(t.consumedSectors) || !r.u64(t.clockRemainder) || !r.u64(t.lastTick))
        return false;
    // Values the stream divides by or clamps with: a damaged piece must not reach them.
    if (t.streamRate == 0 || t.bankSectors == 0 || t.bankSectors > t.bufferSectors) return false;

    // The lambda shares ownership of the parsed state, which therefore stays valid if the commit
    // runs after this function has returned.
    auto pending = std::make_shared<CdvdState>(std::move(t));
    commitStatePiece(later, [pending] { applyPiece(*pending); });
    // Moved only here, so each failure return above leaves the caller's position unchanged.
    cursor = r.position();
    return true;
}

namespace {

// Installs a parsed piece under the CDVD lock.
void applyPiece(CdvdState& t) {
    // Parsing worked on a private object and needed no lock; the install is what touches shared
    // state.
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    s.initialized = t.initialized;
    s.lastError = t.lastError;
    s.mode = t.mode;
    s.streamingLbn = t.streamingLbn;
    s.endLbn = t.endLbn;
    s.nextPseudoLbn = t.nextPseudoLbn;
    s.registeredFiles = std::move(t.registeredFiles);
    s.streamInitialised = t.streamInitialised;
    s.streamActive = t.streamActive;
    s.streamPaused = t.streamPaused;
    s.bufferSectors = t.bufferSectors;
    s.bankCount = t.bankCount;
    s.bankSectors = t.bankSectors;
    s.streamRate = t.streamRate;
    s.producedSectors = t.producedSectors;
    s.consumedSectors = t.consumedSectors;
    s.clockRemainder = t.clockRemainder;
    s.lastTick = t.lastTick;
    // From here on the fields are not in the piece and would still describe the state before the
    // restore. The leaf and loose indexes are left as they are.
    s.readLogCount = 0;
    s.movieFeed = MpegHostFeed{};
    s.imageValid = false;
    s.imageSizePath.clear();
    s.imageSize = 0;
}

}  // namespace

CdvdDebugSnapshot cdvdDebugSnapshot() {
    CdvdLock lock(cdvdStateMutex());
    const CdvdState& s = cdvdState();
    CdvdDebugSnapshot snap;
    snap.initialized = s.initialized;
    snap.lastError = s.lastError;
    snap.mode = s.mode;
    snap.streamingLbn = s.streamingLbn;
    snap.endLbn = s.endLbn;
    snap.nextPseudoLbn = s.nextPseudoLbn;
    snap.imageSize = s.imageSize;
    snap.imageValid = s.imageValid;
    snap.resolvedRoot = cdvdResolvedRoot();
    snap.cdImagePath = cdvdConfiguredImagePath();
    snap.imageSizePath = s.imageSizePath;
    snap.leafIndexRoot = s.leafIndexRoot;
    snap.leafIndexBuilt = s.leafIndexBuilt;
    // Only the entry counts of the two indexes are copied, not their contents.
    snap.leafIndex = s.leafIndex.size();
    snap.looseIndex = s.looseIndex.size();
    snap.rows.reserve(s.registeredFiles.size());
    for (const auto& [key, f] : s.registeredFiles) snap.rows.push_back(CdFileRow{key, f.hostPath, f.bytes, f.baseLbn, f.sectors});
    // Stable, so rows with the same baseLbn keep the order in which the table lists them.
    std::stable_sort(snap.rows.begin(), snap.rows.end(),
                     [](const CdFileRow& a, const CdFileRow& b) { return a.baseLbn < b.baseLbn; });
    return snap;
}
