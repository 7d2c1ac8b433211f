// The folder the file-reopening fuzz targets give their readers as host, CD and memory
// card roots (LQ_FUZZ_FILES, in the build folder): the sample guest's seed run uses the
// same folders, so the paths its pieces name are there to reopen.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace lqfuzz {

inline std::filesystem::path fuzzFiles(const char* sub) {
    const std::filesystem::path p = std::filesystem::path(LQ_FUZZ_FILES) / sub;
    std::filesystem::create_directories(p);
    return p;
}

// A small file for a reader to reopen, left as it is when the seed run already wrote it.
inline void fuzzFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (std::filesystem::exists(path)) return;
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace lqfuzz
