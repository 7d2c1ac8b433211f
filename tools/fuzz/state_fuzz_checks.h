// The check every save-chunk fuzz target makes: a reader fed any bytes either refuses
// them, leaving its cursor at 0 and the component saving exactly what it saved before,
// or accepts them into a state whose own save loads back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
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

namespace lqfuzz {

// A save piece kept in free functions (writer appends, reader takes data, size and a read
// position) seen as a component, so the check above applies to it.
template <auto Save, auto Restore, class Position = size_t>
struct PieceFunctions {
    // Writers that can refuse take an error line, readers a list of deferred commits: the
    // piece alone passes neither.
    void saveState(std::vector<uint8_t>& out) {
        if constexpr (std::is_invocable_v<decltype(Save), std::vector<uint8_t>&>)
            Save(out);
        else
            Save(out, nullptr);
    }
    bool loadState(const uint8_t* data, size_t size, size_t& cursor) {
        Position at = cursor;
        bool ok = false;
        if constexpr (std::is_invocable_v<decltype(Restore), const uint8_t*, size_t, Position&>)
            ok = Restore(data, size, at);
        else
            ok = Restore(data, size, at, nullptr);
        cursor = static_cast<size_t>(at);
        return ok;
    }
};

// How tightly a reloaded piece's save must match the first: byte for byte, or (a piece
// that writes a hash table in its iteration order, which a reload may change) in size.
enum class Resave { sameBytes, sameSize };

// The whole check for a piece: refused unchanged, or accepted into a state that saves,
// loads and saves again to the same bytes (or size).
template <class Component>
void checkPiece(Component& component, const uint8_t* data, size_t size, Resave match = Resave::sameBytes) {
    std::vector<uint8_t> before, saved, resaved;
    if (!refusedUnchangedOrReloads(component, data, size, before, saved, resaved)) return;
    require(match == Resave::sameBytes ? resaved == saved : resaved.size() == saved.size());
}

}  // namespace lqfuzz
