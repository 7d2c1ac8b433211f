/*
 * Reads environment variables and turns their text into typed values. The calls that take an
 * EnvOption fetch the text through envRaw or pass the name on to the by-name rules; the integer,
 * number and text calls use the option's default when the text is missing or not valid. Apart from
 * verboseTraceEnabled, nothing is kept between calls, so a change to the environment shows at the
 * next read.
 */
#include "app/env_reader.h"

#include <cctype>
#include <cstdlib>

#include "app/app_env.h"
#include "app/settings_file.h"

const char* envRaw(const EnvOption& option) { return std::getenv(option.name); }

bool envOn(const EnvOption& option) {
    switch (option.kind) {
        case EnvKind::firstIsOne: return envFirstIsOne(option.name);
        case EnvKind::present: return envPresent(option.name);
        case EnvKind::boolean: {
            const char* v = envRaw(option);
            return parseBool(v ? v : "", option.fallback != 0);
        }
        default: return envFlag(option.name);
    }
}

int64_t envInteger(const EnvOption& option) {
    const char* v = envRaw(option);
    if (v == nullptr) return option.fallback;
    if (option.kind == EnvKind::leadingInteger) {
        bool digits = false;
        const int64_t n = readSignedPrefix(v, &digits);
        // Text without digits reads as 0, which could lie in range, so `digits` has to be tested
        // as well. A number outside the range gives the default and is not clamped.
        return digits && n >= option.low && n <= option.high ? n : option.fallback;
    }
    int n = 0;
    return parseIntChecked(v, static_cast<long>(option.low), static_cast<long>(option.high), n) ? n : option.fallback;
}

float envNumber(const EnvOption& option) {
    const char* v = envRaw(option);
    float n = 0.0f;
    // A number outside the range is clamped by the parse, whereas text that is no number gives the
    // default.
    return v != nullptr && parseFloatChecked(v, option.lowNumber, option.highNumber, n) ? n : option.fallbackNumber;
}

std::string envText(const EnvOption& option) {
    const char* v = envRaw(option);
    return std::string(v != nullptr && v[0] != '\0' ? v : option.fallbackText);
}

std::filesystem::path envPath(const EnvOption& option) { return std::filesystem::path(envText(option)); }

int64_t readSignedPrefix(const char* text, bool* digits) {
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint64_t value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        any = true;
        const uint64_t digit = static_cast<uint64_t>(*p++ - '0');
        // Saturate rather than wrap: a huge limit still means "a long way off".
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    if (digits) *digits = any;
    // The negative side reaches one further: 9223372036854775808 is allowed after '-' but capped
    // to 9223372036854775807 without it.
    const uint64_t cap = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    if (value > cap) value = cap;
    // The negation is done unsigned because the magnitude of INT64_MIN does not fit in int64_t.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool diagnosticLogsEnabled() { return envOn(app_env::kProfile) || envOn(app_env::kVerboseLogs); }

bool envFirstIsOne(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> envText(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
}

// Static initialisers in other source files may run before this one and would then see false.
const bool verboseTraceEnabled = envOn(app_env::kVerboseLogs);
