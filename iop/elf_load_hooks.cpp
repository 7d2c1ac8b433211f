/*
 * Keeps one process-wide list of callbacks and runs those that fit the executable just loaded.
 * Registration appends to the list under its mutex; a run works on a copy, reduces the path to its
 * file name and tests each entry against name, entry point and CRC. All filters of an entry must
 * agree, and one left at its default is skipped.
 */
#include "iop/elf_load_hooks.h"

#include <cctype>
#include <utility>

ElfLoadHookRegistry& elfLoadHookRegistry() {
    static ElfLoadHookRegistry registry;
    return registry;
}

void registerElfLoadHook(ElfLoadHook hook) {
    ElfLoadHookRegistry& registry = elfLoadHookRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.hooks.push_back(std::move(hook));
}

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string pathFileName(const std::string& path) {
    size_t rootEnd = 0;
    // A drive letter ("C:") is a root name; the separators right after it belong to the root.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) rootEnd = 2;
    while (rootEnd < path.size() && isSeparator(path[rootEnd])) ++rootEnd;
    // "C:\game\boot.elf" has its root end at 3 and its last separator at 7, so start becomes 8 and
    // the result is "boot.elf".
    size_t start = rootEnd;
    for (size_t i = rootEnd; i < path.size(); ++i) {
        if (isSeparator(path[i])) start = i + 1;
    }
    if (start >= path.size()) return path;
    return path.substr(start);
}

void runElfLoadHooks(PS2Runtime& runtime, const std::string& elfPath, uint32_t entry, uint32_t crc,
                     bool crcValid) {
    std::vector<ElfLoadHook> hooks;
    {
        ElfLoadHookRegistry& registry = elfLoadHookRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // The mutex is not recursive: a callback that registers another hook would deadlock if the
        // lock were still held.
        hooks = registry.hooks;
    }
    if (hooks.empty()) return;
    const std::string name = pathFileName(elfPath);
    for (const ElfLoadHook& hook : hooks) {
        if (!hook.callback) continue;
        if (!hook.moduleName.empty() && !equalsIgnoringCase(hook.moduleName, name)) continue;
        if (hook.entry != 0 && hook.entry != entry) continue;
        // An unknown CRC rules out each hook that asks for one, even if the numbers happen to be
        // equal.
        if (hook.crc != 0 && (!crcValid || hook.crc != crc)) continue;
        hook.callback(runtime);
    }
}
