/*
 * Pushes a PSS file's bytes to the movie hooks ahead of the guest's own stream. Arming finds the
 * disc file row that holds the start sector, feeds a first piece and records the byte position
 * reached; each refill reads on from there and advances by what the hooks accepted. Both work on
 * the movieFeed record under the recursive CDVD lock, which the sector reads take again. The hooks
 * pointer is atomic and stands outside that lock; while it is null nothing is accepted, so arming
 * leaves the feed idle.
 */
#include "io/cdvd_movie_feed.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "io/cdvd.h"
#include "io/cdvd_movie_hooks.h"
#include "io/cdvd_state_piece.h"

namespace {

std::atomic<CdvdMovieHooks*> gMovieHooks{nullptr};

constexpr const char* kRefillTag = "[lumbrel:boot167-refill]";
constexpr const char* kHostFeedTag = "[lumbrel:mpeg-host-feed]";

uint64_t liveRefill(const uint8_t* data, uint64_t length, PS2Runtime* runtime) {
    CdvdMovieHooks* hooks = cdvdMovieHooks();
    return hooks ? hooks->liveRefill(data, length, runtime) : 0;
}

// Matches the extension in all capitals or all lower case only; a mixed form such as ".Pss" does
// not count.
bool isPssFile(const std::filesystem::path& path) {
    const std::filesystem::path ext = path.filename().extension();
    return ext == ".PSS" || ext == ".pss";
}

}  // namespace

// The release store pairs with the acquire load below, so a thread that sees the pointer also sees
// the object it points to fully built.
void cdvdSetMovieHooks(CdvdMovieHooks* hooks) { gMovieHooks.store(hooks, std::memory_order_release); }
CdvdMovieHooks* cdvdMovieHooks() { return gMovieHooks.load(std::memory_order_acquire); }

void cdvdArmMovieFeed(uint32_t startLbn, PS2Runtime* runtime) {
    CdvdLock lock(cdvdStateMutex());
    MpegHostFeed& feed = cdvdState().movieFeed;
    // Cleared before the search, so every early return below leaves the feed inactive instead of
    // still pointing into the previous movie.
    feed = MpegHostFeed{};
    const CdvdDebugSnapshot snap = cdvdDebugSnapshot();
    const CdFileRow* row = nullptr;
    for (const CdFileRow& r : snap.rows) {
        // Testing the base first keeps the subtraction from wrapping, and subtracting avoids the
        // overflow that baseLbn + sectors could have. With base 0x100000 and 3 sectors, 0x100002
        // matches and 0x100003 does not.
        if (r.baseLbn <= startLbn && startLbn - r.baseLbn < r.sectors && isPssFile(r.hostPath)) {
            row = &r;
            break;
        }
    }
    if (!row) return;
    const uint64_t offset = static_cast<uint64_t>(startLbn - row->baseLbn) * kCdSectorBytes;
    // A row has at least one sector even when its file is empty, so a start inside the row can
    // still be at or past the last byte; the subtraction below would then wrap.
    if (offset >= row->bytes) return;
    const uint64_t n = std::min<uint64_t>(row->bytes - offset, kMovieFeedPrimeBytes);
    std::vector<uint8_t> buffer(n, 0);
    // Rounded up so that a partial last sector counts: 5000 bytes need 3 sectors.
    const uint32_t sectors = static_cast<uint32_t>((n + kCdSectorBytes - 1) / kCdSectorBytes);
    if (!cdvdReadSectors(startLbn, sectors, buffer.data(), n)) {
        if (cdvdVerboseLogs())
            std::fprintf(stderr, "%s failed to read PSS path=\"%s\"\n", kHostFeedTag, row->hostPath.string().c_str());
        return;
    }
    const uint64_t accepted = liveRefill(buffer.data(), n, runtime);
    if (cdvdVerboseLogs())
        std::fprintf(stderr, "%s path=\"%s\" offset=0x%llx bytes=0x%llx accepted=0x%llx\n", kHostFeedTag,
                     row->hostPath.string().c_str(), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(accepted));
    if (accepted == 0) return;
    feed.baseLbn = row->baseLbn;
    feed.next = offset + accepted;
    feed.size = row->bytes;
    // A file taken whole by this first piece leaves the feed inactive, and later refills return 0.
    feed.active = feed.next < feed.size;
    if (cdvdVerboseLogs())
        std::fprintf(stderr, "%s stage=armed active=%d baseLbn=0x%x next=0x%llx size=0x%llx\n", kRefillTag,
                     feed.active ? 1 : 0, feed.baseLbn, static_cast<unsigned long long>(feed.next),
                     static_cast<unsigned long long>(feed.size));
}

