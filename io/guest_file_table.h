#pragma once
// The table of guest files opened through the device prefixes.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class GuestFileTable {
public:
    struct Entry {
        int32_t descriptor;
        std::string device;
        std::string path;
    };

    GuestFileTable() = default;

    // The rule for a path below a root folder: the relative part, normalised lexically
    // (single dots dropped, each name folded with a following ".."), must not be
    // absolute, name a drive, or still climb out with "..".
    static bool isRelativePathSafe(const std::string& relative);

    // Snapshot of the open guest files, in no particular order.
    void list(std::vector<Entry>& out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        out = entries_;
    }
    int32_t nextHandle() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextHandle_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int32_t nextHandle_ = 3;
};
