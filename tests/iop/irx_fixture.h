#pragma once
// The IRX fixtures that tests/CMakeLists.txt builds with the mipsel cross tools: the
// module image and its symbol list ("name hex-value" lines, the module's own offsets),
// and a test base that loads one into a machine and calls its functions by name.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"

namespace qorv::iop::test {

#ifdef LQ_IRX_FIXTURE_DIR
inline std::vector<uint8_t> irxFixture(const std::string& file) {
    std::ifstream f(std::string(LQ_IRX_FIXTURE_DIR) + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::map<std::string, uint32_t> irxSymbols(const std::string& file) {
    std::map<std::string, uint32_t> m;
    std::ifstream f(std::string(LQ_IRX_FIXTURE_DIR) + "/" + file);
    std::string key, value;
    while (f >> key >> value) m[key] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    return m;
}

// A machine on `Host` with the fixture module `name`.irx loaded by loadModule.
template <typename Host>
struct IrxModuleTest : ::testing::Test {
    Host host;
    detail::IopEmulator machine{host};
    std::map<std::string, uint32_t> sym;
    uint32_t base = 0, gp = 0;

    void loadModule(const std::string& name) {
        sym = irxSymbols(name + ".txt");
        const IopModuleLoadResult r = machine.loadIrx(name + ".irx", irxFixture(name + ".irx"), nullptr, 0);
        ASSERT_GT(r.moduleId, 0);
        base = machine.modules().at(static_cast<uint32_t>(r.moduleId)).base;
        gp = base + sym.at("_gp");
    }
    uint32_t at(const std::string& symbol) const { return base + sym.at(symbol); }
    uint32_t call(const std::string& symbol, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        return machine.executor().call(at(symbol), a0, a1, a2, 0, gp);
    }
    uint32_t word(uint32_t address) { return machine.memory().read32(address); }
};
#endif

}  // namespace qorv::iop::test
