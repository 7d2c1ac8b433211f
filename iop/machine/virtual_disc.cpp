/*
 * Presents the host folder set as CD root as an ISO 9660 volume without building an image:
 * descriptors and folder extents are generated in memory, while file contents come from the host
 * files when read. The build scans the tree into nodes_, sizes the folders, numbers the sectors
 * and only then writes the records, which quote those sizes and positions. It runs once until
 * reset. Lookups trigger it, but sector reads do not, so a build must come before them. A read
 * tries the generated sectors first, then the file extents; other sectors inside the volume are
 * zeros.
 */
#include "iop/machine/virtual_disc.h"

#include <algorithm>
#include <cstring>

#include "iop/core/module_path.h"

namespace fs = std::filesystem;

namespace qorv::iop::detail {

namespace {

// With ";1" added a name has at most 202 bytes and its record 236, which still fits the record's
// one-byte length field.
constexpr size_t kMaxNameBytes = 200;
constexpr uint32_t kRecordHeader = 33;
constexpr uint32_t kLargeFileSize = 0xFFFFFFFFu;
constexpr uint32_t kPrimaryDescriptor = 16;
constexpr uint32_t kTerminator = 17;
constexpr uint32_t kRootRecordOffset = 156;

uint8_t asciiUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// The header is 33 bytes, so an even name needs a pad byte to keep the record even: 1 byte of name
// gives 34, 4 bytes give 38.
uint32_t recordLength(size_t identifierLength) {
    const auto n = static_cast<uint32_t>(identifierLength);
    return kRecordHeader + n + ((n & 1) == 0 ? 1 : 0);
}

// Little-endian first, then big-endian: 0x1234 becomes 34 12 12 34.
void writeBothEndian16(uint8_t* d, uint16_t v) {
    d[0] = static_cast<uint8_t>(v);
    d[1] = static_cast<uint8_t>(v >> 8);
    d[2] = static_cast<uint8_t>(v >> 8);
    d[3] = static_cast<uint8_t>(v);
}

// Calls place(offset, index) for every record of a folder's extent (0 ".", 1 "..", then
// the children), none crossing a sector; answers the end of the last record.
template <typename Place>
uint64_t layoutRecords(const VirtualDiscNode& folder, const std::vector<VirtualDiscNode>& nodes, Place place) {
    // The build runs this walk once to measure an extent and again to fill it, so the records
    // always fit the measured size.
    uint64_t offset = 0;
    const size_t count = 2 + folder.children.size();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t length = recordLength(i < 2 ? 1 : nodes[folder.children[i - 2]].isoName.size());
        // With 2048-byte sectors, a 38-byte record due at offset 2030 moves to 2048. The gap stays
        // zero, and a zero length byte sends an ISO 9660 reader on to the next sector.
        if (offset % VirtualDisc::kSectorSize + length > VirtualDisc::kSectorSize)
            offset = (offset / VirtualDisc::kSectorSize + 1) * VirtualDisc::kSectorSize;
        place(offset, i);
        offset += length;
    }
    return offset;
}

// The target must be zeroed beforehand, since the date, the pad byte and other fields are not set
// here. The node's lsn and size must be final.
void writeRecord(uint8_t* at, const VirtualDiscNode& node, const std::string& identifier) {
    at[0] = static_cast<uint8_t>(recordLength(identifier.size()));
    writeBothEndian32(at + 2, node.lsn);
    writeBothEndian32(at + 10, node.size);
    at[25] = node.isDirectory ? 2 : 0;
    writeBothEndian16(at + 28, 1);
    at[32] = static_cast<uint8_t>(identifier.size());
    std::memcpy(at + 33, identifier.data(), identifier.size());
}

// Pads with spaces and writes no terminator; the text must not be longer than width.
void writeText(uint8_t* at, const char* text, size_t width) {
    std::memset(at, ' ', width);
    std::memcpy(at, text, std::strlen(text));
}

}  // namespace

// "Movie.bin" becomes "MOVIE.BIN;1". Each byte from 0x80 up turns into one underscore, so a
// character of two bytes gives two. The cut comes before the version is added, so a long name
// keeps its ";1".
std::string isoNameOf(const fs::path& entry, bool isFolder) {
    std::string name = entry.filename().string();
    for (char& c : name) {
        const auto b = static_cast<uint8_t>(c);
        c = static_cast<char>(b >= 0x80 ? '_' : asciiUpper(b));
    }
    if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
    if (!isFolder && name.find(';') == std::string::npos) name += ";1";
    return name;
}

