// Taking a save state: PS2Runtime::saveState, on the game thread at a safe point. The
// host loop and the audio thread are held for the whole call; the machine must be
// between operations (no interrupt or callback, no movie, no card or file write, every
// extension quiet), pending DMA is finished, then each component appends its chunk in
// the fixed order and the container writes the file atomically.

#include <chrono>
#include <cstring>
#include <filesystem>

#include "gs/gif_arbiter.h"
#include "gs/gs_core.h"
#include "io/guest_file_table.h"
#include "iop/iop_core.h"
#include "kernel/ee_scheduler.h"
#include "runtime/io_paths.h"
#include "runtime/pause_hold.h"
#include "runtime/save_state_extensions.h"
#include "savestate/machine_state.h"
#include "savestate/save_readiness.h"
#include "vu/vector_unit.h"

// The restore calls this too and compares the running game's key with the one in the header. An
// empty key on either side skips that comparison.
std::string saveStateGameKey(const PS2Runtime& runtime) {
    if (!runtime.loadedModules.empty()) return runtime.loadedModules.front().name;
    return getIoPathConfig().bootExecutable.filename().string();
}

namespace {

// Takes over the caller's buffer, so the caller has to empty its vector before filling it again.
void addChunk(SaveStateFile& file, SaveStateChunkTag tag, std::vector<uint8_t>&& data) {
    addSaveStateChunk(file, tag, 1, std::move(data));
}

}  // namespace

bool PS2Runtime::saveState(const std::string& path, std::string& error) {
    if (!memory_.getRDRAM()) {
        error = "runtime memory is not initialized";
        return false;
    }
    // Held before the readiness check, so that what the check finds still holds while the chunks
    // are copied.
    HostPauseScope hold(*this);
    // A file taken from a half-restored machine would later load as if it were whole.
    if (restoreIncomplete()) {
        error = "the last load failed and left the machine incomplete";
        return false;
    }
    // An empty text means the machine is ready.
    if (std::string reason = saveRefusalText(checkSaveReadiness(*this)); !reason.empty()) {
        error = std::move(reason);
        return false;
    }
    // Must come before the first chunk: a transfer finishing between two copies would leave chunks
    // that disagree about whether it had happened.
    memory_.processPendingTransfers();

    SaveStateFile file;
    file.header = SaveStateHeader{};
    // Eight bytes leave out the literal's terminating zero.
    std::memcpy(file.header.magic, "BRSNSTAT", 8);
    file.header.version = kSaveStateFormatVersion;
    setSaveStateGameKey(file.header, saveStateGameKey(*this));
    // The restore compares entry points only when both are nonzero, so 0 here turns that check
    // off.
    file.header.elfEntry = loadedEntryPoint;
    setSaveStateSecondText(file.header, currentOverlayName());
    file.header.created = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    std::vector<uint8_t> bytes;
    gsCore_->saveState(bytes);
    addChunk(file, kChunkGs, std::move(bytes));
    bytes = {};
    // 0x2480000 is 36.5 MiB; reserving it spares the vector repeated growth and copying.
    bytes.reserve(kMemoryChunkReserve);
    memory_.saveState(bytes);
    addChunk(file, kChunkMemory, std::move(bytes));
    bytes = {};
    gifArbiter_->saveState(bytes);
    addChunk(file, kChunkGif, std::move(bytes));
    bytes = {};
    vu0_->saveState(bytes);
    addChunk(file, kChunkVu0, std::move(bytes));
    bytes = {};
    vu1_->saveState(bytes);
    addChunk(file, kChunkVu1, std::move(bytes));
    bytes = {};
    // Without a scheduler the chunk is still added, empty, because the restore refuses a file that
    // lacks it.
    if (scheduler_) scheduler_->saveState(bytes);
    addChunk(file, kChunkScheduler, std::move(bytes));
    bytes = {};
    // Failures here and in the builders below return before anything is written to `path`.
    if (iopCore_ && !iopCore_->saveState(bytes, &error)) return false;
    addChunk(file, kChunkIop, std::move(bytes));
    bytes = {};
    fileTable_->saveState(bytes);
    addChunk(file, kChunkFiles, std::move(bytes));
    bytes = {};
    if (!buildKernelStateChunk(bytes, &error)) return false;
    addChunk(file, kChunkKernel, std::move(bytes));
    bytes = {};
    if (!buildRuntimeChunk(captureRuntimeChunk(*this), bytes, &error)) return false;
    addChunk(file, kChunkRuntime, std::move(bytes));
    bytes = {};
    if (!buildExtensionChunk(bytes, &error)) return false;
    addChunk(file, kChunkExtensions, std::move(bytes));

    // GS00 is already copied, so this refresh cannot alter the saved state. The picture is
    // optional: without one the state is simply written with no THMB chunk.
    gsCore_->refreshDisplayReadback();
    std::vector<uint8_t> picture;
    uint32_t width = 0, height = 0;
    // The scaler gets a bare pointer and no length, so the size is checked here: 640 x 448 needs
    // 1146880 bytes. The size_t cast keeps the product out of 32-bit arithmetic.
    if (gsCore_->copyDisplayReadback(picture, width, height) && width != 0 && height != 0 &&
        picture.size() >= size_t(width) * height * 4) {
        SaveStateThumbnail thumb = scaleThumbnail(picture.data(), static_cast<int>(width), static_cast<int>(height),
                                                  kThumbnailWidth, kThumbnailHeight);
        // Every fourth byte from index 3 is alpha; 255 makes the thumbnail opaque.
        for (size_t i = 3; i < thumb.rgba.size(); i += 4) thumb.rgba[i] = 255;
        std::vector<uint8_t> encoded = encodeThumbnailChunk(thumb);
        if (!encoded.empty()) addChunk(file, kSaveStateThumbnailTag, std::move(encoded));
    }

    if (!writeSaveStateFile(std::filesystem::path(path), file, &error)) return false;
    // Counts completed restores as well as saves, and moves only once the file is written.
    saveStateCounter.fetch_add(1, std::memory_order_acq_rel);
    return true;
}
