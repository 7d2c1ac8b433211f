// The host audio on a device double: the movie path (header search across submissions,
// the refused headers, de-interleaving, stream creation and feeding, the clock, the
// body and queue limits, re-arming) and the guest sounds (cache, recent list, the
// sound-library request's word rules, the start rules, the WAV wrapper). The whole
// program runs with the diagnostic lines on, so their text and caps are checked too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "audio/host_audio.h"
#include "tests/audio/fake_audio_device.h"
#include "tests/support/vag_tools.h"
#include "app/app_env.h"

namespace {

// Before main: the verbose flag is read once per process.
const bool kVerbose = [] {
    // The last argument overwrites a value already set in the environment.
    setenv(app_env::kVerboseLogs.name, "1", 1);
    return true;
}();

using audiotest::FakeAudioDevice;
using audiotest::FakeVoice;

// Little-endian: 4096 is appended as 00 10 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Builds 40 bytes: tag and size, a 24-byte chunk, then the body tag and body size. chunkSize
// changes just the number written in the size field; the chunk itself keeps its 24 bytes.
std::vector<uint8_t> movieHeader(uint32_t type, uint32_t rate, uint32_t channels, uint32_t interleave, uint32_t body,
                                 uint32_t chunkSize = 24) {
    std::vector<uint8_t> v = {'S', 'S', 'h', 'd'};
    put32(v, chunkSize);
    put32(v, type);
    put32(v, rate);
    put32(v, channels);
    put32(v, interleave);
    put32(v, 0xFFFFFFFF);  // the rest of the chunk (loop points)
    put32(v, 0xFFFFFFFF);
    v.insert(v.end(), {'S', 'S', 'b', 'd'});
    put32(v, body);
    return v;
}

// `blocks` interleave blocks; left sample g of block b is b * 1000 + g, right the negative.
std::vector<uint8_t> movieBody(uint32_t interleave, uint32_t blocks, uint32_t firstBlock = 0) {
    std::vector<uint8_t> v;
    for (uint32_t b = firstBlock; b < firstBlock + blocks; ++b)
        for (int side = 0; side < 2; ++side)
            for (uint32_t g = 0; g < interleave / 2; ++g) {
                // The mask keeps the magnitude below 16384 so that both signs fit in 16 bits.
                // Block 63 would start at 63000 and starts at 13848 instead.
                const int16_t s = static_cast<int16_t>((side ? -1 : 1) * static_cast<int>((b * 1000 + g) & 0x3FFF));
                v.push_back(static_cast<uint8_t>(s & 0xFF));
                v.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
            }
    return v;
}

class HostAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log counters are not part of the HostAudio object, so a new one does not clear them.
        // Without the reset, the n=1 lines expected below would depend on which tests ran earlier.
        resetHostAudioLogCounters();
        audio.setDevice(&device);
        audio.setDeviceReady(true);
    }
    void submit(const std::vector<uint8_t>& bytes) {
        audio.submitMovieAudio(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    HostAudio::MovieSnapshot snap() { return audio.movieSnapshot(); }

    // Declared before audio so that it is destroyed after it; audio keeps a pointer to it.
    FakeAudioDevice device;
    HostAudio audio;
};

// --- movie header ------------------------------------------------------------------------

TEST_F(HostAudioTest, HeaderTagSplitAcrossSubmissionsIsFound) {
    std::vector<uint8_t> lead(100, 0x11);
    const auto header = movieHeader(1, 44100, 2, 512, 4096);
    // The four-byte tag is cut in half, so it can be found only if the tail of one submission is
    // kept and joined to the next.
    lead.insert(lead.end(), header.begin(), header.begin() + 2);  // "SS"
    submit(lead);
    EXPECT_FALSE(snap().headerParsed);
    submit(std::vector<uint8_t>(header.begin() + 2, header.end()));
    const auto s = snap();
    EXPECT_TRUE(s.headerParsed);
    EXPECT_EQ(s.sampleRate, 44100u);
    EXPECT_EQ(s.bodyRemaining, 4096u);
    EXPECT_EQ(s.rawBytes, 0u) << "everything up to the body header dropped";
}

TEST_F(HostAudioTest, WithoutAHeaderTheQueueShrinksToThreeBytes) {
    // With the 'S' this makes 5000 bytes. At most three trailing bytes can be the start of a
    // four-byte tag, so three are enough to keep: here 0x22, 0x22 and 'S'.
    std::vector<uint8_t> junk(4999, 0x22);
    junk.push_back('S');
    submit(junk);
    EXPECT_EQ(snap().rawBytes, 3u);
    EXPECT_EQ(snap().bytesReceived, 5000u);
    // The kept 'S' starts the tag of the next submission.
    const auto header = movieHeader(1, 48000, 2, 512, 1024);
    submit(std::vector<uint8_t>(header.begin() + 1, header.end()));
    EXPECT_TRUE(snap().headerParsed);
}

TEST_F(HostAudioTest, HeaderWaitsForItsBodyChunk) {
    auto header = movieHeader(1, 48000, 2, 512, 1024);
    // Two of the four body-size bytes are held back. A header that is merely incomplete must stay
    // pending and not count as a failure, or the second half would be ignored.
    submit(std::vector<uint8_t>(header.begin(), header.end() - 2));  // size field incomplete
    EXPECT_FALSE(snap().headerParsed);
    EXPECT_FALSE(snap().failed);
    submit(std::vector<uint8_t>(header.end() - 2, header.end()));
    EXPECT_TRUE(snap().headerParsed);
}

// One refused header and the piece of log text it must produce. Each case spoils a single field of
// an otherwise accepted header, so the refusal can be pinned on that field.
struct BadHeader {
    const char* name;
    uint32_t type, rate, channels, interleave, chunkSize;
    const char* line;
};
class HostAudioBadHeader : public HostAudioTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(HostAudioBadHeader, IsReportedAndStopsMovieAudio) {
    const BadHeader c = GetParam();
    ::testing::internal::CaptureStderr();
    submit(movieHeader(c.type, c.rate, c.channels, c.interleave, 2048, c.chunkSize));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_TRUE(snap().failed);
    // Taken after the failure, because the refused header's own bytes may be counted. The good
    // header that follows must leave the total as it is: the failed state holds until a re-arm.
    const uint64_t received = snap().bytesReceived;
    submit(movieHeader(1, 48000, 2, 512, 2048));
    EXPECT_EQ(snap().bytesReceived, received) << "later submissions ignored";
    EXPECT_FALSE(snap().headerParsed);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, HostAudioBadHeader,
    ::testing::Values(
        BadHeader{"Interleave3", 1, 48000, 2, 3, 24,
                  "[lumbrel:boot162-movie-audio] stage=unsupported-format type=1 rate=48000 channels=2 interleave=3 body=2048\n"},
        BadHeader{"Mono", 1, 48000, 1, 512, 24, "stage=unsupported-format type=1 rate=48000 channels=1 interleave=512"},
        BadHeader{"Adpcm", 0, 48000, 2, 512, 24, "stage=unsupported-format type=0"},
        BadHeader{"RateZero", 1, 0, 2, 512, 24, "stage=unsupported-format type=1 rate=0"},
        BadHeader{"InterleaveZero", 1, 48000, 2, 0, 24, "interleave=0"},
        BadHeader{"ShortChunk", 1, 48000, 2, 512, 23,
                  "[lumbrel:boot162-movie-audio] stage=unsupported-header structSize=23\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostAudioTest, AcceptedHeaderIsLogged) {
    ::testing::internal::CaptureStderr();
    submit(movieHeader(1, 44100, 2, 512, 1024));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[lumbrel:boot162-movie-audio] stage=header type=1 rate=44100 channels=2 interleave=512 body=1024\n"),
              std::string::npos);
}

// --- de-interleaving and the stream ----------------------------------------------------------

TEST_F(HostAudioTest, EachBlockOfTwoInterleavesGivesItsFrames) {
    // An interleave is 512 bytes for one side, so a block is 1024 bytes: 256 samples left and 256
    // right, or 512 samples in all. The 1000 bytes sent later fall short of a block and stay raw.
    submit(movieHeader(1, 48000, 2, 512, 8192));
    submit(movieBody(512, 1));
    EXPECT_EQ(snap().pcmSamples, 512u) << "256 stereo frames";
    EXPECT_EQ(snap().bodyRemaining, 8192u - 1024);
    submit(std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(snap().pcmSamples, 512u) << "1000 bytes wait";
    EXPECT_EQ(snap().rawBytes, 1000u);
}

TEST_F(HostAudioTest, StreamIsCreatedOnceSixteenKFramesWaitAndFedSixteenKAtATime) {
    const uint32_t interleave = 512;  // 256 frames per block
    // The announced body is 16 MiB, far more than is sent, so the body limit plays no part in this
    // test.
    submit(movieHeader(1, 44100, 2, interleave, 1u << 24));
    submit(movieBody(interleave, 63));  // 16128 frames
    EXPECT_FALSE(snap().streamCreated);
    EXPECT_EQ(device.stream(), nullptr);
    ::testing::internal::CaptureStderr();
    // The first block number continues the ramp of the 63 blocks before. This block lifts the
    // queue from 16128 to 16384 frames, the threshold for creating the stream.
    submit(movieBody(interleave, 1, 63));  // 16384
    const std::string err = ::testing::internal::GetCapturedStderr();
    FakeVoice* stream = device.stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->bufferFrames, 0x4000);
    // The default applies to any stream loaded later, so it is set just around this load and put
    // back to 0.
    EXPECT_EQ(device.defaultFrames, 0) << "the default size is restored";
    EXPECT_EQ(stream->rate, 44100u);
    EXPECT_EQ(stream->channels, 2u);
    EXPECT_FLOAT_EQ(stream->volume, 1.0f);
    EXPECT_NE(err.find("[lumbrel:boot166-movie-audio] stage=stream-buffer frames=16384 rate=44100 channels=2 "
                       "bytesPerFrame=4\n"),
              std::string::npos);
    EXPECT_NE(err.find("[lumbrel:boot162-movie-audio] stage=stream-created rate=44100 channels=2\n"), std::string::npos);
    EXPECT_NE(err.find("[lumbrel:boot162-movie-audio] stage=submit n=1 frames=16384 totalFrames=16384 pendingSamples=0"),
              std::string::npos)
        << err;
    ASSERT_EQ(stream->updates.size(), 1u);
    const std::vector<int16_t>& fed = stream->updates[0];
    ASSERT_EQ(fed.size(), 32768u);
    // Left then right, block by block.
    EXPECT_EQ(fed[0], 0);
    EXPECT_EQ(fed[1], 0);
    EXPECT_EQ(fed[2], 1);
    EXPECT_EQ(fed[3], -1);
    // Two samples per frame put index 512 at frame 256, the first frame of block 1. Its left
    // sample is 1 * 1000 + 0 and its right one the negative.
    EXPECT_EQ(fed[512], 1000);
    EXPECT_EQ(fed[513], -1000);
    EXPECT_EQ(snap().framesSubmitted, 16384u);
    EXPECT_TRUE(snap().playing);
    EXPECT_TRUE(stream->playing);
}

TEST_F(HostAudioTest, FeedWaitsForAProcessedBufferAndThePumpCatchesUp) {
    submit(movieHeader(1, 48000, 2, 512, 1u << 24));
    // 256 blocks make 65536 frames, or 131072 samples. Two feeds of 32768 samples go through at
    // once, which leaves 65536 waiting.
    submit(movieBody(512, 64 * 4));  // four host buffers
    FakeVoice* stream = device.stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->updates.size(), 2u) << "both sub-buffers free at first";
    EXPECT_EQ(snap().pcmSamples, 2u * 32768);
    audio.pump();
    EXPECT_EQ(stream->updates.size(), 2u) << "nothing played out yet";
    // Stands for one sub-buffer having played out, so the next pump may feed once and no more.
    stream->freeBuffers = 1;
    ::testing::internal::CaptureStderr();
    audio.pump();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream->updates.size(), 3u);
    EXPECT_EQ(snap().framesSubmitted, 3u * 16384);
    // n is 2 because the earlier pump, outside the capture, was the first. This line shows the
    // state before the feed: 65536 samples waiting and 32768 frames sent.
    EXPECT_NE(err.find("[lumbrel:boot165-audio-pump] stage=pump n=2 pendingSamples=65536 processed=1 playing=1 "
                       "totalFrames=32768\n"),
              std::string::npos)
        << err;
    std::smatch m;
    // The state after the feed: 32768 samples left and 49152 frames sent. Here n is 1 although the
    // submissions have already fed twice, so feeds made by the pump have a count of their own.
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(stage=submit n=1 frames=16384 peak=(\d+) nonZero=(\d+)/32768 pendingSamples=32768 totalFrames=49152)")))
        << err;
    EXPECT_GT(std::stoi(m[1]), 0);
    // Below 32768 because the masked ramp passes through zero now and then.
    EXPECT_GT(std::stoi(m[2]), 32000);
}

