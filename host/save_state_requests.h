#pragma once
// The host side's front door to save states: the slot files, the game-name rule they
// and the screenshots share, and (declared in PS2Runtime) the request mailbox that the
// game thread serves at its next safe point.

#include <string>

class PS2Runtime;

// Letters, digits, "-" and "_" kept, "." turned into "_", everything else dropped;
// "ps2game" when nothing is left.
std::string sanitizeSaveStateGameName(const std::string& name);

// The name of the first module the runtime loaded (the boot executable's file name);
// without one the file name of the configured boot executable. Not sanitised.
std::string currentGameName(const PS2Runtime& runtime);

// LUMBREL_SAVESTATE_DIR when set and non-empty, else "savestates" in the per-user
// data folder.
std::string saveStateRootDirectory();

// True while a posted save or load has not been taken by the game thread, or has been
// taken and its outcome is not yet reported.
bool saveStateRequestPending(PS2Runtime& runtime);
