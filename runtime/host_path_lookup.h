#pragma once
// Host files below a root folder: the lexical rule for the relative part, the lexical
// rule for a path below a root, the sorted folder listing every walk of the host file
// system uses, and the walk that matches guest names (upper case) against a
// case-sensitive host file system.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The relative part, normalised lexically (single dots dropped, each name folded with a
// following ".."), must not be absolute, name a drive, or still climb out with "..".
bool isRelativeHostPathSafe(const std::string& relative);

// `p` without the empty last element a trailing separator leaves ("a/b/" -> "a/b"), so
// that a folder compares equal however it was written; a bare root ("/") stays itself.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path p);

// What a trailing separator on the path being tested means: nothing (the default), or an
// element of its own, so that "root/" counts as something below "root".
enum class PathEnd { Trimmed, AsWritten };

// True when `path` lies strictly below `root`, both taken lexically (normalised, the
// root's trailing separator dropped): the root's elements begin the path's, element for
// element, and at least one element follows, none of them "..". The root itself is not
// below itself, and neither is a sibling whose name begins with the root's ("mc0x"
// beside "mc0").
bool isStrictlyBelowRoot(const std::filesystem::path& root, const std::filesystem::path& path,
                         PathEnd pathEnd = PathEnd::Trimmed);
// The elements of `path` below `root` by that rule; empty when it is not strictly below.
std::filesystem::path relativeBelowRoot(const std::filesystem::path& root, const std::filesystem::path& path);

// The entries of one folder sorted by name: every walk of the host file system meets
// them in the same order, whatever order the file system lists them in.
std::vector<std::filesystem::directory_entry> sortedFolderEntries(const std::filesystem::path& folder, bool& ok);

// Walks `relative` below `root` component by component, each matched exactly or else by
// ASCII case; `out` is the deepest path reached. Returns the number of components matched.
size_t cdvdMatchPathCaseInsensitive(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    std::filesystem::path& out);
