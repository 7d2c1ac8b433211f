/*
 * Keeps one mutex-guarded, process-wide list that registration edits and snapshots copy out.
 */
#include "runtime/save_state_extensions.h"

#include <mutex>

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<SaveStateExtension> list;
};
Registry& registry() {
    // Built on first use, so static initialisers in other source files can register in any order.
    static Registry r;
    return r;
}
}  // namespace

void registerSaveStateExtension(const SaveStateExtension& extension) {
    if (extension.name.empty() || !extension.save || !extension.load) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (SaveStateExtension& e : r.list) {
        if (e.name == extension.name) {
            // Overwriting in place keeps the entry's original position in the order.
            e = extension;
            return;
        }
    }
    r.list.push_back(extension);
}

std::vector<SaveStateExtension> snapshotSaveStateExtensions() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.list;
}
