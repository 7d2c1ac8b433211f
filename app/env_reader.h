#pragma once
// The shared rules for reading options from the process environment. Every reader
// calls getenv itself; these helpers only fix how a value is interpreted.

#include <optional>
#include <string>

// On when the variable is set, non-empty and its first character is not '0'
// ("no" and "false" are therefore on: only a leading zero switches a flag off).
bool envFlag(const char* name);

// The diagnostic lines' switch: LUMBREL_PROFILE or LUMBREL_VERBOSE_LOGS on, read at
// each call.
bool diagnosticLogsEnabled();

// On when the variable is set and its first character is '1'.
bool envFirstIsOne(const char* name);

// On when the variable is set at all, even to an empty text.
bool envPresent(const char* name);

// The variable's text when it is set and non-empty; an empty value counts as unset.
std::optional<std::string> envText(const char* name);

// envFlag("LUMBREL_VERBOSE_LOGS"), taken once during static initialisation, before
// main runs; nothing changes it afterwards.
extern const bool verboseTraceEnabled;
