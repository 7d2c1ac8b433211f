/*
 * Builds, starts and tears down one emulated machine. The constructor wires up the IOP side, host
 * audio and scheduler; initialize then reads the options, prepares guest memory, has the GS, VIF,
 * VU and GIF bound to it, and last opens a window or settles for headless. The GS core owns the
 * Vulkan backend, while a process-wide record under its own mutex points at it for host calls. A
 * change to either has to keep the record from outliving the backend.
 */
#include "runtime/ps2_runtime.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app_env.h"
#include "app/settings_file.h"
#include "audio/host_audio.h"
#include "gs/gif_arbiter.h"
#include "gs/gs_core.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "system/host_loop_settings.h"
#include "system/host_services.h"
#include "system/option_readers.h"
#include "input/pad_bindings.h"
#include "io/cdvd_stubs.h"
#include "io/guest_file_table.h"
#include "io/memcard_stubs.h"
#include "io/rom_profile.h"
#include "io/vag_capture.h"
#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "kernel/ee_scheduler.h"
#include "platform/platform.h"
#include "runtime/core_binding.h"
#include "runtime/runtime_env.h"
#include "runtime/vif_binding.h"
#include "vu/vector_unit.h"

namespace {

// The dead zone from LUMBREL_DEADZONE, read as strtof reads a number (leading blanks
// skipped, trailing text ignored): no number, out of range or non-finite gives the default.
float deadzoneFromEnvironment() {
    // A number outside 0 to 0.5 moves to the nearer end: -0.2 gives 0 and 0.8 gives 0.5. The
    // default is for an unset or empty variable and for text parseFloatPrefix rejects.
    const char* v = envRaw(runtime_env::kDeadzone);
    if (!v || !*v) return runtime_env::kDeadzone.fallbackNumber;
    float parsed = 0.0f;
    if (!parseFloatPrefix(v, parsed)) return runtime_env::kDeadzone.fallbackNumber;
    if (parsed < 0.0f) return 0.0f;
    if (parsed > 0.5f) return 0.5f;
    return parsed;
}

// The record names no runtime and no backend (its mutex held).
void releaseActiveBackendLocked(ActiveVulkanBackend& avb) {
    avb.runtime = nullptr;
    avb.backend = nullptr;
    avb.renderScale = 1;
    avb.msaaSamples = 1;
}
}  // namespace

void processSetupOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::beginTimerResolution();
        platform::disablePowerThrottling();
    });
}

bool isHeadless() { return envOn(app_env::kHeadless); }
bool profilingEnabled() { return envOn(app_env::kProfile); }
bool settingsSaveDisabled() { return isHeadless() || envOn(runtime_env::kNoSaveSettings); }

// The first letter decides, and for words in o the second: "off" is false and "on" true. Other
// text, such as "yes" or "2", is true.
bool vsyncEnabled() {
    const char* v = envRaw(runtime_env::kVsync);
    if (!v || !*v) return runtime_env::kVsync.fallback != 0;
    switch (v[0]) {
    case '0': case 'f': case 'F': case 'n': case 'N': return false;
    case 'o': case 'O': return !(v[1] == 'f' || v[1] == 'F');
    default: return true;
    }
}

// Takes digits only, so "60fps" or "-1" gives the fallback. Zero means uncapped and passes
// unchanged; other values are held to 15 to 1000, so "7" gives 15 and "5000" gives 1000.
int maxFpsSetting() {
    const char* v = envRaw(runtime_env::kMaxFps);
    if (!v || !*v) return static_cast<int>(runtime_env::kMaxFps.fallback);
    uint64_t value = 0;
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return static_cast<int>(runtime_env::kMaxFps.fallback);
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 1000000) value = 1000000;  // clamps below anyway; keeps the sum bounded
    }
    if (value == 0) return 0;
    if (value < 15) return 15;
    if (value > 1000) return 1000;
    return static_cast<int>(value);
}

// ---------------------------------------------------------------------------------------

