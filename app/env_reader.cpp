#include "app/env_reader.h"

#include <cstdlib>

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool diagnosticLogsEnabled() { return envFlag("LUMBREL_PROFILE") || envFlag("LUMBREL_VERBOSE_LOGS"); }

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

const bool verboseTraceEnabled = envFlag("LUMBREL_VERBOSE_LOGS");
