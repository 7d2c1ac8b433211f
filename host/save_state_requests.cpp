/*
 * Builds slot paths as root folder, game folder and slot file, and tells whether a request is
 * still under way.
 */
#include "host/save_state_requests.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "host/host_env.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"

std::string sanitizeSaveStateGameName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // Unsigned, and compared by ASCII range, so the result ignores the locale and UTF-8 bytes
    // above 127 are dropped: "my game.elf" becomes "mygame_elf".
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == '.')
            out.push_back('_');
    }
    return out.empty() ? std::string("ps2game") : out;
}

std::string currentGameName(const PS2Runtime& runtime) {
    if (!runtime.loadedModules.empty() && !runtime.loadedModules.front().name.empty())
        return runtime.loadedModules.front().name;
    return getIoPathConfig().bootExecutable.filename().string();
}

std::string saveStateRootDirectory() {
    if (std::string dir = envText(host_env::kSaveStateDir); !dir.empty()) return dir;
    return (userDataDirectory() / "savestates").string();
}

std::string PS2Runtime::saveStateSlotPath(int slot) const {
    // Slot 0 becomes 1 and 150 becomes 99, so out-of-range numbers share a file with a real slot.
    slot = std::clamp(slot, 1, 99);
    std::filesystem::path p = std::filesystem::path(saveStateRootDirectory()) /
                              sanitizeSaveStateGameName(currentGameName(*this)) /
                              ("slot" + std::to_string(slot) + ".ps2state");
    return p.string();
}

bool saveStateRequestPending(PS2Runtime& runtime) {
    // The operation alone is not enough, as serving can still be set when it is 0; one lock reads
    // both together.
    std::lock_guard<std::mutex> lock(runtime.saveStateRequest.mutex);
    return runtime.saveStateRequest.operation != 0 || runtime.saveStateRequest.serving;
}
