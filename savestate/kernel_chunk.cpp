// KERN: the "KRN1" container of the library-stub pieces. Each piece carries its own
// version word and length checks; the order below is the file format.

#include <cstring>

#include "input/pad_state_block.h"
#include "io/cdvd_state_piece.h"
#include "io/memcard_state_piece.h"
#include "io/vag_capture.h"
#include "iop/sif/sif_command.h"
#include "kernel/sif_rpc_state.h"
#include "movie/mpeg_state.h"
#include "platform/byte_stream.h"
#include "platform/state_limits.h"
#include "savestate/machine_state.h"
#include "stubs/libc/file_streams.h"
#include "stubs/sce/dma_stubs.h"
#include "stubs/sce/gs_stubs.h"
#include "stubs/sce/libsd_stubs.h"

namespace {
constexpr uint32_t kKernelChunkVersion = 1;
}

bool buildKernelStateChunk(std::vector<uint8_t>& out, std::string* error) {
    ByteWriter w(out);
    w.bytes("KRN1", 4);
    w.u32(kKernelChunkVersion);
    if (!ps2_stubs::sifRpcStateSave(out)) {
        if (error) *error = "save state refused: the SIF RPC tables are beyond what a state can hold";
        return false;
    }
    fioVagCaptureStateSave(out);
    if (!ps2_stubs::sifStateSave(out, error)) return false;
    if (!cdvdStateSave(out, error)) return false;
    memcardStateSave(out);
    ps2_stubs::dmaStubStateSave(out);
    ps2_stubs::gsStubStateSave(out);
    ps2_stubs::libcFileStateSave(out);
    ps2_stubs::libsdSaveState(out);
    PadSaveState(out);
    return true;
}

bool restoreKernelStateChunk(const uint8_t* data, size_t length, size_t& position) {
    if (position > length || (!data && length != 0)) return false;
    ByteReader r(data, length, position);
    uint32_t version = 0;
    if (!r.tag("KRN1") || !r.u32(version) || version != kKernelChunkVersion) return false;
    // Every piece parses before any of them changes the machine: a piece refused late in
    // the chunk must not leave the earlier ones loaded over a state they do not belong to.
    StateCommits commits;
    size_t pos = r.position();
    if (!ps2_stubs::sifRpcStateRestore(data, length, pos, &commits)) return false;
    if (!fioVagCaptureStateRestore(data, length, pos, &commits)) return false;
    if (!ps2_stubs::sifStateRestore(data, length, pos, &commits)) return false;
    if (!cdvdStateRestore(data, length, pos, &commits)) return false;
    if (!memcardStateRestore(data, length, pos, &commits)) return false;
    uint64_t wide = pos;
    if (!ps2_stubs::dmaStubStateRestore(data, length, wide, &commits)) return false;
    if (!ps2_stubs::gsStubStateRestore(data, length, wide, &commits)) return false;
    pos = static_cast<size_t>(wide);
    if (!ps2_stubs::libcFileStateRestore(data, length, pos, &commits)) return false;
    wide = pos;
    if (!ps2_stubs::libsdLoadState(data, length, wide, &commits)) return false;
    pos = static_cast<size_t>(wide);
    if (!PadLoadState(data, length, pos, &commits)) return false;
    commits.run();
    mpegResetAll();
    position = pos;
    return true;
}