uint64_t cdvdMovieRefill(PS2Runtime* runtime, uint64_t maxBytes) {
    CdvdLock lock(cdvdStateMutex());
    MpegHostFeed& feed = cdvdState().movieFeed;
    if (!feed.active || maxBytes == 0) return 0;
    if (feed.next >= feed.size) {
        feed.active = false;
        return 0;
    }
    const uint64_t left = feed.size - feed.next;
    // With maxBytes 5000 and 10000 bytes left, the piece is cut to 4096; with 3000 left it stays
    // 3000. A limit under one sector gives 0 while more than that remains, and the feed stays
    // active.
    uint64_t chunk = std::min(maxBytes, left);
    // Only the file's last piece may end inside a sector.
    if (chunk < left) chunk -= chunk % kCdSectorBytes;
    if (chunk == 0) return 0;
    // The position moves by accepted bytes, so a partial take can leave it inside a sector. Reads
    // start on sector boundaries, so the feed stops here.
    if (feed.next % kCdSectorBytes != 0) {
        if (cdvdVerboseLogs())
            std::fprintf(stderr, "%s stage=unaligned-offset offset=0x%llx\n", kRefillTag,
                         static_cast<unsigned long long>(feed.next));
        feed.active = false;
        return 0;
    }
    const uint32_t lbn = feed.baseLbn + static_cast<uint32_t>(feed.next / kCdSectorBytes);
    std::vector<uint8_t> buffer(chunk, 0);
    const uint32_t sectors = static_cast<uint32_t>((chunk + kCdSectorBytes - 1) / kCdSectorBytes);
    // A failed read changes neither the position nor the active flag, so the next call tries the
    // same sectors again.
    if (!cdvdReadSectors(lbn, sectors, buffer.data(), chunk)) {
        if (cdvdVerboseLogs())
            std::fprintf(stderr, "%s stage=read-failed n=%u lbn=0x%x offset=0x%llx bytes=0x%llx\n", kRefillTag,
                         feed.refills, lbn, static_cast<unsigned long long>(feed.next),
                         static_cast<unsigned long long>(chunk));
        return 0;
    }
    const uint64_t before = feed.next;
    const uint64_t accepted = liveRefill(buffer.data(), chunk, runtime);
    if (accepted > 0) feed.next += accepted;
    ++feed.refills;
    if (cdvdVerboseLogs())
        std::fprintf(stderr,
                     "%s stage=feed n=%u lbn=0x%x offset=0x%llx requested=0x%llx accepted=0x%llx next=0x%llx "
                     "remaining=0x%llx\n",
                     kRefillTag, feed.refills - 1, lbn, static_cast<unsigned long long>(before),
                     static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(accepted),
                     static_cast<unsigned long long>(feed.next),
                     static_cast<unsigned long long>(feed.size > feed.next ? feed.size - feed.next : 0));
    // The feed is marked inactive before the end hook runs, so a refill made from inside that hook
    // returns 0.
    if (accepted == chunk && feed.next >= feed.size) {
        feed.active = false;
        if (cdvdVerboseLogs())
            std::fprintf(stderr, "%s stage=producer-eof total=0x%llx\n", kRefillTag,
                         static_cast<unsigned long long>(feed.size));
        if (CdvdMovieHooks* hooks = cdvdMovieHooks()) hooks->onCdStreamEnd(runtime);
    } else if (accepted != chunk && cdvdVerboseLogs()) {
        std::fprintf(stderr, "%s stage=partial-feed requested=%llu accepted=%llu\n", kRefillTag,
                     static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(accepted));
    }
    return accepted;
}
