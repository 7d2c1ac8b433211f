#pragma once
// The triangle row drawers: sixteen scalar specialisations (shadeTriangleRows), their
// eight-pixel AVX2 twins (shadeTriangleRows8) and the generic worker for every other
// format. A feature index picks the specialisation: bit 0 general depth and masks,
// bit 1 blending, bit 2 fog, bit 3 per-pixel alpha test.

#include <cstdint>

#include "gs/cpu/triangle_setup.h"

using GSTriangleRowsFn = void (*)(const GSTriangleSetup& setup, int32_t firstRow, int32_t lastRow);

// The scalar pipeline, one entry per feature index.
extern const GSTriangleRowsFn kShadeTriangleRows[16];
inline void shadeTriangleRows(uint32_t feature, const GSTriangleSetup& s, int32_t firstRow, int32_t lastRow) {
    kShadeTriangleRows[feature & 15](s, firstRow, lastRow);
}

// The eight-pixel rows; each hands a call it does not take to its scalar twin. Only
// valid where gsTriangleVectorRowsAvailable() is true.
extern const GSTriangleRowsFn kShadeTriangleRows8[16];
extern const bool kShadeTriangleRows8Built;

// True when this processor runs the AVX2 and FMA rows.
bool gsTriangleVectorRowsAvailable();

// Which rows the fast path uses. Forcing the scalar rows exists for comparisons and
// measurements; it is process-wide.
void gsSetTriangleVectorRowsEnabled(bool enabled);
bool gsTriangleVectorRowsEnabled();

// The fast path's rows of the feature index: the vector ones when available and
// enabled, else the scalar ones.
GSTriangleRowsFn gsTriangleRowsFor(uint32_t feature);

// The generic worker: rows firstRow..lastRow of a triangle the fast path refuses.
void shadeTriangleRowsGeneric(const GSTriangleSetup& s, const GSGenericTriangle& g, int32_t firstRow,
                              int32_t lastRow);
