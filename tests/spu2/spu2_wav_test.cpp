// The WAV dump: file names from LUMBREL_AUDIO_DUMP_WAV, the frames it holds, its header
// as Debian's sox reads it, reset finalising it, a killed process's file, the 4 GiB stop,
// names that are no regular file, and the files opened outside the model's lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "spu2/spu2.h"
#include "spu2_test_util.h"
#include "spu2/spu2_env.h"

using namespace spu2_test;
namespace fs = std::filesystem;

namespace {

struct NameCase {
    const char* value;
    const char* base;
};
class Spu2DumpName : public ::testing::TestWithParam<NameCase> {};

TEST_P(Spu2DumpName, ComesFromTheVariable) {
    const NameCase p = GetParam();
    EXPECT_EQ(Spu2::dumpBaseFor(p.value), p.base);
}

INSTANTIATE_TEST_SUITE_P(Cases, Spu2DumpName,
                         ::testing::Values(NameCase{"take1.wav", "take1"}, NameCase{"take1.WAV", "take1"},
                                           NameCase{"take1.Wav", "take1"}, NameCase{"take1.WaV", "take1.WaV"},
                                           NameCase{"take1.wav.wav", "take1.wav"}, NameCase{".wav", ""},
                                           NameCase{"", ""}, NameCase{nullptr, ""}, NameCase{"dir/x", "dir/x"}));

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// rate, channels, bits and sample count as soxi reads them.
std::string soxi(const fs::path& file) {
    const std::string f = "'" + file.string() + "'";
    return run("soxi -r " + f + " 2>/dev/null") + " " + run("soxi -c " + f + " 2>/dev/null") + " " +
           run("soxi -b " + f + " 2>/dev/null") + " " + run("soxi -s " + f + " 2>/dev/null");
}

std::vector<uint8_t> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t{b.at(at + 3)} << 24;
}

struct Spu2Dump : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("spu2_wav_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        unsetenv(spu2_env::kAudioDumpWav.name);
        fs::remove_all(dir);
    }
    // The variable is read at construction only.
    std::unique_ptr<Spu2> make(const std::string& value) {
        setenv(spu2_env::kAudioDumpWav.name, value.c_str(), 1);
        auto spu = std::make_unique<Spu2>();
        unsetenv(spu2_env::kAudioDumpWav.name);
        return spu;
    }
    // Voice 0 of core 0 plays a looping block of rising samples for ever.
    static void loopingVoice(Spu2& spu) {
        uint8_t* b = spu.soundRam() + 0x100 * 2;
        b[0] = 0x04;  // shift 4, filter 0
        b[1] = 0x03;  // end and repeat: loops to its own start
        for (int i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(0x10 * (i & 7) + (i & 7));
        spu.writeRegister(voiceReg(0, 0, 0), 0x3FFF);
        spu.writeRegister(voiceReg(0, 0, 2), 0x2000);
        spu.writeRegister(voiceReg(0, 0, 4), 0x1000);
        spu.writeRegister(voiceReg(0, 0, 8), 0x1F00);
        spu.writeRegister(voiceAddrReg(0, 0, 2), 0x100);
        spu.writeRegister(coreReg(0, 0x1A0), 1);
        spu.core(0).voices[0].phase = 3;
        spu.core(0).voices[0].envelope = 1.0f;
    }
};

TEST_F(Spu2Dump, AnUnknownSpellingKeepsItsSuffixAndDotWavAloneDumpsNothing) {
    {
        auto spu = make((dir / "take1.WaV").string());
        EXPECT_TRUE(spu->dumpEnabled());
        loopingVoice(*spu);
        StereoFrame f[8];
        spu->pullFrames(f, 8);
    }
    EXPECT_TRUE(fs::exists(dir / "take1.WaV.wav"));
    EXPECT_TRUE(fs::exists(dir / "take1.WaV_wet.wav"));
    auto none = make(".wav");
    EXPECT_FALSE(none->dumpEnabled());
}

