#pragma once
// The IRX fixtures that tests/CMakeLists.txt builds with the mipsel cross tools: the
// module image and its symbol list ("name hex-value" lines, the module's own offsets).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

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
#endif

}  // namespace qorv::iop::test