PS2Runtime::PS2Runtime()
    : vu0_(0), vu1_(1), vifDecoders_(memory_) {
    setCoreSubsystemBinder([](PS2Runtime& runtime) { return runtime.bindCoreSubsystems(); });
    for (CallTargetCacheEntry& e : callTargetCache) e = CallTargetCacheEntry{};
    bumpTableGeneration();
    // The adapter comes before the IOP core, which is created on a reference to it; the destructor
    // releases the two in the opposite order.
    iopHostAdapter_ = std::make_unique<PS2IopHostAdapter>(*this);
    iopHostAdapter_->setHostPathResolver([](std::string_view guestPath, const std::filesystem::path& host0,
                                            const std::filesystem::path& cdrom0, const std::filesystem::path& mc0) {
        // The IOP side only reads what it resolves: a file that is not there has no path.
        std::filesystem::path out;
        // With an error_code, exists reports a failure instead of throwing, so a path that cannot
        // be examined counts as missing.
        std::error_code ec;
        if (!GuestFileTable::locateHostPath(guestPath, {host0, cdrom0, mc0}, out) || !std::filesystem::exists(out, ec))
            return std::filesystem::path();
        return out;
    });
    // Sound-library requests and VAG images read from disc reach the host audio.
    if (HostServices* host = installedHostServices()) hostAudio_->setDevice(host->audioDevice());
    iopHostAdapter_->setLibsdHandler([this](uint32_t sid, uint32_t function, uint8_t* send, uint32_t sendSize,
                                            uint8_t* receive, uint32_t receiveSize) {
        hostAudio_->onLibsdRpc(sid, function, send, sendSize, receive, receiveSize);
    });
    // The sink is a raw pointer, so the destructor clears it before hostAudio_ goes.
    setGuestVagSink(hostAudio_.get());
    // A backend put into the core later replaces the Vulkan one the record names: the
    // record lets go of it before it is destroyed, so no host call reaches freed memory.
    gsCore_->setBackendLeavingHook([this](GSRasterBackend* leaving) {
        // The record is shared by the process, so it is cleared only if it names this runtime and
        // the very backend that is leaving.
        ActiveVulkanBackend& avb = activeVulkanBackend();
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == this && avb.backend != nullptr && static_cast<GSRasterBackend*>(avb.backend) == leaving)
            releaseActiveBackendLocked(avb);
    });
    iopHostAdapter_->setMemcardBackend(memcardIopBackend());
    iopCore_ = qorv::iop::createIopCore(*iopHostAdapter_);
    scheduler_ = std::make_unique<EeScheduler>(*this);
    scheduler_->setCdStreamReader(&ps2_stubs::sceCdStReadWithArgs);
    resetBootContext();
    loadedModules.clear();
    heap_.resetWords();
}

void PS2Runtime::resetBootContext() { bootContext_.reset(); }

