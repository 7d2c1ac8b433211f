/*
 * Derives a display label from the file name alone; a bare "slot" has no suffix and stays "slot".
 */
#include "savestate/save_slot_label.h"

#include <filesystem>

std::string formatSaveSlotLabel(const std::string& path) {
    const std::string name = std::filesystem::path(path).stem().string();
    if (name.size() > 4 && name.compare(0, 4, "slot") == 0) return "Slot " + name.substr(4);
    return name.empty() ? std::string("State") : name;
}
