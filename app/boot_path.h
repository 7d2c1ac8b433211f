#pragma once
// Where the guest boot executable is found, and the key its file name gives in the
// known-disc table.

#include <filesystem>
#include <string>

// The boot executable's default location, relative to the folders searched.
inline constexpr const char* kDefaultBootPath = "game/quorvelle-pal/PLIM.01E";

// A non-empty positional path is returned unchanged (not made absolute, not tested).
// Otherwise the default path under the working folder, under the program's folder, the
// bare "PLIM.01E" beside the program, the default path under up to six parents of the
// program's folder; when none exists, the working folder's default path, so the load
// failure names the path that was tried. `programPath` may be null (no argv[0]).
std::filesystem::path resolveBootElfPath(const std::string& positional, const char* programPath);

// The search itself, with both folders given.
std::filesystem::path resolveBootElfPathIn(const std::string& positional, const std::filesystem::path& programFolder,
                                           const std::filesystem::path& workingFolder);

// The running program's folder: from the operating system, else from `programPath`,
// else the working folder.
std::filesystem::path executableDirectory(const char* programPath);

// "SLUS_123.45" -> "SLUS-12345": first '_' becomes '-', first '.' goes, ASCII upper case.
std::string discKeyFromBootFile(std::string name);

// The file-name part of a path as the title shows it: what follows the last '/' or '\'
// after the root and any leading separators.
std::string bootFileNameForTitle(const std::filesystem::path& bootPath);
