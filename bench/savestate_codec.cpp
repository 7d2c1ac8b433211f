// The save-state codec and checksums on a synthetic machine state of about 40 MiB,
// each beside its reference on the same bytes in the same run: our compressor against
// LZ4_compress_default (both ratios printed as counters), our strict decoder against
// LZ4_decompress_safe, CRC-32 against zlib's crc32, FNV-1a-64 against a memcpy.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "tests/savestate/synthetic_state.h"

namespace {

// Builds one synthetic input and one compressed block per compressor on first use, keeps them in
// function statics, and runs the timed cases on those shared bytes. Both blocks derive from
// state(), so the decoders must give back exactly state().size() bytes. Rates count uncompressed
// bytes throughout, which makes compressing, decompressing, hashing and copying comparable. The
// benchmark parameter is called s because state() is the input here.
const std::vector<uint8_t>& state() {
    static const std::vector<uint8_t> s = savestate_test::syntheticMachineState();
    return s;
}

const std::vector<uint8_t>& ourBlock() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> out;
        compressLz4Block(state().data(), state().size(), out);
        return out;
    }();
    return b;
}

const std::vector<char>& theirBlock() {
    static const std::vector<char> b = [] {
        // LZ4_compressBound gives the worst-case block size, so incompressible input still fits.
        // The casts are needed because liblz4 takes its sizes as int.
        std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(state().size()))));
        int n = LZ4_compress_default(reinterpret_cast<const char*>(state().data()), out.data(),
                                     static_cast<int>(state().size()), static_cast<int>(out.size()));
        // n is the number of bytes written. The vector is cut to it because the decoders take
        // theirBlock().size() as the exact length of the block.
        out.resize(static_cast<size_t>(n));
        return out;
    }();
    return b;
}

// Counts input bytes, not block bytes: ten iterations over a 40 MiB state count as 400 MiB however
// small the block is.
void setBytes(benchmark::State& s) { s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * state().size())); }

void BM_CompressOurs(benchmark::State& s) {
    state();  // the input is made before the timing starts
    std::vector<uint8_t> out;
    for (auto _ : s) {
        compressLz4Block(state().data(), state().size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(s);
    // Uncompressed size over compressed size, so 40 MiB packed into 10 MiB gives 4 and higher is
    // better. out still holds the block from the last pass.
    s.counters["ratio"] = double(state().size()) / double(out.size());
}
BENCHMARK(BM_CompressOurs)->Unit(benchmark::kMillisecond);

void BM_CompressLiblz4Default(benchmark::State& s) {
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(state().size()))));
    int n = 0;
    for (auto _ : s) {
        n = LZ4_compress_default(reinterpret_cast<const char*>(state().data()), out.data(),
                                 static_cast<int>(state().size()), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(s);
    // out stays at its worst-case size in this case, so the ratio has to use n, the length of the
    // last block.
    s.counters["ratio"] = double(state().size()) / double(n);
}
BENCHMARK(BM_CompressLiblz4Default)->Unit(benchmark::kMillisecond);

void BM_DecompressOurs(benchmark::State& s) {
    std::vector<uint8_t> out(state().size());
    const std::vector<uint8_t>& block = ourBlock();  // made before the timing starts
    for (auto _ : s) {
        if (!decompressLz4Block(block.data(), block.size(), out.data(), out.size()))
            s.SkipWithError("refused");
        // Makes the compiler assume that memory is read here, so the decoded bytes count as used
        // although nothing looks at them.
        benchmark::ClobberMemory();
    }
    setBytes(s);
}
BENCHMARK(BM_DecompressOurs)->Unit(benchmark::kMillisecond);

void BM_DecompressLiblz4Safe(benchmark::State& s) {
    std::vector<char> out(state().size());
    // The same block as in BM_DecompressOurs, so both decoders work through the same sequence of
    // literals and matches.
    const std::vector<uint8_t>& block = ourBlock();
    for (auto _ : s) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), out.data(),
                                    static_cast<int>(block.size()), static_cast<int>(out.size()));
        // liblz4 returns the decoded length, or a negative number for a malformed block, so this
        // one comparison catches both a failure and a short result.
        if (n != static_cast<int>(out.size())) s.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    setBytes(s);
}
BENCHMARK(BM_DecompressLiblz4Safe)->Unit(benchmark::kMillisecond);

// Both decoders on liblz4's own block as well.
void BM_DecompressOursTheirBlock(benchmark::State& s) {
    std::vector<uint8_t> out(state().size());
    // The first call compresses the state here, ahead of the timed loop. The pointer stays valid
    // because the vector is a static that is not changed afterwards.
    const auto* b = reinterpret_cast<const uint8_t*>(theirBlock().data());
    const size_t size = theirBlock().size();
    for (auto _ : s) {
        if (!decompressLz4Block(b, size, out.data(), out.size())) s.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    setBytes(s);
}
BENCHMARK(BM_DecompressOursTheirBlock)->Unit(benchmark::kMillisecond);

void BM_DecompressLiblz4SafeTheirBlock(benchmark::State& s) {
    std::vector<char> out(state().size());
    const std::vector<char>& block = theirBlock();
    for (auto _ : s) {
        int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                    static_cast<int>(out.size()));
        if (n != static_cast<int>(out.size())) s.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    setBytes(s);
}
BENCHMARK(BM_DecompressLiblz4SafeTheirBlock)->Unit(benchmark::kMillisecond);

void BM_Crc32Ours(benchmark::State& s) {
    // The checksum is otherwise unused, so DoNotOptimize keeps the call from being dropped.
    for (auto _ : s) benchmark::DoNotOptimize(crc32Update(state().data(), state().size(), 0));
    setBytes(s);
}
BENCHMARK(BM_Crc32Ours)->Unit(benchmark::kMillisecond);

void BM_Crc32Zlib(benchmark::State& s) {
    // The leading :: names zlib's function in the global namespace. Its running value starts at 0,
    // as in the case above.
    for (auto _ : s) benchmark::DoNotOptimize(::crc32(0, state().data(), static_cast<uInt>(state().size())));
    setBytes(s);
}
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond);

void BM_Fnv1a64(benchmark::State& s) {
    // FNV-1a takes one byte at a time and each multiply needs the result before it, so expect it
    // to run well below the memcpy.
    for (auto _ : s) benchmark::DoNotOptimize(fnv1a64(state().data(), state().size()));
    setBytes(s);
}
BENCHMARK(BM_Fnv1a64)->Unit(benchmark::kMillisecond);

void BM_MemcpyStateBytes(benchmark::State& s) {
    std::vector<uint8_t> out(state().size());
    for (auto _ : s) {
        std::memcpy(out.data(), state().data(), out.size());
        benchmark::ClobberMemory();
    }
    setBytes(s);
}
BENCHMARK(BM_MemcpyStateBytes)->Unit(benchmark::kMillisecond);

}  // namespace
