/*
 * Copies incoming GIF packets into a queue, puts them in arbitration order and hands them to the
 * sink. enqueue derives the flags that comesBefore compares, so sorting never reads packet data.
 * flush sorts and delivers, then gives the emptied buffers to the spare pool, from which enqueue
 * takes its next ones. Between flushes the queue stays in arrival order, and saveState and
 * loadState carry it in that order with its flags, so a restored queue sorts the same way.
 */
#include "gs/gif_arbiter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/byte_stream.h"

namespace {

constexpr size_t kSortRun = 32;

void insertionSortRun(GifPacket* first, GifPacket* last) {
    if (first == last) return;
    for (GifPacket* i = first + 1; i < last; ++i) {
        GifPacket value = std::move(*i);
        // The first element is tested before the neighbours, and with this ordering that changes
        // the result: DIRECTHL, plain PATH2, PATH3 image becomes image, DIRECTHL, plain PATH2,
        // while a walk from the right alone would stop the image behind plain PATH2.
        if (GifArbiter::comesBefore(value, *first)) {
            std::move_backward(first, i, i + 1);
            *first = std::move(value);
        } else {
            // Needs no bounds check: value does not come before the first element, so the walk
            // stops there at the latest.
            GifPacket* hole = i;
            while (GifArbiter::comesBefore(value, *(hole - 1))) {
                *hole = std::move(*(hole - 1));
                --hole;
            }
            *hole = std::move(value);
        }
    }
}

// Merges [a, aEnd) and [b, bEnd) into out; the right packet goes first only when it
// comes before the left one.
GifPacket* mergeRuns(GifPacket* a, GifPacket* aEnd, GifPacket* b, GifPacket* bEnd, GifPacket* out) {
    while (a != aEnd && b != bEnd) {
        if (GifArbiter::comesBefore(*b, *a)) *out++ = std::move(*b++);
        else *out++ = std::move(*a++);
    }
    out = std::move(a, aEnd, out);
    return std::move(b, bEnd, out);
}

}  // namespace

// The image and DIRECTHL tests must precede the path comparison, which would put PATH2 before
// PATH3.
bool GifArbiter::comesBefore(const GifPacket& a, const GifPacket& b) {
    if (a.image && b.directHl) return true;
    if (a.directHl && b.image) return false;
    return a.path < b.path;
}

void GifArbiter::arbitrationSort(std::vector<GifPacket>& packets) {
    const size_t n = packets.size();
    for (size_t i = 0; i < n; i += kSortRun) insertionSortRun(packets.data() + i, packets.data() + std::min(n, i + kSortRun));
    if (n <= kSortRun) return;
    std::vector<GifPacket> buffer(n);
    std::vector<GifPacket>* from = &packets;
    std::vector<GifPacket>* to = &buffer;
    // Runs double each pass: 100 packets start as 32, 32, 32 and 4, become 64 and 36, then 100.
    for (size_t width = kSortRun; width < n; width *= 2) {
        GifPacket* src = from->data();
        GifPacket* dst = to->data();
        for (size_t i = 0; i < n; i += 2 * width) {
            const size_t mid = std::min(n, i + width), end = std::min(n, i + 2 * width);
            // A last run without a partner is carried forward unchanged.
            mergeRuns(src + i, src + mid, src + mid, src + end, dst + i);
        }
        std::swap(from, to);
    }
    // An odd number of passes leaves the result in the buffer, as with 40 packets and their single
    // merge.
    if (from != &packets) packets = std::move(*from);
}

void GifArbiter::enqueue(uint32_t path, const uint8_t* data, uint32_t bytes, bool directHl) {
    // A path outside 1-3 could never be read back from a save state, so it is refused
    // here rather than queued.
    if (data == nullptr || bytes < 16 || !sink_ || path < 1 || path > 3) return;
    GifPacket packet;
    packet.path = static_cast<uint8_t>(path);
    packet.directHl = path == 2 && directHl;
    uint64_t tagLow;
    std::memcpy(&tagLow, data, 8);
    packet.image = path == 3 && ((tagLow >> 58) & 3) >= 2;
    if (!sparePool_.empty()) {
        // The newest buffer large enough, else the newest one.
        size_t pick = sparePool_.size() - 1;
        for (size_t i = sparePool_.size(); i-- > 0;) {
            if (sparePool_[i].capacity() >= bytes) {
                pick = i;
                break;
            }
        }
        packet.data = std::move(sparePool_[pick]);
        // Filling the gap with the last buffer keeps removal constant-time; the test avoids moving
        // a buffer onto itself.
        if (pick != sparePool_.size() - 1) sparePool_[pick] = std::move(sparePool_.back());
        sparePool_.pop_back();
    }
    packet.data.assign(data, data + bytes);
    queue_.push_back(std::move(packet));
}

void GifArbiter::flush() {
    if (!sink_ || queue_.empty()) {
        queue_.clear();
        return;
    }
    arbitrationSort(queue_);
    // The sink may feed the GS, which never calls back into the arbiter; still, take
    // the queue out first so a re-entrant enqueue lands in a fresh one.
    std::vector<GifPacket> delivering = std::move(queue_);
    queue_.clear();
    for (GifPacket& p : delivering) {
        if (!p.data.empty()) sink_(p.data.data(), static_cast<uint32_t>(p.data.size()));
        if (sparePool_.size() < kMaxSpareBuffers) {
            // clear keeps the capacity, which is what the pool reuses; beyond the limit, buffers
            // are freed with delivering.
            p.data.clear();
            sparePool_.push_back(std::move(p.data));
        }
    }
}

void GifArbiter::saveState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.bytes("GIFA", 4);
    w.u32(kStateVersion);
    w.u32(static_cast<uint32_t>(queue_.size()));
    for (const GifPacket& p : queue_) {
        w.u8(p.path);
        w.u8(p.directHl ? 1 : 0);
        w.u8(p.image ? 1 : 0);
        w.u8(0);
        w.u32(static_cast<uint32_t>(p.data.size()));
        w.bytes(p.data.data(), p.data.size());
    }
}

bool GifArbiter::loadState(const uint8_t* data, size_t size, size_t& offset) {
    if (data == nullptr) return false;
    ByteReader r(data, size, offset);
    uint32_t version = 0, count = 0;
    if (!r.has(12) || !r.tag("GIFA") || !r.u32(version) || version != kStateVersion || !r.u32(count) ||
        count > kMaxSavedPackets)
        return false;
    std::vector<GifPacket> loaded;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t path = 0, directHl = 0, image = 0, reserved = 0;
        uint32_t length = 0;
        if (!r.u8(path) || !r.u8(directHl) || !r.u8(image) || !r.u8(reserved) || !r.u32(length)) return false;
        // The length is tested before the resize, so a corrupt one is refused before memory is
        // allocated for it.
        if (path < 1 || path > 3 || !r.has(length)) return false;
        GifPacket p;
        p.path = path;
        p.directHl = directHl != 0;
        p.image = image != 0;
        p.data.resize(length);
        if (!r.bytes(p.data.data(), length)) return false;
        loaded.push_back(std::move(p));
    }
    // Queue and offset change only here, after every packet has parsed.
    queue_ = std::move(loaded);
    offset = r.position();
    return true;
}