bool isoNameLess(const fs::path& a, bool aIsFolder, const fs::path& b, bool bIsFolder) {
    const std::string x = isoNameOf(a, aIsFolder), y = isoNameOf(b, bIsFolder);
    if (x != y) return x < y;  // std::string compares bytes as unsigned; a prefix first
    // Host names such as "a.txt" and "A.TXT" share one ISO name; the host name settles their
    // order, which then does not depend on how the host lists the folder.
    return a.filename().string() < b.filename().string();
}

// Drops a version only if digits alone follow the first semicolon: "file.bin;1" gives "FILE.BIN",
// while "A;" and "A;X" keep theirs. Lookups pass both sides through here, so case and version do
// not matter.
std::string normalizeIsoName(std::string_view name) {
    std::string s(name);
    const size_t semi = s.find(';');
    if (semi != std::string::npos && semi + 1 < s.size() &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(semi) + 1, s.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        s.resize(semi);
    for (char& c : s) c = static_cast<char>(asciiUpper(static_cast<uint8_t>(c)));
    return s;
}

// 0x01020304 becomes 04 03 02 01 01 02 03 04.
void writeBothEndian32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        d[i] = static_cast<uint8_t>(v >> (8 * i));
        d[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

VirtualDisc::~VirtualDisc() { closeHandles(); }

void VirtualDisc::closeHandles() {
    for (const OpenFile& f : open_) {
        VirtualDiscNode& node = nodes_[f.node];
        host_.closeHostFile(node.handle);
        node.handle = 0;
    }
    open_.clear();
}

void VirtualDisc::reset() {
    // Has to come before nodes_ is cleared, because open_ refers to its nodes by index.
    closeHandles();
    nodes_.clear();
    generatedSectors_.clear();
    fileExtents_.clear();
    totalSectors_ = 0;
    // Clearing both flags makes the next lookup scan the folder again.
    virtualBuilt_ = virtualReady_ = false;
}

// Adds the folder's entries depth first, each node before its own children. A folder that cannot
// be listed stays in the volume as an empty one.
bool VirtualDisc::scanHostFolder(uint64_t parent, const fs::path& folder) {
    struct Entry {
        fs::path path;
        bool isFolder;
        uint64_t size;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code typeError;
            // The entry's own type: a link is not followed.
            const fs::file_status status = it->symlink_status(typeError);
            if (typeError) continue;
            // Links and special files match neither branch and are left out, so a link back to a
            // parent cannot make the recursion endless.
            if (fs::is_directory(status)) {
                entries.push_back({it->path(), true, 0});
            } else if (fs::is_regular_file(status)) {
                std::error_code sizeError;
                const uintmax_t size = it->file_size(sizeError);
                if (sizeError) continue;
                entries.push_back({it->path(), false, size});
            }
        }
    }
    // The host lists entries in no fixed order; sorting gives the same tree the same sector
    // numbers on every build.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return isoNameLess(a.path, a.isFolder, b.path, b.isFolder);
    });
    for (const Entry& e : entries) {
        VirtualDiscNode node;
        node.hostPath = e.path;
        node.isoName = isoNameOf(e.path, e.isFolder);
        node.parent = parent;
        node.isDirectory = e.isFolder;
        // A record's size field has 32 bits, so a larger file shows, and serves, only its first
        // 0xFFFFFFFF bytes.
        node.size = e.size > 0xFFFFFFFFull ? kLargeFileSize : static_cast<uint32_t>(e.size);
        const uint64_t index = nodes_.size();
        nodes_.push_back(std::move(node));
        // The parent is reached by index, since push_back may have moved the nodes.
        nodes_[parent].children.push_back(index);
        if (e.isFolder && !scanHostFolder(index, e.path)) return false;
    }
    return true;
}

