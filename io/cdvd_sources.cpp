// The disc image and the sector read shared by every CD path.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include "app/app_env.h"
#include "io/cdvd.h"
#include "runtime/guest_strings.h"
#include "runtime/host_path_lookup.h"

namespace fs = std::filesystem;

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly `length` bytes at `offset`; false on any shortfall.
bool readExact(std::ifstream& in, uint64_t offset, uint8_t* out, uint64_t length) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.good()) return false;
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<uint64_t>(in.gcount()) == length;
}

// Directory walk state. The byte ranges of the directories walked so far (first byte to
// end) never overlap: a directory of a real image has an extent of its own, so a record
// whose extent overlaps one already walked (an ancestor, or another directory's sectors
// in a damaged image) is not walked. That bounds the bytes read and parsed in the whole
// walk, and those held by the open frames, by the image's size.
struct IsoWalk {
    std::ifstream& image;
    CdvdState& state;
    uint64_t imageBytes;
    std::map<uint64_t, uint64_t> walked;

    // Takes the range when it lies in the image and overlaps no directory walked.
    bool claim(uint64_t begin, uint64_t end) {
        if (end > imageBytes) return false;
        auto next = walked.lower_bound(begin);
        if (next != walked.end() && next->first < end) return false;
        if (next != walked.begin() && std::prev(next)->second > begin) return false;
        walked.emplace_hint(next, begin, end);
        return true;
    }
};

void indexDirectory(IsoWalk& walk, uint32_t lbn, uint32_t size, const std::string& parent, int depth) {
    if (size == 0 || size > 0x400000u) return;
    if (depth > kIsoMaxDirectoryDepth) return;
    const uint64_t begin = static_cast<uint64_t>(lbn) * kCdSectorBytes;
    // Past the image the read could not complete; refusing first spares the buffer.
    if (!walk.claim(begin, begin + size)) return;
    std::vector<uint8_t> dir(size);
    if (!readExact(walk.image, begin, dir.data(), size)) return;
    uint64_t d = 0;
    while (d < size) {
        const uint8_t length = dir[d];
        if (length == 0) {
            // The records of a sector never cross into the next: the rest is padding.
            d = (d / kCdSectorBytes + 1) * kCdSectorBytes;
            continue;
        }
        if (d + 33 > size || d + length > size) return;
        const uint8_t* rec = dir.data() + d;
        const uint32_t extent = le32(rec + 2);
        const uint32_t dataLength = le32(rec + 10);
        const uint8_t flags = rec[25];
        const uint8_t n = rec[32];
        if (d + 33 + n > size || n == 0 || (n == 1 && (rec[33] == 0 || rec[33] == 1))) {
            d += length;
            continue;
        }
        std::string name(reinterpret_cast<const char*>(rec + 33), n);
        if (const size_t semi = name.find(';'); semi != std::string::npos) name.resize(semi);
        name = cdvdLowerCase(std::move(name));
        const std::string full = parent.empty() ? name : parent + "/" + name;
        if (flags & 0x02) {
            indexDirectory(walk, extent, dataLength, full, depth + 1);
        } else {
            walk.state.isoPathIndex[full] = IsoExtent{extent, dataLength};
            walk.state.isoLeafIndex.emplace(name, IsoExtent{extent, dataLength});
        }
        d += length;
    }
}

void buildIsoIndex(CdvdState& s, const fs::path& imagePath) {
    std::ifstream image(imagePath, std::ios::binary);
    if (!image.is_open()) return;
    uint8_t pvd[kCdSectorBytes];
    if (!readExact(image, 0x8000, pvd, sizeof pvd)) return;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return;
    std::error_code ec;
    const uintmax_t imageBytes = fs::file_size(imagePath, ec);
    if (ec) return;
    IsoWalk walk{image, s, static_cast<uint64_t>(imageBytes), {}};
    indexDirectory(walk, le32(pvd + 156 + 2), le32(pvd + 156 + 10), std::string(), 0);
    if (envOn(app_env::kProfile) || envOn(app_env::kVerboseLogs))
        std::fprintf(stderr, "[ISO9660] Indexed %zu files from %s\n", s.isoPathIndex.size(), imagePath.string().c_str());
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string cdvdNormalizeGuestPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string lower = cdvdLowerCase(path);
    if (lower.rfind("cdrom0:", 0) == 0) path.erase(0, 7);
    else if (lower.rfind("cdrom:", 0) == 0) path.erase(0, 6);
    size_t start = 0;
    while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
    while (start < path.size() && isBlank(path[start])) ++start;
    size_t end = path.size();
    while (end > start && isBlank(path[end - 1])) --end;
    return cdvdStripVersionSuffix(path.substr(start, end - start));
}

