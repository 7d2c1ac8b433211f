#include "io/guest_file_table.h"

#include <filesystem>

bool GuestFileTable::isRelativePathSafe(const std::string& relative) {
    const std::filesystem::path p = std::filesystem::path(relative).lexically_normal();
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}
