// The save slots: where their files are, the game folder's name, and what the settings
// menu's slot page shows of each file (with the thumbnail as a texture in a window).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "host/save_slot_browser.h"
#include "host/save_state_requests.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "savestate/save_state_file.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "host/host_env.h"

namespace fs = std::filesystem;
namespace hl = hostlayer;

namespace {

// A dot becomes an underscore; letters, digits, '-' and '_' stay; the other characters tried here
// are dropped. When nothing remains, the fixed name "ps2game" prevents an empty folder name.
TEST(SaveStateGameNameTest, Sanitises) {
    EXPECT_EQ(sanitizeSaveStateGameName("PLIM.01E"), "PLIM_01E");
    EXPECT_EQ(sanitizeSaveStateGameName("a-b_c d/e"), "a-b_cde");
    EXPECT_EQ(sanitizeSaveStateGameName(" ,;!() "), "ps2game");
    EXPECT_EQ(sanitizeSaveStateGameName(""), "ps2game");
}

// Each test gets a fresh runtime with no loaded modules. The runtime is declared last and so
// destroyed first, before the temporary directory and the environment guard.
class SaveSlotPathTest : public ::testing::Test {
protected:
    void SetUp() override { rt = std::make_unique<PS2Runtime>(); }
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    std::unique_ptr<PS2Runtime> rt;
};

TEST_F(SaveSlotPathTest, SlotsClampAndTheRootIsReadOnEveryCall) {
    rt->loadedModules.push_back({"PLIM.01E", 0x100000, 0, 1});
    env.set(host_env::kSaveStateDir.name, (dir / "a").string());
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(3)), dir / "a" / "PLIM_01E" / "slot3.ps2state");
    // Slot numbers are held between 1 and 99, so 0 gives slot 1 and 150 gives slot 99 instead of
    // an error.
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(0)), dir / "a" / "PLIM_01E" / "slot1.ps2state");
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(150)), dir / "a" / "PLIM_01E" / "slot99.ps2state");
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(42)), dir / "a" / "PLIM_01E" / "slot42.ps2state");
    env.set(host_env::kSaveStateDir.name, (dir / "b").string());
    // The same runtime follows the changed variable at once, so the root must not be cached after
    // the first call.
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(1)), dir / "b" / "PLIM_01E" / "slot1.ps2state");
    // Empty: the per-user folder.
    env.set(host_env::kSaveStateDir.name, "");
    // Points the per-user folder into the temporary directory, so the expected path does not
    // depend on the account that runs the test.
    env.set("LOCALAPPDATA", (dir / "local").string());
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(2)),
              dir / "local" / "lumbrel-recomp" / "savestates" / "PLIM_01E" / "slot2.ps2state");
}

TEST_F(SaveSlotPathTest, WithoutModulesTheBootFileNameNamesTheFolder) {
    // The path configuration is shared by the whole process, so it is saved here and put back at
    // the end. The checks in between are EXPECTs, which do not return early and skip the restore.
    const IoPathConfig saved = getIoPathConfig();
    IoPathConfig paths = saved;
    paths.bootExecutable = dir / "game" / "PLIM.01E";
    ioPathConfig() = paths;
    env.set(host_env::kSaveStateDir.name, dir.path().string());
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(1)), dir / "PLIM_01E" / "slot1.ps2state");
    rt->loadedModules.push_back({"", 0, 0, 1});  // an empty module name is passed over
    EXPECT_EQ(fs::path(rt->saveStateSlotPath(1)), dir / "PLIM_01E" / "slot1.ps2state");
    ioPathConfig() = saved;
}

// ---- the slot page's records ----------------------------------------------------------

SaveStateFile stateWithThumbnail(bool thumbnail) {
    SaveStateFile f;
    // The key and the second text are what the slot page later joins into "PLIM.01E / town.bin".
    setSaveStateGameKey(f.header, "PLIM.01E");
    setSaveStateSecondText(f.header, "town.bin");
    f.header.created = 1798416000;
    addSaveStateChunk(f, saveStateChunkTag("MEM0"), 1, std::vector<uint8_t>(100, 7));
    if (thumbnail) {
        SaveStateThumbnail t;
        t.width = 4;
        t.height = 2;
        // Eight pixels for the 4 by 2 image. Red rises by 30 for each pixel, up to 210, which
        // exposes a wrong pixel order; alpha is 0 so the tests can see that it is replaced.
        for (int i = 0; i < 8; ++i) t.rgba.insert(t.rgba.end(), {uint8_t(i * 30), 100, 200, 0});
        addSaveStateChunk(f, kSaveStateThumbnailTag, 1, encodeThumbnailChunk(t));
    }
    return f;
}

class SaveSlotEntryTest : public ::testing::Test {
protected:
    lqtest::TempDir dir;
};

