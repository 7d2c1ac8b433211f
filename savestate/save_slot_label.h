#pragma once

#include <string>

// The label of a save-state file in messages: "slot3.ps2state" gives "Slot 3"; other
// names themselves; an empty name "State".
std::string formatSaveSlotLabel(const std::string& path);
