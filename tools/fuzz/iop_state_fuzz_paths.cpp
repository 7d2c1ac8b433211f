// The two path rules the IOP file library resolves host paths with, for the IOP-state
// fuzz target alone: every path is refused, so restoring a fuzzed ioman piece reopens
// no host file (the piece is then refused whole, as a vanished file would make it).
#include <filesystem>
#include <string>

#include "runtime/host_path_lookup.h"

bool isRelativeHostPathSafe(const std::string&) { return false; }

size_t cdvdMatchPathCaseInsensitive(const std::filesystem::path&, const std::filesystem::path&,
                                    std::filesystem::path&) {
    return 0;
}
