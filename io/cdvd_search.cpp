// sceCdSearchFile: a guest disc path to its registered file, written as the guest's
// sceCdlFILE record. Games retry failed searches in tight loops, so the messages are
// throttled.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/cdvd.h"
#include "io/cdvd_stubs.h"
#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "runtime/stub_address.h"

namespace fs = std::filesystem;

namespace {

// True for counts 0 to 63, then for 512, 1024 and so on. Callers test the count before raising it,
// so the first message is number 0.
bool throttledCount(uint32_t n) { return n < 64 || n % 512 == 0; }

}  // namespace

// Works byte by byte: tab, line feed and carriage return stay, other control bytes and everything
// from 127 up become dots. A multi-byte character therefore prints as several dots.
std::string cdvdPrintablePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != 9 && b != 10 && b != 13) || b >= 127) c = '.';
    }
    return out;
}

// Returns false, with nothing written, when the address gives no host pointer for 32 bytes. The
// layout is the LBN at 0, the size at 4 and the name at 8.
bool cdvdWriteFileRecord(uint8_t* rdram, uint32_t address, const std::string& guestPath, const CdRegisteredFile& file) {
    uint8_t* dst = stubHostPointer(rdram, address, 32);
    if (!dst) return false;
    const std::string normalized = cdvdNormalizeGuestPath(guestPath);
    const size_t slash = normalized.rfind('/');
    std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
    name = cdvdStripVersionSuffix(fs::path(name).string());
    uint8_t record[32] = {};
    // Stored low byte first whatever the host's byte order: LBN 0x00100010 becomes 10 00 10 00.
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<uint8_t>(file.baseLbn >> (8 * i));
        record[4 + i] = static_cast<uint8_t>(file.bytes >> (8 * i));
    }
    // At most 15 characters are copied, to bytes 8 to 22, so byte 23 stays zero and ends even a
    // cut name.
    std::memcpy(record + 8, name.data(), std::min<size_t>(name.size(), 15));
    std::memcpy(dst, record, sizeof record);
    return true;
}

namespace ps2_stubs {

// Argument 0 is the record's address and argument 1 the path's; the guest gets 1 when the file was
// found and its record written, otherwise 0. The lock is held throughout, so the lookup and the
// disc position change together.
void sceCdSearchFile(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    CdvdState& diag = s;
    const uint32_t recordAddress = argU32(ctx, 0);
    const uint32_t pathAddress = argU32(ctx, 1);
    const uint32_t ra = static_cast<uint32_t>(ctx.gpr[r5900::kRegRa].lo);
    const std::string path = cdvdReadGuestString(rdram, nullptr, pathAddress, 260);

    if (path.empty()) {
        if (throttledCount(diag.emptyPathMessages)) {
            std::string preview;
            for (uint32_t i = 0; i < 16; ++i) {
                // Preset so that a byte the read leaves unset prints as 0.
                uint8_t b = 0;
                readGuestByte(rdram, nullptr, pathAddress + i, b);
                char hex[4];
                std::snprintf(hex, sizeof hex, "%x", b);
                preview += (i ? " " : "") + std::string(hex);
            }
            std::fprintf(stderr, "[sceCdSearchFile] empty path at 0x%x preview=%s ra=0x%x\n", pathAddress,
                         preview.c_str(), ra);
        }
        ++diag.emptyPathMessages;
        s.lastError = -1;
        return setResultS32(ctx, 0);
    }
    // Catches paths that have text but name no file: "cdrom0:\" loses its device prefix and then
    // its slash, which leaves nothing.
    if (cdvdNormalizeGuestPath(path).empty()) {
        if (throttledCount(diag.emptyNormalizedMessages))
            std::fprintf(stderr, "sceCdSearchFile failed: %s (normalized path is empty, root: %s)\n",
                         cdvdPrintablePath(path).c_str(), cdvdResolvedRoot().string().c_str());
        ++diag.emptyNormalizedMessages;
        s.lastError = -1;
        return setResultS32(ctx, 0);
    }
    CdRegisteredFile file;
    if (cdvdResolveDiscFile(path, file)) {
        if (!cdvdWriteFileRecord(rdram, recordAddress, path, file)) {
            s.lastError = -1;
            return setResultS32(ctx, 0);
        }
        // Moved only once the record is written, so a failed search leaves the disc position
        // alone. The end is exclusive: a 3-sector file at 0x100000 gives 0x100003.
        s.streamingLbn = file.baseLbn;
        s.endLbn = file.baseLbn + file.sectors;
        return setResultS32(ctx, 1);
    }
    bool quiet = false;
    // Compares the raw path with the last failed one only. Failures 1 to 16 in a row are printed,
    // then 512, 1024 and so on; another failing path restarts the count, so two paths failing in
    // turn are printed every time.
    if (path == diag.lastFailedPath) {
        ++diag.failedRepeat;
        quiet = diag.failedRepeat > 16 && diag.failedRepeat % 512 != 0;
    } else {
        diag.lastFailedPath = path;
        diag.failedRepeat = 1;
    }
    if (!quiet)
        std::fprintf(stderr, "sceCdSearchFile failed: %s (root: %s, repeat=%u)\n", cdvdPrintablePath(path).c_str(),
                     cdvdResolvedRoot().string().c_str(), diag.failedRepeat);
    setResultS32(ctx, 0);
}

}  // namespace ps2_stubs
