/*
 * Keeps the process's single counter set, built on first use, and the profiling switch.
 */
#include "gs/cpu/profile_counters.h"

#include <cstdlib>

#include "app/app_env.h"

GSCpuProfileCounters& gsCpuProfileCounters() {
    static GSCpuProfileCounters counters;
    return counters;
}

bool gsProfileRequested() { return envOn(app_env::kProfile); }
