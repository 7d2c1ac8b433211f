// Movie decoding and demultiplexing speed, each beside its reference in the same run:
//   decoding and converting a 640x448 MPEG-2 clip to RGBA against ffmpeg itself decoding
//   the same clip with one thread to RGBA rawvideo (its own -benchmark real time), goal
//   within 1.3x and under 5 ms a picture;
//   demultiplexing a PSS from guest memory against a memcpy of the same bytes;
//   writing a 640x448 picture into the guest's macroblock layout against a memcpy of
//   its bytes, goal within 2x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "movie/mpeg_decoder.h"
#include "movie/mpeg_demux.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_state.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 30;

struct Clip {
    fs::path dir, m2v, pss;
    std::vector<uint8_t> video, movie;
    bool ok = false;
    ~Clip() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void makeClip(Clip& c) {
    char name[] = "/tmp/lq-movie-bench-XXXXXX";
    if (!mkdtemp(name)) return;
    c.dir = name;
    c.m2v = c.dir / "clip.m2v";
    c.pss = c.dir / "clip.pss";
    const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x448:rate=30000/1001 -frames:v " +
                               std::to_string(kPictures) + " -c:v mpeg2video -b:v 6M -bf 2 -g 15 -f mpeg2video '" +
                               c.m2v.string() + "'";
    const std::string tone = "sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw '" +
                             (c.dir / "tone.raw").string() + "' synth 1 sine 440 vol 0.5";
    const std::string mux = "python3 '" LQ_SOURCE_DIR "/tools/make_pss.py' '" + c.m2v.string() +
                            "' 30000 1001 '" + c.pss.string() + "' '" + (c.dir / "tone.raw").string() + "' 48000";
    c.ok = std::system(encode.c_str()) == 0 && std::system(tone.c_str()) == 0 && std::system(mux.c_str()) == 0;
    if (c.ok) {
        c.video = readAll(c.m2v);
        c.movie = readAll(c.pss);
    }
}

const Clip& clip() {
    static Clip c;
    static const bool made = (makeClip(c), true);
    (void)made;
    return c;
}

void BM_DecodeAndConvert(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.ok) return state.SkipWithError("ffmpeg or sox missing");
    size_t pictures = 0;
    // Fed in pieces and each picture taken as it comes and handed back once shown, as
    // the picture delivery does.
    auto take = [&](MpegHandleState& s) {
        for (; !s.frames.empty(); s.frames.pop_front()) {
            benchmark::DoNotOptimize(s.frames.front().rgba.data());
            mpegRecyclePicture(std::move(s.frames.front()));
            ++pictures;
        }
    };
    for (auto _ : state) {
        MpegHandleState s;
        for (size_t at = 0; at < c.video.size(); at += 0x8000) {
            mpegFeedVideo(s, c.video.data() + at, std::min<size_t>(0x8000, c.video.size() - at), -1, -1);
            take(s);
        }
        s.decoder->flush(s.frames);
        take(s);
    }
    if (pictures != size_t(state.iterations()) * kPictures) state.SkipWithError("pictures lost");
    state.SetItemsProcessed(int64_t(pictures));
    state.counters["s_per_picture"] = benchmark::Counter(double(pictures),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: ffmpeg's own decode of the clip, one thread, through the same scaler, timed
// by its -benchmark real time (process start-up left out).
void BM_FfmpegDecodesTheSameClip(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.ok) return state.SkipWithError("ffmpeg missing");
    const fs::path log = c.dir / "ffmpeg.log";
    const std::string command = "ffmpeg -hide_banner -nostats -loglevel info -benchmark -threads 1 -i '" +
                                c.m2v.string() + "' -threads 1 -sws_flags bilinear -pix_fmt rgba -f rawvideo -y " +
                                "/dev/null 2>'" + log.string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
        const std::vector<uint8_t> bytes = readAll(log);
        const std::string out(bytes.begin(), bytes.end());
        const size_t at = out.find("rtime=");
        if (at == std::string::npos) return state.SkipWithError("no -benchmark line");
        state.SetIterationTime(std::strtod(out.c_str() + at + 6, nullptr));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPictures);
    state.counters["s_per_picture"] = benchmark::Counter(double(state.iterations()) * kPictures,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FfmpegDecodesTheSameClip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Demultiplexing from guest memory with stream callbacks for the audio: the PSS walk, the
// time stamps and the events, with the video bytes held back (a handle that never sees a
// usable sequence header only buffers them).
void BM_DemuxGuestPss(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.ok) return state.SkipWithError("ffmpeg missing");
    std::vector<uint8_t> movie = c.movie;
    // Hide every sequence header so no decoder runs.
    for (size_t i = 0; i + 4 <= movie.size(); ++i)
        if (movie[i] == 0 && movie[i + 1] == 0 && movie[i + 2] == 1 && movie[i + 3] == 0xB3) movie[i + 3] = 0xB4;
    std::vector<uint8_t> rdram(0x2000000);
    std::memcpy(rdram.data() + 0x100000, movie.data(), movie.size());
    mpegResetAll();
    mpegGlobalState().callbacks[0x300000].push_back({1, 0, 0x120000, 0, 1, 1});
    for (auto _ : state) {
        MpegHandleState s;
        std::vector<MpegStreamCallbackEvent> events;
        for (uint32_t at = 0; at < movie.size(); at += 0x8000)
            mpegDemuxGuestRange(0x300000, s, rdram.data(), 0x100000 + at,
                                std::min<uint32_t>(0x8000, uint32_t(movie.size()) - at), events);
        benchmark::DoNotOptimize(events.data());
    }
    mpegResetAll();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(movie.size()));
}
BENCHMARK(BM_DemuxGuestPss)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyOfThePss(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.ok) return state.SkipWithError("ffmpeg missing");
    std::vector<uint8_t> dst(c.movie.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), c.movie.data(), c.movie.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.movie.size()));
}
BENCHMARK(BM_MemcpyOfThePss)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// One 640x448 picture written into the guest's macroblock layout, beside a memcpy of the
// same bytes.
MpegDecodedFrame benchPicture() {
    MpegDecodedFrame f;
    f.width = 640;
    f.height = 448;
    f.rgba.resize(size_t(640) * 448 * 4);
    for (size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = uint8_t(i * 31);
    return f;
}

void BM_MacroblockLayout640x448(benchmark::State& state) {
    const MpegDecodedFrame f = benchPicture();
    std::vector<uint8_t> rdram(0x2000000);
    for (auto _ : state) {
        if (!mpegWriteMacroblocks(rdram.data(), 0x100000, f)) return state.SkipWithError("not written");
        benchmark::DoNotOptimize(rdram.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rgba.size()));
}
BENCHMARK(BM_MacroblockLayout640x448)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyOfAPicture640x448(benchmark::State& state) {
    const MpegDecodedFrame f = benchPicture();
    std::vector<uint8_t> rdram(0x2000000);
    for (auto _ : state) {
        std::memcpy(rdram.data() + 0x100000, f.rgba.data(), f.rgba.size());
        benchmark::DoNotOptimize(rdram.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rgba.size()));
}
BENCHMARK(BM_MemcpyOfAPicture640x448)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// A whole 30000/1001 fps PSS through the host feed as the disc delivers it (1 MiB
// pieces), demultiplexed and decoded, each picture written to the guest's layout and
// handed back: the time a picture costs on one core.
void BM_WholeClipThroughTheHostFeed(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.ok) return state.SkipWithError("ffmpeg missing");
    std::vector<uint8_t> rdram(0x2000000);
    constexpr uint32_t kHandle = 0x300000;
    size_t pictures = 0;
    auto deliver = [&] {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& s = mpegHandleStateFor(kHandle);
        for (; !s.frames.empty(); s.frames.pop_front()) {
            mpegWriteMacroblocks(rdram.data(), 0x100000, s.frames.front());
            mpegRecyclePicture(std::move(s.frames.front()));
            ++pictures;
        }
    };
    for (auto _ : state) {
        mpegResetAll();
        mpegOnCdStreamStart(nullptr);
        {
            std::lock_guard<std::mutex> lock(mpegMutex());
            mpegHandleStateFor(kHandle) = mpegFreshHandleState();
        }
        for (size_t at = 0; at < c.movie.size(); at += 0x100000) {
            mpegLiveRefill(c.movie.data() + at, std::min<size_t>(0x100000, c.movie.size() - at), nullptr);
            deliver();
        }
        deliver();
    }
    mpegResetAll();
    if (pictures != size_t(state.iterations()) * kPictures) state.SkipWithError("pictures lost");
    state.SetItemsProcessed(int64_t(pictures));
    state.counters["s_per_picture"] =
        benchmark::Counter(double(pictures), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeClipThroughTheHostFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
