#pragma once
// PS2Runtime: the root of the emulated machine. main constructs exactly one, calls
// initialize with the window title, has the boot executable loaded and calls run.
// It owns every emulated component; members are built in declaration order and
// destroyed in reverse, so their order (at the end of the class) is deliberate.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/function_tables.h"
#include "runtime/guest_heap.h"
#include "runtime/inline_component.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"

// The components sit in InlineComponent reserves (see the members), so this header names
// them without their headers: a file that reaches into one includes that component's own
// header.
class EeScheduler;
class GifArbiter;
class GSCore;
class GSVulkanBackend;
class GuestFileTable;
class HostAudio;
class PS2IopHostAdapter;
class PS2VifDecoders;
class RomProfileRegistry;
class VectorUnit;
struct HostLoopSettings;
namespace qorv::iop {
class IopCore;
struct IopRpcRequest;
struct IopRpcReply;
struct IopModuleLoadResult;
struct IopCoreStatus;
struct SifRpcCallLayout;
struct SifTransferNotice;
}  // namespace qorv::iop

// One call-target cache entry: a guest pc with the function found for it, valid
// while `generation` equals the low 32 bits of tableGeneration.
struct CallTargetCacheEntry {
    uint32_t generation = 0;
    uint32_t pc = 0xFFFFFFFFu;
    GuestFunction function = nullptr;
};

// The boot executable and any other image put into guest memory.
struct LoadedModuleRecord {
    std::string name;
    uint32_t baseAddress = 0;
    uint64_t size = 0;
    uint8_t flag = 0;
};

struct ThreadExitHandler {
    uint32_t function = 0;
    uint32_t argument = 0;
};

// What the host loop keeps between frames about the last picture taken from the GS.
struct DisplayUploadState {
    uint64_t lastVsync = ~0ull;
    bool valid = false;
    bool hasFrame = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    // The display texture holds a picture the GS delivered (not the blank start texture
    // or the placeholder): only such a picture is kept while no image exists.
    bool textureHoldsPicture = false;
    // Back to "nothing taken yet"; the pixel buffer keeps its allocation.
    void reset() {
        lastVsync = ~0ull;
        valid = false;
        hasFrame = false;
        width = 0;
        height = 0;
        pixels.clear();
        textureHoldsPicture = false;
    }
};

struct SaveStateRequest {
    std::mutex mutex;
    int operation = 0;  // 0 none, 1 save, 2 load
    std::string path;
    uint32_t attempts = 0;
    // Taken by the game thread, its outcome not yet reported (the request itself is
    // cleared before the save or restore starts).
    bool serving = false;
};

struct OsdMessage {
    std::mutex mutex;
    std::string text;
    bool ok = true;
    uint64_t counter = 0;
};

// The pause hold: the game thread holds the host loop and the audio thread while it
// saves or restores a state.
struct PauseHoldFlags {
    std::atomic<uint8_t> hostLoopRunning{0};
    std::atomic<uint8_t> hostHoldRequest{0};
    std::atomic<uint8_t> hostHoldAcknowledged{0};
    std::atomic<uint8_t> audioRunning{0};
    std::atomic<uint8_t> audioHoldRequest{0};
    std::atomic<uint8_t> audioHoldAcknowledged{0};
};

using DebugUiHook = void (*)(PS2Runtime* runtime, void* userData);
// Pad-input name -> comma-joined host input names, as the settings file's [controls].
using ControlBindingTexts = std::map<std::string, std::string>;

class PS2Runtime {
public:
    PS2Runtime();
    ~PS2Runtime();
    PS2Runtime(const PS2Runtime&) = delete;
    PS2Runtime& operator=(const PS2Runtime&) = delete;

    // True when the runtime can run, with a window or headless. Never throws.
    bool initialize(const char* title);
    // Binds guest memory to the GS core, chooses the GS backend, binds the sinks.
    // Rebinds only when guest memory moved.
    bool syncCoreSubsystems();
    // The host main loop; returns when the run is over, threads joined.
    void run();

