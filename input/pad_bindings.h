#pragma once
// The pad layer's settings as the runtime and the settings file set them: dead zone,
// rumble, mouse camera, control preset and the remapped bindings of the 24 inputs.

#include <map>
#include <string>

void PadSetDeadzone(float deadzone);
float PadGetDeadzone();
void PadSetRumbleEnabled(bool enabled);
bool PadGetRumbleEnabled();
void PadStopAllRumble();
void PadSetMouseCamera(bool enabled, float sensitivity, bool invertY);
bool PadGetMouseCamera();
float PadGetMouseSensitivity();
bool PadGetMouseInvertY();
void PadSetMouseCameraEnabled(bool enabled);
void PadSetControlPreset(int preset);
int PadGetControlPreset();

// The settings name of pad input 0..23 ("up" ... "rs_right"); empty otherwise.
std::string PadInputName(int input);

// Replaces every custom binding with the entries of the settings file's [controls]
// section (lower-case input name -> comma-joined host input names).
void PadLoadBindings(const std::map<std::string, std::string>& bindings);
// The customised inputs with at least one binding, as the [controls] section writes them.
std::map<std::string, std::string> serializePadBindings();
void PadResetAllBindings();
