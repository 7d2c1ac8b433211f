#pragma once
// A process-wide count per name behind one mutex, for reports that stop after a number
// of lines (the unimplemented-stub reporter, the size clamp). Never cleared.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ps2_stubs {

class NameCounter {
public:
    // The name's count after this call (1 the first time).
    uint32_t bump(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++counts_[name];
    }

private:
    std::mutex mutex_;
    std::map<std::string, uint32_t> counts_;
};

}  // namespace ps2_stubs