TEST_F(Spu2Dump, HoldsWhatWasRenderedAndSoxReadsIt) {
    auto spu = make((dir / "take1.wav").string());
    loopingVoice(*spu);
    // Before the clock runs, pulls render on demand: the dump gets those very frames,
    // across its 256-frame buffer and a partial end.
    std::vector<StereoFrame> pulled(1000);
    spu->pullFrames(pulled.data(), 600);
    spu->pullFrames(pulled.data() + 600, 400);
    const fs::path main = dir / "take1.wav", wet = dir / "take1_wet.wav";
    // The header is current after every mixing call.
    std::vector<uint8_t> b = readFile(main);
    ASSERT_EQ(b.size(), 44u + 4000);
    EXPECT_EQ(le32(b, 40), 4000u);
    EXPECT_EQ(std::memcmp(b.data() + 44, pulled.data(), 4000), 0);
    EXPECT_EQ(soxi(main), "48000 2 16 1000");
    EXPECT_EQ(soxi(wet), "48000 2 16 1000");
    // No reverb: the wet file is silent.
    const std::vector<uint8_t> w = readFile(wet);
    EXPECT_EQ(std::count(w.begin() + 44, w.end(), 0), 4000);

    // A reset finalises both files; the next rendered frame starts them from empty.
    spu->reset();
    b = readFile(main);
    EXPECT_EQ(le32(b, 4), 4036u);
    EXPECT_EQ(le32(b, 40), 4000u);
    EXPECT_FALSE(spu->dumpFile(false).file);
    loopingVoice(*spu);
    spu->pullFrames(pulled.data(), 10);
    EXPECT_EQ(soxi(main), "48000 2 16 10");
    spu.reset();
    EXPECT_EQ(soxi(main), "48000 2 16 10");
    EXPECT_EQ(soxi(wet), "48000 2 16 10");
}

TEST_F(Spu2Dump, HeadlessFramesAreMixedForTheDumpAlone) {
    auto spu = make((dir / "h.wav").string());
    loopingVoice(*spu);
    spu->advance(768 * 48000);  // one second, nobody pulling
    EXPECT_EQ(spu->queuedFrames(), 0u);
    spu.reset();
    EXPECT_EQ(soxi(dir / "h.wav"), "48000 2 16 48000");
    // sox finds the voice's level in what it reads.
    const std::string stat = run("sox '" + (dir / "h.wav").string() + "' -n stat 2>&1 | grep 'Maximum amplitude'");
    EXPECT_NE(stat.find("Maximum amplitude"), std::string::npos);
    EXPECT_EQ(stat.find(" 0.000000"), std::string::npos) << stat;
}

TEST_F(Spu2Dump, AKilledProcessLeavesAFileWithItsHeaderAtMostHalfASecondBehind) {
    const fs::path main = dir / "killed.wav";
    setenv(spu2_env::kAudioDumpWav.name, main.c_str(), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Renders for ever in large calls, so the kill lands inside one of them.
        Spu2 spu;
        loopingVoice(spu);
        for (;;) spu.advance(768ull * 200000);
    }
    unsetenv(spu2_env::kAudioDumpWav.name);
    // Whenever the kill lands, the file must read; waiting only lets it grow first.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    auto size = [&] {
        const auto n = fs::file_size(main, ec);
        return ec ? 0 : n;
    };
    while (std::chrono::steady_clock::now() < give_up && size() < 3'000'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::vector<uint8_t> b = readFile(main);
    ASSERT_GE(b.size(), 44u);
    const uint64_t onDisk = b.size() - 44, stated = le32(b, 40);
    EXPECT_EQ(le32(b, 4), stated + 36);
    EXPECT_LE(stated, onDisk);
    // 96000 bytes, plus the one block that may be out before its refresh.
    EXPECT_LE(onDisk - stated, 96000u + 1024u) << onDisk << " " << stated;
    EXPECT_EQ(soxi(main), "48000 2 16 " + std::to_string(stated / 4));
}

