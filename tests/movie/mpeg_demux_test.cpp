/*
 * Builds program-stream packets byte by byte and gives them to the demuxer, which keeps unfinished
 * bytes in the handle state and puts finished audio packets into an event list. Bytes from guest
 * memory become events that point at guest addresses, and bytes from the host become events that
 * carry their payload. The last tests cover the steps on either side: cutting a guest range at the
 * end of memory and playing the payloads of finished events. Global state holds the callbacks and
 * the stream generation, so the fixture resets it around each of its tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "movie/mpeg_demux.h"
#include "movie/mpeg_state.h"
#include "tests/movie/movie_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<MpegStreamCallbackEvent>;

constexpr uint32_t kHandle = 0x00400000;

// Packs a 33-bit time stamp into five bytes: 3, 15 and 15 bits, each group closed by a marker bit
// of 1. The prefix is 2 for a lone pts, 3 for a pts with a dts behind it and 1 for that dts. For
// example, prefix 2 with 90000 gives 21 00 05 BF 21.
Bytes ts(uint8_t prefix, uint64_t v) {
    return {uint8_t((prefix << 4) | (((v >> 30) & 7) << 1) | 1), uint8_t(v >> 22), uint8_t(((v >> 15) & 0x7F) << 1 | 1),
            uint8_t(v >> 7), uint8_t((v & 0x7F) << 1 | 1)};
}

// A PES packet of `id` with an MPEG-2 header of the given flags.
Bytes pes2(uint8_t id, const Bytes& payload, int64_t pts = -1, int64_t dts = -1) {
    Bytes header = {0x81, 0x00, 0};
    if (pts >= 0) {
        header[1] = dts >= 0 ? 0xC0 : 0x80;
        const Bytes p = ts(dts >= 0 ? 3 : 2, uint64_t(pts));
        header.insert(header.end(), p.begin(), p.end());
        if (dts >= 0) {
            const Bytes d = ts(1, uint64_t(dts));
            header.insert(header.end(), d.begin(), d.end());
        }
    }
    // Counts the bytes behind the three fixed ones: 0 without stamps, 5 with a pts, 10 with both.
    header[2] = uint8_t(header.size() - 3);
    // The packet length leaves out the six bytes that end with the length itself. Two payload
    // bytes and a pts give 3 + 5 + 2 = 10, and the payload starts at 6 + 8 = 14.
    const size_t length = header.size() + payload.size();
    Bytes out = {0, 0, 1, id, uint8_t(length >> 8), uint8_t(length)};
    out.reserve(6 + length);
    for (uint8_t b : header) out.push_back(b);
    for (uint8_t b : payload) out.push_back(b);
    return out;
}

class MpegDemuxTest : public ::testing::Test {
protected:
    void SetUp() override { mpegResetAll(); }
    void TearDown() override { mpegResetAll(); }
    void streamCallback(int32_t type) {
        // The last 1 marks a stream callback as against a plain one. The function address is not
        // called here, because the demuxer just records events.
        mpegGlobalState().callbacks[kHandle].push_back({type, 0, 0x123400, 0x55, 1, 1});
    }
    // With guest true the address belongs to the first byte of b, and the events refer to guest
    // memory.
    void append(const Bytes& b, uint32_t address = 0, bool guest = false) {
        mpegAppendInput(kHandle, state, b.data(), b.size(), address, events, guest);
    }
    MpegHandleState state;
    Events events;
};

TEST(MpegPes, TimestampsOfBothHeaderForms) {
    const uint64_t big = 0x1FFFFFFFFull;   // all 33 bits
    struct Case {
        const char* name;
        Bytes packet;
        size_t offset;
        int64_t pts, dts;
    } cases[] = {
        {"MPEG-2, 0xC0 and length 10", pes2(0xE0, {9, 9}, int64_t(big), 0x12345), 19, int64_t(big), 0x12345},
        {"MPEG-2, 0x80", pes2(0xE0, {9, 9}, 90000), 14, 90000, -1},
        {"MPEG-2, no stamps", pes2(0xE0, {9, 9}), 9, -1, -1},
        {"MPEG-1 stuffing, buffer, pts", [] {
             // The start and length take 6 bytes, the 0xFF stuffing 2, the buffer field 2 and the
             // pts 5, so the payload is at 15.
             Bytes b = {0, 0, 1, 0xC0, 0, 0, 0xFF, 0xFF, 0x40, 0x20};
             const Bytes p = ts(2, 777);
             b.insert(b.end(), p.begin(), p.end());
             b.push_back(7);
             return b;
         }(), 15, 777, -1},
        {"MPEG-1 pts and dts", [] {
             // No stuffing and no buffer field: 6 + 5 + 5 puts the payload at 16.
             Bytes b = {0, 0, 1, 0xC0, 0, 0};
             const Bytes p = ts(3, 5), d = ts(1, 4);
             b.insert(b.end(), p.begin(), p.end());
             b.insert(b.end(), d.begin(), d.end());
             b.push_back(7);
             return b;
         }(), 16, 5, 4},
        {"MPEG-1 0x0F", Bytes{0, 0, 1, 0xC0, 0, 0, 0x0F, 7}, 7, -1, -1},
        {"six bytes", Bytes{0, 0, 1, 0xC0, 0, 0}, 6, -1, -1},
    };
    for (const Case& c : cases) {
        const MpegPesTimestamps t = parsePesTimestamps(c.packet.data(), c.packet.size());
        EXPECT_EQ(t.payloadOffset, c.offset) << c.name;
        EXPECT_EQ(t.pts, c.pts) << c.name;
        EXPECT_EQ(t.dts, c.dts) << c.name;
    }
}

TEST_F(MpegDemuxTest, BytesWithoutAStartCodeKeepTheirLastThree) {
    append(Bytes(10, 0x47));
    // The last three bytes could be the beginning of a start code whose fourth byte comes with the
    // next call.
    EXPECT_EQ(state.input.size(), 3u);
    MpegHandleState small;
    const Bytes three(3, 0x47);
    mpegAppendInput(kHandle, small, three.data(), 3, 0, events, false);
    EXPECT_EQ(small.input.size(), 3u) << "fewer than 4 bytes are all kept";
    mpegDemuxProgramStream(kHandle, state, events, true);
    EXPECT_TRUE(state.input.empty()) << "final takes everything";
}

TEST_F(MpegDemuxTest, PacketSplitOverTwoCallsIsTakenOnceWhole) {
    streamCallback(1);
    const Bytes packet = pes2(0xBD, {1, 2, 3, 4, 5, 6}, 3000);
    // Nine of the packet's 20 bytes: the length is already readable, but the payload has not
    // begun. The demuxer must keep them and their guest address.
    append(Bytes(packet.begin(), packet.begin() + 9), 0x100000, true);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state.input.size(), 9u);
    // The second piece follows the first in guest memory, so the event can point at one unbroken
    // payload.
    append(Bytes(packet.begin() + 9, packet.end()), 0x100009, true);
    ASSERT_EQ(events.size(), 1u) << "only type 1 has a callback";
    EXPECT_EQ(events[0].guestData, 0x100000u + 14) << "the payload's own guest address";
    EXPECT_EQ(events[0].length, 6u);
    EXPECT_EQ(events[0].pts, 3000);
    EXPECT_TRUE(events[0].payload.empty());
    EXPECT_TRUE(state.input.empty());
    EXPECT_TRUE(state.inputAddresses.empty());
}

TEST_F(MpegDemuxTest, HostBytesGiveBothAudioEventsWithTheirPayload) {
    const Bytes packet = pes2(0xBD, {0xA0, 0, 0, 0, 0x11, 0x22}, 90);
    append(packet);
    // No callback is registered, yet host bytes give an event for both types; they can be staged
    // until the guest asks for them.
    ASSERT_EQ(events.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].streamType, i + 1);
        EXPECT_EQ(events[i].guestData, 0u);
        EXPECT_EQ(events[i].payload, (Bytes{0xA0, 0, 0, 0, 0x11, 0x22}));
        EXPECT_TRUE(events[i].callbacks.empty());
    }
}

TEST_F(MpegDemuxTest, PackHeadersSkippedStreamsAndOpenLengthPackets) {
    streamCallback(1);
    // The top bits of the byte after 0xBA tell the two pack forms apart: 0x21 is the 12-byte one,
    // 0x44 the longer one with a stuffing count in its last byte.
    Bytes stream = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};   // MPEG-1 pack, 12 bytes
    // MPEG-2 pack: 14 bytes and 7 of stuffing that would read as a packet in the short form.
    const Bytes mpeg2Pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFF, 0, 0, 1, 0xBD, 0, 2, 0x0F};
    stream.insert(stream.end(), mpeg2Pack.begin(), mpeg2Pack.end());
    const Bytes skipped = {0, 0, 1, 0xBE, 0, 4, 0, 0, 1, 0xBD};   // padding hiding a fake start code
    stream.insert(stream.end(), skipped.begin(), skipped.end());
    // Audio with length 0 runs to the next start code.
    const Bytes open = {0, 0, 1, 0xC0, 0, 0, 0x0F, 0x31, 0x32, 0x33};
    stream.insert(stream.end(), open.begin(), open.end());
    const size_t openAt = stream.size() - open.size();
    // The program end code does two jobs: it closes the open-length packet before it and ends the
    // stream.
    stream.insert(stream.end(), {0, 0, 1, 0xB9});
    append(stream, 0x200000, true);
    ASSERT_EQ(events.size(), 1u);
    // The packet starts at 12 + 21 + 10 = 43. Six bytes of start and length and the one-byte
    // header 0x0F follow, so the payload is at 0x200032.
    EXPECT_EQ(events[0].guestData, 0x200000u + openAt + 7);
    EXPECT_EQ(events[0].length, 3u);
    EXPECT_TRUE(state.streamEnded) << "program end";
    EXPECT_TRUE(state.input.empty());

    // After the end, more bytes of the same generation are dropped.
    append(pes2(0xBD, {1, 2, 3}), 0x300000, true);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(state.input.empty());
}

TEST_F(MpegDemuxTest, StaleGenerationRestartsTheHandle) {
    append(Bytes{0, 0, 1, 0xB9});
    ASSERT_TRUE(state.streamEnded);
    // The handle ended in generation 0. The difference from the global number is what tells the
    // demuxer that these bytes are a new stream's.
    mpegGlobalState().generation = 1;
    append(Bytes{0x47, 0x47, 0x47, 0x47, 0x47});
    EXPECT_FALSE(state.streamEnded) << "a new stream's bytes start the handle again";
    EXPECT_EQ(state.generation, 1u);
    EXPECT_EQ(state.input.size(), 3u);
}

TEST(MpegAudio, OnlyTypeOnePayloadsFromTheirFifthByte) {
    Events events(4);
    events[0].streamType = 1;
    events[0].payload = {1, 2, 3, 4, 5};
    events[1].streamType = 1;
    events[1].payload = {1, 2, 3, 4};
    events[2].streamType = 2;
    events[2].payload = {1, 2, 3, 4, 5, 6};
    events[3].streamType = 1;
    events[3].payload = {1, 2, 3, 4, 9, 8};
    std::vector<Bytes> played;
    // Four leading bytes are skipped, so the four-byte payload has nothing to play and does not
    // count.
    const size_t n = mpegPlayDemuxedAudio(events, [&](const uint8_t* b, uint32_t len) { played.emplace_back(b, b + len); });
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(played, (std::vector<Bytes>{{5}, {9, 8}}));
}

TEST(MpegGuestPieces, EndAtTheEndOfRdramAndOfTheScratchpad) {
    std::vector<uint8_t> rdram(0x2000000);
    struct Case {
        uint32_t address, want, length;
    } cases[] = {
        {0x01FFFFF0, 0x100, 0x10},      // the last bytes of RDRAM
        {0x21FFFFF0, 0x100, 0x10},      // the same through a mirror
        {0x00100000, 0x100, 0x100},
        {0x40000000, 0x10, 0},          // not RDRAM: nothing
    };
    for (const Case& c : cases) {
        // The length is cut to what is left before 0x02000000: from 0x01FFFFF0 that is 0x10 bytes.
        // The caller has to go on from the returned length, not from what it wanted.
        const MpegGuestPiece p = mpegGuestPiece(rdram.data(), c.address, c.want);
        EXPECT_EQ(p.length, c.length) << std::hex << c.address;
        // The pointer is null exactly when the length is zero, so either can be tested.
        EXPECT_EQ(p.bytes != nullptr, c.length != 0) << std::hex << c.address;
    }
}

}  // namespace
