/*
 * Records which IOP modules have been loaded, and answers from that whether a service standing in
 * for some of them is enabled. Names are reduced by moduleKey first, so folder, case, version and
 * ".irx" do not matter. Emulated loads receive an id here, physical loads bring their own, and
 * both raise the same load counts. Saving checks its limits before it writes; loading parses into
 * a separate SavedState and replaces the live tables only once all of it was read.
 */
#include "iop/core/module_registry.h"

#include <algorithm>

#include "platform/byte_stream.h"
#include "platform/state_limits.h"
#include "iop/core/module_path.h"

namespace qorv::iop {

namespace {

constexpr uint32_t kPieceVersion = 1;
// Applied to each of the three tables, when saving as well as when loading, so that a piece
// written here is not refused for its size later.
constexpr uint32_t kMaxEntries = 0x4000;
constexpr uint32_t kMaxString = 4096;

// The modules the IOP emulation provides by itself.
constexpr std::string_view kKnownModules[] = {
    "sysmem", "loadcore", "intrman", "sifman",  "sifcmd",  "sifinit",  "ioman",   "iomanx",   "modload", "stdio",
    "sysclib", "thbase",  "thevent", "thsemap", "thmsgbx", "timrman",  "vblank",  "sio2man",  "xsio2man", "sio2d",
    "padman", "xpadman",  "mcman",   "xmcman",  "mcserv",  "libsd",    "cdvdman", "cdvdfsv",  "dev9",    "usbd",
    "usbhdfsd", "udnl",   "fileio",  "poweroff", "netman", "ps2ip",    "dbcman",  "dbcm",
};

bool readString(ByteReader& r, std::string& s) { return getLengthText(r, s, kMaxString); }

}  // namespace

IopModuleRegistry::IopModuleRegistry() {
    // Inserted as they stand, while lookups use moduleKey, so the names in the list must already
    // be lower case and without ".irx".
    for (std::string_view name : kKnownModules) knownModules_.emplace(name);
}

// Replaces the earlier providers rather than adding to them. A name without a usable key is
// dropped, since an empty key must not match anything.
void IopModuleRegistry::setProviders(std::span<const std::string_view> names) {
    providerModules_.clear();
    for (std::string_view name : names) {
        std::string key = moduleKey(name);
        if (!key.empty()) providerModules_.insert(std::move(key));
    }
}

// One loaded name is enough, and an emulated or a physical load counts alike. A service that lists
// no names is enabled from the start.
bool IopModuleRegistry::isEnabled(std::span<const std::string_view> names) const {
    if (names.empty()) return true;
    for (std::string_view name : names) {
        auto it = loadCounts_.find(moduleKey(name));
        if (it != loadCounts_.end() && it->second != 0) return true;
    }
    return false;
}

IopModuleLoadResult IopModuleRegistry::registerHle(std::string_view guestPath) {
    IopModuleLoadResult result;  // ok, -1, -1
    const std::string key = moduleKey(guestPath);
    // A module that is neither built in nor provided is no error here: the result keeps its
    // initial values and nothing is recorded.
    if (key.empty() || (!knownModules_.count(key) && !providerModules_.count(key))) return result;
    int32_t id;
    if (auto it = idByName_.find(key); it != idByName_.end()) {
        id = it->second;
        // A repeated load keeps its id, even from another folder: the second load of "sio2man"
        // returns the first one's id with a loadCount of 2.
        ++modulesById_[id].loadCount;
    } else {
        id = nextId_;
        if (id < 1) return result;  // the id space is used up
        // INT32_MAX is the last id given out. Adding 1 to it would overflow, so 0 is stored
        // instead and the test above refuses further new modules; those already known can still be
        // loaded.
        nextId_ = id == INT32_MAX ? 0 : id + 1;
        modulesById_.try_emplace(id, ModuleRecord{key, 1, false});
        idByName_.try_emplace(key, id);
    }
    countLoad(key);
    result.moduleId = id;
    result.result = 0;
    return result;
}

// The caller supplies the id, and a record already held under it is replaced with a loadCount of
// 1. The name is not entered in idByName_, so a later registerHle of the same module does not pick
// up this id.
void IopModuleRegistry::recordPhysical(int32_t id, std::string_view guestPath) {
    const std::string key = moduleKey(guestPath);
    if (id < 1 || key.empty()) return;
    modulesById_[id] = ModuleRecord{key, 1, true};
    countLoad(key);
}

// A key seen for the first time starts at 0 and becomes 1.
void IopModuleRegistry::countLoad(const std::string& key) { ++loadCounts_[key]; }

uint32_t IopModuleRegistry::loadCount(const std::string& key) const {
    auto it = loadCounts_.find(key);
    return it == loadCounts_.end() ? 0 : it->second;
}

// Forgets the loads but keeps the known and provider names, so the same modules can be registered
// again, with ids starting over at kFirstEmulatedId.
void IopModuleRegistry::reset() {
    modulesById_.clear();
    idByName_.clear();
    loadCounts_.clear();
    nextId_ = kFirstEmulatedId;
}

bool IopModuleRegistry::saveState(std::vector<uint8_t>& out, std::string* error) const {
    // Every distinct module path adds a record; a registry the reader would refuse makes
    // the save refuse, since the load counts decide which services are enabled.
    if (!stateCountsFit(error,
                        {{"IOP module records", modulesById_.size()},
                         {"IOP module names", idByName_.size()},
                         {"IOP module load counts", loadCounts_.size()}},
                        kMaxEntries))
        return false;
    size_t longest = 0;
    for (const auto& [key, count] : loadCounts_) longest = std::max(longest, key.size());
    for (const auto& [id, rec] : modulesById_) longest = std::max(longest, rec.name.size());
    for (const auto& [key, id] : idByName_) longest = std::max(longest, key.size());
    // Keys come from guest paths and can be of any length. Testing the longest one before the
    // writer exists means a refused save adds nothing to `out`.
    if (longest > kMaxString) return refuseStateSave(error, "IOP module key bytes", longest, kMaxString);
    ByteWriter w(out);
    w.u32(kPieceVersion);
    // Ids are stored as their unsigned bit pattern, and parseState casts them back.
    w.u32(static_cast<uint32_t>(nextId_));
    w.u32(static_cast<uint32_t>(modulesById_.size()));
    for (const auto& [id, rec] : modulesById_) {
        w.u32(static_cast<uint32_t>(id));
        putLengthText(w, rec.name);
        w.u32(rec.loadCount);
        w.u8(rec.physical ? 1 : 0);
    }
    w.u32(static_cast<uint32_t>(idByName_.size()));
    for (const auto& [key, id] : idByName_) {
        putLengthText(w, key);
        w.u32(static_cast<uint32_t>(id));
    }
    w.u32(static_cast<uint32_t>(loadCounts_.size()));
    for (const auto& [key, count] : loadCounts_) {
        putLengthText(w, key);
        w.u32(count);
    }
    return true;
}

// Reads the layout saveState writes: version, next id, then the three tables, each behind its own
// count. `state` and `cursor` are assigned only at the end, so a failure part-way leaves both as
// they were.
bool IopModuleRegistry::parseState(const uint8_t* data, size_t size, size_t& cursor, SavedState& state) {
    if (!data || cursor > size) return false;
    ByteReader r(data, size, cursor);
    uint32_t version, nextId, n;
    if (!r.u32(version) || version != kPieceVersion || !r.u32(nextId)) return false;
    SavedState parsed;
    parsed.nextId = static_cast<int32_t>(nextId);
    // The count is limited before the loop, which bounds the work a damaged piece can cause.
    if (!r.u32(n) || n > kMaxEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id, count;
        uint8_t physical;
        ModuleRecord rec;
        if (!r.u32(id) || !readString(r, rec.name) || !r.u32(count) || !r.u8(physical)) return false;
        rec.loadCount = count;
        rec.physical = physical != 0;
        parsed.modulesById.try_emplace(static_cast<int32_t>(id), std::move(rec));  // the first one wins
    }
    if (!r.u32(n) || n > kMaxEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        std::string key;
        uint32_t id;
        if (!readString(r, key) || !r.u32(id)) return false;
        parsed.idByName.try_emplace(std::move(key), static_cast<int32_t>(id));
    }
    if (!r.u32(n) || n > kMaxEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        std::string key;
        uint32_t count;
        if (!readString(r, key) || !r.u32(count)) return false;
        parsed.loadCounts.try_emplace(std::move(key), count);
    }
    state = std::move(parsed);
    cursor = r.position();
    return true;
}

// Has no way to report failure, so it must be given a state that parseState has filled. The known
// and provider names are not part of it and stay as they are.
void IopModuleRegistry::commitState(SavedState&& state) {
    modulesById_ = std::move(state.modulesById);
    idByName_ = std::move(state.idByName);
    loadCounts_ = std::move(state.loadCounts);
    nextId_ = state.nextId;
}

bool IopModuleRegistry::loadState(const uint8_t* data, size_t size, size_t& cursor) {
    SavedState state;
    // Parsing moves a copy, so the caller's cursor advances only after the new state is in place.
    size_t at = cursor;
    if (!parseState(data, size, at, state)) return false;
    commitState(std::move(state));
    cursor = at;
    return true;
}

}  // namespace qorv::iop
