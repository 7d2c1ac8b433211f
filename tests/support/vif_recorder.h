#pragma once
// A VIF decoder that decodes nothing: it records what PS2Memory hands each unit (the
// pointer as given and a copy of the bytes) and can run a hook after each input.

#include <functional>
#include <vector>

#include "runtime/vif_decoder.h"

namespace lqtest {

class VifRecorder : public VifDecoder {
public:
    struct Input {
        int unit;
        const uint8_t* data;
        std::vector<uint8_t> bytes;
    };

    void decode(int unit, const uint8_t* data, uint32_t size) override {
        inputs.push_back({unit, data, {data, data + size}});
        if (after) after(unit);
    }
    // Every unit's bytes in arrival order.
    std::vector<uint8_t> concatenated() const {
        std::vector<uint8_t> all;
        for (const Input& in : inputs) all.insert(all.end(), in.bytes.begin(), in.bytes.end());
        return all;
    }

    std::vector<Input> inputs;
    std::function<void(int unit)> after;
};

}  // namespace lqtest
