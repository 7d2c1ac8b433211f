#pragma once
// The one shape of every IOP-side save-state piece: parseState reads the whole piece
// into a pending object without touching the live one (null when it does not parse),
// commitState applies it. readStatePiece is the two in one, moving `position` past the
// piece only on success.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qorv::iop::detail {

template <typename Object>
bool readStatePiece(Object& object, const uint8_t* data, size_t size, size_t& position) {
    size_t p = position;
    auto pending = object.parseState(data, size, p);
    if (!pending) return false;
    object.commitState(std::move(pending));
    position = p;
    return true;
}

}  // namespace qorv::iop::detail
