#pragma once
// Guest device paths (cdrom0:\MODULES\SIO2MAN.IRX;1, host0:/irx/foo.irx, rom0:SIO2MAN):
// the one parser shared by the IOP core, the guest file table, the module-load requests
// and the IOP file layer. The device prefix is matched without regard to case; the path
// keeps the guest's case (case-insensitive matching is the host-file lookup's job).

#include <cstdint>
#include <string>
#include <string_view>

namespace qorv::iop {

enum class ModuleDeviceKind : int32_t { None = 0, Host = 1, Cdrom = 2, Mc = 3, Rom = 4, Native = 5 };

struct ModulePath {
    ModuleDeviceKind kind = ModuleDeviceKind::None;
    std::string device;  // "host0", "host", "cdrom0", "cdrom", "mc0", "rom0", "native"
    std::string path;    // device-relative, normalised (Native: the whole text, as given)
};

// '\' to '/', leading '/' dropped, a trailing ";<digits>" version cut ("A.IRX;1" ->
// "A.IRX"; "A.IRX;" and "A;B" stay).
void normalizeModulePath(std::string& path);

// host0: host: cdrom0: cdrom: mc0: rom0: by prefix; "X:/" or "X:\" a host drive path
// (Native); no ':' at all is a disc path (cdrom0); any other ':' is None.
ModulePath parseModulePath(std::string_view text);

// Lower-cased file name without folders and without a ".irx" ending; "" for None.
std::string moduleKeyOf(const ModulePath& path);
std::string moduleKey(std::string_view text);

}  // namespace qorv::iop
