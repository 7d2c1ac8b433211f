// The check every save-chunk fuzz target makes: a reader fed any bytes either refuses
// them, leaving its cursor at 0 and the component saving exactly what it saved before,
// or accepts them into a state whose own save loads back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace lqfuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Returns whether the input was accepted. `before` is the component's save from before
// the input; on acceptance `saved` is the save of the accepted state and `resaved` the
// save after loading `saved` back, left for the caller to compare as tightly as its
// format allows.
template <class Component>
bool refusedUnchangedOrReloads(Component& component, const uint8_t* data, size_t size, std::vector<uint8_t>& before,
                               std::vector<uint8_t>& saved, std::vector<uint8_t>& resaved) {
    component.saveState(before);
    size_t cursor = 0;
    if (!component.loadState(data, size, cursor)) {
        require(cursor == 0);
        std::vector<uint8_t> after;
        component.saveState(after);
        require(after == before);
        return false;
    }
    require(cursor <= size);
    component.saveState(saved);
    size_t again = 0;
    require(component.loadState(saved.data(), saved.size(), again) && again == saved.size());
    component.saveState(resaved);
    return true;
}

}  // namespace lqfuzz
