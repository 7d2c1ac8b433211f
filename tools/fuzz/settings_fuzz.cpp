// libFuzzer target for the settings reader: any bytes must parse without a crash, and
// every field must come out inside the range the reader promises to its consumers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings_file.h"
#include "tools/fuzz/settings_invariants.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    HostSettings s;
    parseSettingsText(text, s);
    require(settings_invariants::firstViolation(s).empty());

    // The shared helpers see the same bytes as one value.
    int a = 0, b = 0;
    float f = 0.0f;
    if (parseIntChecked(text, -1000, 1000, a)) require(a >= -1000 && a <= 1000);
    if (parseFloatChecked(text, 0.0f, 1.0f, f)) require(f >= 0.0f && f <= 1.0f);
    if (parseWindowSize(text, a, b)) require(a >= 640 && a <= 7680 && b >= 480 && b <= 4320);
    parseBool(text, true);
    return 0;
}
