#pragma once
// The pad layer's settings as the runtime and the settings file set them (dead zone,
// rumble, mouse camera, control preset) and the binding tables of the 24 remappable
// inputs: per input a custom list, else the control preset's default list.
//
// The tables are written on the main thread and copied whole by the game thread on
// every read of port 0; the preset byte is read without a lock.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "input/pad_binding_names.h"
#include "input/pad_rumble.h"

void PadSetDeadzone(float deadzone);
float PadGetDeadzone();
void PadSetMouseCamera(bool enabled, float sensitivity, bool invertY);
bool PadGetMouseCamera();
float PadGetMouseSensitivity();
bool PadGetMouseInvertY();
void PadSetMouseCameraEnabled(bool enabled);
// 0 classic ("classic"), 1 keyboard and mouse ("kbm"); any other value behaves as 0.
void PadSetControlPreset(int preset);
int PadGetControlPreset();

// The input's effective list (custom, else the preset's) as names joined with ", ",
// unnamed bindings skipped; empty for inputs outside 0..23.
std::string PadBindingText(int input);
// An empty or wholly unparsable text puts the input back on its preset; otherwise the
// parsed list becomes its custom binding. Inputs outside 0..23 are ignored.
void PadSetBindingText(int input, const std::string& text);
// Drops one input's custom binding (back to the preset); outside 0..23 ignored.
void PadResetBinding(int input);
void PadResetAllBindings();
bool PadBindingIsCustom(int input);

// Replaces every custom binding with the entries of the settings file's [controls]
// section, in key order (of two keys naming one input the last one wins); keys that
// are no input name and values without a parsable binding are ignored.
void PadLoadBindings(const std::map<std::string, std::string>& entries);
// The customised inputs whose printable names are not empty, names joined with ",",
// as the [controls] section stores them.
std::map<std::string, std::string> serializePadBindings();

// All 24 effective lists, copied under the bindings mutex (the reply builder's copy).
std::array<std::vector<PadBinding>, kPadInputCount> PadEffectiveBindings();
