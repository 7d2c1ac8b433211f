#pragma once
// The command line: every option is checked and written into the process environment
// as the variable its consumer reads, so it overrides the settings file and the user's
// environment. The parser keeps no option record of its own.

#include <ostream>
#include <string>

// Clears `positional` and `help`, then walks the arguments after the program name.
// True when the whole command line is valid or help was asked for (later arguments are
// then not looked at); false after one "[cli] ..." message on standard error. Variables
// written before a failure stay written.
bool parseCommandLine(int argc, char** argv, std::string& positional, bool& help);

// The complete usage text, ending with the settings file in use.
void printUsage(std::ostream& out);

// Checks a number option against [minimum, maximum] (with a little slack so that a
// value like 1.3000001 passes) and writes `variable` with the text unchanged.
bool exportFloatOption(const char* text, float minimum, float maximum, const char* variable,
                       const std::string& optionName);
