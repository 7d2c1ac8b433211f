#pragma once
// Which IOP modules the emulation accepts without a physical IRX, the ids it hands out
// and how often each module was loaded. A high-level service counts as enabled once one
// of its module names has been loaded, so the load counts decide which SIDs the IOP
// core serves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iop/iop_types.h"

namespace qorv::iop {

class IopModuleRegistry {
public:
    struct ModuleRecord {
        std::string name;  // module key
        uint32_t loadCount = 0;
        bool physical = false;  // loaded from a physical IRX
    };
    static constexpr int32_t kFirstEmulatedId = 0x40000000;

    // Everything the save-state piece carries; parsed completely before any of it is used.
    struct SavedState {
        int32_t nextId = kFirstEmulatedId;
        std::unordered_map<int32_t, ModuleRecord> modulesById;
        std::unordered_map<std::string, int32_t> idByName;
        std::unordered_map<std::string, uint32_t> loadCounts;
    };

    IopModuleRegistry();

    // Replaces the provider set with the non-empty module keys of the names.
    void setProviders(std::span<const std::string_view> names);
    // True for an empty list or when one name's key has a non-zero load count.
    bool isEnabled(std::span<const std::string_view> names) const;
    // Accepts a known or provided module by emulation: ids from 0x40000000 up, the same
    // id again for the same key. Failure: {ok, -1, -1}.
    IopModuleLoadResult registerHle(std::string_view guestPath);
    // A physical IRX loaded under `id` (> 0): its record is {key, 1, true}.
    void recordPhysical(int32_t id, std::string_view guestPath);
    void countLoad(const std::string& key);
    // Forgets records, ids and counts; the known and provider sets stay.
    void reset();

    // Appends nothing and fails with the refusal line in `error` when a table or a key
    // is beyond what parseState accepts.
    bool saveState(std::vector<uint8_t>& out, std::string* error = nullptr) const;
    // Parses the piece at data[cursor] into `state`; cursor moves past it only on success.
    static bool parseState(const uint8_t* data, size_t size, size_t& cursor, SavedState& state);
    void commitState(SavedState&& state);
    // parseState then commitState; the registry is unchanged on failure.
    bool loadState(const uint8_t* data, size_t size, size_t& cursor);

    const std::unordered_map<int32_t, ModuleRecord>& modules() const { return modulesById_; }
    uint32_t loadCount(const std::string& key) const;
    int32_t nextId() const { return nextId_; }
    bool isKnown(const std::string& key) const { return knownModules_.count(key) != 0; }
    bool isProvider(const std::string& key) const { return providerModules_.count(key) != 0; }
    // Tests only: moves the id counter (for exhaustion).
    void setNextIdForTest(int32_t id) { nextId_ = id; }

private:
    std::unordered_set<std::string> knownModules_;
    std::unordered_set<std::string> providerModules_;
    std::unordered_map<int32_t, ModuleRecord> modulesById_;
    std::unordered_map<std::string, int32_t> idByName_;
    std::unordered_map<std::string, uint32_t> loadCounts_;
    int32_t nextId_ = kFirstEmulatedId;
};

}  // namespace qorv::iop
