#pragma once
// The IOP core: the one front door of the IOP side. PS2Runtime owns one and reaches the
// IOP only through it. Behind it sit the IOP machine (iop/machine/iop_emulator.h), the
// module registry (iop/core/module_registry.h), the high-level RPC services
// (iop/core/iop_service.h) and the SID map that binds each enabled service's SIDs.
//
// RPC precedence is fixed: the RPC servers IRX code registered inside the IOP machine
// answer first; only a call none of them handled goes to the service bound to the SID.
// A service is bound only while it is enabled, i.e. after one of its module names was
// loaded; a SID two enabled services claim empties the whole map until the next
// successful rebuild.
//
// Threads. Everything runs on GameThread except status (main thread) and the SPU2
// calls (Spu2AudioThread, and spu2PullFrames also the main thread). status never races
// the game thread: the core takes its status mutex around every change to what status
// copies (registry, diagnostics, SID-map error) and never across a call into the
// machine, a service or the host, and the machine's counters are published as relaxed
// atomics after each operation that moves them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iop/host/iop_host.h"
#include "iop/iop_types.h"
#include "runtime/memory_map.h"

struct Spu2Stats;

namespace qorv::iop {

class IopModuleRegistry;
namespace detail {
class IopEmulator;
class IopService;
}

class IopCore {
public:
    static constexpr uint32_t kRamSize = memory_map::kIopRamSize;
    static constexpr size_t kMaxDiagnostics = 32;

    // The standard services: McservService, DbcmanService, LibSdService, in that order.
    explicit IopCore(IopHost& host);
    // These services, in this order, instead (tests).
    IopCore(IopHost& host, std::vector<std::unique_ptr<detail::IopService>> services);
    ~IopCore();
    IopCore(const IopCore&) = delete;
    IopCore& operator=(const IopCore&) = delete;

    // Forgets loaded modules, resets every service and the machine; no service stays
    // enabled.
    void reset();
    IopRpcReply handleRpc(const IopRpcRequest& request);
    // The SID is bound to a service, or an IOP server with a function is registered.
    bool hasRpcServer(uint32_t sid) const;
    // The first non-zero opinion of an enabled service, else 0.
    int32_t offerToServices(const SifRpcCallLayout& layout);
    // Physical IRX first (never for rom0:), then the registry's acceptance; a successful
    // load rebuilds the SID map. Fallbacks and failures are reported once per path.
    IopModuleLoadResult loadModule(std::string_view guestPath, const uint8_t* args, int32_t argLength);
    // An IRX image in EE memory; the registry and the SID map are not touched.
    IopModuleLoadResult loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, int32_t argLength);
    void tick(const SifTransferNotice& notice);
    // Eight EE cycles make one IOP cycle; the remainder and any IOP time run ahead while
    // serving RPCs are settled here first.
    void advanceEeCycles(uint64_t eeCycles);

    // IOP RAM rule: 0-0x1FFFFF, 0x80000000-0x801FFFFF or 0xA0000000-0xA01FFFFF and the
    // range inside the 2 MiB. Refused ranges touch nothing.
    bool iopRangeAvailable(uint32_t address, uint64_t length) const;
    bool readIopMemory(uint32_t address, void* dst, uint64_t length) const;
    bool writeIopMemory(uint32_t address, const void* src, uint64_t length);
    bool zeroIopMemory(uint32_t address, uint64_t length);
    uint32_t allocateIopHeap(uint32_t size, uint32_t alignment);
    bool freeIopHeap(uint32_t address);

    // Main thread.
    IopCoreStatus status() const;

    uint64_t spu2QueuedFrames();
    uint64_t spu2PullFrames(int16_t* out, uint64_t frames);
    uint64_t spu2DropFrames(uint64_t frames, uint64_t crossfadeFrames);
    // The SPU2's counters and peaks for the status report; the peaks restart from 0.
    Spu2Stats spu2Stats();

    // The "IOP0" chunk data, little-endian: u32 core version (1), the module registry's
    // piece (IopModuleRegistry::saveState), then the machine's piece
    // (IopEmulator::writeIopState), which nests IOP memory and the SPU2. The SID map,
    // the provider set, the diagnostics and the reported paths are not saved: they are
    // rebuilt or start empty after a load.
    // Appends nothing and fails with the refusal line in `error` when a piece holds more
    // than its reader accepts.
    bool saveState(std::vector<uint8_t>& out, std::string* error = nullptr) const;
    // Parses the whole chunk data first and commits only when all of it parsed; the
    // cursor moves past it only then. False leaves the core as it was.
    bool loadState(const uint8_t* data, size_t size, size_t& cursor);

    // Records a module-load report line (at most 32, each path once) and logs it.
    void reportModuleLoad(std::string_view guestPath, bool fallback);

    // GameThread inspection.
    uint64_t iopCycles() const;
    uint32_t resetCount() const;
    const IopModuleRegistry& registry() const;
    detail::IopEmulator& machine();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<IopCore> createIopCore(IopHost& host);

}  // namespace qorv::iop
