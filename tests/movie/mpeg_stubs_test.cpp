/*
 * Drives the guest-facing MPEG stubs much as a guest would: a test loads argument registers, calls
 * a stub, then checks v0, guest memory and the shared playback state. The fixture gives each test
 * a new runtime, clears the global MPEG state and swaps the later playback stages for recorders,
 * so stream callbacks land in a list instead of running guest code. Handle states, callback ids
 * and byte counters carry over from one call to the next, so the order of calls inside a test
 * matters. Input is either hand-made bytes or clips from the movie fixture, one of them compared
 * with ffprobe.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "kernel/ee_scheduler.h"
#include "movie/mpeg_demux.h"
#include "movie/mpeg_state.h"
#include "movie/mpeg_stubs.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "tests/movie/movie_fixture.h"

namespace {

using movie_test::Clips;
using movie_test::fileBytes;
using Events = std::vector<MpegStreamCallbackEvent>;

constexpr uint32_t kHandle = 0x00300000;

// The recording fakes of the later playback stages.
struct Recorded {
    // Event and callback are stored by value, because the tests read them after the stub has
    // returned.
    std::vector<std::pair<MpegStreamCallbackEvent, MpegRegisteredCallback>> dispatched;
    std::vector<size_t> takes;
    std::vector<uint32_t> reported;
    // An input, not a record: the handles that the fake finishAllHandles reports as finished.
    std::vector<uint32_t> finishList;
    int finishes = 0;
};
Recorded gRecorded;

// The fakes capture nothing and reach the recorder through gRecorded, which outlives every fixture
// object and so has to be cleared in SetUp.
MpegPlaybackHooks recordingHooks() {
    MpegPlaybackHooks h;
    h.dispatchStreamCallback = [](uint8_t*, R5900Context&, PS2Runtime&, const MpegStreamCallbackEvent& e,
                                  const MpegRegisteredCallback& c) { gRecorded.dispatched.emplace_back(e, c); };
    // Only the limit is noted and the event list stays as it was, so no staged packet ever arrives
    // and a recorded dispatch must come from the bytes given to the stub.
    h.takeStagedEvents = [](uint32_t, Events&, size_t max) { gRecorded.takes.push_back(max); };
    h.finalSyncReport = [](uint32_t handle, MpegHandleState&, double) { gRecorded.reported.push_back(handle); };
    h.finishAllHandles = [](std::vector<uint32_t>& finished, bool& changed) {
        ++gRecorded.finishes;
        finished = gRecorded.finishList;
        changed = false;
    };
    return h;
}

class MpegStubsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt_->memory().initialize());
        rdram_ = rt_->memory().getRDRAM();
        ctx_.reset();
        // Stubs that need a fifth argument may read it at sp + 16, so sp must point into RDRAM;
        // here that word is at 0x1F0010.
        ctx_.gpr[r5900::kRegSp].lo = 0x1F0000;
        mpegResetAll();
        gRecorded = {};
        mpegSetPlaybackHooks(recordingHooks());
    }
    void TearDown() override {
        // The hooks are global, so the recorders would stay active for later tests in the same
        // program if they were not replaced here.
        mpegSetPlaybackHooks(mpegDefaultPlaybackHooks());
        mpegResetAll();
    }
    // Arguments go into consecutive registers from a0, so a fifth one lands in t0. Each is
    // sign-extended from 32 to 64 bits, as the CPU keeps 32-bit values: 0x80000000 becomes
    // 0xFFFFFFFF80000000. Registers that are not listed keep their contents, which lets a test
    // preset t0 or v0 before the call.
    int32_t call(ps2_stubs::GuestStub stub, std::initializer_list<uint32_t> args) {
        int slot = 0;
        for (uint32_t a : args) ctx_.gpr[r5900::kRegA0 + slot++].lo = uint64_t(int64_t(int32_t(a)));
        stub(rdram_, ctx_, *rt_);
        return int32_t(ctx_.gpr[r5900::kRegV0].lo);
    }
    // The mask keeps the low 25 bits, so an address in a mirror of the 32 MB RDRAM reads the same
    // word: 0x20100000 gives offset 0x100000. The copy avoids an unaligned access.
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, rdram_ + (address & 0x1FFFFFF), 4);
        return v;
    }
    uint64_t dword(uint32_t address) const {
        uint64_t v;
        std::memcpy(&v, rdram_ + (address & 0x1FFFFFF), 8);
        return v;
    }
    // Unlike the readers, this applies no mask, so the address must already be an RDRAM offset
    // with room for all the bytes.
    void put(uint32_t address, const std::vector<uint8_t>& bytes) {
        std::memcpy(rdram_ + address, bytes.data(), bytes.size());
    }
    // at() throws for an unknown handle, so looking at a state cannot create it; tests that need a
    // new one use mpegHandleStateFor.
    MpegHandleState& state(uint32_t handle = kHandle) { return mpegGlobalState().handles.at(handle); }
    // A guest thread blocked on the handle's pictures.
    EeThread& waiter(int32_t id, uint32_t handle) {
        EeThread th;
        th.id = id;
        th.initialPriority = th.currentPriority = 10;
        th.status = EeThreadStatus::WAIT;
        th.wait.kind = EeWaitKind::MPEG;
        // The handle is part of the wait target, which is how a wake-up for one handle can leave
        // another handle's thread asleep.
        th.wait.target = EeExternalWaitTarget{1, handle};
        // Tests keep this reference while adding more threads, so the table must not move its
        // elements on insertion. An id must be used once per test, since emplace keeps the
        // existing thread for a duplicate.
        return rt_->eeScheduler()->threads().emplace(id, std::move(th)).first->second;
    }

    std::unique_ptr<PS2Runtime> rt_;
    uint8_t* rdram_ = nullptr;
    R5900Context ctx_{};
};

TEST_F(MpegStubsTest, CreateRoundsTheWorkAreaAndWritesTheLibraryWords) {
    // A refused create returns 0 and leaves no trace, neither in the handle's words nor as a state
    // entry.
    EXPECT_EQ(call(ps2_stubs::sceMpegCreate, {kHandle, 0x1001, 282}), 0) << "280 usable bytes are too few";
    EXPECT_EQ(word(kHandle + 64), 0u) << "nothing written";
    EXPECT_TRUE(mpegGlobalState().handles.empty());

    const uint32_t w = 0x1004;
    // 0x1001 rounds up to 0x1004, which costs 3 of the 284 bytes and leaves 281. The first 280 are
    // the library's own, so the call returns w + 280 and the size word at w + 268 holds the single
    // byte left over.
    EXPECT_EQ(uint32_t(call(ps2_stubs::sceMpegCreate, {kHandle, 0x1001, 284})), w + 280);
    EXPECT_EQ(word(kHandle + 64), w);
    EXPECT_EQ(word(w + 264), w + 280);
    EXPECT_EQ(word(w + 268), 1u) << "281 usable bytes";
    EXPECT_EQ(word(w + 272), w + 280);
    EXPECT_EQ(word(w + 276), w + 280);
    // The block's address is up to the allocator, so only its presence and its 8-byte alignment
    // are checked.
    const uint32_t block = word(w + 68);
    EXPECT_NE(block, 0u);
    EXPECT_EQ(block % 8, 0u);
    EXPECT_EQ(dword(kHandle + 16), ~0ull);
    EXPECT_EQ(dword(kHandle + 32), 0u);
    EXPECT_EQ(dword(kHandle + 40), ~0ull);
    EXPECT_EQ(dword(kHandle + 56), 0u);
    EXPECT_EQ(dword(w + 0xF0), ~0ull);
    EXPECT_EQ(word(w + 0x1C), 0x1209F8u);
    EXPECT_EQ(word(w + 0x24), 0x120A08u);
    EXPECT_EQ(word(w + 0xB0), 1u);
    EXPECT_EQ(word(w + 0x9C), 0xFFFFFFFFu);
    EXPECT_EQ(word(0x1717BC), kHandle);
    EXPECT_EQ(word(0x171800), 0x171A50u);
    EXPECT_EQ(word(0x171820), 0x171BF0u);
    EXPECT_EQ(state().awaitingSequenceHeader, 1);
}

// Plain and stream callbacks draw ids from one counter, but adding a stream callback returns 0
// instead of its id. Its id 3 therefore shows only in the list and in the jump from 2 to 4.
TEST_F(MpegStubsTest, CallbackIdsAndTheStackDataWord) {
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {kHandle, 3, 0x120000, 9}), 1);
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {kHandle, 4, 0x120000, 9}), 2);
    const uint32_t stackWord = 0x1F0000 + 16;
    // Guest memory is little-endian, so these bytes read back as 0x12345678.
    put(stackWord, {0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(call(ps2_stubs::sceMpegAddStrCallback, {kHandle, 1, 0, 0x120100, 0}), 0);
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {kHandle, 5, 0x120000, 9}), 4) << "the stream callback used id 3";
    const auto& list = mpegGlobalState().callbacks.at(kHandle);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2].data, 0x12345678u) << "t0 of 0: the word at sp + 16";
    EXPECT_EQ(list[2].isStream, 1);
    EXPECT_EQ(list[2].id, 3);
    // The lookup goes by stream type and skips plain callbacks: type 3 was registered above, but
    // only as a plain one.
    EXPECT_EQ(mpegFindStreamCallbacks(kHandle, 1).size(), 1u);
    EXPECT_TRUE(mpegFindStreamCallbacks(kHandle, 3).empty()) << "plain callbacks are never called";
    // The reset restarts the numbering too, so the next callback gets id 1 again.
    mpegResetAll();
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {kHandle, 3, 0x120000, 9}), 1);
}

TEST_F(MpegStubsTest, AHandleNamedOnceCountsAsPlayingUntilDeleted) {
    EXPECT_FALSE(mpegHasActivePlayback());
    // No create call comes first: these queries answer from a default state of 320 by 240 and
    // leave that state behind, which is what makes playback count as active.
    EXPECT_EQ(call(ps2_stubs::sceMpegIsRefBuffEmpty, {kHandle}), 1);
    EXPECT_EQ(call(ps2_stubs::mpegStubPictureWidth, {kHandle}), 320);
    EXPECT_EQ(call(ps2_stubs::mpegStubPictureHeight, {kHandle}), 240);
    EXPECT_TRUE(mpegHasActivePlayback()) << "the default state has not ended";
    EXPECT_EQ(call(ps2_stubs::mpegStubSetOption, {kHandle, 77}), 0);
    EXPECT_EQ(call(ps2_stubs::mpegStubGetOption, {kHandle}), 77);

    EeThread& blocked = waiter(5, kHandle);
    EeThread& other = waiter(6, kHandle + 0x100);
    EXPECT_EQ(call(ps2_stubs::sceMpegDelete, {kHandle}), 0);
    EXPECT_FALSE(mpegHasActivePlayback());
    EXPECT_EQ(blocked.status, EeThreadStatus::READY);
    // The result is written into the sleeping thread's saved registers, so its blocked call
    // returns -425 once it is scheduled. A wake-up by a new picture gives 0 instead.
    EXPECT_EQ(int32_t(blocked.context.gpr[r5900::kRegV0].lo), -425);
    EXPECT_EQ(other.status, EeThreadStatus::WAIT) << "another handle's waiter";
}

TEST_F(MpegStubsTest, PssMovieGivesFfprobesVideoPacketsAndPlays) {
    ASSERT_TRUE(Clips::get().ok());
    const std::vector<uint8_t> movie = fileBytes(Clips::get().movie());
    const uint32_t base = 0x400000;
    put(base, movie);
    call(ps2_stubs::sceMpegAddStrCallback, {kHandle, 0, 0, 0x120000, 0x11});
    call(ps2_stubs::sceMpegAddStrCallback, {kHandle, 1, 0, 0x120100, 0x22});
    uint32_t taken = 0;
    // Pieces of 2048 bytes take no notice of packet borders, so a packet may span two calls. A
    // short count is not retried, so the total matches the file size only if every piece was
    // accepted whole.
    for (uint32_t at = 0; at < movie.size(); at += 2048) {
        const uint32_t n = std::min<uint32_t>(2048, uint32_t(movie.size()) - at);
        taken += uint32_t(call(ps2_stubs::sceMpegDemuxPss, {kHandle, base + at, n}));
    }
    EXPECT_EQ(taken, movie.size());

    std::stringstream ours;
    size_t audioBytes = 0;
    for (const auto& [e, c] : gRecorded.dispatched) {
        // Packets demuxed from guest memory are described by their guest address and carry no copy
        // of the bytes; packets from prefetched host bytes are the reverse.
        ASSERT_NE(e.guestData, 0u);
        ASSERT_TRUE(e.payload.empty());
        if (e.streamType == 0) {
            EXPECT_EQ(c.data, 0x11u);
            ours << e.pts << "," << e.dts << "," << e.length << "\n";
        } else {
            EXPECT_EQ(e.streamType, 1);
            EXPECT_EQ(word(e.guestData), 0xA0u) << "each audio payload starts with its sub-stream word";
            // The 4-byte sub-stream word is part of the event's length but not of the sound, so it
            // is left out of the sum.
            audioBytes += e.length - 4;
        }
    }
    // ffprobe is the independent reference: its lines have the same three fields as the text built
    // above, so one string comparison covers time stamps, sizes, order and packet count.
    const std::string probe = movie_test::shellOutput("ffprobe -v error -select_streams v -show_entries "
                                                      "packet=pts,dts,size -of csv=p=0 '" +
                                                      Clips::get().movie().string() + "'");
    // ffprobe prints pts,dts,size in the order we do.
    EXPECT_EQ(ours.str(), probe);
    EXPECT_EQ(std::count(probe.begin(), probe.end(), '\n'), Clips::kFrames);
    EXPECT_GT(audioBytes, fileBytes(Clips::get().pcm()).size() / 2) << "the tone, header and body";
    EXPECT_TRUE(state().streamEnded) << "program end code";
    EXPECT_EQ(state().frames.size(), size_t(Clips::kFrames)) << "drained at the end";
    EXPECT_EQ(state().vsyncsPerFrame, 0x265C9454Full);
}

TEST_F(MpegStubsTest, DemuxHoldsBackWhileEightPicturesWait) {
    MpegHandleState& s = mpegHandleStateFor(kHandle);
    // Eight empty pictures are enough, as the limit depends on how many wait and not on what they
    // hold.
    s.frames.resize(8);
    // A complete packet: the 6 bytes of start code and length announce 3 more, 9 in all. The
    // refusal below is therefore due to the waiting pictures and not to missing bytes.
    put(0x100000, {0, 0, 1, 0xBD, 0, 3, 0x0F, 1, 2});
    // Taking 0 bytes also buffers none, so the guest can offer the same range again without the
    // data being seen twice.
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPss, {kHandle, 0x100000, 9}), 0);
    EXPECT_TRUE(state().input.empty());
    mpegGlobalState().sourceStopped = 1;
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPss, {kHandle, 0x100000, 9}), 9) << "a stopped source is always taken";
    EXPECT_EQ(mpegGlobalState().bytesDemuxed, 9u);
}

TEST_F(MpegStubsTest, FinishingWhenTheGuestHasTakenEverythingStreamed) {
    MpegGlobalState& g = mpegGlobalState();
    g.streamEndSeen = 1;
    // Finishing needs the end of the stream and a demuxed count that has caught up with this one:
    // 8 after the first call is too few, 16 after the second is enough.
    g.bytesStreamed = 16;
    gRecorded.finishList = {kHandle + 0x100};
    EeThread& mine = waiter(5, kHandle);
    EeThread& listed = waiter(6, kHandle + 0x100);
    // Filler without a start code: it moves the byte count but yields no picture, so a wake-up can
    // only come from the finish list.
    put(0x100000, std::vector<uint8_t>(16, 0x47));
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPss, {kHandle, 0x100000, 8}), 8);
    EXPECT_EQ(gRecorded.finishes, 0) << "8 of 16 bytes taken";
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPss, {kHandle, 0x100008, 8}), 8);
    EXPECT_EQ(gRecorded.finishes, 1);
    EXPECT_EQ(listed.status, EeThreadStatus::READY) << "every finished handle's waiters";
    EXPECT_EQ(mine.status, EeThreadStatus::WAIT) << "no pictures, not finished, not listed";
}

TEST_F(MpegStubsTest, RingDemuxTakesTheRingsEndThenItsStart) {
    call(ps2_stubs::sceMpegAddStrCallback, {kHandle, 1, 0, 0x120100, 0x22});
    const uint32_t base = 0x500000, ring = 0x1000;
    // One 0x200-byte audio packet written around the ring's end.
    std::vector<uint8_t> packet = {0, 0, 1, 0xBD, 0x01, 0xFA, 0x0F};
    // The length field 0x01FA is 506, plus the 6 bytes before it gives 0x200. The header ends
    // after the 0x0F byte, so the payload starts at offset 7.
    packet.resize(0x200, 0x33);
    put(base + 0xF00, std::vector<uint8_t>(packet.begin(), packet.begin() + 0x100));
    put(base, std::vector<uint8_t>(packet.begin() + 0x100, packet.end()));
    // The ring size is the fifth argument. The call below passes four, so t0 keeps this value.
    ctx_.gpr[r5900::kRegT0].lo = ring;
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPssRing, {kHandle, base + 0xF00, 0x200, base}), 0x200);
    EXPECT_EQ(gRecorded.takes, (std::vector<size_t>{1})) << "one staged packet asked for first";
    ASSERT_EQ(gRecorded.dispatched.size(), 1u);
    // The packet starts at 0xF00 and its payload 7 bytes later. A single event covers the whole
    // payload although it runs past the ring's end at 0x1000, so whoever reads it has to wrap to
    // the ring's start.
    EXPECT_EQ(gRecorded.dispatched[0].first.guestData, base + 0xF07);
    EXPECT_EQ(gRecorded.dispatched[0].first.length, 0x200u - 7);

    // A first piece that does not translate takes nothing, not even from the ring's start.
    gRecorded.dispatched.clear();
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPssRing, {kHandle, 0x40500F00, 0x200, base}), 0);
    EXPECT_TRUE(gRecorded.dispatched.empty());

    // A data address outside the ring: one plain range; the ring size from sp + 16 when t0 is 0.
    gRecorded.dispatched.clear();
    put(0x1F0000 + 16, {0x00, 0x01, 0, 0});   // ring size 0x100
    put(0x600000, packet);
    ctx_.gpr[r5900::kRegT0].lo = 0;
    // With a ring of 0x100 bytes at 0x500000, the address 0x600000 lies outside, so the packet is
    // read straight through without wrapping.
    EXPECT_EQ(call(ps2_stubs::sceMpegDemuxPssRing, {kHandle, 0x600000, 0x200, base}), 0x200);
    ASSERT_EQ(gRecorded.dispatched.size(), 1u);
    EXPECT_EQ(gRecorded.dispatched[0].first.guestData, 0x600007u);
}

TEST_F(MpegStubsTest, BitstreamStopsAtTheEndOfTheScratchpad) {
    uint8_t* scratch = scratchpadHostPointer();
    ASSERT_NE(scratch, nullptr);
    // The scratchpad is 16 KB from 0x70000000, so it ends at 0x70004000 and only 0x100 of the
    // 0x200 bytes exist. The stub takes that part and returns its size; a range that does not
    // translate at all gives 0.
    EXPECT_EQ(call(ps2_stubs::sceMpegAddBs, {kHandle, 0x70003F00, 0x200}), 0x100)
        << "the bytes past the scratchpad do not translate";
    EXPECT_EQ(state().resyncBuffer.size(), 0x100u);
    EXPECT_EQ(call(ps2_stubs::sceMpegAddBs, {kHandle, 0x40000000, 0x10}), 0);
}

TEST_F(MpegStubsTest, BitstreamPicturesWakeTheWaiters) {
    ASSERT_TRUE(Clips::get().ok());
    const std::vector<uint8_t> clip = fileBytes(Clips::get().clip(3));
    put(0x400000, clip);
    EeThread& blocked = waiter(5, kHandle);
    EXPECT_EQ(call(ps2_stubs::sceMpegAddBs, {kHandle, 0x400000, uint32_t(clip.size())}), int32_t(clip.size()));
    EXPECT_FALSE(state().frames.empty());
    EXPECT_EQ(blocked.status, EeThreadStatus::READY);
    EXPECT_EQ(int32_t(blocked.context.gpr[r5900::kRegV0].lo), 0);
    // The decoder may still hold pictures back after the last byte. Draining pushes them out, so
    // the queue can only grow here, up to the clip's full count.
    const size_t before = state().frames.size();
    EXPECT_EQ(call(ps2_stubs::mpegStubDrainDecoder, {kHandle}), 0);
    EXPECT_EQ(state().frames.size(), size_t(Clips::kFrames));
    EXPECT_GE(state().frames.size(), before);
}

TEST_F(MpegStubsTest, EndTestInBothForms) {
    MpegGlobalState& g = mpegGlobalState();
    MpegHandleState& s = mpegHandleStateFor(kHandle);
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 0);
    // Not settled: ended, fed and with a sequence end.
    s.streamEnded = s.sawInput = 1;
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 0) << "no sequence end code";
    s.sawSequenceEnd = 1;
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 1);
    // A display end that is set blocks the end even with no picture queued; it has to return to
    // the unset value before the handle can count as finished.
    s.displayEndVsync = 5ull << 32;
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 0) << "the last picture is still on screen";
    s.displayEndVsync = kMpegVsyncUnset;
    s.frames.resize(1);
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 0) << "pictures wait";
    s.frames.clear();
    // Settled: the source stopped in this generation; the sequence end is not needed.
    s.sawSequenceEnd = 0;
    g.sourceStopped = 1;
    // Arms the report that the first successful end test sends. The second call gives the same
    // answer but must not send it again.
    s.avSyncArmed = 1;
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 1);
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 1);
    EXPECT_EQ(gRecorded.reported, (std::vector<uint32_t>{kHandle})) << "the final report once";
    // The handle's own generation no longer matches, so the stopped source does not count for it.
    // The stricter rule applies again, and it fails because the sequence end flag was cleared
    // above.
    g.generation = 3;
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {kHandle}), 0) << "another generation is not settled";
}

TEST_F(MpegStubsTest, ResetHandleKeepsThePictureSizeAndTheEnd) {
    MpegHandleState& s = mpegHandleStateFor(kHandle);
    s.width = 512;
    s.height = 448;
    s.optionWord = 9;
    s.streamEnded = 1;
    s.generation = 4;
    s.frames.resize(2);
    const uint32_t w = 0x2000;
    // The words start as non-zero, so a zero afterwards proves that the stub wrote it.
    for (uint32_t a : {kHandle, kHandle + 4, kHandle + 8, w, w + 4, w + 8, w + 0xAC, 0x171904u})
        put(a, {1, 1, 1, 1});
    // Offset 64 of the handle holds the work area's address, the word that create normally writes.
    // Here it is set to 0x2000 by hand, so no create call is needed.
    put(kHandle + 64, {0x00, 0x20, 0, 0});
    // A marker value: the stub returns nothing, and the guest's v0 must survive the call.
    ctx_.gpr[r5900::kRegV0].lo = 0x77;
    call(ps2_stubs::mpegStubResetHandle, {kHandle});
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0x77u) << "v0 left as it was";
    // The state is looked up again because a reset may replace the entry that s refers to.
    const MpegHandleState& r = state();
    EXPECT_EQ(r.width, 512);
    EXPECT_EQ(r.optionWord, 9);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.streamEnded, 1);
    // The test never set this flag; the reset turns it on for a stream that has already ended, and
    // the end test requires it.
    EXPECT_EQ(r.sawInput, 1);
    EXPECT_EQ(r.generation, 4u);
    for (uint32_t a : {kHandle, kHandle + 4, kHandle + 8, w, w + 4, w + 8, w + 0xAC, 0x171904u})
        EXPECT_EQ(word(a), 0u) << std::hex << a;
    EXPECT_EQ(word(w + 0x80), 0xFFFFFFFFu);

    // The stub finds the record through this pointer, so pointing it at 0x3000 moves the clearing
    // there.
    put(0x171800, {0x00, 0x30, 0, 0});   // record at 0x3000
    put(0x3000 + 40, {5, 5, 5, 5});
    EXPECT_EQ(call(ps2_stubs::mpegStubClearRecords, {}), 1);
    EXPECT_EQ(word(0x3000 + 40), 0u);
}

TEST_F(MpegStubsTest, InitKeepsTheStreamAndCreateTakesThePrefetch) {
    ASSERT_TRUE(Clips::get().ok());
    MpegGlobalState& g = mpegGlobalState();
    g.generation = 2;
    g.bytesStreamed = 100;
    g.sourceStopped = 1;
    g.prefetch = {1, 2, 3};
    g.prefetchGeneration = 2;
    // Init drops the prefetched bytes even though their generation is the current one, yet leaves
    // the generation, the byte count and the stopped flag alone.
    EXPECT_EQ(call(ps2_stubs::sceMpegInit, {}), 0);
    EXPECT_EQ(g.generation, 2u);
    EXPECT_EQ(g.bytesStreamed, 100u);
    EXPECT_EQ(g.sourceStopped, 1);
    EXPECT_TRUE(g.prefetch.empty());

    // Host bytes that arrived before the handle existed are its first input.
    g.prefetch = fileBytes(Clips::get().movie());
    // Create uses the prefetch only if its generation equals the current one: 1 against 2 leaves
    // the bytes in place, and 2 against 2 consumes them.
    g.prefetchGeneration = 1;
    EXPECT_NE(call(ps2_stubs::sceMpegCreate, {kHandle, 0x10000, 0x1000}), 0);
    EXPECT_FALSE(g.prefetch.empty()) << "bytes of another stream stay";
    EXPECT_TRUE(state().input.empty());
    g.prefetchGeneration = 2;
    EXPECT_NE(call(ps2_stubs::sceMpegCreate, {kHandle, 0x10000, 0x1000}), 0);
    EXPECT_TRUE(g.prefetch.empty());
    EXPECT_EQ(state().generation, 2u);
    EXPECT_EQ(state().frames.size(), size_t(Clips::kFrames));
    ASSERT_FALSE(g.staged.empty());
    // Host bytes have no guest address, so each staged event must carry its own copy of the
    // payload.
    for (const MpegStreamCallbackEvent& e : g.staged) {
        EXPECT_FALSE(e.payload.empty());
        EXPECT_EQ(e.guestData, 0u);
    }
}

TEST_F(MpegStubsTest, RawPictureStubsAreUnimplemented) {
    // The exception leaves through call(), so no result is ever read from v0.
    EXPECT_THROW(call(ps2_stubs::sceMpegGetPictureRAW8, {kHandle}), std::runtime_error);
    EXPECT_THROW(call(ps2_stubs::sceMpegGetPictureRAW8xy, {kHandle}), std::runtime_error);
}

}  // namespace