TEST_F(HostAudioTest, PumpRestartsAStoppedStream) {
    submit(movieHeader(1, 48000, 2, 512, 1u << 24));
    submit(movieBody(512, 64));
    FakeVoice* stream = device.stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->plays, 1);
    // Imitates a stream that ran dry. The queue is empty too, so the restart must not depend on
    // having samples to feed.
    stream->playing = false;
    ::testing::internal::CaptureStderr();
    audio.pump();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stream->playing);
    EXPECT_EQ(stream->plays, 2);
    EXPECT_NE(err.find("[lumbrel:boot165-audio-pump] stage=restart n=1 pendingSamples=0 totalFrames=16384\n"),
              std::string::npos)
        << err;
}

TEST_F(HostAudioTest, LogLinesStopAtTheirCaps) {
    submit(movieHeader(1, 48000, 2, 512, 0xFFFFFFFE));
    FakeVoice* stream = nullptr;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 70; ++i) {
        // 64 blocks are exactly one host buffer, so each round gives one feed and one chance of a
        // log line.
        submit(movieBody(512, 64));
        stream = device.stream();
        ASSERT_NE(stream, nullptr);
        // Frees both sub-buffers again; otherwise feeding would stall after two rounds and the cap
        // would never be reached.
        stream->freeBuffers = 2;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stage=submit n=64 "), std::string::npos);
    EXPECT_EQ(err.find("stage=submit n=65 "), std::string::npos);
    // The cap silences the lines after the 64th but must not hold back the audio: all 70 buffers
    // arrive.
    EXPECT_EQ(stream->updates.size(), 70u);
}

