#pragma once
// The data of the settings menu's save-state page: for each of the five slots what its
// file holds (present, loadable, time, size, game, overlay) and its thumbnail as a
// texture. Main thread only: textures need the window's GL context.

#include "host/settings_menu.h"
#include "savestate/save_state_file.h"

class PS2Runtime;

// The browser's record of one slot from what the container's peek found. The thumbnail
// texture is not made here.
SaveSlotEntry saveSlotEntryFromInfo(const SaveSlotInfo& info);

// The thumbnail's pixels as the texture gets them: alpha forced to 255. Empty unless
// the peek found a valid slot with a thumbnail of exactly width x height x 4 bytes.
std::vector<uint8_t> saveSlotThumbnailPixels(const SaveSlotInfo& info);

// Unloads the old thumbnails, then reads the five slot files again (header and
// thumbnail only) and makes a bilinear, edge-clamped texture of each thumbnail.
void refreshSaveSlotList(SaveSlotSummaries& slots, PS2Runtime& runtime);