// Goes through a real file: write, peek, then build the entry and the pixels from the same peeked
// record.
TEST_F(SaveSlotEntryTest, ValidFileWithThumbnail) {
    const fs::path p = dir / "slot1.ps2state";
    ASSERT_TRUE(writeSaveStateFile(p, stateWithThumbnail(true)));
    const SaveSlotInfo info = peekSaveStateSlot(p, true);
    const SaveSlotEntry e = saveSlotEntryFromInfo(info);
    EXPECT_TRUE(e.exists);
    EXPECT_TRUE(e.loadable);
    EXPECT_EQ(e.createdAt, 1798416000);
    EXPECT_EQ(e.fileSize, fs::file_size(p));
    EXPECT_EQ(e.description, "PLIM.01E / town.bin");
    const std::vector<uint8_t> px = saveSlotThumbnailPixels(info);
    // Four bytes for each of the 8 pixels, 32 in all. Asserted because the loop below reads every
    // fourth byte by index.
    ASSERT_EQ(px.size(), 4u * 2 * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        // Byte index over 4 is the pixel number: byte 12 is the red of pixel 3, so it must be 90.
        EXPECT_EQ(px[i], uint8_t((i / 4) * 30));
        EXPECT_EQ(px[i + 3], 255);  // alpha forced opaque
    }
}

TEST_F(SaveSlotEntryTest, NoThumbnailDamagedAndMissing) {
    const fs::path p = dir / "slot2.ps2state";
    ASSERT_TRUE(writeSaveStateFile(p, stateWithThumbnail(false)));
    SaveSlotInfo info = peekSaveStateSlot(p, true);
    // A missing thumbnail only leaves the pixels empty; the state itself can still be loaded.
    EXPECT_TRUE(saveSlotEntryFromInfo(info).loadable);
    EXPECT_TRUE(saveSlotThumbnailPixels(info).empty());

    std::string bytes = lqtest::readFile(p);
    // Flips one bit within the first four bytes. The file then still exists but cannot be loaded,
    // which the page must tell apart from an empty slot, where both flags are false.
    bytes[3] ^= 0x40;  // the magic
    lqtest::writeFile(p, bytes);
    info = peekSaveStateSlot(p, true);
    const SaveSlotEntry damaged = saveSlotEntryFromInfo(info);
    EXPECT_TRUE(damaged.exists);
    EXPECT_FALSE(damaged.loadable);
    EXPECT_TRUE(saveSlotThumbnailPixels(info).empty());

    const SaveSlotEntry missing = saveSlotEntryFromInfo(peekSaveStateSlot(dir / "none.ps2state", true));
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.loadable);
}

// In a window: the refresh makes a texture of the thumbnail, bilinear and clamped, and
// drops those of slots that lost their file.
class SaveSlotTextureTest : public hosttest::WindowTest {};

TEST_F(SaveSlotTextureTest, RefreshLoadsAndReplacesThumbnails) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set(host_env::kSaveStateDir.name, dir.path().string());
    PS2Runtime rt;
    rt.loadedModules.push_back({"PLIM.01E", 0x100000, 0, 1});
    // Fills slots 1 and 3 and leaves 2 empty. The list counts from zero, so they appear at indices
    // 0, 2 and 1.
    ASSERT_TRUE(writeSaveStateFile(rt.saveStateSlotPath(1), stateWithThumbnail(true)));
    ASSERT_TRUE(writeSaveStateFile(rt.saveStateSlotPath(3), stateWithThumbnail(false)));
    // Zeroed so that the first refresh finds texture id 0, meaning no texture, in every slot.
    SaveSlotSummaries slots{};
    refreshSaveSlotList(slots, rt);
    EXPECT_NE(slots[0].thumbnail.id, 0u);
    EXPECT_EQ(slots[0].thumbnail.width, 4);
    EXPECT_EQ(slots[0].thumbnail.height, 2);
    EXPECT_TRUE(slots[2].loadable);
    EXPECT_EQ(slots[2].thumbnail.id, 0u);
    EXPECT_FALSE(slots[1].exists);

    // Drawn across the window, the thumbnail's first pixel is opaque.
    hl::Image shot = frame([&] {
        // Enlarges the image ten times, so window pixel (1, 1) lies well inside the first texel.
        // Green and blue are the same in all texels, so filtering cannot change them, and the
        // white tint leaves them as they are; with alpha still 0 the background would show
        // instead.
        hl::DrawTexturePro(slots[0].thumbnail, hl::Rectangle{0, 0, 4, 2}, hl::Rectangle{0, 0, 40, 20}, hl::Vector2{},
                           0.0f, hl::WHITE);
    });
    const uint8_t* p = px(shot, 1, 1);
    EXPECT_EQ(p[1], 100);
    EXPECT_EQ(p[2], 200);
    hl::UnloadImage(shot);

    // The slot still holds a texture from the first refresh, so the second one has to clear both
    // the exists flag and the texture id.
    fs::remove(rt.saveStateSlotPath(1));
    refreshSaveSlotList(slots, rt);
    EXPECT_FALSE(slots[0].exists);
    EXPECT_EQ(slots[0].thumbnail.id, 0u);
    // Releases the remaining textures in the test body, while the fixture's window is still open.
    unloadSlotThumbnails(slots);
}

}  // namespace
