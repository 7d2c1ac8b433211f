/*
 * Ties the IOP machine, the module registry and the high-level services together behind one class.
 * A module loaded by path updates the registry, whose load counts decide which services are
 * enabled; the SID map that RPC calls fall back on is then rebuilt from those services, as it is
 * after a reset or a state load. EE time is converted to IOP cycles here before the machine gets
 * it. The game thread reads the shared fields without a lock because it alone changes them, while
 * its changes take the status mutex against the status copy made on another thread.
 */
#include "iop/iop_core.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/byte_stream.h"
#include "iop/core/iop_service.h"
#include "iop/core/module_path.h"
#include "iop/core/module_registry.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "spu2/spu2.h"

namespace qorv::iop {

namespace {
// First word of the chunk; a chunk with a different value is refused before either piece is
// parsed.
constexpr uint32_t kCoreStateVersion = 1;
}

struct IopCore::Impl {
    Impl(IopHost& h, std::vector<std::unique_ptr<detail::IopService>> list)
        : host(h), machine(detail::IopEmulator::create(h)) {
        services = std::move(list);
        refreshProviders();
        rebuildSidMap();
        publishCounters();
    }

    // Answers from the registry's current load counts, so the result can change after each load,
    // reset or state load. A service that lists no module names is enabled from the start.
    bool enabled(const detail::IopService& s) const { return registry.isEnabled(s.moduleNames()); }

    void refreshProviders() {
        std::vector<std::string_view> names;
        for (const auto& s : services) names.insert(names.end(), s->moduleNames().begin(), s->moduleNames().end());
        std::lock_guard<std::mutex> lock(statusMutex);
        registry.setProviders(names);
    }

    // Builds the new map and error text locally and swaps both in under the lock, so status can't
    // see a half-built result. It takes the status mutex itself; a caller that already holds it
    // would deadlock.
    void rebuildSidMap() {
        std::unordered_map<uint32_t, detail::IopService*> map;
        std::string error;
        for (const auto& s : services) {
            if (!enabled(*s)) continue;
            for (uint32_t sid : s->sids()) {
                // If two enabled services both claim SID 0x100, the second emplace fails, the map
                // is emptied and the error names 0x100. One service listing the same SID twice has
                // the same effect.
                if (map.emplace(sid, s.get()).second) continue;
                char text[64];
                std::snprintf(text, sizeof text, "duplicate IOP SID 0x%x in core services", sid);
                error = text;
                map.clear();
                break;
            }
            // The break above leaves only the inner loop. Without this one, later services would
            // refill the cleared map and leave a partial binding beside the error.
            if (!error.empty()) break;
        }
        std::lock_guard<std::mutex> lock(statusMutex);
        sidMap = std::move(map);
        sidMapError = std::move(error);
    }

    // The values are stored one by one, so a reader on another thread may see a new cycle count
    // beside an old step count. Each value is whole, but the set is no snapshot.
    void publishCounters() {
        publishedCycles.store(machine->cycles(), std::memory_order_relaxed);
        publishedSteps.store(machine->steps(), std::memory_order_relaxed);
        publishedModules.store(machine->moduleCount(), std::memory_order_relaxed);
        publishedThreads.store(machine->threadCount(), std::memory_order_relaxed);
        publishedRpcServers.store(machine->rpcServerCount(), std::memory_order_relaxed);
    }

