// Restoring a save state: PS2Runtime::restoreSaveState, on the game thread at a safe
// point. Everything that can be checked without touching the machine is checked first
// (the file, the game and the boot entry, the chunk set, the whole RT00 and OVLY,
// and each extension's own record where the extension can check it);
// then the other threads are held, the host media reset, and each component reads its
// chunk in the fixed order, the scheduler last.
//
// The component readers each refuse a bad chunk without changing their component, but
// there is no rollback across components: when one fails after others took their new
// state, the machine is half one state and half the other. Running it could write that
// mixture into memory-card saves, so the run is paused with the failure on screen and
// stays paused until a later load succeeds (or the user quits).

#include <filesystem>

#include "audio/host_audio.h"
#include "gs/gif_arbiter.h"
#include "gs/gs_core.h"
#include "gs/vulkan/gs_backend_options.h"
#include "input/pad_rumble.h"
#include "io/guest_file_table.h"
#include "io/rom_profile.h"
#include "iop/iop_core.h"
#include "kernel/ee_scheduler.h"
#include "movie/mpeg_state.h"
#include "runtime/function_tables.h"
#include "runtime/io_paths.h"
#include "runtime/pause_hold.h"
#include "savestate/machine_state.h"
#include "vu/vector_unit.h"

namespace {

struct RequiredChunks {
    const SaveStateChunk* memory = nullptr;
    const SaveStateChunk* gs = nullptr;
    const SaveStateChunk* gif = nullptr;
    const SaveStateChunk* vu0 = nullptr;
    const SaveStateChunk* vu1 = nullptr;
    const SaveStateChunk* scheduler = nullptr;
    const SaveStateChunk* iop = nullptr;
    const SaveStateChunk* files = nullptr;
    const SaveStateChunk* kernel = nullptr;
    const SaveStateChunk* runtime = nullptr;
    bool find(const SaveStateFile& f) {
        memory = findSaveStateChunk(f, kChunkMemory);
        gs = findSaveStateChunk(f, kChunkGs);
        gif = findSaveStateChunk(f, kChunkGif);
        vu0 = findSaveStateChunk(f, kChunkVu0);
        vu1 = findSaveStateChunk(f, kChunkVu1);
        scheduler = findSaveStateChunk(f, kChunkScheduler);
        iop = findSaveStateChunk(f, kChunkIop);
        files = findSaveStateChunk(f, kChunkFiles);
        kernel = findSaveStateChunk(f, kChunkKernel);
        runtime = findSaveStateChunk(f, kChunkRuntime);
        return memory && gs && gif && vu0 && vu1 && scheduler && iop && files && kernel && runtime;
    }
};

// Runs one component reader on a whole chunk from position 0.
template <typename Reader>
bool readChunk(const SaveStateChunk& chunk, Reader&& reader) {
    size_t position = 0;
    return reader(chunk.data.data(), chunk.data.size(), position);
}

}  // namespace

