#pragma once
// A read-only ISO 9660 volume synthesised over the CD root folder of loose disc files,
// for the IOP-side CD layer when no disc image can be read. The folder tree is scanned
// once; every folder and file gets a sector range (folder extents from LSN 20, then the
// file extents, both in node order), the volume descriptors and directory extents are
// held in memory, and file sectors are read from the host files on demand.
//
// Names: the host name upper-cased (ASCII), bytes of 0x80 and above as '_', at most 200
// bytes, ";1" appended to files that carry no ';'. Entries of a folder sort by that
// identifier; two host names that give the same identifier (they differ in case or in
// non-ASCII bytes) sort by their host bytes, and a look-up takes the first. Symbolic
// links and entries that are neither files nor folders are not listed.
//
// At most kMaxOpenFiles host files are open at a time (the least recently read is
// closed first), so a large folder cannot use up the process's descriptors; the guest
// sees no difference. Changes to the folder after the build are not seen.
//
// GameThread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_cd_virtual_disc.h"

namespace qorv::iop::detail {

struct VirtualDiscNode {
    std::filesystem::path hostPath;
    std::string isoName;  // empty for the root
    uint64_t parent = 0;  // the root's parent is itself
    bool isDirectory = false;
    uint32_t lsn = 0;
    uint32_t size = 0;  // files: bytes, 0xFFFFFFFF for 4 GiB and more; folders: extent bytes
    uint32_t sectorCount = 0;
    uint64_t handle = 0;  // IopHost file handle while open, else 0
    std::vector<uint64_t> children;
};

// ISO 9660 identifier of a host entry (see above).
std::string isoNameOf(const std::filesystem::path& entry, bool isFolder);
// Identifier order, a prefix first; equal identifiers by their host names' bytes.
bool isoNameLess(const std::filesystem::path& a, bool aIsFolder, const std::filesystem::path& b, bool bIsFolder);
// 4 bytes little-endian, then 4 bytes big-endian.
void writeBothEndian32(uint8_t* destination, uint32_t value);

class VirtualDisc {
public:
    static constexpr uint32_t kSectorSize = 2048;
    static constexpr uint32_t kFirstExtent = 20;
    static constexpr uint32_t kMinimumSectors = 32;
    static constexpr size_t kMaxOpenFiles = 32;

    explicit VirtualDisc(IopHost& host) : host_(host) {}
    ~VirtualDisc();
    VirtualDisc(const VirtualDisc&) = delete;
    VirtualDisc& operator=(const VirtualDisc&) = delete;

    // Builds once; later calls answer the first build's result until reset.
    bool buildVirtualDisc();
    // One 2048-byte sector. Outside every extent: zeros, true below totalSectors.
    bool readVirtualSector(uint32_t lsn, uint8_t* destination);
    // `count` sectors into `destination` (count x 2048 bytes, counted in 64 bits); reads
    // that stay inside one file are served by one host read.
    bool readVirtualSectors(uint32_t lsn, uint32_t count, uint8_t* destination);
    // The node of a CD path (cdrom0:, cdrom: or no device), or none.
    const VirtualDiscNode* findVirtualNode(std::string_view path);

    // Empties the volume (a later call builds it again) and closes the host files.
    void reset();
    void closeHandles();

    bool built() const { return virtualBuilt_; }
    bool ready() const { return virtualReady_; }
    uint32_t totalSectors() const { return totalSectors_; }
    const std::vector<VirtualDiscNode>& nodes() const { return nodes_; }
    size_t openFiles() const { return open_.size(); }

private:
    bool scanHostFolder(uint64_t parent, const std::filesystem::path& folder);
    void buildExtent(const VirtualDiscNode& folder);
    // The file node whose extent holds `lsn`, or null.
    VirtualDiscNode* fileAt(uint32_t lsn);
    bool ensureOpen(VirtualDiscNode& node);

    IopHost& host_;
    std::vector<VirtualDiscNode> nodes_;
    std::map<uint32_t, std::array<uint8_t, kSectorSize>> generatedSectors_;
    // The file nodes with at least one sector, in LSN order (node order keeps them so).
    std::vector<uint64_t> fileExtents_;
    uint32_t totalSectors_ = 0;
    bool virtualBuilt_ = false;
    bool virtualReady_ = false;

    struct OpenFile {
        uint64_t node;
        uint64_t lastUse;
    };
    std::vector<OpenFile> open_;
    uint64_t useClock_ = 0;
};

// The volume over the CD root folder as the IOP CD library reaches it.
class CdRootVirtualDisc final : public CdVirtualDisc {
public:
    explicit CdRootVirtualDisc(IopHost& host) : disc_(host) {}

    bool buildVirtualDisc() override { return disc_.buildVirtualDisc(); }
    bool readVirtualSector(uint32_t lsn, uint8_t* destination) override {
        return disc_.readVirtualSector(lsn, destination);
    }
    bool readVirtualSectors(uint32_t lsn, uint32_t count, uint8_t* destination) override {
        return disc_.readVirtualSectors(lsn, count, destination);
    }
    std::optional<VirtualDiscEntry> findVirtualNode(std::string_view path) override;
    void closeHandles() override { disc_.closeHandles(); }
    void forget() override { disc_.reset(); }

    const VirtualDisc& disc() const { return disc_; }

private:
    VirtualDisc disc_;
};

}  // namespace qorv::iop::detail
