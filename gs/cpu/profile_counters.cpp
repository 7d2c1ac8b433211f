#include "gs/cpu/profile_counters.h"

#include <cstdlib>

GSCpuProfileCounters& gsCpuProfileCounters() {
    static GSCpuProfileCounters counters;
    return counters;
}

bool gsProfileRequested() {
    const char* v = std::getenv("LUMBREL_PROFILE");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}
