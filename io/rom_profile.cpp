#include "io/rom_profile.h"

RomProfileRegistry::RomProfileRegistry() = default;

// Until the rom0: device exists every title gets the one generic profile, which has
// no files to install.
bool selectRomProfile(RomProfileRegistry& registry, const RomProfileRequest& request, std::string& error) {
    (void)request;
    error.clear();
    registry.setSelected("generic");
    return true;
}
