#include "io/cdvd_state.h"

#include <cstdlib>

#include "app/app_env.h"
#include "runtime/io_paths.h"

CdvdState& cdvdState() {
    // Never destroyed: guest threads may still reach the layer while the process exits.
    static CdvdState* state = new CdvdState();
    return *state;
}

std::recursive_mutex& cdvdStateMutex() {
    static std::recursive_mutex* mutex = new std::recursive_mutex();
    return *mutex;
}

void cdvdResetState() {
    CdvdLock lock(cdvdStateMutex());
    cdvdState() = CdvdState{};
}

std::filesystem::path cdvdConfiguredImagePath() { return getIoPathConfig().discImage; }

bool cdvdVerboseLogs() {
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}
