/*
 * Narrows a row's span to the pixels inside one edge, whose value is linear in the column. The
 * bound deeper inside is tested first: if it fails, the span is empty. If the other bound passes
 * too, nothing is cut. Otherwise the reciprocal step gives an estimate of the crossing, and pixels
 * are tested from there, eight at a time while enough remain, until one is inside.
 */
#include "gs/cpu/triangle_pixel.h"

#include <cmath>

namespace {

inline bool insideSeparate(float edgeAtBase, float stepX, int off, bool tie) {
    const float prod = stepX * float(off);
    const float e = edgeAtBase + prod;
    return e > 0.0f || (tie && e == 0.0f);
}
// fma rounds once, after the sum, so close to 0 it can judge a pixel differently from a product
// rounded on its own.
inline bool insideFused(float edgeAtBase, float stepX, int off, bool tie) {
    const float e = std::fma(stepX, float(off), edgeAtBase);
    return e > 0.0f || (tie && e == 0.0f);
}

}  // namespace

void clipSpanToEdge(int& left, int& right, int baseX, float edgeAtBase, float stepX, float invStepX,
                    bool tieInside) {
    const int end = right - baseX;
    int off = left - baseX;
    if (stepX > 0.0f) {
        // The inside lies right of the crossing: only the left bound moves.
        if (end < 0 || !insideSeparate(edgeAtBase, stepX, end, tieInside)) {
            left = right + 1;
            return;
        }
        if (insideSeparate(edgeAtBase, stepX, off, tieInside)) return;
        if (invStepX > 0.0f) {
            const float c = -(edgeAtBase * invStepX);
            if (c > 1.0f) {
                // Starts one column early to absorb rounding. Edge value -10 with step 2 crosses
                // at 5, so testing begins at 4. Capping at end keeps a huge crossing out of the
                // int conversion.
                const int m = c >= float(end) + 2.0f ? end : int(std::trunc(c)) - 1;
                off = std::max(off, m);
            }
        }
        if (off > end) {
            left = baseX + off;
            return;
        }
        for (; end - off + 1 >= 8; off += 8)
            for (int k = 0; k < 8; ++k)
                if (insideFused(edgeAtBase, stepX, off + k, tieInside)) {
                    left = baseX + off + k;
                    return;
                }
        for (; off <= end; ++off)
            if (insideSeparate(edgeAtBase, stepX, off, tieInside)) {
                left = baseX + off;
                return;
            }
        left = right + 1;
        return;
    }
    if (stepX < 0.0f) {
        // The inside lies left of the crossing: only the right bound moves.
        if (!insideSeparate(edgeAtBase, stepX, off, tieInside)) {
            left = right + 1;
            return;
        }
        int o2 = end;
        if (insideSeparate(edgeAtBase, stepX, o2, tieInside)) return;
        if (invStepX < 0.0f) {
            const float c = -(edgeAtBase * invStepX);
            if (c < float(o2)) {
                // Mirror case, starting two columns late: value 10 with step -2 crosses at 5, so
                // testing runs down from 7.
                const int m = c > -1.0f ? int(std::trunc(c)) + 2 : off - 1;
                o2 = std::min(o2, m);
            }
        }
        if (o2 < off) {
            right = baseX + o2;
            return;
        }
        for (; o2 - off + 1 >= 8; o2 -= 8)
            for (int k = 0; k < 8; ++k)
                if (insideFused(edgeAtBase, stepX, o2 - k, tieInside)) {
                    right = baseX + o2 - k;
                    return;
                }
        for (; o2 >= off; --o2)
            if (insideSeparate(edgeAtBase, stepX, o2, tieInside)) {
                right = baseX + o2;
                return;
            }
        right = left - 1;
    }
    // A step of 0 or not a number: the caller judged the edge for the whole row.
}