TEST_F(HostAudioTest, MovieClockCountsFromTheFirstSound) {
    EXPECT_EQ(audio.movieAudioClock(), -1.0);
    submit(movieHeader(1, 48000, 2, 512, 1u << 24));
    // 63 blocks are one short of the 16384 frames a stream needs, so the clock still gives -1.0,
    // its value for "not running". The next block starts the stream and with it the clock.
    submit(movieBody(512, 63));
    EXPECT_EQ(audio.movieAudioClock(), -1.0) << "no stream yet";
    submit(movieBody(512, 1));
    const double t = audio.movieAudioClock();
    EXPECT_GE(t, 0.0);
    // A loose bound: the clock follows real time, so a slow machine must not fail the test.
    EXPECT_LT(t, 60.0);
    EXPECT_GE(audio.movieAudioClock(), t);
    // The stream still exists here, yet a device that is not ready is enough to bring back -1.0.
    audio.setDeviceReady(false);
    EXPECT_EQ(audio.movieAudioClock(), -1.0);
}

TEST_F(HostAudioTest, DisabledAudioTakesNothing) {
    audio.setDeviceReady(false);
    submit(movieHeader(1, 48000, 2, 512, 1024));
    EXPECT_EQ(snap().bytesReceived, 0u);
    EXPECT_FALSE(snap().headerParsed);
}

