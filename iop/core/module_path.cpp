/*
 * Splits a guest path into device kind, device name and relative path, and reduces it further to
 * the short key under which a module is known. parseModulePath picks the device and then lets
 * normalizeModulePath tidy the rest; moduleKeyOf works on that result. The functions keep no
 * state.
 */
#include "iop/core/module_path.h"

#include <cctype>

namespace qorv::iop {

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
// can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is lower-cased, so the prefix must already be in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

struct DevicePrefix {
    std::string_view prefix;
    ModuleDeviceKind kind;
    std::string_view device;
};

// Longer prefixes of one device family first: "host0:" before "host:".
constexpr DevicePrefix kPrefixes[] = {
    {"host0:", ModuleDeviceKind::Host, "host0"},   {"host:", ModuleDeviceKind::Host, "host"},
    {"cdrom0:", ModuleDeviceKind::Cdrom, "cdrom0"}, {"cdrom:", ModuleDeviceKind::Cdrom, "cdrom"},
    {"mc0:", ModuleDeviceKind::Mc, "mc0"},          {"rom0:", ModuleDeviceKind::Rom, "rom0"},
};

}  // namespace

void normalizeModulePath(std::string& path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    const size_t first = path.find_first_not_of('/');
    // A path made up of slashes alone becomes empty.
    path.erase(0, first == std::string::npos ? path.size() : first);
    if (path.empty()) return;
    // Only the last ';' counts: "A;B;1" becomes "A;B".
    const size_t semi = path.rfind(';');
    if (semi == std::string::npos || semi + 1 == path.size()) return;
    for (size_t i = semi + 1; i < path.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(path[i]))) return;
    path.resize(semi);
}

ModulePath parseModulePath(std::string_view text) {
    ModulePath out;
    if (text.empty()) return out;
    bool matched = false;
    for (const DevicePrefix& p : kPrefixes) {
        if (!startsWithNoCase(text, p.prefix)) continue;
        out.kind = p.kind;
        out.device = p.device;
        out.path = std::string(text.substr(p.prefix.size()));
        matched = true;
        break;
    }
    if (!matched) {
        // Reached after the device prefixes have failed. Returning here skips normalisation, so
        // the host path keeps its backslashes. "C:a.irx", with no separator, does not qualify and
        // ends as None below.
        if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
            (text[2] == '/' || text[2] == '\\')) {
            out.kind = ModuleDeviceKind::Native;
            out.device = "native";
            out.path = std::string(text);
            return out;
        }
        if (text.find(':') != std::string_view::npos) return out;
        out.kind = ModuleDeviceKind::Cdrom;
        out.device = "cdrom0";
        out.path = std::string(text);
    }
    normalizeModulePath(out.path);
    return out;
}

// "cdrom0:\MODULES\SIO2MAN.IRX;1" is parsed to "MODULES/SIO2MAN.IRX" and ends as "sio2man".
// Backslashes are converted again because Native paths arrive unnormalised, and lower-casing comes
// before the ending is compared so that ".IRX" matches. A file named just ".irx" keeps its name.
std::string moduleKeyOf(const ModulePath& path) {
    if (path.kind == ModuleDeviceKind::None) return {};
    std::string name = path.path;
    for (char& c : name)
        if (c == '\\') c = '/';
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) c = lower(c);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".irx") == 0) name.resize(name.size() - 4);
    return name;
}

std::string moduleKey(std::string_view text) { return moduleKeyOf(parseModulePath(text)); }

}  // namespace qorv::iop
