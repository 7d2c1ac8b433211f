#pragma once
// The IRX fixtures built by tools/make_irx_fixture.py: the module image and its symbol
// table ("name hex-value" lines).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#ifdef LQ_IRX_FIXTURE_DIR
namespace qorv::iop::test {

inline std::vector<uint8_t> fixture(const std::string& file) {
    std::ifstream f(std::string(LQ_IRX_FIXTURE_DIR) + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::map<std::string, uint32_t> meta(const std::string& file) {
    std::map<std::string, uint32_t> m;
    std::ifstream f(std::string(LQ_IRX_FIXTURE_DIR) + "/" + file);
    std::string key, value;
    while (f >> key >> value) m[key] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    return m;
}

}  // namespace qorv::iop::test
#endif
