#pragma once
// ROM profiles: the rom0: files and version a booted title expects.

#include <cstdint>
#include <string>
#include <vector>

struct RomProfileRequest {
    std::string executableName;
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0;
};

class RomProfileRegistry {
public:
    RomProfileRegistry();
    // The profile chosen by the last selectRomProfile call.
    const std::string& selectedName() const { return selected_; }
    void setSelected(std::string name) { selected_ = std::move(name); }

private:
    std::string selected_;
};

// Chooses the ROM profile of the booted title and installs its rom0: files; false
// with `error` filled when no profile can be configured.
bool selectRomProfile(RomProfileRegistry& registry, const RomProfileRequest& request, std::string& error);
