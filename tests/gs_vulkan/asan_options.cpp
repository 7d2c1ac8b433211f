// Mesa's Vulkan drivers keep allocations past their unload; the leak checker's exit-time
// scan of such a process fails or crashes inside the driver, so these tests run without it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
