#pragma once
// The movie tests' clips, made once per test program by the real tools: ffmpeg encodes
// short MPEG-2 clips at every frame rate of the sequence header's table and decodes one
// of them to RGBA as the reference; sox makes the PCM track; tools/make_pss.py muxes
// them into PSS movies.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace movie_test {

namespace fs = std::filesystem;

struct RateCase {
    int code;
    const char* rate;   // ffmpeg's spelling
    int num, den;
    uint64_t vsyncs;    // the expected picture period, 32.32 vsyncs
};

inline const std::vector<RateCase>& rateCases() {
    static const std::vector<RateCase> cases = {
        {1, "24000/1001", 24000, 1001, 0x280000000ull}, {2, "24", 24, 1, 0x27F5C52DCull},
        {3, "25", 25, 1, 0x265C9454Full},              {4, "30000/1001", 30000, 1001, 0x200000000ull},
        {5, "30", 30, 1, 0x1FF7D0F17ull},              {6, "50", 50, 1, 0x132E4A2A7ull},
        {7, "60000/1001", 60000, 1001, 0x100000000ull}, {8, "60", 60, 1, 0x100000000ull},
    };
    return cases;
}

inline std::vector<uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string shellOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class Clips {
public:
    static constexpr int kWidth = 96, kHeight = 64, kFrames = 6;

    static Clips& get() {
        static std::unique_ptr<Clips> clips(new Clips());
        return *clips;
    }
    bool ok() const { return ok_; }
    // The elementary stream at a rate code, 6 pictures of 96x64, no B pictures.
    fs::path clip(int code) const { return dir_ / ("clip" + std::to_string(code) + ".m2v"); }
    // ffmpeg's own RGBA decode of clip 3 through its bilinear scaler.
    fs::path reference() const { return dir_ / "clip3.rgba"; }
    // Clip 3's source as 9 pictures with up to two B pictures between references, and
    // ffmpeg's RGBA decode of it (display order) through the same scaler.
    fs::path bClip() const { return dir_ / "clip3b.m2v"; }
    fs::path bReference() const { return dir_ / "clip3b.rgba"; }
    // Clip 3 with a 0.3 s 48 kHz stereo tone, muxed into a PSS.
    fs::path movie() const { return dir_ / "clip3.pss"; }
    fs::path pcm() const { return dir_ / "tone.raw"; }
    // A 640x448 clip of 30 pictures for the benchmark-sized decode.
    const fs::path& dir() const { return dir_; }

private:
    Clips() {
        dir_ = tmp_.path();
        ok_ = true;
        for (const RateCase& c : rateCases())
            ok_ = ok_ && run("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=" + std::string(c.rate) +
                             " -frames:v 6 -c:v mpeg2video -bf 0 -g 3 -f mpeg2video '" + clip(c.code).string() + "'");
        ok_ = ok_ && run("ffmpeg -v error -y -i '" + clip(3).string() +
                         "' -sws_flags bilinear -pix_fmt rgba -f rawvideo '" + reference().string() + "'");
        ok_ = ok_ && run("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 9 -c:v mpeg2video "
                         "-bf 2 -g 9 -f mpeg2video '" + bClip().string() + "'");
        ok_ = ok_ && run("ffmpeg -v error -y -i '" + bClip().string() +
                         "' -sws_flags bilinear -pix_fmt rgba -f rawvideo '" + bReference().string() + "'");
        ok_ = ok_ && run("sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw '" + pcm().string() +
                         "' synth 0.3 sine 440 vol 0.5");
        ok_ = ok_ && run("python3 '" LQ_SOURCE_DIR "/tools/make_pss.py' '" + clip(3).string() + "' 25 1 '" +
                         movie().string() + "' '" + pcm().string() + "' 48000");
    }
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    lqtest::TempDir tmp_;
    fs::path dir_;
    bool ok_ = false;
};

}  // namespace movie_test