bool cdvdImageSize(uint64_t& sectors) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    const fs::path image = cdvdConfiguredImagePath();
    if (image.empty()) return false;
    if (!s.imageValid || s.imageSizePath != image) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(image, ec);
        s.imageSize = ec ? ~0ull : static_cast<uint64_t>(size);
        s.imageSizePath = image;
        s.imageValid = !ec;
    }
    if (!s.imageValid) return false;
    sectors = s.imageSize / kCdSectorBytes;
    return true;
}

bool cdvdBuildDiscIndex(const fs::path& imagePath, const std::string& guestPath, IsoExtent& out) {
    if (imagePath.empty()) return false;
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    if (!s.isoIndexBuilt || s.isoIndexImagePath != imagePath) {
        s.isoPathIndex.clear();
        s.isoLeafIndex.clear();
        s.isoIndexImagePath = imagePath;
        s.isoIndexBuilt = true;
        buildIsoIndex(s, imagePath);
    }
    std::string key = cdvdLowerCase(cdvdNormalizeGuestPath(guestPath));
    for (char& c : key)
        if (c == '\\') c = '/';
    key.erase(0, key.find_first_not_of('/') == std::string::npos ? key.size() : key.find_first_not_of('/'));
    if (const size_t semi = key.find(';'); semi != std::string::npos) key.resize(semi);
    if (auto it = s.isoPathIndex.find(key); it != s.isoPathIndex.end()) {
        out = it->second;
        return true;
    }
    const size_t slash = key.rfind('/');
    const std::string leaf = slash == std::string::npos ? key : key.substr(slash + 1);
    if (auto it = s.isoLeafIndex.find(leaf); it != s.isoLeafIndex.end()) {
        out = it->second;
        return true;
    }
    return false;
}

bool cdvdLbnResolvable(uint32_t lbn) {
    CdvdLock lock(cdvdStateMutex());
    for (const auto& [key, f] : cdvdState().registeredFiles)
        if (f.baseLbn <= lbn && lbn - f.baseLbn < f.sectors) return true;
    uint64_t sectors = 0;
    return cdvdImageSize(sectors) && lbn < sectors;
}

bool cdvdReadSectors(uint32_t lbn, uint32_t count, uint8_t* destination, uint64_t byteLength) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    for (const auto& [key, f] : s.registeredFiles) {
        if (f.baseLbn <= lbn && lbn - f.baseLbn < f.sectors) {
            // A row's host file must lie below the CD root in use: rows restored from a
            // state made with another root keep their place in the table but read as
            // missing. The host path is tested as it was stored, trailing separator
            // included, so such a row goes on to the host read like any other.
            if (!isStrictlyBelowRoot(cdvdResolvedRoot(), f.hostPath, PathEnd::AsWritten)) {
                if (destination) std::memset(destination, 0, byteLength);
                s.lastError = -1;
                return false;
            }
            return cdvdReadHostFileAt(f.hostPath, static_cast<uint64_t>(lbn - f.baseLbn) * kCdSectorBytes, destination,
                                      byteLength);
        }
    }
    const fs::path image = cdvdConfiguredImagePath();
    if (image.empty()) {
        std::fprintf(stderr, "sceCdRead unresolved LBN 0x%x sectors=%u (no mapped file and no configured CD image)\n",
                     lbn, count);
        s.lastError = -1;
        return false;
    }
    uint64_t sectors = 0;
    if (cdvdImageSize(sectors) && (lbn >= sectors || static_cast<uint64_t>(lbn) + count > sectors)) {
        s.lastError = -1;
        return false;
    }
    return cdvdReadHostFileAt(image, static_cast<uint64_t>(lbn) * kCdSectorBytes, destination, byteLength);
}

bool cdvdReadHostFileAt(const fs::path& path, uint64_t offset, uint8_t* destination, uint64_t length) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    if (!destination) {
        s.lastError = -1;
        return false;
    }
    if (length == 0) {
        s.lastError = 0;
        return true;
    }
    std::memset(destination, 0, length);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        s.lastError = -1;
        return false;
    }
    if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) {
        s.lastError = -1;
        return false;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.good()) {
        s.lastError = -1;
        return false;
    }
    in.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(length));
    s.lastError = 0;
    return true;
}