    IopHost& host;
    std::vector<std::unique_ptr<detail::IopService>> services;
    // Points into services without owning anything. The pointers stay valid because the service
    // list is filled once, in the constructor, and not changed afterwards.
    std::unordered_map<uint32_t, detail::IopService*> sidMap;
    std::vector<std::string> diagnostics;
    // Holds the paths as the guest wrote them, not module keys, so one module requested under two
    // spellings is reported twice.
    std::unordered_set<std::string> reportedModules;
    std::string sidMapError;
    IopModuleRegistry registry;
    // Guards diagnostics, reportedModules, sidMapError, sidMap and the registry's
    // contents against status on the main thread. Never held across a call out.
    mutable std::mutex statusMutex;
    std::atomic<uint64_t> publishedCycles{0};
    std::atomic<uint64_t> publishedSteps{0};
    std::atomic<uint32_t> publishedModules{0};
    std::atomic<uint32_t> publishedThreads{0};
    std::atomic<uint32_t> publishedRpcServers{0};
    uint32_t resets = 0;
    // Last, so it is destroyed first.
    std::unique_ptr<detail::IopEmulator> machine;
};

namespace {
std::vector<std::unique_ptr<detail::IopService>> standardServices(IopHost& host) {
    std::vector<std::unique_ptr<detail::IopService>> list;
    // The order counts: offers are put to the services in this order and the first non-zero answer
    // wins.
    list.push_back(detail::createMcservService(host));
    list.push_back(detail::createDbcmanService(host));
    list.push_back(detail::createLibSdService(host));
    return list;
}
}  // namespace

IopCore::IopCore(IopHost& host) : impl_(std::make_unique<Impl>(host, standardServices(host))) {}
IopCore::IopCore(IopHost& host, std::vector<std::unique_ptr<detail::IopService>> services)
    : impl_(std::make_unique<Impl>(host, std::move(services))) {}
IopCore::~IopCore() = default;

std::unique_ptr<IopCore> createIopCore(IopHost& host) { return std::make_unique<IopCore>(host); }

// The registry is emptied before the SID map is rebuilt; the other way round, services enabled by
// earlier loads would stay bound.
void IopCore::reset() {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.statusMutex);
        m.registry.reset();
        m.diagnostics.clear();
        m.reportedModules.clear();
    }
    for (const auto& s : m.services) s->reset();
    m.machine->reset();
    m.refreshProviders();
    m.rebuildSidMap();
    ++m.resets;
    m.publishCounters();
}

IopRpcReply IopCore::handleRpc(const IopRpcRequest& request) {
    Impl& m = *impl_;
    detail::IopService* bound = nullptr;
    // Looked up before the machine runs, so a map rebuilt while it serves the call would count
    // only from the next RPC.
    if (auto it = m.sidMap.find(request.sid); it != m.sidMap.end()) bound = it->second;
    IopRpcReply reply = m.machine->serveRpc(request);
    m.publishCounters();
    // With no bound service the machine's unhandled reply goes back as it is.
    if (reply.handled || !bound) return reply;
    return bound->handleRpc(request);
}

bool IopCore::hasRpcServer(uint32_t sid) const {
    return impl_->sidMap.count(sid) != 0 || impl_->machine->hasRpcServer(sid);
}

int32_t IopCore::offerToServices(const SifRpcCallLayout& layout) {
    for (const auto& s : impl_->services) {
        if (!impl_->enabled(*s)) continue;
        if (const int32_t answer = s->offer(layout)) return answer;
    }
    return 0;
}

// Tries the physical file, then emulation, and records whichever gave a positive id. A path
// without a recognised device gets the default result, with no registry change and no report line.
IopModuleLoadResult IopCore::loadModule(std::string_view guestPath, const uint8_t* args, int32_t argLength) {
    Impl& m = *impl_;
    const ModulePath parsed = parseModulePath(guestPath);
    if (parsed.kind == ModuleDeviceKind::None) return IopModuleLoadResult{};
    const bool rom = parsed.kind == ModuleDeviceKind::Rom;
    if (!rom) {
        const IopModuleLoadResult physical = m.machine->loadIrxFromPath(guestPath, args, argLength);
        m.publishCounters();
        // The id alone decides: with a positive one the load is recorded and emulation is not
        // tried, whatever the other result fields say.
        if (physical.moduleId > 0) {
            {
                std::lock_guard<std::mutex> lock(m.statusMutex);
                m.registry.recordPhysical(physical.moduleId, guestPath);
            }
            // Called after the lock's scope has closed, because the rebuild locks the same mutex.
            m.rebuildSidMap();
            return physical;
        }
    }
    IopModuleLoadResult emulated;
    {
        std::lock_guard<std::mutex> lock(m.statusMutex);
        emulated = m.registry.registerHle(guestPath);
    }
    if (emulated.moduleId > 0) {
        m.rebuildSidMap();
        // A rom path has no physical attempt to fall back from, so its success isn't reported. Its
        // failure is, like that of other paths.
        if (!rom) reportModuleLoad(guestPath, true);
    } else {
        reportModuleLoad(guestPath, false);
    }
    return emulated;
}