TEST_F(Spu2Dump, StopsGrowingJustBelowFourGibibytes) {
    auto spu = make((dir / "big.wav").string());
    loopingVoice(*spu);
    StereoFrame f[256];
    spu->pullFrames(f, 1);  // opens the files
    WavDumpFile& d = spu->dumpFile(false);
    // As if the file held nearly 4 GiB already: one more whole block fits, then nothing.
    d.bytesWritten = 0xFFFFFB00 - 4;
    d.headerBytes = d.bytesWritten;
    spu->pullFrames(f, 1);  // the end-of-call write: 0xFFFFFB00 + 256 still fits
    EXPECT_EQ(d.bytesWritten, 0xFFFFFB00u);
    spu->pullFrames(f, 256);  // a whole block: the last that fits
    EXPECT_EQ(d.bytesWritten, 0xFFFFFF00u);
    spu->pullFrames(f, 256);
    spu->pullFrames(f, 3);
    EXPECT_EQ(d.bytesWritten, 0xFFFFFF00u);
    spu.reset();
    const std::vector<uint8_t> b = readFile(dir / "big.wav");
    EXPECT_EQ(le32(b, 40), 0xFFFFFF00u);
    EXPECT_EQ(le32(b, 4), 0xFFFFFF00u + 36);
}

TEST_F(Spu2Dump, AFileThatCannotBeMadeIsSkippedAndTheOtherWritten) {
    fs::create_directories(dir / "w_wet.wav");  // a folder where the wet file would go
    auto spu = make((dir / "w").string());
    loopingVoice(*spu);
    StereoFrame f[300];
    spu->pullFrames(f, 300);
    EXPECT_TRUE(spu->dumpEnabled());
    spu.reset();
    EXPECT_EQ(soxi(dir / "w.wav"), "48000 2 16 300");
    fs::create_directories(dir / "n.wav");
    fs::create_directories(dir / "n_wet.wav");
    auto neither = make((dir / "n").string());
    loopingVoice(*neither);
    neither->pullFrames(f, 1);
    EXPECT_FALSE(neither->dumpEnabled());
}

// A FIFO named as a dump file is no file to dump into: with a reader it gets no byte (a
// WAV header could never be rewritten in it), without one it cannot hold the mixing
// thread; the other file is still written.
TEST_F(Spu2Dump, AFifoIsNotDumpedIntoAndDoesNotBlock) {
    const fs::path fifo = dir / "f.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto spu = make((dir / "f").string());
    loopingVoice(*spu);
    StereoFrame f[300];
    spu->pullFrames(f, 300);
    EXPECT_FALSE(spu->dumpFile(false).file);
    EXPECT_TRUE(spu->dumpEnabled());
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received dump bytes";
    spu.reset();
    ::close(reader);
    EXPECT_EQ(soxi(dir / "f_wet.wav"), "48000 2 16 300");

    // Neither file can be a FIFO without a reader: the open ends at once, the dump is off.
    ASSERT_EQ(::mkfifo((dir / "g.wav").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "g_wet.wav").c_str(), 0644), 0);
    auto neither = make((dir / "g").string());
    loopingVoice(*neither);
    neither->pullFrames(f, 1);
    EXPECT_FALSE(neither->dumpEnabled());
}

// The files are opened before the mixing thread takes the model's lock: while another
// thread holds the lock, a mixing call on the game thread has already made them.
TEST_F(Spu2Dump, TheFilesAreOpenedOutsideTheModelsLock) {
    auto spu = make((dir / "t.wav").string());
    loopingVoice(*spu);
    std::thread game;
    {
        std::lock_guard held(spu->mutex());
        game = std::thread([&] { spu->advance(768 * 300); });
        // Only a failing build waits out the limit: the files appear at once otherwise.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(dir / "t_wet.wav") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(fs::exists(dir / "t.wav"));
        EXPECT_TRUE(fs::exists(dir / "t_wet.wav"));
    }
    game.join();
    spu.reset();
    EXPECT_EQ(soxi(dir / "t.wav"), "48000 2 16 300");
}

}  // namespace
