/*
 * Loads IOP modules for the guest and records which ids and paths are loaded. Both load routes
 * read the argument bytes, call the runtime's loader and record the result only when it gives an
 * id of at least 1. The registry holds two maps, id to record and path to id, which
 * recordSifModuleLoad changes together under the registry's mutex. A module loaded from memory has
 * no path, so a hash of its first bytes serves as its name.
 */
#include "iop/sif/sif_module_registry.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "iop/iop_types.h"
#include "iop/sif/sif_shared.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

namespace {
constexpr uint32_t kPathLimit = 260;
constexpr uint32_t kMaxArgBytes = 0x10000;
constexpr uint32_t kBufferNameBytes = 2048;
}  // namespace

SifModuleRegistry& sifModuleRegistry() {
    static SifModuleRegistry registry;
    return registry;
}

// Slashes are unified first, so the later steps see one separator. Letter case is kept here;
// recordSifModuleLoad lowers it for its key.
std::string normalizeGuestPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    path = cdvdStripVersionSuffix(std::move(path));
    size_t lead = 0;
    while (lead < path.size() && (path[lead] == '/' || path[lead] == '\\')) ++lead;
    return path.substr(lead);
}

int32_t recordSifModuleLoad(const std::string& path, int32_t id) {
    if (path.empty() || id < 1) return -1;
    const std::string key = cdvdLowerCase(normalizeGuestPath(path));
    if (key.empty()) return -1;
    SifModuleRegistry& r = sifModuleRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto it = r.byId.find(id); it != r.byId.end()) {
        SifModuleRecord& rec = it->second;
        // The same id and path again is one more reference: two loads of one module leave refCount
        // at 2.
        if (rec.normalizedPath == key) {
            rec.loaded = true;
            ++rec.refCount;
            return id;
        }
        if (!rec.normalizedPath.empty()) {
            auto old = r.idByPath.find(rec.normalizedPath);
            // The path is dropped only if it still points to this id. If "a" has moved from id 3
            // to id 5 and id 3 is then reused for "b", the entry for "a" must stay.
            if (old != r.idByPath.end() && old->second == id) r.idByPath.erase(old);
        }
    }
    // The path now belongs to a new id. The old record stays in byId, marked unloaded with no
    // references.
    if (auto it = r.idByPath.find(key); it != r.idByPath.end() && it->second != id) {
        if (auto other = r.byId.find(it->second); other != r.byId.end()) {
            other->second.loaded = false;
            other->second.refCount = 0;
        }
    }
    r.idByPath[key] = id;
    r.byId[id] = SifModuleRecord{id, path, key, 1, true};
    // INT32_MAX has no id above it: the counter stays there.
    if (id >= r.nextId) r.nextId = id == INT32_MAX ? INT32_MAX : id + 1;
    return id;
}

void noteSifModuleLog() {
    SifModuleRegistry& r = sifModuleRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Stops at the limit instead of wrapping.
    if (r.moduleLogs < SifModuleRegistry::kMaxModuleLogs) ++r.moduleLogs;
}

// The hash covers a fixed 2048 bytes whatever the image's real length, so images that agree there
// share a name, and the same image at another address keeps its name. The mask wraps addresses
// inside RDRAM. rdram must not be null; the caller checks it.
std::string sifModuleBufferName(const uint8_t* rdram, uint32_t address) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < kBufferNameBytes; ++i) {
        h ^= rdram[(address + i) & kGuestRdramMask];
        h *= 0x100000001B3ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "iopbuf:fnv64:%016" PRIx64, h);
    return name;
}

bool readGuestBytes(const uint8_t* rdram, uint32_t address, uint32_t length, uint32_t limit,
                    std::vector<uint8_t>& out) {
    out.clear();
    // Tested before the address, so a guest that passes no arguments may pass a null pointer as
    // well.
    if (length == 0) return true;
    if (!rdram || address == 0 || length > limit) return false;
    out.resize(length);
    if (!sifReadGuestRange(rdram, address, out.data(), length)) {
        out.clear();
        return false;
    }
    return true;
}

// Text with no terminator within `limit` is cut there and returned without an error.
std::string readGuestCString(const uint8_t* rdram, uint32_t address, uint32_t limit) {
    std::string s;
    if (!rdram || address == 0 || limit == 0) return s;
    for (uint32_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(rdram[(address + i) & kGuestRdramMask]);
        if (c == '\0') break;
        s.push_back(c);
    }
    return s;
}

void sceSifLoadModuleStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifLoadModule(rdram, ctx, runtime);
}

void sceSifLoadModuleBufferStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t image = argU32(ctx, 0), argLength = argU32(ctx, 1), argAddr = argU32(ctx, 2);
    if (!rdram || image == 0) return setResultS32(ctx, -1);
    const std::string name = sifModuleBufferName(rdram, image);
    std::vector<uint8_t> args;
    if (!readGuestBytes(rdram, argAddr, argLength, kMaxArgBytes, args)) return setResultS32(ctx, -1);
    // The cast cannot overflow, as readGuestBytes has capped the length at 0x10000.
    const qorv::iop::IopModuleLoadResult r = runtime.loadIopModuleBuffer(
        image, args.empty() ? nullptr : args.data(), static_cast<int32_t>(args.size()));
    if (!r.ok || r.moduleId < 1) return setResultS32(ctx, -1);
    recordSifModuleLoad(name, r.moduleId);
    noteSifModuleLog();
    setResultS32(ctx, r.moduleId);
}

}  // namespace ps2_stubs

namespace ps2_syscalls {

void SifLoadModule(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    using namespace ps2_stubs;
    const std::string path = readGuestCString(rdram, argU32(ctx, 0), kPathLimit);
    if (path.empty()) return setResultS32(ctx, -1);
    std::vector<uint8_t> args;
    // The guest passes the argument length in a1 and the address in a2, the reverse of
    // readGuestBytes' order. A failed read ends the call before anything is loaded.
    if (!readGuestBytes(rdram, argU32(ctx, 2), argU32(ctx, 1), kMaxArgBytes, args)) return setResultS32(ctx, -1);
    const qorv::iop::IopModuleLoadResult r =
        runtime.loadIopModule(path, args.empty() ? nullptr : args.data(), static_cast<int32_t>(args.size()));
    if (!r.ok || r.moduleId < 1) return setResultS32(ctx, -1);
    // The path goes in as the guest wrote it; recordSifModuleLoad keeps that form in the record
    // and builds its own key.
    recordSifModuleLoad(path, r.moduleId);
    noteSifModuleLog();
    setResultS32(ctx, r.moduleId);
}

}  // namespace ps2_syscalls