bool VirtualDisc::buildVirtualDisc() {
    if (virtualBuilt_) return virtualReady_;
    // Set before anything can fail, so a missing or unusable root is not tried again until reset.
    virtualBuilt_ = true;
    const std::string root = host_.configuredPath(kIopPathCdRoot);
    if (root.empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(fs::path(root), ec)) return false;  // follows a link to a folder
    nodes_.clear();
    generatedSectors_.clear();
    fileExtents_.clear();
    VirtualDiscNode top;
    top.hostPath = root;
    top.isDirectory = true;
    // The root is node 0, where path lookups start.
    nodes_.push_back(std::move(top));
    if (!scanHostFolder(0, fs::path(root))) return false;

    // Folder sizes depend only on name lengths, so they can be settled before any sector number is
    // known. They are rounded up to whole sectors: records ending at byte 2100 make two sectors of
    // 2048.
    for (VirtualDiscNode& n : nodes_) {
        if (!n.isDirectory) continue;
        const uint64_t end = layoutRecords(n, nodes_, [](uint64_t, size_t) {});
        const uint64_t size = std::max<uint64_t>((end + kSectorSize - 1) / kSectorSize * kSectorSize, kSectorSize);
        n.size = static_cast<uint32_t>(size);
        n.sectorCount = static_cast<uint32_t>(size / kSectorSize);
    }
    // Counted in 64 bits: a volume of more than 2^32 sectors would wrap onto itself.
    uint64_t t = kFirstExtent;
    for (VirtualDiscNode& n : nodes_) {
        if (!n.isDirectory) continue;
        n.lsn = static_cast<uint32_t>(t);
        t += n.sectorCount;
    }
    for (uint64_t i = 0; i < nodes_.size(); ++i) {
        VirtualDiscNode& n = nodes_[i];
        if (n.isDirectory) continue;
        // Tested before the cast below; leaving early keeps t above the limit, so the check after
        // the loop rejects the volume.
        if (t > 0xFFFFFFFFull) break;
        n.lsn = static_cast<uint32_t>(t);
        const uint64_t sectors = (uint64_t{n.size} + kSectorSize - 1) / kSectorSize;
        n.sectorCount = static_cast<uint32_t>(sectors);
        t += sectors;
        // An empty file takes no sectors and shares its lsn with whatever comes next, so it must
        // stay out of the list that fileAt searches.
        if (sectors) fileExtents_.push_back(i);
    }
    if (t > 0xFFFFFFFFull) {
        host_.log(kIopLogError, "[IOP] the CD root folder is too large for one ISO 9660 volume");
        nodes_.clear();
        fileExtents_.clear();
        return false;
    }
    totalSectors_ = static_cast<uint32_t>(std::max<uint64_t>(t, kMinimumSectors));

    // The offsets are those of the ISO 9660 primary volume descriptor; fields not set here stay
    // zero.
    std::array<uint8_t, kSectorSize> pvd{};
    pvd[0] = 1;
    std::memcpy(&pvd[1], "CD001", 5);
    pvd[6] = 1;
    writeText(&pvd[8], "QORVRECOMP", 32);
    writeText(&pvd[40], "QORV VIRTUAL DISC", 32);
    writeBothEndian32(&pvd[80], totalSectors_);
    writeBothEndian16(&pvd[120], 1);
    writeBothEndian16(&pvd[124], 1);
    writeBothEndian16(&pvd[128], kSectorSize);
    writeRecord(&pvd[kRootRecordOffset], nodes_[0], std::string(1, '\0'));
    pvd[881] = 1;
    generatedSectors_[kPrimaryDescriptor] = pvd;
    std::array<uint8_t, kSectorSize> terminator{};
    terminator[0] = 255;
    std::memcpy(&terminator[1], "CD001", 5);
    terminator[6] = 1;
    generatedSectors_[kTerminator] = terminator;

    // Waits until files are numbered too, since a folder's records quote the position of each
    // child.
    for (const VirtualDiscNode& n : nodes_)
        if (n.isDirectory) buildExtent(n);
    virtualReady_ = true;
    return true;
}

void VirtualDisc::buildExtent(const VirtualDiscNode& folder) {
    std::vector<uint8_t> extent(folder.size, 0);
    layoutRecords(folder, nodes_, [&](uint64_t offset, size_t i) {
        uint8_t* at = extent.data() + offset;
        if (i == 0) writeRecord(at, folder, std::string(1, '\0'));
        else if (i == 1) writeRecord(at, nodes_[folder.parent], std::string(1, '\1'));
        else writeRecord(at, nodes_[folder.children[i - 2]], nodes_[folder.children[i - 2]].isoName);
    });
    for (uint32_t k = 0; k < folder.sectorCount; ++k)
        std::memcpy(generatedSectors_[folder.lsn + k].data(), extent.data() + uint64_t{k} * kSectorSize, kSectorSize);
}

// With files at 30 (2 sectors) and 32 (5 sectors), lsn 31 steps back to the first and hits, as 1 <
// 2. For lsn 40 the candidate is the second, but 8 is past its 5 sectors, so the answer is null.
VirtualDiscNode* VirtualDisc::fileAt(uint32_t lsn) {
    // File extents are disjoint and ascending: the last one starting at or below lsn.
    const auto it = std::upper_bound(fileExtents_.begin(), fileExtents_.end(), lsn,
                                     [&](uint32_t x, uint64_t node) { return x < nodes_[node].lsn; });
    if (it == fileExtents_.begin()) return nullptr;
    VirtualDiscNode& n = nodes_[*(it - 1)];
    return lsn - n.lsn < n.sectorCount ? &n : nullptr;
}