TEST_F(HostAudioTest, StreamedRangeMustEndWithinGuestMemory) {
    std::vector<uint8_t> memory(64, 0x33);
    // Masked to 25 bits the address is 0x1FFFFF0, and 17 more bytes end at 0x2000001, past the
    // 0x2000000 limit. The range must be refused before it is read, as the buffer holds just 64
    // bytes.
    audio.streamMovieAudio(memory.data(), 0x1FFFFFF0u, 17);  // one byte past 32 MiB
    EXPECT_EQ(snap().bytesReceived, 0u);
    // The first argument is the base of guest memory, not the data itself. It is shifted back by
    // 0x10 so that base plus masked offset lands on the first byte of the buffer.
    audio.streamMovieAudio(memory.data() - 0x10, 0x12000010u, 16);  // offset & 0x1FFFFFF = 0x10
    EXPECT_EQ(snap().bytesReceived, 16u);
}

TEST_F(HostAudioTest, NothingIsTakenPastTheAnnouncedBody) {
    auto bytes = movieHeader(1, 48000, 2, 512, 2048);
    const auto body = movieBody(512, 3);  // one block more than announced
    bytes.insert(bytes.end(), body.begin(), body.end());
    submit(bytes);
    // Two blocks of 512 samples fill the announced 2048 bytes. The third block, in the same
    // submission, is dropped and not left in the raw queue.
    EXPECT_EQ(snap().pcmSamples, 1024u);
    EXPECT_EQ(snap().bodyRemaining, 0u);
    EXPECT_EQ(snap().rawBytes, 0u);
    const uint64_t received = snap().bytesReceived;
    submit(movieBody(512, 8));
    // Once the body is used up, a submission is turned away before it is counted.
    EXPECT_EQ(snap().bytesReceived, received);
    EXPECT_EQ(snap().rawBytes, 0u);
}

