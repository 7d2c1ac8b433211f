// Garbage, huge and binary settings files: the reader must open them, never crash, and
// leave every field within its promised range. Runs under ASan/UBSan in CI.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "app/settings_file.h"
#include "tests/app/config_test_support.h"
#include "tools/fuzz/settings_invariants.h"
#include "gs/gs_env.h"

namespace {

// Real key names, so that generated lines get as far as the value checks and are not dropped as
// unknown keys.
const char* const kKeys[] = {"aspect", "hud_aspect", "gs_scale", "msaa", "mipmaps", "aniso", "filter", "fps", "vsync",
                             "vsync_hz", "fullscreen", "window_size", "texture_pack", "frame_interp", "sharpness",
                             "dither", "gamma", "post_fx", "pause_unfocused", "fast_forward_speed", "volume", "muted",
                             "mute_unfocused", "rumble", "mouse_camera", "mouse_sensitivity", "mouse_invert_y",
                             "deadzone", "control_preset"};
// Values around the edges of the parsers: integers too long for 64 bits, 1e39 beyond the range of
// a float, 1e-45 among its smallest denormals, non-finite words, wrong separators, bytes that are
// not UTF-8 and a run of 300 digits.
const std::string kValues[] = {"", "0", "1", "-1", "+3", "3", "4", "7", "12", "14", "16", "200", "1000", "1001", "99999999999999999999", "nan",
                               "inf", "-inf", "1e39", "1e-45", "0x1p3", "1.3000001", "0,5", "2.0", "-0.0",
                               "1920x1080", "1920X1080X1", ":480", "7680:4320", "auto", "AUTO", "on", "yes", "Kbm",
                               "stretch", "\xff\xfe", std::string(300, '9')};

// The string has its full length from the start, so zero bytes count as content and do not end it.
std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Plausible-looking lines with hostile values, sections and separators.
std::string randomSettingsText(std::mt19937& rng, int lines) {
    // Besides proper headers the list has an unclosed, an empty and a doubled bracket, to stir the
    // section parsing.
    const char* sections[] = {"[display]", "[audio]", "[input]", "[controls]", "[CONTROLS ]", "[", "[]", "[x]]"};
    // The empty separator makes a line without '=', and "==" makes a value that itself starts with
    // '='.
    const char* seps[] = {"=", " = ", "==", "\t=\t", ""};
    // Mostly real line ends, so that hostile values reach the key table.
    const char* ends[] = {"\n", "\n", "\n", "\r\n", "\r\n", "\n\n", "\r", ""};
    std::string text;
    for (int i = 0; i < lines; ++i) {
        // Of twelve outcomes one is a section header, one is raw bytes and the other ten are key
        // and value lines.
        switch (rng() % 12) {
            case 0: text += sections[rng() % std::size(sections)]; break;
            case 1: text += randomBytes(rng, rng() % 40); break;
            default: {
                std::string key = kKeys[rng() % std::size(kKeys)];
                // About one key in four gets a space in front and a vertical tab behind, so key
                // trimming is exercised too.
                if (rng() % 4 == 0) key = toLowerCopy(key) == key ? " " + key + "\v" : key;
                const std::string& value = kValues[rng() % std::size(kValues)];
                text += key + seps[rng() % std::size(seps)] + value;
            }
        }
        text += ends[rng() % std::size(ends)];
    }
    return text;
}

// Loads the file into a fresh record and checks the ranges afterwards. What the reader prints is
// captured and dropped, and the capture ends before the expectations so that their own messages
// stay visible.
void expectSound(const std::filesystem::path& file, const char* what) {
    HostSettings s;
    testing::internal::CaptureStderr();
    bool opened = loadSettingsFile(file, s);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened) << what;
    EXPECT_EQ(settings_invariants::firstViolation(s), "") << what;
}

TEST(SettingsCorpus, GeneratedFilesNeverBreakTheReader) {
    cfgtest::TempDir dir;
    // The fixed seed makes the sequence repeatable, so the round number in a failure message is
    // enough to find its input again.
    std::mt19937 rng(20261226);
    const auto file = dir.path() / "settings.ini";
    for (int round = 0; round < 600; ++round) {
        // Every third round, 200 of the 600, is pure noise of up to 4095 bytes. The others have 1
        // to 80 generated lines.
        std::string text = (round % 3 == 0) ? randomBytes(rng, rng() % 4096) : randomSettingsText(rng, 1 + rng() % 80);
        cfgtest::writeFile(file, text);
        expectSound(file, ("round " + std::to_string(round)).c_str());
    }
}

// Here a file that is too big or malformed still counts as opened: expectSound requires success as
// well as sound fields.
TEST(SettingsCorpus, HugeAndBinaryFiles) {
    cfgtest::TempDir dir;
    std::mt19937 rng(7);
    struct Sample {
        const char* name;
        std::string bytes;
    };
    std::vector<Sample> samples;
    samples.push_back({"one line far beyond every limit", std::string(3 * kMaxSettingsFileBytes, 'g')});
    samples.push_back({"nul bytes", std::string(100000, '\0') + "gs_scale=3\n"});
    samples.push_back({"binary noise", randomBytes(rng, 2 * kMaxSettingsFileBytes + 17)});
    // The text's current size serves as the key's number. It grows with each turn, so no binding
    // repeats and the map really fills up.
    std::string many;
    while (many.size() < 2 * kMaxSettingsFileBytes) many += "[controls]\nk" + std::to_string(many.size()) + "=v\n";
    samples.push_back({"a flood of bindings", many});
    // The first line is one byte over the limit. The second is nine bytes over, because the key
    // and '=' come on top of a value of full length.
    samples.push_back({"lines just over the line limit", std::string(kMaxSettingsLineBytes + 1, '=') + "\n" +
                                                          "gs_scale=" + std::string(kMaxSettingsLineBytes, '1')});
    samples.push_back({"byte order marks and CR only", "\xEF\xBB\xBF[display]\rgs_scale=3\rvolume=5"});
    for (const Sample& s : samples) {
        cfgtest::writeFile(dir.path() / "s.ini", s.bytes);
        expectSound(dir.path() / "s.ini", s.name);
    }
}

TEST(SettingsCorpus, PipeOrFolderIsNoSettingsFile) {
    // Neither may block the start-up or be read; nothing is exported.
    cfgtest::EnvGuard guard;
    cfgtest::TempDir dir;
    const auto fifo = dir.path() / "fifo.ini";
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
    // that did not check the file type would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(applySettingsToEnvironment(fifo));
    EXPECT_FALSE(applySettingsToEnvironment(dir.path()));
    // One variable is enough as a witness: even an empty regular file would export the scale as
    // "2".
    EXPECT_EQ(cfgtest::env(gs_env::kScale.name), "<unset>");
}

}  // namespace
