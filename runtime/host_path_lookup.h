#pragma once
// Host files below a root folder: the lexical rule for the relative part, the sorted
// folder listing every walk of the host file system uses, and the walk that matches
// guest names (upper case) against a case-sensitive host file system.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The relative part, normalised lexically (single dots dropped, each name folded with a
// following ".."), must not be absolute, name a drive, or still climb out with "..".
bool isRelativeHostPathSafe(const std::string& relative);

// The entries of one folder sorted by name: every walk of the host file system meets
// them in the same order, whatever order the file system lists them in.
std::vector<std::filesystem::directory_entry> sortedFolderEntries(const std::filesystem::path& folder, bool& ok);

// Walks `relative` below `root` component by component, each matched exactly or else by
// ASCII case; `out` is the deepest path reached. Returns the number of components matched.
size_t cdvdMatchPathCaseInsensitive(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    std::filesystem::path& out);
