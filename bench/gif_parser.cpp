// GIF packet parser throughput into a backend that does nothing: a 10^6-vertex
// ST-RGBAQ-XYZ2 triangle strip (batched, and drawn vertex by vertex), and A+D register
// writes. The console's GIF bus moves about 1.18 GB/s; the parser has to beat that by
// a wide margin on one core.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_core.h"
#include "gs/null_raster_backend.h"

namespace {

class NullBackend final : public NullRasterBackend {
public:
    void drawPrimitive(const GSDrawRecord& r) override { benchmark::DoNotOptimize(r.vertices[0].x); }
    void drawTriangleBatch(const GSDrawState&, const GSVertex* v, uint32_t n) override {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(n);
    }
    bool clearRect(const GSDrawContext&, uint32_t) override { return true; }
};

void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

constexpr uint32_t kStripVertices = 1000000;
constexpr uint32_t kMaxLoops = 0x7FFF;

// The strip as PACKED tags of ST, RGBAQ, XYZ2 (at most 32767 loops each).
std::vector<uint8_t> stripPacket() {
    std::vector<uint8_t> p;
    p.reserve(size_t(kStripVertices) * 48 + 16 * (kStripVertices / kMaxLoops + 1));
    uint32_t left = kStripVertices, i = 0;
    while (left) {
        const uint32_t n = left < kMaxLoops ? left : kMaxLoops;
        put64(p, n | (uint64_t(3) << 60));
        put64(p, 0x2 | (0x1 << 4) | (0x5 << 8)); // ST, RGBAQ, XYZ2
        for (uint32_t k = 0; k < n; ++k, ++i) {
            put64(p, floatBits(0.001f * (i & 1023)) | (uint64_t(floatBits(0.5f)) << 32));
            put64(p, floatBits(1.0f));
            put64(p, (i & 0xFF) | (uint64_t(0x40) << 32));
            put64(p, 0x80 | (uint64_t(0x80) << 32));
            put64(p, ((i * 16) & 0xFFFF) | (uint64_t((i & 1) * 256) << 32));
            put64(p, 0x1000 + (i & 0xFFFF));
        }
        left -= n;
    }
    return p;
}

std::unique_ptr<GSCore> makeCore(uint32_t primType) {
    auto core = std::make_unique<GSCore>();
    core->setBackend(std::make_unique<NullBackend>());
    core->writeRegisterLocked(0x00, primType);
    return core;
}

void runStrip(benchmark::State& state, uint32_t primType) {
    const std::vector<uint8_t> packet = stripPacket();
    auto core = makeCore(primType);
    for (auto _ : state) core->processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
    state.counters["vertices/s"] =
        benchmark::Counter(double(state.iterations()) * kStripVertices, benchmark::Counter::kIsRate);
}

// Batched: one drawTriangleBatch per tag.
void BM_TriStripBatched(benchmark::State& state) { runStrip(state, 4); }
BENCHMARK(BM_TriStripBatched)->Unit(benchmark::kMillisecond);

// The same data as a line strip: every vertex goes through the kick and drawPrimitive.
void BM_LineStripPerVertex(benchmark::State& state) { runStrip(state, 2); }
BENCHMARK(BM_LineStripPerVertex)->Unit(benchmark::kMillisecond);

// A+D writes of drawing-state registers (each bumps the state generation).
void BM_AdWrites(benchmark::State& state) {
    constexpr uint32_t kWrites = 30000;
    const uint8_t addresses[] = {0x47, 0x42, 0x4C, 0x4E, 0x40, 0x18, 0x08, 0x14};
    std::vector<uint8_t> packet;
    put64(packet, kWrites | (uint64_t(1) << 60));
    put64(packet, 0xE);
    for (uint32_t i = 0; i < kWrites; ++i) {
        put64(packet, i * 0x9E3779B97F4A7C15ull);
        put64(packet, addresses[i % 8]);
    }
    auto core = makeCore(3);
    for (auto _ : state) core->processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
    state.counters["writes/s"] = benchmark::Counter(double(state.iterations()) * kWrites, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdWrites)->Unit(benchmark::kMicrosecond);

}  // namespace
