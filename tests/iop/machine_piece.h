#pragma once
// Loading a whole machine piece into another IOP machine, as the IOP0 chunk reader does:
// parse it all, require that nothing is left over, then commit.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iop/machine/iop_emulator.h"

namespace qorv::iop::test {

inline ::testing::AssertionResult loadsWholePiece(detail::IopEmulator& machine, const std::vector<uint8_t>& piece) {
    size_t position = 0;
    auto pending = machine.parseIopState(piece.data(), piece.size(), position);
    if (!pending) return ::testing::AssertionFailure() << "the piece was refused";
    if (position != piece.size())
        return ::testing::AssertionFailure() << "the read stopped at " << position << " of " << piece.size();
    machine.commitIopState(std::move(pending));
    return ::testing::AssertionSuccess();
}

}  // namespace qorv::iop::test
