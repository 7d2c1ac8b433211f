#pragma once
// One row of the two-circuit merge: circuit 1's pixels blended over what the output row
// already holds (circuit 2 or the background), channel by channel
//   d + k (s - d) / 255, the division truncating toward zero,
// with k = ALP under MMOD, else min(2 x circuit 1's alpha, 255). The output alpha
// bytes are left as they are. The vector twin gives the same bytes as the plain one.

#include <cstdint>

void mergeCircuitRowScalar(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp);
void mergeCircuitRowSse2(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp);

// The fastest twin this build has.
void mergeCircuitRow(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp);
