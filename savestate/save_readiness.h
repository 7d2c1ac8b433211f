// Whether the machine is quiet enough to take a state: one check, worded two ways (the
// direct save's error and the request's "save blocked" line use different texts).
#pragma once

#include <string>

class PS2Runtime;

enum class SaveBlock { None, Busy, Movie, Writer, Extension };

struct SaveReadiness {
    SaveBlock block = SaveBlock::None;
    std::string extension;  // the extension that is not quiet, for SaveBlock::Extension
};

// The first reason a save cannot run now: an interrupt or callback active, a movie
// playing, a card or file writer open, or a save-state extension not quiet.
SaveReadiness checkSaveReadiness(PS2Runtime& runtime);

// The texts of saveState's error and of the request's "save blocked" line; empty for None.
std::string saveRefusalText(const SaveReadiness& r);
std::string saveBlockedText(const SaveReadiness& r);