// Keeps at most kMaxOpenFiles host files open and closes the least recently used to make room. The
// node must be an element of nodes_, as its index comes from its address; a handle of 0 means
// closed.
bool VirtualDisc::ensureOpen(VirtualDiscNode& node) {
    const auto index = static_cast<uint64_t>(&node - nodes_.data());
    ++useClock_;
    if (node.handle) {
        for (OpenFile& f : open_)
            if (f.node == index) f.lastUse = useClock_;
        return true;
    }
    if (open_.size() >= kMaxOpenFiles) {
        const auto oldest = std::min_element(open_.begin(), open_.end(),
                                             [](const OpenFile& a, const OpenFile& b) { return a.lastUse < b.lastUse; });
        VirtualDiscNode& victim = nodes_[oldest->node];
        host_.closeHostFile(victim.handle);
        victim.handle = 0;
        open_.erase(oldest);
    }
    node.handle = host_.openHostFile(node.hostPath.string());
    if (!node.handle) return false;
    // Listed only once the open has worked, so open_ holds exactly the nodes with a handle.
    open_.push_back({index, useClock_});
    return true;
}

bool VirtualDisc::readVirtualSector(uint32_t lsn, uint8_t* destination) {
    return readVirtualSectors(lsn, 1, destination);
}

// Goes on in runs that each come from one source. On false, the sectors before the failing one are
// already in the destination.
bool VirtualDisc::readVirtualSectors(uint32_t lsn, uint32_t count, uint8_t* destination) {
    uint64_t done = 0;
    while (done < count) {
        // Summed in 64 bits, so a read near the top of the range fails instead of wrapping to
        // sector 0.
        const uint64_t x64 = uint64_t{lsn} + done;
        uint8_t* out = destination + done * kSectorSize;
        if (x64 > 0xFFFFFFFFull) {
            std::memset(out, 0, kSectorSize);
            return false;
        }
        const auto x = static_cast<uint32_t>(x64);
        if (const auto g = generatedSectors_.find(x); g != generatedSectors_.end()) {
            std::memcpy(out, g->second.data(), kSectorSize);
            ++done;
            continue;
        }
        VirtualDiscNode* node = fileAt(x);
        if (!node) {
            std::memset(out, 0, kSectorSize);
            // A gap inside the volume, such as the padding up to the minimum size, reads as zeros
            // and succeeds; from totalSectors_ on the read fails.
            if (x >= totalSectors_) return false;
            ++done;
            continue;
        }
        if (!ensureOpen(*node)) return false;
        // The run of sectors that stays inside this file, read at once.
        const uint64_t run = std::min<uint64_t>(count - done, uint64_t{node->sectorCount} - (x - node->lsn));
        const uint64_t offset = uint64_t{x - node->lsn} * kSectorSize;
        // The last sector may be partly filled: a 5000-byte file read from offset 4096 gives 904
        // bytes, and the memset supplies the zeros after them.
        const uint64_t bytes = std::min<uint64_t>(uint64_t{node->size} - offset, run * kSectorSize);
        std::memset(out, 0, run * kSectorSize);
        uint64_t got = 0;
        // A short read counts as failure, for instance when the host file has shrunk since the
        // scan.
        if (!host_.readHostFile(node->handle, static_cast<int64_t>(offset), out, bytes, got) || got != bytes)
            return false;
        done += run;
    }
    return true;
}

// Walks the tree one path element at a time. The pointer leads into nodes_, so it holds only until
// reset; a path with no elements gives the root.
const VirtualDiscNode* VirtualDisc::findVirtualNode(std::string_view path) {
    if (!buildVirtualDisc()) return nullptr;
    const ModulePath parsed = parseModulePath(path);
    if (parsed.kind != ModuleDeviceKind::Cdrom) return nullptr;
    uint64_t current = 0;
    size_t begin = 0;
    const std::string& rel = parsed.path;
    while (begin <= rel.size()) {
        size_t end = rel.find('/', begin);
        if (end == std::string::npos) end = rel.size();
        const std::string_view element(rel.data() + begin, end - begin);
        begin = end + 1;
        if (element.empty() || element == ".") continue;
        // Parent steps are refused, not resolved.
        if (element == "..") return nullptr;
        const std::string wanted = normalizeIsoName(element);
        const auto& kids = nodes_[current].children;
        // Of two children with the same normalised name the first in sorted order wins. A file has
        // no children, so a path going on past one fails here.
        const auto hit = std::find_if(kids.begin(), kids.end(),
                                      [&](uint64_t k) { return normalizeIsoName(nodes_[k].isoName) == wanted; });
        if (hit == kids.end()) return nullptr;
        current = *hit;
    }
    return &nodes_[current];
}

std::optional<VirtualDiscEntry> CdRootVirtualDisc::findVirtualNode(std::string_view path) {
    const VirtualDiscNode* node = disc_.findVirtualNode(path);
    // A volume that cannot be built and a path that is not found look the same to the caller.
    if (!node) return std::nullopt;
    return VirtualDiscEntry{node->lsn, node->size, node->isDirectory, node->isoName};
}

}  // namespace qorv::iop::detail