IopModuleLoadResult IopCore::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, int32_t argLength) {
    const IopModuleLoadResult r = impl_->machine->loadIrxFromBuffer(eeAddress, args, argLength);
    impl_->publishCounters();
    return r;
}

// Fallbacks and failures share one set of paths: a path first reported as a fallback stays silent
// if it fails later, until a reset or a state load clears the set.
void IopCore::reportModuleLoad(std::string_view guestPath, bool fallback) {
    Impl& m = *impl_;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m.statusMutex);
        // Tested before the path is remembered. Once 32 lines are held, further reports are
        // neither stored nor logged.
        if (m.diagnostics.size() >= kMaxDiagnostics) return;
        if (!m.reportedModules.emplace(guestPath).second) return;
        line = fallback ? "[IOP:HLE] fallback module='" + std::string(guestPath) +
                              "' physical IRX unavailable; using registered HLE provider"
                        : "[IOP:load-failed] module='" + std::string(guestPath) +
                              "' no HLE provider accepted the module; physical IRX was not loaded";
        m.diagnostics.push_back(line);
    }
    m.host.log(fallback ? kIopLogInfo : kIopLogWarning, line);
}

void IopCore::tick(const SifTransferNotice& notice) {
    for (const auto& s : impl_->services)
        if (impl_->enabled(*s)) s->tick(notice);
    impl_->machine->wake();
}

// Converts EE time to IOP time, pays off what the IOP ran in advance and gives the machine the
// rest. With a remainder of 5 and 20 EE cycles, carry is 9, so iop is 2 + 1 = 3 and the new
// remainder 1. If cyclesAhead is 2, one cycle is left to run.
void IopCore::advanceEeCycles(uint64_t eeCycles) {
    Impl& m = *impl_;
    detail::IopTime& t = m.machine->time();
    // remainder + eeCycles without overflowing 64 bits.
    const uint64_t carry = t.eeCycleRemainder + (eeCycles & 7);
    uint64_t iop = (eeCycles >> 3) + (carry >> 3);
    t.eeCycleRemainder = carry & 7;
    if (t.cyclesAhead != 0) {
        // Time the IOP already ran while serving RPCs is repaid first.
        const uint64_t repaid = std::min(t.cyclesAhead, iop);
        t.cyclesAhead -= repaid;
        iop -= repaid;
    }
    // Nothing ran, so there are no new counters to publish. The remainder and the repaid time are
    // already stored.
    if (iop == 0) return;
    // While idle with the wake-up time still ahead, only the clock moves and the SPU2 is brought
    // up to it. At 100 cycles with idleUntil 101, one more cycle reaches the limit, so the
    // comparison fails and the machine advances in full.
    if (t.idle && t.cycles + iop < t.idleUntil) {
        t.cycles += iop;
        m.machine->syncSpu2();
        m.publishedCycles.store(t.cycles, std::memory_order_relaxed);
        return;
    }
    m.machine->advance(iop);
    m.publishCounters();
}

bool IopCore::iopRangeAvailable(uint32_t address, uint64_t length) const {
    // Filled by the range check and dropped; only the yes or no is wanted.
    uint32_t physical;
    return detail::IopEmulator::ramRange(address, length, physical);
}

bool IopCore::readIopMemory(uint32_t address, void* dst, uint64_t length) const {
    return impl_->machine->readIopMemory(address, dst, length);
}
bool IopCore::writeIopMemory(uint32_t address, const void* src, uint64_t length) {
    return impl_->machine->writeIopMemory(address, src, length);
}
bool IopCore::zeroIopMemory(uint32_t address, uint64_t length) {
    return impl_->machine->zeroIopMemory(address, length);
}
uint32_t IopCore::allocateIopHeap(uint32_t size, uint32_t alignment) {
    return impl_->machine->allocateIopHeap(size, alignment);
}
bool IopCore::freeIopHeap(uint32_t address) { return impl_->machine->freeIopHeap(address); }

