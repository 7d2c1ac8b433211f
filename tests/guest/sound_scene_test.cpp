// The sample guest's sound scene end to end: the built program runs headless on the
// sample ELF with the sound library and tone modules on its disc folder, and
// LUMBREL_AUDIO_DUMP_WAV set. The tone module plays a square wave on one voice through
// the sample's sound library on the IOP; Debian's sox reads the dump: its format, the
// tone's frequency at both pitches (the strongest bin of sox's spectrum), its amplitude
// and length, and a silent wet dump, the reverb being unconfigured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "guest/sample/irx/tone.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "spu2/spu2_env.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSoundFolder = fs::path(LQ_SAMPLE_ELF_PATH).parent_path() / "SOUND";

struct Dump {
    lqtest::ProcessResult result;
    fs::path main, wet;
};

// One headless run of 60 frames (about a second) from a game folder of its own.
Dump runScene(const lqtest::TempDir& tmp, bool withModules) {
    const fs::path game = tmp / "game";
    fs::create_directories(game);
    fs::copy_file(LQ_SAMPLE_ELF_PATH, game / "PLIM.01E");
    if (withModules) fs::copy(kSoundFolder, game / "SOUND", fs::copy_options::recursive);
    Dump d;
    d.main = tmp / "take1.wav";
    d.wet = tmp / "take1_wet.wav";
    lqtest::EnvGuard guard;
    d.result = lqtest::runProcess(LQ_PROGRAM_PATH, {(game / "PLIM.01E").string()},
                                  {{"LOCALAPPDATA", (tmp / "appdata").string()},
                                   {"XDG_DATA_HOME", (tmp / "appdata").string()},
                                   {app_env::kHeadless.name, "1"},
                                   {host_env::kMaxFrames.name, "60"},
                                   {spu2_env::kAudioDumpWav.name, d.main.string()}},
                                  tmp.path(), 60);
    return d;
}

std::string tool(const std::string& name, const std::vector<std::string>& args) {
    const lqtest::ProcessResult r = lqtest::runProcess(lqtest::onPath(name), args);
    return r.out + r.err;
}

// The left channel's samples after the 44-byte header.
std::vector<int16_t> leftSamples(const fs::path& wav, bool& channelsEqual) {
    const std::string bytes = lqtest::readFile(wav);
    std::vector<int16_t> left;
    channelsEqual = true;
    for (size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        const auto sample = [&](size_t i) {
            return static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
        };
        left.push_back(sample(at));
        channelsEqual = channelsEqual && sample(at) == sample(at + 2);
    }
    return left;
}

// The frequency of the strongest bin of sox's spectrum of the left channel from start
// for length seconds.
double strongestFrequency(const fs::path& wav, double start, double length) {
    std::istringstream in(tool("sox", {wav.string(), "-n", "trim", std::to_string(start), std::to_string(length),
                                       "remix", "1", "stat", "-freq"}));
    std::string line;
    double best = -1, bestPower = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double frequency, power;
        std::string rest;
        if (!(fields >> frequency >> power) || (fields >> rest)) continue;
        if (frequency > 0 && power > bestPower) {
            best = frequency;
            bestPower = power;
        }
    }
    return best;
}

double statField(const std::string& stat, const std::string& name) {
    const size_t at = stat.find(name);
    return at == std::string::npos ? -1 : std::atof(stat.c_str() + stat.find(':', at) + 1);
}

class SampleSoundScene : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
        ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
        ASSERT_TRUE(fs::exists(kSoundFolder / "TONE.IRX")) << "sound modules not built (gcc-mipsel-linux-gnu)";
    }
};

