// rom0: files and the choice of a ROM profile for the booted title.
#include <gtest/gtest.h>

#include "io/rom_profile.h"

namespace {

// Profiles are added to one list shared by the whole process, while each registry belongs to its
// test. Clearing the list afterwards keeps one test's profiles from matching in the next.
class RomProfileTest : public ::testing::Test {
protected:
    void TearDown() override { clearRomProfiles(); }
    // An empty name, a zero entry point or a zero CRC means that the profile does not ask for that
    // value. The one file holds the first letter of the id, which shows whose file was read.
    static RomProfile profile(std::string id, std::string elf, uint32_t entry, uint32_t crc, std::string file) {
        RomProfile p;
        p.id = id;
        p.label = "L" + id;
        p.elfName = std::move(elf);
        p.entryPoint = entry;
        p.elfCrc32 = crc;
        p.files[std::move(file)] = {uint8_t(id[0])};
        return p;
    }
};

TEST_F(RomProfileTest, KeysFoldPrefixSeparatorsAndCase) {
    EXPECT_EQ(romFileKey("ROM0:\\ROMVER"), "romver");
    EXPECT_EQ(romFileKey("rom0:ROMVER"), "romver");
    EXPECT_EQ(romFileKey("ROMVER"), "romver");
    EXPECT_EQ(romFileKey("rom0:/SUB\\FILE.BIN"), "sub/file.bin");
}

TEST_F(RomProfileTest, AFreshRegistryHoldsRomverAlone) {
    RomProfileRegistry r;
    EXPECT_EQ(r.fileCount(), 1u);
    for (const char* name : {"ROMVER", "romver", "rom0:ROMVER", "/ROMVER"}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(readRomFile(r, name, out)) << name;
        EXPECT_EQ(std::string(out.begin(), out.end()), "0200AC20040614");
    }
    // Starts with bytes in it to show that a failed read empties the buffer.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(readRomFile(r, "OTHER", out));
    EXPECT_TRUE(out.empty());
    std::string error;
    // Finding no profile is a success: the title simply runs with the built-in file.
    EXPECT_TRUE(selectRomProfile(r, {"GAME.ELF", 0x100000, 1}, error));
    EXPECT_EQ(r.fileCount(), 1u);
}

TEST_F(RomProfileTest, TheBestScoreWinsAndTiesAreRefused) {
    addRomProfile(profile("a", "game.elf", 0, 0, "A"));
    addRomProfile(profile("b", "", 0x100000, 0, "B"));
    RomProfileRegistry r;
    std::string error;
    // `a` matches by name alone and `b` by entry point alone, so they score the same and neither
    // is taken.
    EXPECT_FALSE(selectRomProfile(r, {"GAME.ELF", 0x100000, 7}, error));
    EXPECT_EQ(error, "ambiguous ROM profiles 'La:a' and 'Lb:b'");
    EXPECT_EQ(r.fileCount(), 1u);
    addRomProfile(profile("c", "GAME.elf", 0x100000, 0, "C"));
    // `c` matches both name and entry point and beats the two single matches. Only the winner's
    // files are then readable.
    EXPECT_TRUE(selectRomProfile(r, {"GAME.ELF", 0x100000, 7}, error));
    std::vector<uint8_t> out;
    EXPECT_TRUE(readRomFile(r, "rom0:C", out));
    EXPECT_FALSE(readRomFile(r, "A", out));
    // A name of another length never matches; the crc must match when given.
    clearRomProfiles();
    addRomProfile(profile("d", "GAME.ELF1", 0, 0, "D"));
    addRomProfile(profile("e", "", 0, 8, "E"));
    // `d` is one character too long and `e` wants CRC 8 where the title has 7. Neither takes part,
    // so this is no match rather than a tie.
    EXPECT_TRUE(selectRomProfile(r, {"GAME.ELF", 0x100000, 7}, error));
    EXPECT_EQ(r.fileCount(), 1u);
}

TEST_F(RomProfileTest, AProfileRomverReplacesTheBuiltInOne) {
    // With nothing asked for, this profile fits any title.
    RomProfile p = profile("x", "", 0, 0, "ROMVER");
    addRomProfile(p);
    RomProfileRegistry r;
    std::string error;
    ASSERT_TRUE(selectRomProfile(r, {"G", 1, 2}, error));
    std::vector<uint8_t> out;
    ASSERT_TRUE(readRomFile(r, "ROMVER", out));
    EXPECT_EQ(out, std::vector<uint8_t>{'x'});
}

}  // namespace
