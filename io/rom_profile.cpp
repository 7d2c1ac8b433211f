/*
 * Keeps a process-wide list of ROM profiles and fills a registry of in-memory ROM files from the
 * one that best fits a title. Profiles have to be added before selectRomProfile runs, because it
 * scores a copy of the list taken at that moment. It puts the built-in romver in first, so a
 * profile that has its own romver replaces it.
 */
#include "io/rom_profile.h"

#include <mutex>

#include "runtime/guest_strings.h"

namespace {

struct RomProfileList {
    std::mutex mutex;
    std::vector<RomProfile> profiles;
};

RomProfileList& romProfileList() {
    // Built on first use, so profiles can be added even during static initialisation.
    static RomProfileList list;
    return list;
}


constexpr char kRomver[] = "0200AC20040614";

}  // namespace

void addRomProfile(RomProfile profile) {
    RomProfileList& list = romProfileList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.profiles.push_back(std::move(profile));
}

void clearRomProfiles() {
    RomProfileList& list = romProfileList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.profiles.clear();
}

// Installing and reading share this key: "ROM0:\Dir\FILE" and "dir/file" both become "dir/file".
std::string romFileKey(std::string_view name) {
    if (name.size() >= 5 && equalsIgnoringAsciiCase(name.substr(0, 5), "rom0:")) name.remove_prefix(5);
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    std::string key(name);
    for (char& c : key) c = c == '\\' ? '/' : asciiLower(c);
    return key;
}

RomProfileRegistry::RomProfileRegistry() { romverContents(); }

void RomProfileRegistry::romverContents() {
    // The terminating zero is left out, giving 14 bytes.
    files_["romver"] = std::vector<uint8_t>(kRomver, kRomver + sizeof(kRomver) - 1);
}

void RomProfileRegistry::installProfileFiles(const RomProfile& profile) {
    for (const auto& [name, bytes] : profile.files) files_[romFileKey(name)] = bytes;
}

bool RomProfileRegistry::readRomFile(std::string_view name, std::vector<uint8_t>& out) const {
    const auto it = files_.find(romFileKey(name));
    if (it == files_.end()) {
        out.clear();
        return false;
    }
    out = it->second;
    return true;
}

bool selectRomProfile(RomProfileRegistry& registry, const RomTitleMatch& match, std::string& error) {
    registry.clear();
    registry.romverContents();
    std::vector<RomProfile> profiles;
    {
        RomProfileList& list = romProfileList();
        std::lock_guard<std::mutex> lock(list.mutex);
        // Copied so that scoring runs without the lock; best and tie point into this copy.
        profiles = list.profiles;
    }
    const RomProfile* best = nullptr;
    const RomProfile* tie = nullptr;
    int bestScore = -1;
    // A field that is set must match or the profile is dropped; an unset one is ignored. Name plus
    // CRC scores 2 and beats name alone with 1, while a profile with nothing set scores 0 and
    // serves as a fallback.
    for (const RomProfile& p : profiles) {
        int score = 0;
        if (!p.elfName.empty()) {
            if (!equalsIgnoringAsciiCase(p.elfName, match.elfName)) continue;
            score = 1;
        }
        if (p.entryPoint != 0) {
            if (p.entryPoint != match.entryPoint) continue;
            ++score;
        }
        if (p.elfCrc32 != 0) {
            if (p.elfCrc32 != match.elfCrc32) continue;
            ++score;
        }
        if (score > bestScore) {
            best = &p;
            // A better score ends any tie among weaker profiles.
            tie = nullptr;
            bestScore = score;
        } else if (score == bestScore) {
            tie = &p;
        }
    }
    // No match is not an error: the registry then holds romver alone.
    if (!best) return true;
    if (tie) {
        error = "ambiguous ROM profiles '" + best->label + ":" + best->id + "' and '" + tie->label + ":" + tie->id + "'";
        return false;
    }
    registry.installProfileFiles(*best);
    return true;
}
