// Splits a save state into fuzz seeds: the whole file for the save-state reader, each
// chunk payload for the target that reads it, the SPU2 block out of IOP0, every piece
// of the kernel chunk, cut where its own reader stops, and LZ4 blocks of guest memory
// and the kernel chunk.
//
// usage: make_fuzz_seeds STATE OUT_DIR [CARD0_DIR]
// Writes OUT_DIR/<target>/sample-<name>.bin. CARD0_DIR is the memory-card folder of the
// run that saved the state, so the card piece's open files reopen where they were.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input/pad_state_block.h"
#include "io/cdvd_state_piece.h"
#include "io/memcard_state_piece.h"
#include "io/vag_capture.h"
#include "iop/sif/sif_command.h"
#include "kernel/sif_rpc_state.h"
#include "runtime/io_paths.h"
#include "savestate/lz4_block.h"
#include "savestate/machine_state.h"
#include "savestate/save_state_file.h"

namespace fs = std::filesystem;

namespace {

fs::path outDir;

void writeSeed(const std::string& target, const std::string& name, const uint8_t* data, size_t size) {
    const fs::path dir = outDir / target;
    fs::create_directories(dir);
    std::ofstream(dir / ("sample-" + name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The bytes from the first `tag` on, for a block found by its own tag.
void writeTagged(const std::string& target, const std::vector<uint8_t>& chunk, const char* tag) {
    for (size_t at = 0; at + 4 <= chunk.size(); ++at)
        if (std::memcmp(chunk.data() + at, tag, 4) == 0) {
            writeSeed(target, tag, chunk.data() + at, chunk.size() - at);
            return;
        }
    std::fprintf(stderr, "make_fuzz_seeds: no %s block\n", tag);
}

// An LZ4 seed: up to 64 KiB of a chunk from `at` compressed by the state writer's codec,
// behind the harness's u16 destination length and prefix byte.
void writeLz4(const std::string& name, const std::vector<uint8_t>& chunk, size_t at) {
    if (at >= chunk.size()) return;
    const size_t n = std::min<size_t>(chunk.size() - at, 0xFFFF);
    std::vector<uint8_t> seed = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x80};
    std::vector<uint8_t> block;
    if (!compressLz4Block(chunk.data() + at, n, block)) return;
    seed.insert(seed.end(), block.begin(), block.end());
    writeSeed("lz4_block", name, seed.data(), seed.size());
}

using PieceReader = bool (*)(const uint8_t*, size_t, size_t&, StateCommits*);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_fuzz_seeds STATE OUT_DIR [CARD0_DIR]\n");
        return 2;
    }
    outDir = argv[2];
    if (argc > 3) {
        IoPathConfig paths = getIoPathConfig();
        paths.mc0Folder = argv[3];
        setIoPathConfig(paths);
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SaveStateFile file;
    std::string error;
    if (!readSaveStateBytes(bytes.data(), bytes.size(), file, &error)) {
        std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // The reader's seed: the same state without its large chunks (memory, GS, the
    // thumbnail), written by the state writer, so it stays inside the fuzz input size.
    SaveStateFile small = file;
    std::erase_if(small.chunks, [](const SaveStateChunk& c) { return c.data.size() > 16384; });
    small.header.chunkCount = static_cast<uint32_t>(small.chunks.size());
    const fs::path smallPath = outDir / "small.ps2state";
    if (!writeSaveStateFile(smallPath, small, &error)) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", error.c_str());
        return 1;
    }
    std::ifstream smallIn(smallPath, std::ios::binary);
    // The reader's harness takes a first byte of its own: 0 seals nothing again.
    std::vector<uint8_t> whole(1, 0);
    whole.insert(whole.end(), std::istreambuf_iterator<char>(smallIn), std::istreambuf_iterator<char>());
    writeSeed("save_state_reader", "state", whole.data(), whole.size());
    fs::remove(smallPath);

    for (const SaveStateChunk& c : file.chunks) {
        const std::vector<uint8_t>& d = c.data;
        // Guest memory from where the sample's code is loaded.
        if (c.id == kChunkMemory) writeLz4("MEM0", d, 0x100000);
        if (c.id == kChunkKernel) writeLz4("KERN", d, 0);
        if (c.id == kChunkGs) writeSeed("gs_state", "GS00", d.data(), d.size());
        if (c.id == kChunkVu0) writeSeed("vu_state", "VU00", d.data(), d.size());
        if (c.id == kChunkVu1) writeSeed("vu_state", "VU10", d.data(), d.size());
        if (c.id == kChunkFiles) writeSeed("file_table_state", "VFS0", d.data(), d.size());
        if (c.id == kChunkIop) {
            writeSeed("iop_state", "IOP0", d.data(), d.size());
            writeTagged("spu2_state", d, "2UPS");
        }
        if (c.id != kChunkKernel) continue;
        writeTagged("pad_state", d, "PAD1");
        // The pieces have no length of their own: each one ends where its reader stops.
        const struct {
            const char* target;
            PieceReader read;
        } pieces[] = {
            {"sif_rpc_state", ps2_stubs::sifRpcStateRestore}, {"vag_capture_state", fioVagCaptureStateRestore},
            {"sif_command_state", ps2_stubs::sifStateRestore}, {"cdvd_state", cdvdStateRestore},
            {"memcard_state", memcardStateRestore},
        };
        size_t at = 8;
        for (const auto& piece : pieces) {
            const size_t start = at;
            if (!piece.read(d.data(), d.size(), at, nullptr)) {
                std::fprintf(stderr, "make_fuzz_seeds: the %s piece does not read back\n", piece.target);
                return 1;
            }
            writeSeed(piece.target, "KRN1", d.data() + start, at - start);
        }
    }
    return 0;
}
