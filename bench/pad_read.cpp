// One pad read on port 0 (host snapshot copied, 24 binding lists copied and evaluated,
// reply assembled) against its reference, a plain copy of the host snapshot: the read
// should cost a small multiple of that copy, so the game thread's two reads a frame
// never hold up the main thread's polling.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <mutex>

#include "input/pad_host_snapshot.h"
#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_reply.h"

namespace {

void setUp() {
    PadResetLayerForTest();
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        p.open = 1;
        p.analog = 1;
        p.pressure = 1;
    }
    PadHostSnapshot s;
    s.windowReady = 1;
    s.focused = 1;
    s.devices[0].connected = 1;
    s.keys['W'] = 1;
    s.keys['X'] = 1;
    PadPublishHostSnapshot(s);
}

void BM_PadReadPort0(benchmark::State& state) {
    setUp();
    std::array<uint8_t, 32> reply{};
    for (auto _ : state) {
        padReadReply(0, 0, reply.data(), 0x1000);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_PadReadPort0);

void BM_HostSnapshotCopy(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        PadHostSnapshot copy = PadCopyHostSnapshot();
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(BM_HostSnapshotCopy);

}  // namespace
