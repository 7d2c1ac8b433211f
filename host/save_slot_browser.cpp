/*
 * Turns slot files into menu rows, using one peek per slot for both the text and the thumbnail, so
 * the two describe the same read of the file.
 */
#include "host/save_slot_browser.h"

#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

SaveSlotEntry saveSlotEntryFromInfo(const SaveSlotInfo& info) {
    SaveSlotEntry e;
    e.exists = info.exists;
    // A damaged file still shows as existing but cannot be loaded.
    e.loadable = info.exists && info.valid;
    e.createdAt = static_cast<int64_t>(info.createdSeconds);
    e.fileSize = info.fileSize;
    e.description = info.overlayName.empty() ? info.displayName : info.displayName + " / " + info.overlayName;
    return e;
}

std::vector<uint8_t> saveSlotThumbnailPixels(const SaveSlotInfo& info) {
    // Widening to size_t first keeps the product from overflowing int; 64 x 48 needs 12288 bytes.
    if (!info.valid || info.thumbnailWidth == 0 || info.thumbnailHeight == 0 ||
        info.thumbnailRgba.size() != size_t(info.thumbnailWidth) * info.thumbnailHeight * 4)
        return {};
    std::vector<uint8_t> pixels = info.thumbnailRgba;
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return pixels;
}

void refreshSaveSlotList(SaveSlotSummaries& slots, PS2Runtime& runtime) {
    // Must come first: overwriting the entries below loses the old texture handles.
    unloadSlotThumbnails(slots);
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        const SaveSlotInfo info = peekSaveStateSlot(runtime.saveStateSlotPath(slot), true);
        SaveSlotEntry& entry = slots[static_cast<size_t>(slot - 1)];
        entry = saveSlotEntryFromInfo(info);
        std::vector<uint8_t> pixels = saveSlotThumbnailPixels(info);
        // The row's text is already stored, so only the picture is missing.
        if (pixels.empty() || !hl::IsWindowReady()) continue;
        hl::Image image;
        // Borrowed from the vector, so the image must not be unloaded.
        image.data = pixels.data();
        image.width = static_cast<int>(info.thumbnailWidth);
        image.height = static_cast<int>(info.thumbnailHeight);
        image.mipmaps = 1;
        image.format = hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
        const hl::Texture texture = hl::LoadTextureFromImage(image);
        if (texture.id == 0) continue;
        hl::SetTextureFilter(texture, hl::TEXTURE_FILTER_BILINEAR);
        hl::SetTextureWrap(texture, hl::TEXTURE_WRAP_CLAMP);
        entry.thumbnail = texture;
    }
}
