// Mesa's GL drivers keep allocations and threads past their unload. The leak checker's
// exit-time scan of such a process can crash inside the driver, so the host tests, which
// open windows, run without it; the other test programs keep it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
