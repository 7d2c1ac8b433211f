#pragma once
// The CDVD layer's disc sources: the configured ISO 9660 image (raw reads by LBN and an
// index of its directory tree) and loose disc files below the CD root, each registered
// with an LBN range the first time the guest searches for it. cdvdReadSectors is the
// one sector read of the layer: sceCdRead, the CD stream and the PSS host feed all use
// it. Every call runs on GameThread; each takes the CDVD lock (io/cdvd_state.h).
//
// Reads are synchronous: a host file is opened, read and closed on every call.

#include <cstdint>
#include <filesystem>
#include <string>

#include "io/cdvd_state.h"
#include "runtime/host_path_lookup.h"

// --- guest paths -------------------------------------------------------------------------
// '\' -> '/', a "cdrom0:" or "cdrom:" prefix (any case) dropped, leading slashes then
// leading and trailing white space dropped, a ";<digits>" version suffix cut.
std::string cdvdNormalizeGuestPath(std::string path);

// --- the disc image ----------------------------------------------------------------------
// Whole 2048-byte sectors of the configured image; false without one or when its size
// cannot be read (retried on every call).
bool cdvdImageSize(uint64_t& sectors);
// Brings the ISO index up to date for `imagePath` and looks `guestPath` up by full path,
// then by file name alone.
bool cdvdBuildDiscIndex(const std::filesystem::path& imagePath, const std::string& guestPath, IsoExtent& out);
// Directory depth the ISO walk descends at most; deeper (and already visited) directory
// extents are not walked, so a record that points back at an ancestor ends.
inline constexpr int kIsoMaxDirectoryDepth = 64;

// --- sector reads ------------------------------------------------------------------------
// In a registered file's range, or below the image's sector count when that is known.
bool cdvdLbnResolvable(uint32_t lbn);
// `byteLength` bytes from sector `lbn` into `destination`: from the registered file that
// holds the LBN, else from the image (a read reaching past its end is refused whole;
// `count` is used only for that check and the message). Sets lastError.
bool cdvdReadSectors(uint32_t lbn, uint32_t count, uint8_t* destination, uint64_t byteLength);
// `length` bytes of a host file at `offset`; the destination is zero-filled first, so
// the part past the end of the file reads as zeros. Sets lastError.
bool cdvdReadHostFileAt(const std::filesystem::path& path, uint64_t offset, uint8_t* destination, uint64_t length);

// --- loose disc files --------------------------------------------------------------------
// The CD root in use: the configured CD root, else the boot executable's folder, else the
// working folder.
std::filesystem::path cdvdResolvedRoot();
// The loose key of a path relative to the CD root: case, separators, the version suffix
// and leading zeros of digit runs (two digits or more) in the file name folded. Throws
// std::runtime_error "cdLoosePathKeyFromRelative: normalized path is empty".
std::string cdLoosePathKeyFromRelative(const std::filesystem::path& relative);
std::string cdLooseFileNameKey(std::string name);
// Scans `root` once (per root) into leafIndex and looseIndex, in sorted order.
void cdvdBuildLooseIndex(const std::filesystem::path& root);
// A regular file below `root` matching `relative` component by component, each exactly
// or else by ASCII case.
bool cdvdResolvePathCaseInsensitive(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    std::filesystem::path& out);
// The registered file of a guest path, registered on first use: image LBN and size when
// the image holds the path, else a pseudo range. The first search fixes the row. Paths
// that climb with ".." or are rooted are never looked for on the host. Sets lastError.
bool cdvdResolveDiscFile(const std::string& guestPath, CdRegisteredFile& out);

// --- the file record ---------------------------------------------------------------------
// Writes the 32-byte sceCdlFILE record at `address` (stub address rule, whole record
// inside one memory region); false when it does not fit.
bool cdvdWriteFileRecord(uint8_t* rdram, uint32_t address, const std::string& guestPath, const CdRegisteredFile& file);
// Control bytes other than tab, LF and CR, and bytes 127-255, as '.'.
std::string cdvdPrintablePath(const std::string& path);