TEST_F(HostAudioTest, QueueBeforeTheBodyIsCappedAtFourMiB) {
    // A header whose body chunk never comes.
    auto bytes = movieHeader(1, 48000, 2, 512, 1024);
    // Cuts the body tag and its size, leaving 32 bytes that look like the start of a valid header.
    bytes.resize(bytes.size() - 8);
    submit(bytes);
    ::testing::internal::CaptureStderr();
    // Six of these pass the 4 MiB cap. The filler contains no 'S', so it cannot be mistaken for
    // the awaited body tag.
    const std::vector<uint8_t> filler(1u << 20, 0x44);
    for (int i = 0; i < 6; ++i) submit(filler);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(snap().rawBytes, kMovieRawLimit);
    size_t lines = 0;
    // Counts the log lines; the search moves on by one character after each hit. The cap is
    // exceeded by more than one submission, but it is reported once.
    for (size_t at = err.find("stage=raw-limit"); at != std::string::npos; at = err.find("stage=raw-limit", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

TEST_F(HostAudioTest, RearmReadsTheNextMovieWithItsOwnHeader) {
    // The bad interleave puts the audio into its failed state, to show that a re-arm also recovers
    // from a refused header.
    submit(movieHeader(1, 48000, 2, 3, 1024));
    ASSERT_TRUE(snap().failed);
    audio.rearmMovieAudio();
    EXPECT_FALSE(snap().failed);
    submit(movieHeader(1, 32000, 2, 512, 1u << 24));
    submit(movieBody(512, 64));
    ASSERT_TRUE(snap().streamCreated);
    FakeVoice* first = device.stream();
    ASSERT_NE(first, nullptr);
    EXPECT_GE(audio.movieAudioClock(), 0.0);

    const uint64_t received = snap().bytesReceived;
    audio.rearmMovieAudio();
    const auto s = snap();
    // The pointer can still be read because the device keeps unloaded voices.
    EXPECT_TRUE(first->unloaded);
    EXPECT_FALSE(first->playing);
    EXPECT_FALSE(s.streamCreated || s.playing || s.clockStarted || s.headerParsed);
    EXPECT_EQ(s.rawBytes + s.pcmSamples, 0u);
    EXPECT_EQ(s.bytesReceived, received) << "the counters stay";
    EXPECT_EQ(audio.movieAudioClock(), -1.0);

    submit(movieHeader(1, 22050, 2, 256, 1u << 24));
    EXPECT_EQ(snap().sampleRate, 22050u);
    // With an interleave of 256 a block holds 128 frames, so 128 blocks are needed for the 16384
    // that create a stream.
    submit(movieBody(256, 128));
    FakeVoice* second = device.stream();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->rate, 22050u);
}

// --- guest sounds ----------------------------------------------------------------------------

std::vector<uint8_t> tone(int16_t level, size_t samples, uint32_t rate = 22050) {
    std::vector<int16_t> pcm(samples);
    // A square wave that flips sign every 10 samples, starting negative. VAG packs 28 samples to a
    // block, so lengths such as 28, 280 and 560 fill whole blocks.
    for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<int16_t>((i / 10) % 2 ? level : -level);
    return lqtest::encodeVag(pcm, rate);
}

std::vector<uint8_t> request(std::initializer_list<uint32_t> words, uint16_t pitch = 4096) {
    std::vector<uint8_t> v;
    for (uint32_t w : words) put32(v, w);
    while (v.size() < 28) v.push_back(0);
    // The pitch replaces bytes 8 and 9, the low half of word 2, after the words are written. A
    // value passed for word 2 therefore loses its low 16 bits.
    v[8] = static_cast<uint8_t>(pitch & 0xFF);
    v[9] = static_cast<uint8_t>(pitch >> 8);
    return v;
}

class GuestSoundTest : public HostAudioTest {
protected:
    void registerAt(uint32_t address, const std::vector<uint8_t>& vag) {
        audio.registerGuestVag(vag.data(), vag.size(), address);
    }
    void rpc(const std::vector<uint8_t>& send, uint32_t function = 0x8010, uint32_t sid = 0x80000701u,
             uint32_t size = 0xFFFFFFFF) {
        // A size of 0xFFFFFFFF stands for the whole buffer; another value lets a test announce
        // fewer bytes than it passes.
        audio.onLibsdRpc(sid, function, send.data(), size == 0xFFFFFFFF ? static_cast<uint32_t>(send.size()) : size,
                         nullptr, 0);
    }
    std::vector<int32_t> keys() { return snap().soundKeys; }
};

TEST_F(GuestSoundTest, RegistrationCachesByMaskedAddressAndReplaces) {
    // Bit 31 is masked off, which makes the key 0x120000. The second registration, without that
    // bit, must land on the same entry and replace 280 samples with 560.
    registerAt(0x80120000u, tone(1000, 280));
    GuestSample s;
    ASSERT_TRUE(audio.cachedSample(0x0120000, s));
    EXPECT_EQ(s.pcm.size(), 280u);
    EXPECT_EQ(s.sampleRate, 22050u);
    EXPECT_EQ(audio.lastVagAddress(), 0x0120000u);
    registerAt(0x00120000u, tone(1000, 560));
    ASSERT_TRUE(audio.cachedSample(0x0120000, s));
    EXPECT_EQ(s.pcm.size(), 560u);
    // Not a VAG, or too short: ignored.
    std::vector<uint8_t> junk(64, 0);
    registerAt(0x200000, junk);
    EXPECT_FALSE(audio.cachedSample(0x200000, s));
    // A refused registration leaves the last address alone too, so a later fallback cannot pick a
    // sample that does not exist.
    EXPECT_EQ(audio.lastVagAddress(), 0x0120000u);
    audio.setDeviceReady(false);
    registerAt(0x300000, tone(5, 28));
    EXPECT_TRUE(audio.cachedSample(0x300000, s)) << "registration does not need the device";
}

TEST_F(GuestSoundTest, RecentListKeepsThirtyTwoTheCacheKeepsAll) {
    // The addresses run from 0x100000 to 0x120000. The 33rd pushes the first off the recent list,
    // which then begins at 0x101000, while the cache still holds the first.
    for (uint32_t i = 0; i < 33; ++i) registerAt(0x100000 + i * 0x1000, tone(100, 28));
    const std::vector<uint32_t> recent = audio.recentAddresses();
    ASSERT_EQ(recent.size(), 32u);
    EXPECT_EQ(recent.front(), 0x101000u);
    EXPECT_EQ(recent.back(), 0x120000u);
    GuestSample s;
    EXPECT_TRUE(audio.cachedSample(0x100000, s));
}

// One raw request and the key it must start. The words are sent as they stand, not through
// request(), so word 2 is not overwritten by a pitch.
struct WordCase {
    const char* name;
    std::vector<uint32_t> words;
    int32_t expectKey;  // -1: nothing plays
    uint32_t size = 0;  // 0: the whole request
};
class GuestSoundWords : public GuestSoundTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(GuestSoundWords, PlayTheSampleTheRequestNames) {
    // Recent, oldest first: 0x100000, 0x110000, 0x120000 (the last registered).
    registerAt(0x100000, tone(100, 28));
    registerAt(0x110000, tone(200, 28));
    registerAt(0x120000, tone(300, 28));
    const WordCase c = GetParam();
    std::vector<uint8_t> send;
    for (uint32_t w : c.words) put32(send, w);
    // A case may announce fewer bytes than it sends: with 20, words 0 to 4 count and the address
    // in word 5 is passed over.
    rpc(send, 0x8010, 0x80000701u, c.size ? c.size : static_cast<uint32_t>(send.size()));
    if (c.expectKey < 0) {
        EXPECT_TRUE(keys().empty());
    } else {
        ASSERT_EQ(keys().size(), 1u);
        EXPECT_EQ(keys()[0], c.expectKey);
    }
}
// Words 3 to 6 are searched for the first address in range: 0x20 is too low and 0x2000000 too
// high, so 0x100000 is taken. If that address is not cached, word 1 indexes the recent list, or
// word 0 when word 1 is 24 or more: {5, 2} gives entry 2, 0x120000, and {1, 24} gives entry 1,
// 0x110000. An index past the list, or no address in range, gives the last registered sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuestSoundWords,
    ::testing::Values(
        WordCase{"CachedAddressInWord3", {0, 0, 0, 0x110000, 0, 0, 0}, 0x110000},
        WordCase{"FirstInRangeOfWords3To6", {0, 0, 0, 0x20, 0x2000000, 0x100000, 0x120000}, 0x100000},
        WordCase{"Word6IsTheLastSearched", {0, 0, 0, 0, 0, 0, 0x110000}, 0x110000},
        WordCase{"Word2IsNotSearched", {0, 0, 0x110000, 0x100000, 0, 0, 0}, 0x100000},
        WordCase{"Word7IsNotSearched", {0, 0, 0, 0, 0, 0, 0, 0x110000}, 0x120000},
        WordCase{"UncachedAddressTakesRecentByWord1", {5, 2, 0, 0x150000, 0, 0, 0}, 0x120000},
        WordCase{"Word1OutOfRangeTakesWord0", {1, 24, 0, 0x150000, 0, 0, 0}, 0x110000},
        WordCase{"BothVoiceWordsOutOfRangeTakeTheLast", {30, 24, 0, 0x150000, 0, 0, 0}, 0x120000},
        WordCase{"VoiceBeyondTheRecentListTakesTheLast", {0, 7, 0, 0x150000, 0, 0, 0}, 0x120000},
        WordCase{"NoAddressInRangePlaysTheLastWhateverTheVoice", {0, 0, 0, 0xFFF, 0, 0, 0}, 0x120000},
        WordCase{"UncachedAddressWithVoiceZeroTakesTheOldest", {0, 0, 0, 0x1100000, 0, 0, 0}, 0x100000},
        WordCase{"WordFivePastTheSendSizeIsNotRead", {0, 0, 0, 0, 0, 0x100000, 0}, 0x120000, 20},
        WordCase{"SixteenBytesAreNotARequest", {0, 0, 0, 0x100000}, -1, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuestSoundTest, OnlyPlayRequestsOfTheSoundServerPlay) {
    registerAt(0x100000, tone(100, 28));
    const auto send = request({0, 0, 0, 0x100000});
    // Same function, but a server id one higher; the next two calls have the right id and
    // functions that do not play. The sample is registered throughout, so the request itself is
    // never the reason for silence.
    rpc(send, 0x8010, 0x80000702u);
    rpc(send, 0x8020);
    rpc(send, 0x8210);
    EXPECT_TRUE(keys().empty());
    rpc(send, 0x81AB);
    EXPECT_EQ(keys().size(), 1u);
    // A null buffer is turned away even though its size claims a full request.
    audio.onLibsdRpc(0x80000701u, 0x8010, nullptr, 28, nullptr, 0);
    EXPECT_EQ(keys().size(), 1u);
}

TEST_F(GuestSoundTest, PitchWordAtByteEight) {
    registerAt(0x100000, tone(100, 28));
    registerAt(0x110000, tone(100, 28));
    rpc(request({0, 0, 0, 0x100000}, 8192));
    ASSERT_NE(device.lastSound(), nullptr);
    EXPECT_FLOAT_EQ(device.lastSound()->pitch, 0.5f);
    EXPECT_FLOAT_EQ(device.lastSound()->volume, 1.0f);
    // Uses a second address because a key that is still playing is not started again. A pitch word
    // of 0 gives the neutral 1.0.
    rpc(request({0, 0, 0, 0x110000}, 0));
    EXPECT_FLOAT_EQ(device.lastSound()->pitch, 1.0f);
}

TEST_F(GuestSoundTest, SoundIsTheDecodedSampleThroughAWavImage) {
    const auto vag = tone(1234, 100, 11025);
    registerAt(0x100000, vag);
    GuestSample s;
    ASSERT_TRUE(audio.cachedSample(0x100000, s));
    audio.playGuestSound(0x100000, 1.0f, 0.75f, -1);
    FakeVoice* v = device.lastSound();
    ASSERT_NE(v, nullptr);
    // Compared with the cached sample and not with the tone, since VAG coding is lossy. From the
    // cache to the device nothing may change.
    EXPECT_EQ(v->pcm, s.pcm);
    EXPECT_EQ(v->rate, 11025u);
    EXPECT_FLOAT_EQ(v->volume, 0.75f);
    EXPECT_TRUE(v->playing);
    // The temporary wave must be released once the sound has been made from it, or each start
    // would leak one.
    EXPECT_EQ(device.wavesUnloaded, 1);
}

TEST_F(GuestSoundTest, PlayingKeyIsNotRestartedAFinishedOneIs) {
    registerAt(0x100000, tone(100, 280));
    audio.playGuestSound(0x100000, 1.0f, 1.0f, -1);
    audio.playGuestSound(0x100000, 1.0f, 1.0f, -1);
    // The list includes unloaded voices, so a count of 1 shows that the second call loaded nothing
    // at all.
    EXPECT_EQ(device.voices.size(), 1u);
    device.lastSound()->playing = false;  // played out
    audio.playGuestSound(0x100000, 1.0f, 1.0f, -1);
    EXPECT_EQ(device.voices.size(), 2u);
    EXPECT_TRUE(device.voices[0]->unloaded) << "the finished one is unloaded";
    EXPECT_EQ(keys().size(), 1u);
}

TEST_F(GuestSoundTest, AtMostFourPlayTheOldestStops) {
    for (uint32_t i = 0; i < 5; ++i) registerAt(0x100000 + i * 0x10000, tone(100, 28));
    for (uint32_t i = 0; i < 5; ++i) audio.playGuestSound(0x100000 + i * 0x10000, 1.0f, 1.0f, -1);
    // Keys are listed in starting order. The fifth start pushes out 0x100000, the oldest, which is
    // both stopped and unloaded.
    EXPECT_EQ(keys(), (std::vector<int32_t>{0x110000, 0x120000, 0x130000, 0x140000}));
    EXPECT_TRUE(device.voices[0]->unloaded);
    EXPECT_FALSE(device.voices[0]->playing);
    EXPECT_EQ(device.soundsLoaded(), 4u);
}

TEST_F(GuestSoundTest, SoundLongerThanFiveSecondsStopsTheOthers) {
    registerAt(0x100000, tone(100, 28));
    registerAt(0x110000, tone(100, 28));
    // The low rate of 1400 Hz gives long sounds from few samples: 7028 / 1400 is 5.02 s and 7000 /
    // 1400 is exactly 5. The second, played first, shows that the comparison is strict.
    registerAt(0x120000, tone(100, 5 * 1400 + 28, 1400));  // 5.02 s
    registerAt(0x130000, tone(100, 5 * 1400, 1400));       // exactly five seconds
    audio.playGuestSound(0x100000, 1.0f, 1.0f, -1);
    audio.playGuestSound(0x110000, 1.0f, 1.0f, -1);
    audio.playGuestSound(0x130000, 1.0f, 1.0f, -1);
    EXPECT_EQ(keys().size(), 3u) << "five seconds is not longer than five";
    audio.playGuestSound(0x120000, 1.0f, 1.0f, -1);
    EXPECT_EQ(keys(), (std::vector<int32_t>{0x120000}));
}

TEST_F(GuestSoundTest, HeadlessPlaysNothing) {
    audio.setDeviceReady(false);
    registerAt(0x100000, tone(100, 28));
    rpc(request({0, 0, 0, 0x100000}));
    // No voice at all, so the request is dropped before anything is loaded and not just left
    // silent.
    EXPECT_TRUE(device.voices.empty());
}

TEST_F(GuestSoundTest, UnknownSampleWithNothingRegisteredPlaysNothing) {
    // The fallback to a recent sample has an empty list to choose from here and must cope with
    // that.
    audio.playGuestSound(0x100000, 1.0f, 1.0f, 0);
    EXPECT_TRUE(device.voices.empty());
}

TEST_F(GuestSoundTest, ResetStopsTheSoundsAndKeepsTheCache) {
    registerAt(0x100000, tone(100, 28));
    audio.playGuestSound(0x100000, 1.0f, 1.0f, -1);
    FakeVoice* v = device.lastSound();
    audio.reset();
    EXPECT_FALSE(v->playing);
    EXPECT_TRUE(v->unloaded);
    EXPECT_TRUE(keys().empty());
    GuestSample s;
    // Guest samples outlive a reset, so the sound can be played again without a new registration.
    EXPECT_TRUE(audio.cachedSample(0x100000, s));
}

TEST(BuildWavImage, HeaderAndSamples) {
    const int16_t samples[3] = {1, -2, 0x1234};
    const std::vector<uint8_t> w = buildWavImage(samples, 3, 22050);
    // The RIFF size is 36 + 6 = 42 for three 2-byte samples. The rate 22050 is 0x5622, stored as
    // 22 56, and the byte rate 44100 is 0xAC44. The sample -2 is 0xFFFE, stored low byte first as
    // FE FF.
    const std::vector<uint8_t> want = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0,
                                       2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
                                       1, 0, 0xFE, 0xFF, 0x34, 0x12};
    EXPECT_EQ(w, want);
}

}  // namespace
