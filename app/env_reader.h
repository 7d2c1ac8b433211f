#pragma once
// The one reader of the process environment. Each subsystem lists the variables it reads
// in a table of its own (an `EnvOption` per variable: name, kind, default) and reads them
// through the calls below; nothing caches a value here, so a caller decides when a value
// is taken (at construction, once per site, or at every call).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// How a variable's text becomes a value. Unset always gives the option's default.
enum class EnvKind : uint8_t {
    flag,            // on when set, non-empty and the first character is not '0'
    firstIsOne,      // on when set and the first character is '1'
    present,         // on when set at all, even to an empty text
    boolean,         // parseBool; empty gives the default
    integer,         // the whole text a decimal integer in [low, high] (parseIntChecked)
    leadingInteger,  // the signed decimal at the start, trailing text ignored, in [low, high]
    number,          // the whole text a finite number, clamped into [lowNumber, highNumber]
                     // (parseFloatChecked)
    text,            // the text; empty gives the default text
    path,            // as text, as a path
    word,            // a grammar of the reading subsystem over the raw text (envRaw)
};

struct EnvOption {
    const char* name;
    EnvKind kind;
    // flag kinds and boolean: 0 or 1; integer kinds and word: the value when nothing valid
    // is set.
    int64_t fallback = 0;
    int64_t low = 0, high = 0;
    float fallbackNumber = 0.0f, lowNumber = 0.0f, highNumber = 0.0f;
    const char* fallbackText = "";
};

// The variable's text as the environment holds it; nullptr when unset.
const char* envRaw(const EnvOption& option);
// flag, firstIsOne, present or boolean, by the option's kind.
bool envOn(const EnvOption& option);
// integer or leadingInteger, by the option's kind.
int64_t envInteger(const EnvOption& option);
float envNumber(const EnvOption& option);
std::string envText(const EnvOption& option);
std::filesystem::path envPath(const EnvOption& option);

// The signed decimal at the start of the text: leading white space and a sign allowed,
// reading stops at the first non-digit and saturates at the int64 range. `digits` tells
// whether any digit was read.
int64_t readSignedPrefix(const char* text, bool* digits = nullptr);

// The reading rules by variable name, under the option calls above.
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