TEST_F(SampleSoundScene, TheDumpHoldsTheToneAtBothPitches) {
    lqtest::TempDir tmp;
    const Dump d = runScene(tmp, true);
    ASSERT_EQ(0, d.result.exitCode) << d.result.err;
    ASSERT_TRUE(fs::exists(d.main) && fs::exists(d.wet)) << d.result.err;

    // Both dumps: 48 kHz, stereo, 16 bits, and the frame count their headers state is
    // every frame written.
    bool equal = false;
    const std::vector<int16_t> left = leftSamples(d.main, equal);
    const std::string frames = std::to_string(left.size());
    for (const fs::path& f : {d.main, d.wet}) {
        EXPECT_EQ(tool("soxi", {"-r", f.string()}), "48000\n") << f;
        EXPECT_EQ(tool("soxi", {"-c", f.string()}), "2\n") << f;
        EXPECT_EQ(tool("soxi", {"-b", f.string()}), "16\n") << f;
        EXPECT_EQ(tool("soxi", {"-s", f.string()}), frames + "\n") << f;
    }
    EXPECT_TRUE(equal) << "both volumes are the same, so both channels are";

    // The dump runs from the key-on to the end of the release: two quarter seconds of
    // tone and the two frames of release. Nothing sounds before or after, so the mixer
    // renders nothing then.
    const size_t tone = 2 * size_t(TONE_STEP_US) * 48000 / 1000000;
    EXPECT_NEAR(double(left.size()), double(tone + 2), 4.0);

    // A square of +-TONE_LEVEL through voice and master volumes of 32766/32768 on one
    // core leaves the limiter's linear range at x = level / 2^16, scaled by 32767.
    const double v = 32766.0 / 32768.0;
    const long peak = std::lround(TONE_LEVEL * v * v / 65536.0 * 32767.0);
    long largest = 0;
    for (int16_t s : left) largest = std::max<long>(largest, std::labs(s));
    EXPECT_EQ(largest, peak);
    const std::string stat = tool("sox", {d.main.string(), "-n", "stat"});
    EXPECT_NEAR(statField(stat, "Maximum amplitude"), peak / 32768.0, 1e-5) << stat;
    EXPECT_NEAR(statField(stat, "Length (seconds)"), double(left.size()) / 48000.0, 1e-4) << stat;

    // Pitch 0x1000 steps one source sample a frame: the 48-sample period is 1 kHz; 0x0800
    // halves it. sox's spectrum has bins of 48000 / 4096 Hz.
    const double bin = 48000.0 / 4096.0;
    const double step = TONE_STEP_US / 1e6;
    EXPECT_NEAR(strongestFrequency(d.main, 0.02, step - 0.04), 48000.0 / TONE_PERIOD, bin);
    EXPECT_NEAR(strongestFrequency(d.main, step + 0.02, step - 0.04), 48000.0 / TONE_PERIOD / 2, bin);

    // No voice feeds the reverb, which the scene never configures: the wet dump is silent.
    const std::string wet = tool("sox", {d.wet.string(), "-n", "stat"});
    EXPECT_EQ(statField(wet, "Maximum amplitude"), 0.0) << wet;
    const std::vector<int16_t> wetLeft = leftSamples(d.wet, equal);
    EXPECT_EQ(wetLeft.size(), left.size());
    EXPECT_TRUE(equal);
    for (int16_t s : wetLeft) ASSERT_EQ(s, 0);
}

// Without the modules on the disc nothing plays (the library's name has a stand-in in
// the IOP core, the tone module has none), and since nothing ever sounds no dump is
// started.
TEST_F(SampleSoundScene, WithoutTheModulesNothingSounds) {
    lqtest::TempDir tmp;
    const Dump d = runScene(tmp, false);
    ASSERT_EQ(0, d.result.exitCode) << d.result.err;
    EXPECT_NE(d.result.err.find("[IOP] failed to open IRX 'cdrom0:\\SOUND\\TONE.IRX;1'"), std::string::npos)
        << d.result.err;
    EXPECT_FALSE(fs::exists(d.main));
    EXPECT_FALSE(fs::exists(d.wet));
}

}  // namespace
