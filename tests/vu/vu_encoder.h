#pragma once
// The VU encoder moved to tools/ (make_sample_elf builds the sample guest's VU1 program
// with it); this name stays for the tests that still include it from here.
#include "tools/vu_encoder.h"