    void setDebugUiHooks(DebugUiHook onInit, DebugUiHook onFrame, DebugUiHook onShutdown, void* userData);
    // The settings file's [controls] as main already read them this start (empty when the
    // file could not be read): initialize takes them instead of reading the file again.
    void useStartupControls(ControlBindingTexts controls) { startupControls_ = std::move(controls); }

    // --- components ---------------------------------------------------------------
    PS2Memory& memory() { return memory_; }
    GifArbiter& gifArbiter() { return *gifArbiter_; }
    GSCore& gsCore() { return *gsCore_; }
    PS2IopHostAdapter* iopHostAdapter() { return iopHostAdapter_.get(); }
    qorv::iop::IopCore* iopCore() { return iopCore_.get(); }
    HostAudio& hostAudio() { return *hostAudio_; }
    RomProfileRegistry& romProfiles() { return *romProfiles_; }
    GuestFileTable& fileTable() { return *fileTable_; }
    VectorUnit& vu0() { return *vu0_; }
    VectorUnit& vu1() { return *vu1_; }
    R5900Context& bootContext() { return bootContext_; }
    EeScheduler* eeScheduler() { return scheduler_.get(); }

    // --- stop and host state --------------------------------------------------------
    bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed) != 0; }
    void requestStop();
    void clearStopRequest() { stopRequested_.store(0, std::memory_order_relaxed); }

    float displayAspectRatio() const;
    bool hudAspectCorrection() const { return hudKeptAt43_ != 0; }
    void setStickDeadzone(float x);
    float stickDeadzone() const { return deadzone_; }
    void setFastForward(bool on, int speed);
    bool fastForward() const { return fastForward_.load(std::memory_order_acquire) != 0; }
    int fastForwardSpeed() const { return fastForwardSpeed_.load(std::memory_order_acquire); }
    void setPaused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire) != 0; }
    void setBackendFrameInterp(bool enabled);

    int aspectMode() const { return aspectMode_; }
    void setAspectMode(int mode) { aspectMode_ = mode; }
    float automaticAspect() const { return automaticAspect_; }
    void setAutomaticAspect(float a) { automaticAspect_ = a; }
    bool inGameplay() const { return inGameplay_ != 0; }
    void setInGameplay(bool v) { inGameplay_ = v ? 1 : 0; }
    void setHudAspectCorrection(bool v) { hudKeptAt43_ = v ? 1 : 0; }
    bool textureMipmaps() const { return textureMipmaps_ != 0; }
    void setTextureMipmaps(bool v) { textureMipmaps_ = v ? 1 : 0; }
    const std::string& windowTitle() const { return windowTitle_; }
    // The host-side settings of the run (window, pacing, picture, audio).
    HostLoopSettings& hostSettings() { return *hostSettings_; }
    const HostLoopSettings& hostSettings() const { return *hostSettings_; }

    // --- IOP forwards -------------------------------------------------------------------
    // Each answers as "not available" without an IOP core.
    void advanceIop(uint32_t eeCycles);
    uint32_t allocIopMemory(uint32_t size, uint32_t alignment);
    bool freeIopMemory(uint32_t iopAddress);
    bool isIopRangeValid(uint32_t iopAddress, uint64_t length);
    bool readIopMemory(uint32_t iopAddress, void* dst, uint64_t length);
    bool writeIopMemory(uint32_t iopAddress, const void* src, uint64_t length);
    bool zeroIopMemory(uint32_t iopAddress, uint64_t length);
    // Those that can come back into the guest (RPC calls, module loads, transfer ticks)
    // hold an IopHostBinding for the whole call.
    qorv::iop::IopRpcReply callIopServiceBySid(uint8_t* rdram, R5900Context* ctx, qorv::iop::IopRpcRequest& request);
    int32_t offerIopServiceRpc(const qorv::iop::SifRpcCallLayout& layout);
    qorv::iop::IopModuleLoadResult loadIopModule(std::string_view path, const uint8_t* args, int32_t argLength);
    qorv::iop::IopModuleLoadResult loadIopModuleBuffer(uint32_t eeAddress, const uint8_t* args, int32_t argLength);
    void tickIop(uint8_t* rdram, const qorv::iop::SifTransferNotice& notice);
    qorv::iop::IopCoreStatus iopStatus();
    void resetIop();

    // VU1 kicks bound into PS2Memory for VIF1's MSCAL and MSCNT.
    void vu1StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top);
    void vu1ContinueFromVif(uint32_t itop, uint32_t top);
    // VU0 kicks bound into PS2Memory for VIF0's MSCAL and MSCNT: the run sees and leaves
    // the current guest context's COP2 registers, as VCALLMS does.
    void vu0StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top);
    void vu0ContinueFromVif(uint32_t itop, uint32_t top);

    // --- guest heap (runtime/guest_heap.cpp) --------------------------------------------
    GuestHeapState& heap() { return heap_; }
    // Guest addresses, 0 for every exhausted or invalid request. The first call builds
    // the heap over the configured base .. 0x1FF8000.
    uint32_t guestMalloc(uint32_t size, uint32_t alignment);
    uint32_t guestCalloc(uint32_t count, uint32_t elementSize, uint32_t alignment);
    void guestFree(uint32_t address);
    // Before the heap is built both are the configured base (an empty range).
    uint32_t guestHeapStart();
    uint32_t guestHeapEnd();
    // SetupHeap: rebuilds the heap from `base`, forgetting every earlier allocation.
    void setGuestHeapBase(uint32_t base, uint32_t end);
    // The unlocked cores, called with the heap mutex held.
    void initGuestHeapRegion(uint32_t start, uint32_t end);
    uint32_t allocateGuestHeap(uint32_t size, uint32_t alignment);
    void freeGuestHeap(uint32_t address);
    void coalesceGuestHeap();
    // Top-down over 0x1FF8000..0x2000000 for invocation stacks: the initial stack
    // pointer (16 bytes below the block's end), 0 when it does not fit. Never freed.
    uint32_t allocateGuestTop(uint32_t size, uint32_t alignment);

    // --- registries (runtime/guest_exceptions.cpp) ----------------------------------------
    std::mutex& registryLock() { return registryLock_; }
    std::unordered_map<int32_t, std::vector<ThreadExitHandler>>& exitHandlersLocked() { return exitHandlers_; }
    std::unordered_map<int32_t, uint32_t>& syscallOverridesLocked() { return syscallOverrides_; }
    std::unordered_set<uint32_t>& syscallMirrorsLocked() { return syscallMirrors_; }
    // Syscall overrides with their mirror words at RDRAM 0x11F80 + 4 * n (rdram may be
    // null: then only the map changes); address 0 removes.
    void setSyscallOverride(uint8_t* rdram, int32_t number, uint32_t address);
    // Lock-free false while no runtime holds an override.
    bool findSyscallOverride(int32_t number, uint32_t& address);
    // Rewrites the guest's syscall-table mirror from the override map.
    void resetSyscallTables(uint8_t* rdram);
    std::vector<ThreadExitHandler> takeThreadExitHandlers(int32_t threadId);
    void clearThreadExitHandlers(int32_t threadId);

    // --- guest-code interface (runtime/guest_memory_access.cpp, runtime/vu0_macro.cpp,
    // runtime/function_tables.cpp) -------------------------------------------------------
    // Raises the DMAC interrupt of every DMA completion queued by PS2Memory.
    static void deliverDmaCompletions(PS2Runtime& runtime, uint8_t* rdram);
    // VCALLMS/VCALLMSR: runs the VU0 microprogram at `address` (bytes) to its end with
    // the context's VU0 registers; an address outside VU0 micro memory resets the flags.
    static void vu0CallMicroProgram(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
    static void vu0CallMicroProgramFromGuest(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx,
                                             uint32_t address);
    // The active overlay's name, empty when none.
    std::string currentOverlayName() const;

    // --- host-facing requests (host/save_state_requests.cpp) ---------------------------
    // Queues a save (operation 1) or load (2) of `path` for the game thread's next safe
    // point and wakes the scheduler; a newer request replaces one not yet served.
    void postSaveStateRequest(int operation, const std::string& path);
    // The file of save slot `slot` (clamped to 1..99) below the save-state root.
    std::string saveStateSlotPath(int slot) const;

    // --- save states (savestate/) ------------------------------------------------------
    // Game thread, at a safe point. Each returns false with a message for the user.
    bool saveState(const std::string& path, std::string& error);
    bool restoreSaveState(const std::string& path, std::string& error);
    // The safe-point task: serves the pending request, reports it to the log, the screen
    // and the pad's light bar.
    void processSaveStateRequest();
    // Set when a restore failed after the first component took its new state: the run
    // stays paused (setPaused(false) is refused) until a restore succeeds.
    bool restoreIncomplete() const { return restoreIncomplete_.load(std::memory_order_acquire) != 0; }
    std::string restoreFailureText() const;
    // Any thread: posts a one-line on-screen message for the host loop to show.
    void showOsdMessage(std::string text, bool ok);
    // RDRAM as last bound by syncCoreSubsystems (null before).
    uint8_t* boundRdram() const { return boundRdram_; }

private:
    bool openWindow();
    void closeWindow();
    void closeAudioDevice();
    void applyFunctionOverrides();
    void resetBootContext();

    // --- members, in ownership order ------------------------------------------------------
    // Built in declaration order and destroyed in reverse, whatever their access: memory
    // first, so every component built after it may keep pointers into guest memory, and
    // the host-side state last. The words that generated code and its helpers reach
    // directly are public.
    // The reserves: each component's size rounded up with room to grow (the constructor
    // checks they still fit).
    static constexpr std::size_t kGifArbiterBytes = 128;
    static constexpr std::size_t kGsCoreBytes = 128 * 1024;
    static constexpr std::size_t kHostAudioBytes = 256;
    static constexpr std::size_t kRomProfilesBytes = 128;
    static constexpr std::size_t kFileTableBytes = 192;
    static constexpr std::size_t kVectorUnitBytes = 8 * 1024;
    static constexpr std::size_t kVifDecodersBytes = 64;
    static constexpr std::size_t kHostSettingsBytes = 192;

    PS2Memory memory_;
    InlineComponent<GifArbiter, kGifArbiterBytes> gifArbiter_;
    InlineComponent<GSCore, kGsCoreBytes> gsCore_;
    std::unique_ptr<PS2IopHostAdapter> iopHostAdapter_;
    std::unique_ptr<qorv::iop::IopCore> iopCore_;
    InlineComponent<HostAudio, kHostAudioBytes> hostAudio_;
    InlineComponent<RomProfileRegistry, kRomProfilesBytes> romProfiles_;
    InlineComponent<GuestFileTable, kFileTableBytes> fileTable_;
    InlineComponent<VectorUnit, kVectorUnitBytes> vu0_;
    InlineComponent<VectorUnit, kVectorUnitBytes> vu1_;
    InlineComponent<PS2VifDecoders, kVifDecodersBytes> vifDecoders_;  // bound at PS2Memory's VIF decoder seam
    R5900Context bootContext_{};
    std::unique_ptr<EeScheduler> scheduler_;

public:
    // The time-slice words: the generated code charges back-edges inline against them.
    uint32_t sliceBudget = 0;
    uint32_t sliceExecuted = 0;
    // Written by host threads (stop, pause) while the game thread runs: reach it
    // through yieldRequested()/setYieldRequest(), which are plain loads and stores on
    // x86 but tell the compiler and the race checkers the word is shared.
    uint32_t sliceYieldRequest = 0;
    bool yieldRequested() const {
        return std::atomic_ref<const uint32_t>(sliceYieldRequest).load(std::memory_order_relaxed) != 0;
    }
    void setYieldRequest(uint32_t v) { std::atomic_ref<uint32_t>(sliceYieldRequest).store(v, std::memory_order_relaxed); }

private:
    std::mutex registryLock_;
    std::unordered_map<int32_t, std::vector<ThreadExitHandler>> exitHandlers_;
    std::unordered_map<int32_t, uint32_t> syscallOverrides_;
    std::unordered_set<uint32_t> syscallMirrors_;

    GuestHeapState heap_;

public:
    int32_t missingCallPolicy = 1;
    uint8_t missingTargetReported = 0;

private:
    std::atomic<uint8_t> stopRequested_{0};

public:
    // Debugger hooks, installed by setDebugUiHooks.
    DebugUiHook onInit = nullptr;
    DebugUiHook onFrame = nullptr;
    DebugUiHook onShutdown = nullptr;
    void* debugUserData = nullptr;
    bool debugHooksActive = false;

    // Written by the scheduler, read by the debugger.
    struct RegisterMirror {
        uint32_t pc = 0, ra = 0, sp = 0, gp = 0;
    } registerMirror;

    std::vector<LoadedModuleRecord> loadedModules;
    // Entry point of the loaded boot executable (a save state of another one is refused).
    uint32_t loadedEntryPoint = 0;
    const OverlayDescriptor* activeOverlay = nullptr;

private:
    uint8_t* boundRdram_ = nullptr;
    uint8_t* boundGsMemory_ = nullptr;

public:
    std::array<CallTargetCacheEntry, 2048> callTargetCache{};
    DisplayUploadState displayUpload;

private:
    std::string windowTitle_ = "Brisendal";
    int aspectMode_ = 0;
    float automaticAspect_ = 1.3333334f;
    uint8_t inGameplay_ = 0;
    uint8_t hudKeptAt43_ = 1;
    float deadzone_ = 0.12f;
    uint8_t textureMipmaps_ = 1;

public:
    std::atomic<uint8_t> stateLoaded{0};
    PauseHoldFlags pauseHold;
    SaveStateRequest saveStateRequest;
    OsdMessage osdMessage;
    std::atomic<uint64_t> saveStateCounter{0};

private:
    // Read by the audio and game threads while the host loop changes them.
    std::atomic<uint8_t> paused_{0};
    std::atomic<uint8_t> fastForward_{0};
    std::atomic<int32_t> fastForwardSpeed_{2};

public:
    // Set by the GameThread root when an exception ended the guest program: the run
    // failed, and main reports it with exit code 1.
    std::atomic<bool> gameThreadFailed{false};

private:
    InlineComponent<HostLoopSettings, kHostSettingsBytes> hostSettings_;
    std::optional<ControlBindingTexts> startupControls_;

    void markRestoreIncomplete(const std::string& message);
    void clearRestoreIncomplete();
    // The binding itself, once guest memory is there and has moved (syncCoreSubsystems).
    bool bindCoreSubsystems();
    std::atomic<uint8_t> restoreIncomplete_{0};
    mutable std::mutex restoreFailureMutex_;
    std::string restoreFailureText_;
};

