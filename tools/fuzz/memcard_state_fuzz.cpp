// libFuzzer target for the memory-card piece of the kernel save-state chunk, with card 0
// and card 1 in the build folder: any bytes must be either refused with the store as it
// was, or accepted (its files reopened) into a store whose own piece loads back and
// saves again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "io/memcard_state_piece.h"
#include "runtime/io_paths.h"

#include "tools/fuzz/fuzz_files.h"
#include "tools/fuzz/state_fuzz_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    IoPathConfig paths = getIoPathConfig();
    paths.mc0Folder = lqfuzz::fuzzFiles("mc0");
    setIoPathConfig(paths);
    lqfuzz::fuzzFile(memoryCardRootDir(0) / "SAMPLE" / "SAVE.DAT", "card zero");
    lqfuzz::fuzzFile(memoryCardRootDir(1) / "icon.sys", "card one");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lqfuzz::PieceFunctions<memcardStateSave, memcardStateRestore> piece;
    lqfuzz::checkPiece(piece, data, size);
    return 0;
}
