#pragma once
// The rom0: files. There is no ROM image: the files live in memory, "ROMVER" always,
// plus the files of the ROM profile chosen for the booted title. Used on GameThread only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a profile selection matches against, as the ELF loader builds it.
struct RomTitleMatch {
    std::string elfName;   // the boot ELF path after its last '/' or '\'
    uint32_t entryPoint = 0;
    uint32_t elfCrc32 = 0;  // 0 when the ELF could not be read
};
using RomProfileRequest = RomTitleMatch;

struct RomProfile {
    std::string id;
    std::string label;
    std::string elfName;      // empty matches any
    uint32_t entryPoint = 0;  // 0 matches any
    uint32_t elfCrc32 = 0;    // 0 matches any
    std::map<std::string, std::vector<uint8_t>> files;
};

// The process-wide profile list; nothing in the system adds to it yet.
void addRomProfile(RomProfile profile);
void clearRomProfiles();

// The normalised rom0: name: a "rom0:" prefix (any case) and leading separators dropped,
// '\' made '/', letters lower-cased ("ROM0:\ROMVER" -> "romver").
std::string romFileKey(std::string_view name);

class RomProfileRegistry {
public:
    RomProfileRegistry();
    // Stores "0200AC20040614" under "romver".
    void romverContents();
    void installProfileFiles(const RomProfile& profile);
    void clear() { files_.clear(); }
    size_t fileCount() const { return files_.size(); }
    // A copy of the file's bytes; false with `out` emptied when it is not held.
    bool readRomFile(std::string_view name, std::vector<uint8_t>& out) const;

private:
    std::unordered_map<std::string, std::vector<uint8_t>> files_;
};

inline bool readRomFile(const RomProfileRegistry& registry, std::string_view name, std::vector<uint8_t>& out) {
    return registry.readRomFile(name, out);
}

// Resets the files to "ROMVER" and installs the best-scoring matching profile's files.
// Two best profiles with the same score are ambiguous: false with `error` set and
// "ROMVER" alone.
bool selectRomProfile(RomProfileRegistry& registry, const RomTitleMatch& match, std::string& error);