// The process-wide record of the runtime that owns the Vulkan GS backend. Every
// host-side call into the backend takes the mutex and checks the runtime is its own.
struct ActiveVulkanBackend {
    std::mutex mutex;
    PS2Runtime* runtime = nullptr;
    GSVulkanBackend* backend = nullptr;
    int renderScale = 1;
    int msaaSamples = 1;
};
ActiveVulkanBackend& activeVulkanBackend();

// Entries in the syscall-override maps of all runtimes, so the common case (none at
// all) is answered without the registry lock.
std::atomic<int32_t>& processSyscallOverrideCount();

// Once per process: timer resolution and power throttling.
void processSetupOnce();

// Environment readers of the host state (envFlag itself lives with the other
// environment rules in app/env_reader.h).
bool isHeadless();
bool profilingEnabled();
bool settingsSaveDisabled();
bool vsyncEnabled();
int maxFpsSetting();

// Loads an image file as tightly packed 8-bit RGBA, row 0 at the top. False, with the
// outputs emptied, for a null or empty path, a file that does not decode, or a side
// below 1.
bool loadImageRgba8(const char* path, int& width, int& height, std::vector<uint8_t>& pixels);

// Writes 8-bit RGBA, row 0 at the top, as a PNG file. False for a missing path or pixels,
// a zero size, or a failed write.
bool writePngFile(const char* path, const uint8_t* rgba, int width, int height);
