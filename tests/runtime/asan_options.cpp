// The runtime's automatic GS choice brings up Mesa's Vulkan driver wherever it is
// installed, and the driver keeps allocations past its unload; the leak checker's
// exit-time scan then fails these tests on the driver's blocks, so they run without it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
