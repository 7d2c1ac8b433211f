#pragma once
// What the IOP CD library needs of the read-only ISO 9660 volume synthesised over the
// CD root folder when no disc image is configured or it cannot be read. The CD state
// (iop_cdvdman.h) owns one and forwards to it; the volume builds itself on first use
// and is forgotten (and its host handles closed) on reset and restore.
//
// GameThread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::iop::detail {

// A folder or file of the volume as a search reports it.
struct VirtualDiscEntry {
    uint32_t lsn = 0;
    uint32_t size = 0;  // files: bytes (0xFFFFFFFF for 4 GiB and more); folders: extent bytes
    bool isDirectory = false;
    std::string isoName;  // the ISO 9660 identifier, ";1" included for files; empty for the root
};

class CdVirtualDisc {
public:
    virtual ~CdVirtualDisc() = default;
    // Builds the volume once; later calls answer the first build's result.
    virtual bool buildVirtualDisc() = 0;
    // One 2048-byte sector.
    virtual bool readVirtualSector(uint32_t lsn, uint8_t* destination) = 0;
    // `count` sectors into count x 2048 bytes; false at the first sector that fails
    // (none lies past LSN 0xFFFFFFFF). A volume may serve runs inside one file at once.
    virtual bool readVirtualSectors(uint32_t lsn, uint32_t count, uint8_t* destination) {
        if (uint64_t{lsn} + count > uint64_t{0xFFFFFFFF} + 1) return false;
        for (uint32_t i = 0; i < count; ++i)
            if (!readVirtualSector(lsn + i, destination + uint64_t{i} * 2048)) return false;
        return true;
    }
    // A path with a CD device or none ("cdrom0:\DATA\FILE.BIN;1", "DATA/file.bin").
    virtual std::optional<VirtualDiscEntry> findVirtualNode(std::string_view path) = 0;
    virtual void closeHandles() = 0;
    // Closes the handles and drops the build; the next use scans the folder again.
    virtual void forget() = 0;
};

// An ISO 9660 identifier as searches compare it: a ";<digits>" version cut, then upper
// case (C locale). Defined with the volume (virtual_disc.cpp).
std::string normalizeIsoName(std::string_view name);

}  // namespace qorv::iop::detail