// Asks the guest to stop, then cuts the ways in from outside, the Vulkan record and the VAG sink,
// before the objects behind them go. An exception leaving a destructor would end the process, so
// one is logged here instead, and the steps after it are skipped.
PS2Runtime::~PS2Runtime() {
    stopRequested_.store(1, std::memory_order_relaxed);
    setYieldRequest(1);
    try {
        if (scheduler_) scheduler_->requestStop();
        {
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            if (avb.runtime == this) releaseActiveBackendLocked(avb);
        }
        clearGuestVagSink(hostAudio_.get());
        iopCore_.reset();
        iopHostAdapter_.reset();
        if (hostAudio_->deviceReady()) closeAudioDevice();
        if (debugHooksActive && onShutdown) {
            onShutdown(this, debugUserData);
            debugHooksActive = false;
        }
        if (hostSettings_->windowReady) closeWindow();
        loadedModules.clear();
        {
            std::lock_guard<std::mutex> lock(registryLock_);
            // Takes this runtime's overrides out of the process-wide count: with 3 here and 5 in
            // all, 2 remain for other runtimes.
            processSyscallOverrideCount().fetch_sub(static_cast<int32_t>(syscallOverrides_.size()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[~PS2Runtime] cleanup exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[~PS2Runtime] cleanup exception: unknown\n");
    }
}

// Active hooks are shut down with their own user data before it is overwritten. The init hook is
// called from initialize, so hooks have to be set before that.
void PS2Runtime::setDebugUiHooks(DebugUiHook init, DebugUiHook frame, DebugUiHook shutdown, void* userData) {
    if (debugHooksActive && onShutdown) {
        onShutdown(this, debugUserData);
        debugHooksActive = false;
    }
    onInit = init;
    onFrame = frame;
    onShutdown = shutdown;
    debugUserData = userData;
}

// A NaN fails both range comparisons, so non-finite input is caught first and becomes 0.12; -1
// becomes 0 and 0.9 becomes 0.5.
void PS2Runtime::setStickDeadzone(float x) {
    if (!std::isfinite(x)) x = 0.12f;
    else if (x < 0.0f) x = 0.0f;
    else if (x > 0.5f) x = 0.5f;
    deadzone_ = x;
    PadSetDeadzone(x);
}

void PS2Runtime::setFastForward(bool on, int speed) {
    // A speed of 3 or more gives 3, and everything else, negatives included, gives 2. It is stored
    // before the flag, so a thread that reads the flag as on with an acquire load finds this speed
    // in place.
    const int32_t stored = speed > 2 ? 3 : 2;
    fastForwardSpeed_.store(stored, std::memory_order_release);
    fastForward_.store(on ? 1 : 0, std::memory_order_release);
    if (scheduler_) scheduler_->setSpeedFactor(on ? static_cast<double>(stored) : 1.0);
}

// Holding the mutex through the call makes the leaving hook wait, so the backend cannot be
// destroyed midway. Does nothing when the record belongs to another runtime or names no backend.
void PS2Runtime::setBackendFrameInterp(bool enabled) {
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    if (avb.runtime == this && avb.backend) avb.backend->setFrameInterpEnabled(enabled);
}

void PS2Runtime::applyFunctionOverrides() {
    applyGuestFunctionOverrides(*this);
    applyGuestRangeOverrides();
}

bool PS2Runtime::initialize(const char* title) {
    try {
        processSetupOnce();
        windowTitle_ = (title && *title) ? title : "Brisendal";

        aspectMode_ = readAspectOption();
        pushAspectToGsBackend(*this);
        hudKeptAt43_ = readHudAspectOption() ? 1 : 0;

        deadzone_ = deadzoneFromEnvironment();
        PadSetDeadzone(deadzone_);

        setMipmapsOption(*this, readVkMipmapsOption());

        PadSetRumbleEnabled(envOn(runtime_env::kRumble));
        PadSetMouseCamera(envOn(runtime_env::kMouseCamera), envNumber(runtime_env::kMouseSensitivity),
                          envOn(runtime_env::kMouseInvertY));

        PadSetControlPreset(readControlPresetOption());

        if (settingsFileReadAtStartup()) {
            // When startupControls_ is present it replaces the file: even an empty one keeps the
            // settings file from being read, and then no bindings are loaded.
            if (startupControls_) {
                if (!startupControls_->empty()) PadLoadBindings(*startupControls_);
            } else {
                HostSettings settings;
                if (loadSettingsFile(resolveSettingsPath(), settings) && !settings.controls.empty())
                    PadLoadBindings(settings.controls);
            }
        }

        applyFunctionOverrides();

        // Memory has to be set up before the binding, which takes its RDRAM and GS memory
        // pointers.
        if (!memory_.initialize(PS2Memory::kRdramSize)) {
            std::fprintf(stderr, "Failed to initialize PS2 memory\n");
            return false;
        }
        if (!syncCoreSubsystems()) {
            std::fprintf(stderr, "Failed to bind runtime core subsystems\n");
            return false;
        }

        // A run asked to be headless ends here and counts as a success; the window settings are
        // not filled in and the init hook is not called.
        if (isHeadless()) {
            hostSettings_->headless = true;
            if (diagnosticLogsEnabled())
                std::fprintf(stderr, "[runtime] Running in headless mode (LUMBREL_HEADLESS=1)\n");
            hostAudio_->setDeviceReady(false);
            return true;
        }

        hostSettings_->fpsCap = maxFpsSetting();
        hostSettings_->guestVsyncRate = scheduler_ ? scheduler_->vsyncRate() : 60;
        hostSettings_->vsync = vsyncEnabled();
        hostSettings_->filter = readDisplayFilterOption();
        hostSettings_->fullscreen = envOn(runtime_env::kFullscreen);
        // Set back to 960x720 each time because windowSizeFromEnvironment leaves both values alone
        // for 4:3 when no valid size is given.
        hostSettings_->windowWidth = 960;
        hostSettings_->windowHeight = 720;
        windowSizeFromEnvironment(aspectMode_, hostSettings_->windowWidth, hostSettings_->windowHeight);

        HostServices* host = installedHostServices();
        const int monitors = host ? host->monitorCount() : 0;
        if (monitors <= 0) {
            if (diagnosticLogsEnabled())
                std::fprintf(stderr, "[runtime] No display monitor detected; falling back to headless mode.\n");
            hostSettings_->headless = true;
            hostAudio_->setDeviceReady(false);
        } else {
            // The result is not needed: a failed opening has already made the runtime headless,
            // and windowReady decides below whether the hook runs.
            openWindow();
        }

        if (onInit && hostSettings_->windowReady) {
            onInit(this, debugUserData);
            debugHooksActive = true;
        }
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to initialize PS2 runtime: %s\n", e.what());
        return false;
    } catch (...) {
        std::fprintf(stderr, "Failed to initialize PS2 runtime: unknown exception\n");
        return false;
    }
}

// Joins the subsystems to guest memory. Returns false when Vulkan was asked for by name and did
// not come up; with the automatic choice the core keeps the backend it already has.
bool PS2Runtime::bindCoreSubsystems() {
    uint8_t* rdram = memory_.getRDRAM();
    uint8_t* gsMemory = memory_.getGSMemory();

    gsCore_->attachMemory(gsMemory, PS2Memory::kGsMemorySize, &memory_.gsRegisters());

    // Automatic and Vulkan choices bring the device up; automatic falls back to the CPU
    // rasteriser without one.
    const int choice = readGsBackendOption();
    if (choice == 0 || choice == 1) {
        auto backend = std::make_unique<GSVulkanBackend>(0, 0);
        if (backend->isActive()) {
            const int renderScale = backend->renderScale();
            const int msaaSamples = backend->msaaSamples();
            backend->setDisplayAspect(displayAspectRatio());
            backend->setMipmaps(textureMipmaps_ != 0);
            backend->setFrameInterpEnabled(!isHeadless() && readFrameInterpOption() != 0);
            if (diagnosticLogsEnabled()) std::fputs(formatVulkanEnabledLine(*backend).c_str(), stderr);
            // The core owns the backend from here, and the raw pointer is for the record.
            // setBackend has to run before the lock is taken: the leaving hook locks the same
            // mutex, which is not recursive, so calling it inside could deadlock.
            GSVulkanBackend* raw = backend.get();
            gsCore_->setBackend(std::move(backend));
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            avb.runtime = this;
            avb.backend = raw;
            avb.renderScale = renderScale;
            avb.msaaSamples = msaaSamples;
        } else if (choice == 1) {
            std::fprintf(stderr, "[gs] Vulkan backend requested (--gs vulkan), but Vulkan initialization failed.\n");
            return false;
        } else if (diagnosticLogsEnabled()) {
            std::fprintf(stderr, "[gs] Vulkan unavailable; falling back to CPU GS rasterizer\n");
        }
    }

    memory_.setGifSink([this](const uint8_t* data, uint32_t size) { gsCore_->processGifPacket(data, size); });
    gifArbiter_->setSink([this](const uint8_t* data, uint32_t size) { gsCore_->processGifPacket(data, size); });
    memory_.setGifArbiter(gifArbiter_.get());
    // PS2VifDecoders::startVu and continueVu call these, with itop ahead of top; while a callback
    // is empty they return false.
    memory_.setVu1Callbacks(
        [this](uint32_t start, uint32_t itop, uint32_t top) { vu1StartFromVif(start, itop, top); },
        [this](uint32_t itop, uint32_t top) { vu1ContinueFromVif(itop, top); });
    memory_.setVu0Callbacks(
        [this](uint32_t start, uint32_t itop, uint32_t top) { vu0StartFromVif(start, itop, top); },
        [this](uint32_t itop, uint32_t top) { vu0ContinueFromVif(itop, top); });
    memory_.setVifDecoder(vifDecoders_.get());

    if (iopCore_) iopCore_->reset();
    vu0_->reset();
    vu1_->reset();

    // Recorded last, so a failed Vulkan request leaves the earlier pointers in place.
    boundRdram_ = rdram;
    boundGsMemory_ = gsMemory;
    return true;
}
