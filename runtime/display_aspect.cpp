// The display aspect the runtime presents, and the word to whoever shows the picture
// that it may have changed.
#include "runtime/display_aspect.h"

#include <atomic>

#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr float kAspect43 = 1.3333334f;
constexpr float kAspectMax = 3.5555556f;

std::atomic<DisplayAspectListener> gAspectListener{nullptr};

}  // namespace

float PS2Runtime::displayAspectRatio() const {
    if (aspectMode_ == 0) return kAspect43;
    if (!overlayRegistry().empty() && !inGameplay_) return kAspect43;
    switch (aspectMode_) {
    case 1: return 1.6f;
    case 2: return 1.7777778f;
    case 3: return 2.3888888f;
    case 4: {
        const float a = automaticAspect_;
        if (a > kAspectMax) return kAspectMax;
        if (a >= kAspect43) return a;
        return kAspect43;  // below the minimum, and NaN
    }
    default: return kAspect43;
    }
}

void setDisplayAspectListener(DisplayAspectListener listener) {
    gAspectListener.store(listener, std::memory_order_release);
}

void notifyDisplayAspectChanged(PS2Runtime& runtime) {
    if (DisplayAspectListener listener = gAspectListener.load(std::memory_order_acquire)) listener(runtime);
}
