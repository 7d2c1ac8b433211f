// GIF path arbitration order, buffer recycling and the GIFA chunk.

#include <gtest/gtest.h>

#include <array>
#include <list>
#include <random>

#include "gs/gif_arbiter.h"

namespace {

// DIRECTHL packets travel on PATH2 and image packets on PATH3. They get kinds of their own because
// the two have a special order between them.
enum Kind { kPath1, kPath2, kDirectHl, kPath3, kPath3Image };

// A 16-byte packet whose first GIFtag has the FLG an image packet needs, and a marker
// in its last byte so the delivery order can be read back.
std::vector<uint8_t> packetBytes(Kind kind, uint8_t marker, size_t size = 16) {
    std::vector<uint8_t> p(size, 0);
    if (kind == kPath3Image) p[7] = 2 << 2; // FLG (bits 58-59) = 2
    // In a 16-byte packet this is byte 15, clear of the FLG bits in byte 7.
    p[size - 1] = marker;
    return p;
}

uint32_t pathOf(Kind k) { return k == kPath1 ? 1 : (k == kPath2 || k == kDirectHl) ? 2 : 3; }

struct Delivered {
    std::vector<uint8_t> markers;
    std::vector<size_t> sizes;
};

// The sink keeps a reference to d, so d must still exist whenever the arbiter flushes. It copies
// what it needs at once, because the arbiter recycles its buffers after delivery.
GifArbiter::Sink recordInto(Delivered& d) {
    return [&d](const uint8_t* data, uint32_t bytes) {
        d.markers.push_back(data[bytes - 1]);
        d.sizes.push_back(bytes);
    };
}

// The packet dies when this returns, so the tests rely on the arbiter keeping its own copy of the
// bytes.
void enqueueKind(GifArbiter& a, Kind k, uint8_t marker) {
    const auto p = packetBytes(k, marker);
    a.enqueue(pathOf(k), p.data(), static_cast<uint32_t>(p.size()), k == kDirectHl);
}

TEST(GifArbiter, ExampleOrder) {
    GifArbiter a;
    Delivered d;
    a.setSink(recordInto(d));
    // Each marker is the packet's place in this list, so the expected order below reads as arrival
    // numbers.
    const Kind order[] = {kPath3Image, kPath2, kPath1, kDirectHl, kPath3};
    for (uint8_t i = 0; i < 5; ++i) enqueueKind(a, order[i], i);
    a.flush();
    // PATH1, PATH2, PATH3 (image), PATH2 (DIRECTHL), PATH3.
    EXPECT_EQ(d.markers, (std::vector<uint8_t>{2, 1, 0, 3, 4}));
    EXPECT_TRUE(a.isQueueEmpty());
}

TEST(GifArbiter, SamePathKeepsArrivalOrder) {
    GifArbiter a;
    Delivered d;
    a.setSink(recordInto(d));
    enqueueKind(a, kPath3, 0);
    // Markers follow arrival, so each path's pair must come out ascending even though PATH2
    // overtakes PATH3.
    enqueueKind(a, kPath3, 1);
    enqueueKind(a, kPath2, 2);
    enqueueKind(a, kPath2, 3);
    a.flush();
    EXPECT_EQ(d.markers, (std::vector<uint8_t>{2, 3, 0, 1}));
}

// The arbitration procedure written out on plain lists: insertion sort of runs of 32,
// then rounds of pairwise merges (left run wins ties), an odd last run carried forward.
struct ModelItem {
    uint8_t path;
    bool directHl, image;
    uint8_t marker;
};

// This is not a strict weak ordering. PATH2 ties with DIRECTHL and goes before an image, yet the
// image goes before DIRECTHL. The result therefore depends on which pairs are compared, std::sort
// may not be used with it, and the model has to follow the same steps as the arbiter.
bool modelBefore(const ModelItem& a, const ModelItem& b) {
    if (a.image && b.directHl) return true;
    if (a.directHl && b.image) return false;
    return a.path < b.path;
}

std::vector<uint8_t> modelOrder(const std::vector<ModelItem>& items) {
    std::vector<std::list<ModelItem>> runs;
    for (size_t i = 0; i < items.size(); i += 32) {
        std::list<ModelItem> run;
        for (size_t j = i; j < std::min(items.size(), i + 32); ++j) {
            const ModelItem& x = items[j];
            // The front is tested first, and a packet that beats it skips the whole run without
            // further comparisons. This also guarantees that the backward scan below stops at the
            // front at the latest.
            if (run.empty() || modelBefore(x, run.front())) {
                run.push_front(x);
                continue;
            }
            auto pos = run.end();
            while (modelBefore(x, *std::prev(pos))) --pos;
            // Going in after the first packet it does not beat keeps ties in arrival order.
            run.insert(pos, x);
        }
        runs.push_back(run);
    }
    while (runs.size() > 1) {
        std::vector<std::list<ModelItem>> next;
        for (size_t i = 0; i < runs.size(); i += 2) {
            // With 65 packets there are three runs: the first two merge, the third moves on
            // unchanged and is merged in the next round.
            if (i + 1 == runs.size()) {
                next.push_back(runs[i]);
                break;
            }
            std::list<ModelItem> merged, &l = runs[i], &r = runs[i + 1];
            while (!l.empty() && !r.empty()) {
                // The right run gives a packet only when it is strictly before the left one, so
                // ties go to the earlier arrival.
                std::list<ModelItem>& from = modelBefore(r.front(), l.front()) ? r : l;
                merged.push_back(from.front());
                from.pop_front();
            }
            // One of the two lists is empty by now, so these lines append just what remains of the
            // other.
            merged.splice(merged.end(), l);
            merged.splice(merged.end(), r);
            next.push_back(merged);
        }
        runs = std::move(next);
    }
    std::vector<uint8_t> out;
    if (!runs.empty())
        for (const ModelItem& x : runs[0]) out.push_back(x.marker);
    return out;
}

TEST(GifArbiter, MatchesModelOfSortProcedure) {
    std::mt19937 rng(77);
    // The sizes sit on and around multiples of 32, where the number of runs changes. They stop at
    // 255 so that each marker is unique in one byte.
    for (size_t n : {1u, 5u, 31u, 32u, 33u, 64u, 65u, 96u, 97u, 130u, 200u, 255u}) {
        for (int round = 0; round < 8; ++round) {
            GifArbiter a;
            Delivered d;
            a.setSink(recordInto(d));
            std::vector<ModelItem> items;
            for (size_t i = 0; i < n; ++i) {
                // Mostly the three kinds that break strict weak ordering.
                const Kind k = static_cast<Kind>(round % 2 ? rng() % 5 : std::array<int, 3>{1, 2, 4}[rng() % 3]);
                const uint8_t marker = static_cast<uint8_t>(i);
                enqueueKind(a, k, marker);
                items.push_back({static_cast<uint8_t>(pathOf(k)), k == kDirectHl, k == kPath3Image, marker});
            }
            a.flush();
            ASSERT_EQ(d.markers, modelOrder(items)) << "n=" << n << " round " << round;
        }
    }
}

TEST(GifArbiter, IgnoresWhatItCannotQueue) {
    GifArbiter a;
    const auto p = packetBytes(kPath1, 1);
    a.enqueue(1, p.data(), 16, false); // no sink yet
    EXPECT_TRUE(a.isQueueEmpty());
    Delivered d;
    a.setSink(recordInto(d));
    a.enqueue(1, nullptr, 16, false);
    // One byte short of the 16 that a GIFtag takes.
    a.enqueue(1, p.data(), 15, false);
    // Paths run from 1 to 3, so 0 and 4 are the nearest values outside.
    a.enqueue(0, p.data(), 16, false);
    a.enqueue(4, p.data(), 16, false);
    EXPECT_TRUE(a.isQueueEmpty());
    // The DIRECTHL flag counts on PATH2 only; the image flag on PATH3 only.
    const auto img = packetBytes(kPath3Image, 2);
    // Both packets carry image bytes and the DIRECTHL flag, so the path alone decides which of the
    // two marks is kept.
    a.enqueue(1, img.data(), 16, true);
    a.enqueue(3, img.data(), 16, true);
    ASSERT_EQ(a.queuedCount(), 2u);
    EXPECT_FALSE(a.queue()[0].directHl);
    EXPECT_FALSE(a.queue()[0].image);
    EXPECT_FALSE(a.queue()[1].directHl);
    EXPECT_TRUE(a.queue()[1].image);
}

TEST(GifArbiter, FlushWithoutSinkDropsQueue) {
    GifArbiter a;
    Delivered d;
    a.setSink(recordInto(d));
    enqueueKind(a, kPath1, 1);
    a.setSink(nullptr);
    a.flush();
    EXPECT_TRUE(a.isQueueEmpty());
    // Attaching a sink again and flushing shows that the packet was dropped and not merely held
    // back.
    a.setSink(recordInto(d));
    a.flush();
    EXPECT_TRUE(d.markers.empty());
}

TEST(GifArbiter, SparePoolIsBoundedAndPrefersNewestLargeEnough) {
    GifArbiter a;
    Delivered d;
    a.setSink(recordInto(d));
    // More buffers than the pool keeps: of the 70 delivered, 64 stay for reuse and the rest are
    // let go.
    for (int i = 0; i < 70; ++i) enqueueKind(a, kPath3, uint8_t(i));
    a.flush();
    EXPECT_EQ(d.markers.size(), 70u);
    EXPECT_EQ(a.sparePoolSize(), 64u);

    GifArbiter b;
    b.setSink(recordInto(d));
    // Same path, so delivery follows this order and the buffers are returned with 32 newest and
    // 4096 in the middle. A request for 1024 must pass over the newest one, which is too small.
    for (size_t size : {16u, 4096u, 32u}) {
        const auto p = packetBytes(kPath1, 0, size);
        b.enqueue(1, p.data(), static_cast<uint32_t>(p.size()), false);
    }
    b.flush();
    ASSERT_EQ(b.sparePoolSize(), 3u);
    const auto mid = packetBytes(kPath1, 9, 1024);
    b.enqueue(1, mid.data(), 1024, false);
    EXPECT_EQ(b.sparePoolSize(), 2u);
    EXPECT_GE(b.queue()[0].data.capacity(), 4096u); // the newest buffer with room
    // The reused buffer must hold exactly the new 1024 bytes, with nothing left over from its
    // earlier, longer packet.
    EXPECT_EQ(b.queue()[0].data, mid);
}

// Builds a blob with three queued packets. The sink does nothing but has to be there, since
// enqueue ignores packets without one.
std::vector<uint8_t> savedQueue() {
    GifArbiter a;
    a.setSink([](const uint8_t*, uint32_t) {});
    enqueueKind(a, kPath3Image, 1);
    enqueueKind(a, kDirectHl, 2);
    const auto big = packetBytes(kPath1, 3, 48);
    a.enqueue(1, big.data(), 48, false);
    std::vector<uint8_t> out = {0xEE}; // something before the chunk
    a.saveState(out);
    return out;
}

TEST(GifArbiter, StateRoundTrip) {
    const std::vector<uint8_t> blob = savedQueue();
    // One leading byte, a 12-byte header of magic, version and count, 8 bytes ahead of each
    // packet, then the packets themselves: 117 bytes in all.
    ASSERT_EQ(blob.size(), 1 + 12 + 3 * 8 + 16 + 16 + 48);
    EXPECT_EQ(std::string(blob.begin() + 1, blob.begin() + 5), "GIFA");
    GifArbiter b;
    size_t offset = 1;
    ASSERT_TRUE(b.loadState(blob.data(), blob.size(), offset));
    EXPECT_EQ(offset, blob.size());
    ASSERT_EQ(b.queuedCount(), 3u);
    // The queue is saved in arrival order; sorting happens at flush, as the markers at the end
    // show.
    EXPECT_EQ(b.queue()[0].path, 3);
    EXPECT_TRUE(b.queue()[0].image);
    EXPECT_EQ(b.queue()[1].path, 2);
    EXPECT_TRUE(b.queue()[1].directHl);
    EXPECT_EQ(b.queue()[2].data.size(), 48u);
    Delivered d;
    b.setSink(recordInto(d));
    b.flush();
    EXPECT_EQ(d.markers, (std::vector<uint8_t>{3, 1, 2}));
}

TEST(GifArbiter, MalformedStateIsRefusedWhole) {
    const std::vector<uint8_t> good = savedQueue();
    // Positions count the leading byte: magic at 1, version at 5, count at 9, the first packet's
    // path at 13 and its length at 17.
    auto withByte = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto withCount = [&](uint32_t count) {
        auto b = good;
        // The count is stored low byte first.
        for (int i = 0; i < 4; ++i) b[9 + i] = uint8_t(count >> (8 * i));
        return b;
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> bad = {
        {"magic", withByte(1, 'X')},
        {"version", withByte(5, 2)},
        {"count 65537", withCount(65537)},
        {"count beyond data", withCount(4)},
        {"path 0", withByte(13, 0)},
        {"path 4", withByte(13, 4)},
        {"length past end", withByte(13 + 4, 0xFF)},
    };
    // Truncated copies in steps of 5 bytes, from the leading byte alone up to almost the full
    // blob, so cuts fall in the header, the packet headers and the data.
    for (size_t cut = 1; cut < good.size(); cut += 5) bad.push_back({"cut " + std::to_string(cut), {good.begin(), good.begin() + cut}});

    for (const auto& [name, blob] : bad) {
        GifArbiter a;
        a.setSink([](const uint8_t*, uint32_t) {});
        // A packet already waiting must survive a refused load, so nothing may be replaced before
        // the whole chunk has been checked.
        enqueueKind(a, kPath1, 42);
        size_t offset = 1;
        EXPECT_FALSE(a.loadState(blob.data(), blob.size(), offset)) << name;
        // The offset moves only on success, so the caller still stands at the start of the chunk.
        EXPECT_EQ(offset, 1u) << name;
        ASSERT_EQ(a.queuedCount(), 1u) << name;
        EXPECT_EQ(a.queue()[0].data.back(), 42) << name;
    }
    GifArbiter a;
    size_t offset = 0;
    EXPECT_FALSE(a.loadState(nullptr, 100, offset));

    // Count 0 is a valid, empty queue.
    std::vector<uint8_t> empty;
    GifArbiter().saveState(empty);
    ASSERT_EQ(empty.size(), 12u);
    a.setSink([](const uint8_t*, uint32_t) {});
    // Unlike a refused load, a valid empty chunk replaces the queue, so this packet must be gone
    // afterwards.
    enqueueKind(a, kPath2, 1);
    offset = 0;
    EXPECT_TRUE(a.loadState(empty.data(), empty.size(), offset));
    EXPECT_TRUE(a.isQueueEmpty());
    EXPECT_EQ(offset, 12u);
}

}  // namespace
