// libFuzzer target for the "IOP0" chunk reader: any bytes must be either refused with the
// IOP core exactly as it was (the registry piece before a bad machine piece included), or
// accepted into a state whose own chunk reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iop/iop_core.h"
#include "tests/iop/fake_iop_host.h"

#include "tools/fuzz/state_fuzz_checks.h"

namespace {

using lqfuzz::require;

qorv::iop::IopCore& fuzzCore() {
    static qorv::iop::test::FakeIopHost host;
    static qorv::iop::IopCore* core = [] {
        auto* c = new qorv::iop::IopCore(host);
        c->loadModule("cdrom0:\\MODULES\\MCSERV.IRX;1", nullptr, 0);
        c->loadModule("rom0:SIO2MAN", nullptr, 0);
        c->advanceEeCycles(12345);
        return c;
    }();
    return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qorv::iop::IopCore& core = fuzzCore();
    std::vector<uint8_t> before, saved, resaved;
    if (!lqfuzz::refusedUnchangedOrReloads(core, data, size, before, saved, resaved)) return 0;
    require(resaved.size() == saved.size());
    // Put the seeded state back for the next input.
    size_t back = 0;
    require(core.loadState(before.data(), before.size(), back));
    return 0;
}