// The counters are read before the lock is taken, so they may belong to a slightly different
// moment than the diagnostics and service rows.
IopCoreStatus IopCore::status() const {
    const Impl& m = *impl_;
    IopCoreStatus s;
    s.iopCycles = m.publishedCycles.load(std::memory_order_relaxed);
    s.instructions = m.publishedSteps.load(std::memory_order_relaxed);
    s.loadedModules = m.publishedModules.load(std::memory_order_relaxed);
    s.threads = m.publishedThreads.load(std::memory_order_relaxed);
    s.rpcServers = m.publishedRpcServers.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m.statusMutex);
        s.diagnostics = m.diagnostics;
        // Added to the copy only, so the returned list can hold 33 lines while the stored one
        // keeps its limit of 32.
        if (!m.sidMapError.empty()) s.diagnostics.push_back(m.sidMapError);
        for (const auto& svc : m.services) {
            IopServiceStatus row;
            row.name = std::string(svc->name());
            row.sids.assign(svc->sids().begin(), svc->sids().end());
            row.enabled = m.enabled(*svc);
            s.services.push_back(std::move(row));
        }
    }
    // Each service guards its own counters.
    for (size_t i = 0; i < m.services.size(); ++i) m.services[i]->appendStats(s.services[i].stats);
    return s;
}

uint64_t IopCore::spu2QueuedFrames() { return impl_->machine->spu2QueuedFrames(); }
uint64_t IopCore::spu2PullFrames(int16_t* out, uint64_t frames) { return impl_->machine->spu2PullFrames(out, frames); }
Spu2Stats IopCore::spu2Stats() { return impl_->machine->memory().spu2().stats(); }
uint64_t IopCore::spu2DropFrames(uint64_t frames, uint64_t crossfadeFrames) {
    return impl_->machine->spu2DropFrames(frames, crossfadeFrames);
}

// Appends to whatever out already holds. On failure the buffer is cut back to its starting size,
// which also removes the version word and a registry piece already written.
bool IopCore::saveState(std::vector<uint8_t>& out, std::string* error) const {
    const size_t start = out.size();
    ByteWriter(out).u32(kCoreStateVersion);
    if (impl_->registry.saveState(out, error) && impl_->machine->writeIopState(out, error)) return true;
    out.resize(start);
    return false;
}

bool IopCore::loadState(const uint8_t* data, size_t size, size_t& cursor) {
    Impl& m = *impl_;
    if (!data || cursor > size) return false;
    ByteReader r(data, size, cursor);
    uint32_t version;
    if (!r.u32(version) || version != kCoreStateVersion) return false;
    // Starts just past the four-byte version and is moved on by each parser in turn. The caller's
    // cursor takes its value only at the end, so a failure leaves it where it was.
    size_t at = r.position();
    // Everything is parsed before anything changes: a chunk that fails in the machine's
    // piece must not leave the registry (or anything else) half restored.
    IopModuleRegistry::SavedState registryState;
    if (!IopModuleRegistry::parseState(data, size, at, registryState)) return false;
    detail::PendingIopStatePtr machineState = m.machine->parseIopState(data, size, at);
    if (!machineState) return false;
    {
        std::lock_guard<std::mutex> lock(m.statusMutex);
        // Must come before the rebuild below, which reads the restored load counts to decide which
        // services are bound.
        m.registry.commitState(std::move(registryState));
        m.diagnostics.clear();
        m.reportedModules.clear();
    }
    m.machine->commitIopState(std::move(machineState));
    m.refreshProviders();
    m.rebuildSidMap();
    m.publishCounters();
    cursor = at;
    return true;
}

// Reads the machine directly instead of the published copy, so it belongs on the game thread.
uint64_t IopCore::iopCycles() const { return impl_->machine->cycles(); }
uint32_t IopCore::resetCount() const { return impl_->resets; }
const IopModuleRegistry& IopCore::registry() const { return impl_->registry; }
// The reference stays valid for the core's lifetime: reset and loadState change the machine in
// place and don't replace it.
detail::IopEmulator& IopCore::machine() { return *impl_->machine; }

}  // namespace qorv::iop
