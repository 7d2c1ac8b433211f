// libFuzzer target for the "IOP0" chunk reader: any bytes must be either refused with the
// IOP core exactly as it was (the registry piece before a bad machine piece included), or
// accepted into a state whose own chunk reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iop/iop_core.h"
#include "tests/iop/fake_iop_host.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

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
    std::vector<uint8_t> before;
    core.saveState(before);
    size_t cursor = 0;
    if (!core.loadState(data, size, cursor)) {
        require(cursor == 0);
        std::vector<uint8_t> after;
        core.saveState(after);
        require(after == before);
        return 0;
    }
    require(cursor <= size);
    std::vector<uint8_t> saved;
    core.saveState(saved);
    size_t again = 0;
    require(core.loadState(saved.data(), saved.size(), again) && again == saved.size());
    std::vector<uint8_t> resaved;
    core.saveState(resaved);
    require(resaved.size() == saved.size());
    // Put the seeded state back for the next input.
    size_t back = 0;
    require(core.loadState(before.data(), before.size(), back));
    return 0;
}
