#pragma once
// The one-step load of a save-state piece for components that parse a whole piece into
// a pending object first: nothing changes and the position stays unless it all parsed.

#include <cstddef>
#include <cstdint>

namespace qorv::iop::detail {

template <typename Component>
bool parseAndCommitPiece(Component& component, const uint8_t* data, size_t size, size_t& position) {
    size_t p = position;
    auto pending = component.parseState(data, size, p);
    if (!pending) return false;
    component.commitState(std::move(pending));
    position = p;
    return true;
}

}  // namespace qorv::iop::detail
