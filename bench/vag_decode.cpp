// VAG decoding beside a plain memcpy of the PCM it produces (compare the times): a
// 1 MiB image (about 3.7 s of sound at 22050 Hz, what the guest's longest voice files
// hold) decodes when the guest closes the file, on the game thread, so it should stay
// under half a frame (8 ms). Each sample waits for the one before it (the prediction
// filter), so the decoder runs at the latency of that chain, not at memory speed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/vag_decoder.h"

namespace {

std::vector<uint8_t> makeImage() {
    constexpr uint32_t kBlocks = (1u << 20) / 16;
    std::vector<uint8_t> img(48 + size_t{kBlocks} * 16);
    std::memcpy(img.data(), "VAGp", 4);
    const uint32_t size = kBlocks * 16;
    for (int i = 0; i < 4; ++i) img[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    uint32_t x = 46;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        uint8_t* block = img.data() + 48 + size_t{b} * 16;
        block[0] = static_cast<uint8_t>(((b % 5) << 4) | (4 + b % 6));
        for (int i = 2; i < 16; ++i) {
            x = x * 1103515245u + 12345u;
            block[i] = static_cast<uint8_t>(x >> 24);
        }
    }
    return img;
}

void BM_DecodeVag(benchmark::State& state) {
    const std::vector<uint8_t> img = makeImage();
    std::vector<int16_t> pcm;
    uint32_t rate = 0;
    for (auto _ : state) {
        decodeVag(img.data(), static_cast<uint32_t>(img.size()), pcm, rate);
        benchmark::DoNotOptimize(pcm.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
}
BENCHMARK(BM_DecodeVag)->Unit(benchmark::kMicrosecond);

// Reference: copying the decoded samples once.
void BM_MemcpyDecodedPcm(benchmark::State& state) {
    const size_t bytes = (size_t{1} << 20) / 16 * 28 * 2;
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyDecodedPcm)->Unit(benchmark::kMicrosecond);

}  // namespace