bool PS2Runtime::restoreSaveState(const std::string& path, std::string& error) {
    // 1-2
    if (!memory_.getRDRAM()) {
        error = "runtime memory is not initialized";
        return false;
    }
    SaveStateFile file;
    if (!readSaveStateFile(std::filesystem::path(path), file, &error)) return false;
    // 3-4
    const std::string saved = readSaveStateHeaderText(file.header.gameKey);
    // The header keeps a long key cut short: compare the current one cut the same way.
    const std::string current = saveStateHeaderTextForm(saveStateGameKey(*this));
    if (!saved.empty() && !current.empty() && saved != current) {
        error = "save state belongs to a different game (" + saved + " != " + current + ")";
        return false;
    }
    if (loadedEntryPoint != 0 && file.header.elfEntry != 0 && loadedEntryPoint != file.header.elfEntry) {
        error = "save state ELF entry point mismatch";
        return false;
    }
    // 5
    RequiredChunks c;
    if (!c.find(file)) {
        error = "save state is missing required subsystem chunks";
        return false;
    }
    // 6: RT00 and OVLY whole, while nothing has changed yet.
    RuntimeChunkData runtimeChunk;
    if (!parseRuntimeChunk(c.runtime->data.data(), c.runtime->data.size(), runtimeChunk, &error)) return false;
    std::vector<ExtensionRecord> extensions;
    if (const SaveStateChunk* ovly = findSaveStateChunk(file, kChunkExtensions))
        if (!parseExtensionChunk(ovly->data.data(), ovly->data.size(), extensions, &error)) return false;
    // The extensions load after every component: one that would refuse its record then
    // would leave a half-restored machine, so each that can tell is asked now.
    if (!checkExtensionRecords(extensions, &error)) return false;

    // 7-8
    HostPauseScope hold(*this);
    mpegResetAll();
    hostAudio_->reset();
    PadStopAllRumble();

    // From here a failure leaves the machine part old, part new.
    auto broken = [&](const char* message) {
        error = message;
        markRestoreIncomplete(error);
        return false;
    };
    // 9
    if (!readChunk(*c.memory, [&](const uint8_t* d, size_t n, size_t& p) { return memory_.loadState(d, n, p); }))
        return broken("failed to restore PS2Memory state");
    if (!readChunk(*c.gs, [&](const uint8_t* d, size_t n, size_t& p) { return gsCore_->loadState(d, n, p); }))
        return broken("failed to restore GS state");
    if (!readChunk(*c.gif, [&](const uint8_t* d, size_t n, size_t& p) { return gifArbiter_->loadState(d, n, p); }))
        return broken("failed to restore GIF arbiter state");
    if (!readChunk(*c.vu0, [&](const uint8_t* d, size_t n, size_t& p) { return vu0_->loadState(d, n, p); }))
        return broken("failed to restore VU0 state");
    if (!readChunk(*c.vu1, [&](const uint8_t* d, size_t n, size_t& p) { return vu1_->loadState(d, n, p); }))
        return broken("failed to restore VU1 state");
    if (iopCore_ &&
        !readChunk(*c.iop, [&](const uint8_t* d, size_t n, size_t& p) { return iopCore_->loadState(d, n, p); }))
        return broken("failed to restore IOP/SPU2 state");
    const GuestFileRoots roots = guestFileRoots(getIoPathConfig());
    if (!readChunk(*c.files,
                   [&](const uint8_t* d, size_t n, size_t& p) { return fileTable_->loadState(d, n, p, roots, *romProfiles_); }))
        return broken("failed to restore VFS state");
    if (!readChunk(*c.kernel, [](const uint8_t* d, size_t n, size_t& p) { return restoreKernelStateChunk(d, n, p); }))
        return broken("failed to restore kernel/stub state");

    // 10
    const std::string overlayName = runtimeChunk.overlayName;
    applyRuntimeChunk(*this, std::move(runtimeChunk));
    // 11
    if (overlayName.empty() || !activateOverlay(*this, overlayName)) {
        activeOverlay = nullptr;
        setInGameplay(false);
        pushAspectToGsBackend(*this);
    }
    bumpTableGeneration();
    // 12
    if (!applyExtensionRecords(extensions, &error)) {
        markRestoreIncomplete(error);
        return false;
    }
    // 13
    if (scheduler_ &&
        !readChunk(*c.scheduler, [&](const uint8_t* d, size_t n, size_t& p) { return scheduler_->restoreState(d, n, p); }))
        return broken("failed to restore EeScheduler state");

    // 14
    sliceBudget = 0;
    sliceExecuted = 0;
    registerMirror = {bootContext_.pc, static_cast<uint32_t>(bootContext_.gpr[31].lo),
                      static_cast<uint32_t>(bootContext_.gpr[29].lo), static_cast<uint32_t>(bootContext_.gpr[28].lo)};
    clearRestoreIncomplete();
    stateLoaded.store(1, std::memory_order_release);
    saveStateCounter.fetch_add(1, std::memory_order_acq_rel);
    return true;
}
