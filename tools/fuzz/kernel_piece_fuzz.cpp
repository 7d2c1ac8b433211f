// libFuzzer targets for the pieces of the kernel save-state chunk that live in free
// functions: one binary per piece, chosen at build time by LQ_FUZZ_PIECE (only that
// piece's code is linked). Any bytes must be either refused with the piece's state
// exactly as it was, or accepted into a state whose own piece loads back and saves again
// to the same bytes (the same size for the pieces that write hash tables in their
// iteration order).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/pad_state_block.h"
#include "io/cdvd_state_piece.h"
#include "io/vag_capture.h"
#include "iop/sif/sif_command.h"
#include "kernel/sif_rpc_state.h"

#include "tools/fuzz/state_fuzz_checks.h"

namespace {

template <int Id>
struct PieceOf;
#define LQ_FUZZ_PIECE_OF(id, save, restore, resave)                    \
    template <>                                                        \
    struct PieceOf<id> {                                               \
        using Type = lqfuzz::PieceFunctions<save, restore>;            \
        static constexpr lqfuzz::Resave kResave = lqfuzz::Resave::resave; \
    };
LQ_FUZZ_PIECE_OF(1, ps2_stubs::sifRpcStateSave, ps2_stubs::sifRpcStateRestore, sameSize)
LQ_FUZZ_PIECE_OF(2, fioVagCaptureStateSave, fioVagCaptureStateRestore, sameSize)
LQ_FUZZ_PIECE_OF(3, ps2_stubs::sifStateSave, ps2_stubs::sifStateRestore, sameSize)
LQ_FUZZ_PIECE_OF(4, cdvdStateSave, cdvdStateRestore, sameBytes)
LQ_FUZZ_PIECE_OF(5, PadSaveState, PadLoadState, sameBytes)
#undef LQ_FUZZ_PIECE_OF

using Piece = PieceOf<LQ_FUZZ_PIECE>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Piece::Type piece;
    lqfuzz::checkPiece(piece, data, size, Piece::kResave);
    return 0;
}
