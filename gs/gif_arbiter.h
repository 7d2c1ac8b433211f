#pragma once
// The queue that orders GIF packets arriving from PATH1 (VU1 XGKICK), PATH2 (VIF1
// DIRECT/DIRECTHL) and PATH3 (GIF-channel DMA) within one transfer pass: lower paths
// first, arrival order kept within a path, and a queued PATH3 image transfer before a
// DIRECTHL packet (DIRECTHL waits for PATH3 image data on the real bus).
//
// Used on the game thread only; it has no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct GifPacket {
    uint8_t path = 0;      // 1, 2 or 3
    bool directHl = false; // PATH2 packet from a DIRECTHL command
    bool image = false;    // PATH3 packet whose first GIFtag has FLG 2 or 3
    std::vector<uint8_t> data;
};

class GifArbiter {
public:
    using Sink = std::function<void(const uint8_t* data, uint32_t bytes)>;

    static constexpr size_t kMaxSpareBuffers = 64;
    static constexpr uint32_t kMaxSavedPackets = 65536;
    static constexpr uint32_t kStateVersion = 1;

    void setSink(Sink sink) { sink_ = std::move(sink); }
    bool hasSink() const { return static_cast<bool>(sink_); }

    // Queues a copy of a packet (whole quadwords starting with a GIFtag). Ignored when
    // data is null, shorter than 16 bytes, the path is not 1-3, or no sink is set.
    void enqueue(uint32_t path, const uint8_t* data, uint32_t bytes, bool directHl);
    // Delivers every queued packet in arbitration order and empties the queue; without
    // a sink the queue is dropped.
    void flush();

    // The producer bypasses the arbiter for a flushing submission when this is true.
    bool isQueueEmpty() const { return queue_.empty(); }
    size_t queuedCount() const { return queue_.size(); }
    const std::vector<GifPacket>& queue() const { return queue_; }
    size_t sparePoolSize() const { return sparePool_.size(); }

    // The "GIFA" chunk of the queue (the spare pool is not saved).
    void saveState(std::vector<uint8_t>& out) const;
    // Replaces the queue from a GIFA chunk at offset and advances offset; a malformed
    // chunk is refused whole and the queue stays as it was.
    bool loadState(const uint8_t* data, size_t size, size_t& offset);

    // a comes before b in arbitration order. Not a strict weak order when plain PATH2,
    // DIRECTHL and PATH3 image packets meet, so the sorting procedure below fixes the
    // result.
    static bool comesBefore(const GifPacket& a, const GifPacket& b);
    // The arbitration sort: insertion sort of runs of 32, then bottom-up pairwise
    // merges that take from the left run on ties.
    static void arbitrationSort(std::vector<GifPacket>& packets);

private:
    Sink sink_;
    std::vector<GifPacket> queue_;
    std::vector<std::vector<uint8_t>> sparePool_;
};
