/*
 * Holds the shader text of a motion-interpolating display chain and hands it out by index. A frame
 * is reduced to luma and gradients, then reduced again from its own result for smaller levels. The
 * block search takes the next coarser level's vectors as starting guesses, and the filter merges
 * the forward and backward fields into one texture. The scene-cut value and that texture then
 * decide in the present shader how far the previous frame is blended in. The stages meet only
 * through channel order (luma in red with gradients in green and blue, motion in red and green,
 * confidence in blue, lock in alpha), so changing one output means changing its readers.
 */
#include "host/present/present_shaders.h"

namespace ps2_present {

// Draw it as one triangle of three vertices with no attributes bound, since the position comes
// from gl_VertexID alone. The triangle is larger than the clip square: its long edge just touches
// the corner (1,1), where vUv is also (1,1), and the parts with vUv up to 2 are clipped away. A
// single triangle leaves no diagonal seam across the target. The fragment stages paired with it
// take vUv by that name, so the two declarations must stay equal or the link fails.
const char* const kFullscreenVertexShader = R"(#version 330 core
out vec2 vUv;
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    vUv = p * 0.5 + 0.5;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Resamples with whatever filter is set on u_tex, so the target may have another size than the
// source. The source alpha is dropped on purpose of the constant 1.0, which keeps leftover alpha
// values out of later passes.
const char* const kCopyFragShader = R"(#version 330 core
in vec2 vUv;
uniform sampler2D u_tex;
out vec4 outColor;
void main() {
    outColor = vec4(texture(u_tex, clamp(vUv, 0.0, 1.0)).rgb, 1.0);
}
)";

// The four luma taps sit a quarter of a destination texel from the centre. When the level is
// exactly half the source size, that is half a source texel, so each tap hits a source texel
// centre and the mean is a plain 2x2 box. Gradients are central differences per destination texel:
// 0.6 on the right and 0.2 on the left give gx = 0.2. They can be negative, so the target needs a
// signed format. u_isColorInput must be nonzero for an RGB source, which gets weighted luma, and
// zero for an earlier level, whose red already is luma.
const char* const kPyrDownFragShader = R"(#version 330 core
in vec2 vUv;
uniform sampler2D u_tex;
uniform vec2 u_invDstSize;
uniform int u_isColorInput;
out vec4 outColor;

float lumaAt(vec2 uv) {
    vec4 c = texture(u_tex, clamp(uv, 0.0, 1.0));
    if (u_isColorInput != 0) return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return c.r;
}

void main() {
    vec2 d = u_invDstSize;
    float q = 0.25;
    float luma = 0.25 * (lumaAt(vUv + vec2(-q * d.x, -q * d.y)) + lumaAt(vUv + vec2(q * d.x, -q * d.y)) +
                         lumaAt(vUv + vec2(-q * d.x, q * d.y)) + lumaAt(vUv + vec2(q * d.x, q * d.y)));
    float gx = 0.5 * (lumaAt(vUv + vec2(d.x, 0.0)) - lumaAt(vUv - vec2(d.x, 0.0)));
    float gy = 0.5 * (lumaAt(vUv + vec2(0.0, d.y)) - lumaAt(vUv - vec2(0.0, d.y)));
    outColor = vec4(luma, gx, gy, 1.0);
}
)";

const char* const kFlowCoarseToFineFragShader = R"(#version 330 core
in vec2 vUv;
uniform sampler2D u_srcPyr;
uniform sampler2D u_dstPyr;
uniform sampler2D u_coarseMv;
uniform vec2 u_invLevelSize;
uniform vec2 u_maxMvUv;
uniform int u_hasCoarse;
uniform int u_searchPasses;
uniform int u_doSubpixel;
out vec4 outColor;

vec3 srcPatch[9];

vec3 tapPyr(sampler2D s, vec2 uv) { return texture(s, clamp(uv, 0.0, 1.0)).rgb; }
vec2 limitMv(vec2 mv) { return clamp(mv, -u_maxMvUv, u_maxMvUv); }

float patchCost(vec2 mv) {
    vec2 s = u_invLevelSize;
    float sum = 0.0;
    int i = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            vec3 t = tapPyr(u_dstPyr, vUv + mv + vec2(float(dx), float(dy)) * s);
            vec3 d = abs(srcPatch[i] - t);
            sum += d.x + 0.5 * d.y + 0.5 * d.z;
            ++i;
        }
    }
    return sum / 9.0;
}

void main() {
    vec2 s = u_invLevelSize;
    int k = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            srcPatch[k] = tapPyr(u_srcPyr, vUv + vec2(float(dx), float(dy)) * s);
            ++k;
        }
    }

    float zeroCost = patchCost(vec2(0.0));
    vec2 best = vec2(0.0);
    float bestCost = zeroCost * (u_doSubpixel != 0 ? 0.90 : 0.98);
    bool lockedZero = true;

    if (u_hasCoarse != 0) {
        vec2 taps[5] = vec2[5](vUv, vUv - vec2(2.0 * s.x, 0.0), vUv + vec2(2.0 * s.x, 0.0),
                               vUv - vec2(0.0, 2.0 * s.y), vUv + vec2(0.0, 2.0 * s.y));
        for (int i = 0; i < 5; ++i) {
            vec2 cand = limitMv(texture(u_coarseMv, clamp(taps[i], 0.0, 1.0)).rg);
            float c = patchCost(cand);
            if (c < bestCost) {
                best = cand;
                bestCost = c;
                lockedZero = false;
            }
        }
    }

    int radius = u_searchPasses >= 4 ? 8 : (u_searchPasses == 3 ? 4 : (u_searchPasses == 2 ? 2 : 1));
    for (int pass = 0; pass < 4; ++pass) {
        if (pass >= u_searchPasses) break;
        float r = float(radius);
        float h = max(1.0, floor(r * 0.5 + 0.5));
        vec2 centre = best;
        vec2 offs[8] = vec2[8](vec2(-r, 0.0), vec2(r, 0.0), vec2(0.0, -r), vec2(0.0, r),
                               vec2(-h, -h), vec2(h, -h), vec2(-h, h), vec2(h, h));
        for (int i = 0; i < 8; ++i) {
            vec2 cand = limitMv(centre + offs[i] * s);
            float c = patchCost(cand);
            if (c < bestCost) {
                best = cand;
                bestCost = c;
                lockedZero = false;
            }
        }
        radius = max(1, radius / 2);
    }

    if (u_doSubpixel != 0 && (!lockedZero || zeroCost > 0.015)) {
        float c0 = lockedZero ? zeroCost : bestCost;
        float cL = patchCost(limitMv(best + vec2(-s.x, 0.0)));
        float cR = patchCost(limitMv(best + vec2(s.x, 0.0)));
        float cU = patchCost(limitMv(best + vec2(0.0, -s.y)));
        float cD = patchCost(limitMv(best + vec2(0.0, s.y)));
        float subX = 0.0;
        float subY = 0.0;
        float denX = cL - 2.0 * c0 + cR;
        float denY = cU - 2.0 * c0 + cD;
        if (cL >= c0 && cR >= c0 && denX > 0.00001) subX = clamp(0.5 * (cL - cR) / denX, -0.5, 0.5);
        if (cU >= c0 && cD >= c0 && denY > 0.00001) subY = clamp(0.5 * (cU - cD) / denY, -0.5, 0.5);
        best = limitMv(best + vec2(subX, subY) * s);
    }

    outColor = vec4(best, 0.0, 1.0);
}
)";

// Forward and backward vectors should cancel, so their sum in pixels measures the error: 2 pixels
// on a slow vector give exp(-4/4), about 0.37. The tolerance grows with speed. The backward field
// is subtracted when merging because it points the other way, and the 0.0001 terms avoid dividing
// by zero. The median replaces the bilateral result when they differ by 1 to 2.5 pixels. With a
// guide, the static test yields at most 0.5, below the 0.75 limit, so only guide green in both
// frames with close luma zeroes the motion; the 0.5 still reaches the present shader through
// alpha.
const char* const kFlowFilterFragShader = R"(#version 330 core
in vec2 vUv;
uniform sampler2D u_mvFwd;
uniform sampler2D u_mvBwd;
uniform sampler2D u_pyrPrev;
uniform sampler2D u_pyrCurr;
uniform sampler2D u_guidePrev;
uniform sampler2D u_guideCurr;
uniform vec2 u_flowSize;
uniform int u_hasGuide;
out vec4 outColor;

vec4 tapc(sampler2D s, vec2 uv) { return texture(s, clamp(uv, 0.0, 1.0)); }

void exch(inout float a, inout float b) {
    float lo = min(a, b);
    float hi = max(a, b);
    a = lo;
    b = hi;
}

// 19 exchanges; element 4 ends as the fifth smallest of nine.
float median9(float v[9]) {
    exch(v[1], v[2]); exch(v[4], v[5]); exch(v[7], v[8]);
    exch(v[0], v[1]); exch(v[3], v[4]); exch(v[6], v[7]);
    exch(v[1], v[2]); exch(v[4], v[5]); exch(v[7], v[8]);
    exch(v[0], v[3]); exch(v[5], v[8]); exch(v[4], v[7]);
    exch(v[3], v[6]); exch(v[1], v[4]); exch(v[2], v[5]);
    exch(v[4], v[7]); exch(v[4], v[2]); exch(v[6], v[4]);
    exch(v[4], v[2]);
    return v[4];
}

vec2 filterFlow(sampler2D mvTex, sampler2D pyr, sampler2D guide, bool hasGuide) {
    vec2 texel = 1.0 / max(u_flowSize, vec2(1.0));
    float centreLuma = tapc(pyr, vUv).r;
    vec3 centreGuide = hasGuide ? tapc(guide, vUv).rgb : vec3(0.0);
    vec2 centre = tapc(mvTex, vUv).rg;
    vec2 sum = vec2(0.0);
    float wsum = 0.0;
    float compatible = 0.0;
    float xs[9];
    float ys[9];
    int i = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            vec2 uv = vUv + vec2(float(dx), float(dy)) * texel;
            vec2 m = tapc(mvTex, uv).rg;
            float dL = tapc(pyr, uv).r - centreLuma;
            float spatial = (dx == 0 && dy == 0) ? 2.0 : ((dx == 0 || dy == 0) ? 1.0 : 0.7);
            float w = spatial * exp(-(dL * dL) / 0.008);
            if (hasGuide) {
                vec3 g = tapc(guide, uv).rgb - centreGuide;
                float depthW = exp(-(g.r * g.r) / 0.0018) * exp(-(g.b * g.b + g.g * g.g) / 0.05);
                w *= depthW;
                if (depthW >= 0.35) compatible += 1.0;
            }
            sum += m * w;
            wsum += w;
            xs[i] = m.x;
            ys[i] = m.y;
            ++i;
        }
    }
    vec2 bilateral = wsum > 0.00001 ? sum / wsum : centre;
    vec2 med = vec2(median9(xs), median9(ys));
    float devPx = length((bilateral - med) * u_flowSize);
    float medianBlend = smoothstep(1.0, 2.5, devPx);
    if (hasGuide) medianBlend *= smoothstep(5.5, 8.0, compatible);
    return mix(bilateral, med, medianBlend);
}

float guideConf(vec3 a, vec3 b) {
    vec3 d = a - b;
    return exp(-(d.r * d.r) / 0.008) * exp(-(d.b * d.b + d.g * d.g) / 0.12);
}

void main() {
    bool hasGuide = u_hasGuide != 0;
    vec2 F = u_flowSize;
    vec2 mvF = filterFlow(u_mvFwd, u_pyrPrev, u_guidePrev, hasGuide);
    vec2 mvB = filterFlow(u_mvBwd, u_pyrCurr, u_guideCurr, hasGuide);

    vec2 bwdAtFwd = tapc(u_mvBwd, vUv + mvF).rg;
    vec2 fwdAtBwd = tapc(u_mvFwd, vUv + mvB).rg;
    vec2 dF = (mvF + bwdAtFwd) * F;
    vec2 dB = (mvB + fwdAtBwd) * F;
    vec2 mvFpx = mvF * F;
    vec2 mvBpx = mvB * F;
    float sigmaF = 4.0 + 0.015 * dot(mvFpx, mvFpx);
    float sigmaB = 4.0 + 0.015 * dot(mvBpx, mvBpx);
    float confF = exp(-dot(dF, dF) / sigmaF);
    float confB = exp(-dot(dB, dB) / sigmaB);

    vec3 gP = vec3(0.0);
    vec3 gC = vec3(0.0);
    if (hasGuide) {
        gP = tapc(u_guidePrev, vUv).rgb;
        gC = tapc(u_guideCurr, vUv).rgb;
        confF *= guideConf(gP, tapc(u_guideCurr, vUv + mvF).rgb);
        confB *= guideConf(gC, tapc(u_guidePrev, vUv + mvB).rgb);
    }

    float confidence = 0.5 * (confF + confB);
    float wF = confF + 0.0001;
    float wB = confB + 0.0001;
    vec2 motion = (mvF * wF - mvB * wB) / (wF + wB);

    vec4 pP = tapc(u_pyrPrev, vUv);
    vec4 pC = tapc(u_pyrCurr, vUv);
    float lumaDiff = abs(pP.r - pC.r);
    float temporalStatic = (lumaDiff <= 0.012 && length(pP.gb - pC.gb) <= 0.025) ? 1.0 : 0.0;
    float hasStaticStructure = max(length(pP.gb), length(pC.gb)) >= 0.018 ? 1.0 : 0.0;
    float nearZeroMotion = length(motion * F) <= 1.5 ? 1.0 : 0.0;
    float lock = temporalStatic * max(hasStaticStructure, nearZeroMotion);

    if (hasGuide) {
        float hwHud = (gP.g >= 0.5 && gC.g >= 0.5 && lumaDiff <= 0.04) ? 1.0 : 0.0;
        float has3dDepth = max(gP.b, gC.b) >= 0.5 ? 1.0 : 0.0;
        lock = max(hwHud, (1.0 - has3dDepth) * 0.5 * lock);
    }

    if (lock > (hasGuide ? 0.75 : 0.5)) {
        motion = vec2(0.0);
        confidence = 1.0;
    }
    outColor = vec4(motion, confidence, lock);
}
)";

// Compares the red channel of both pyramids, so a change of hue at equal luma goes unnoticed.
// Averaging four absolute differences keeps a brighter and a darker spot from cancelling out. The
// present shader reads mip level 4 at the centre, which is the single texel of a 16 by 16 target,
// so the mip chain has to be rebuilt after this pass and before presenting. A uniform luma step
// from 0.5 to 0.7 gives 0.2, which is over the 0.18 limit there and turns blending off.
const char* const kSceneCutFragShader = R"(#version 330 core
in vec2 vUv;
uniform sampler2D u_pyrPrev;
uniform sampler2D u_pyrCurr;
out vec4 outColor;
void main() {
    float o = 1.0 / 64.0;
    vec2 offs[4] = vec2[4](vec2(-o, -o), vec2(o, -o), vec2(-o, o), vec2(o, o));
    float sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        vec2 uv = clamp(vUv + offs[i], 0.0, 1.0);
        sum += abs(texture(u_pyrPrev, uv).r - texture(u_pyrCurr, uv).r);
    }
    outColor = vec4(sum * 0.25, 0.0, 0.0, 1.0);
}
)";

// Picks the display filter first; mode 2 snaps to texel centres even when shrinking. Blending
// samples both frames along the motion: with mv 0.04 and t 0.25, the previous one at uv - 0.01 and
// the current one at uv + 0.03. Low confidence, differing colours, off-screen positions or a lock
// lower w, which falls back to the unwarped current frame. Sharpening blends its neighbours by the
// same w, otherwise it would compare warped with unwarped pixels, and clamps to their range to
// prevent halos. Scanlines follow gamma so it does not alter their depth, and dither comes last,
// just before 8-bit rounding.
const char* const kPresentFragShader = R"(#version 330 core
in vec2 fragTexCoord;
in vec4 fragColor;
uniform sampler2D texture0;
uniform sampler2D u_texPrev;
uniform sampler2D u_mvTex;
uniform sampler2D u_sceneCutTex;
uniform vec4 colDiffuse;
uniform vec2 u_texSize;
uniform vec2 u_dstSize;
uniform float u_interpAlpha;
uniform int u_flowValid;
uniform int u_hasGuide;
uniform int u_filterMode;
uniform float u_casStrength;
uniform int u_postFx;
uniform float u_gamma;
uniform int u_dither;
out vec4 finalColor;

vec2 T;
vec2 D;
bool downscaled;
vec2 o1;
vec2 o2;

vec4 tap(sampler2D s, vec2 uv) { return texture(s, clamp(uv, 0.0, 1.0)); }

// One bilinear sample, or the rotated-grid mean when the picture is shrunk.
vec3 frameSample(sampler2D s, vec2 uv) {
    if (downscaled) {
        return 0.25 * (tap(s, uv + o1).rgb + tap(s, uv - o1).rgb + tap(s, uv + o2).rgb + tap(s, uv - o2).rgb);
    }
    return tap(s, uv).rgb;
}

void main() {
    T = max(u_texSize, vec2(1.0));
    D = max(u_dstSize, vec2(1.0));
    vec2 scale = D / T;
    downscaled = scale.x < 0.99 || scale.y < 0.99;
    o1 = vec2(0.125, 0.375) / D;
    o2 = vec2(0.375, -0.125) / D;
    if (scale.x >= 0.99) { o1.x = 0.0; o2.x = 0.0; }
    if (scale.y >= 0.99) { o1.y = 0.0; o2.y = 0.0; }

    vec2 uv = clamp(fragTexCoord, 0.0, 1.0);
    vec2 baseUv = uv;
    vec3 colour;
    if (u_filterMode == 2) {
        baseUv = clamp((floor(uv * T) + 0.5) / T, 0.0, 1.0);
        colour = tap(texture0, baseUv).rgb;
    } else if (downscaled) {
        colour = frameSample(texture0, uv);
    } else if (u_filterMode == 0 && (scale.x > 1.001 || scale.y > 1.001)) {
        vec2 p = uv * T - 0.5;
        vec2 fw = clamp(1.0 / max(scale, vec2(1.0)), 0.001, 1.0);
        vec2 sharpF = clamp((fract(p) - 0.5) / fw + 0.5, 0.0, 1.0);
        vec2 sharpUv = (floor(p) + sharpF + 0.5) / T;
        baseUv = vec2(scale.x > 1.001 ? sharpUv.x : uv.x, scale.y > 1.001 ? sharpUv.y : uv.y);
        baseUv = clamp(baseUv, 0.0, 1.0);
        colour = tap(texture0, baseUv).rgb;
    } else {
        colour = tap(texture0, uv).rgb;
    }

    bool applied = false;
    float t = u_interpAlpha;
    float w = 0.0;
    vec2 mv = vec2(0.0);
    vec2 warpPrev = uv;
    vec2 warpCurr = uv;
    if (u_flowValid != 0 && t > 0.001 && t < 0.999) {
        float cut = textureLod(u_sceneCutTex, vec2(0.5, 0.5), 4.0).r;
        vec4 flow = tap(u_mvTex, fragTexCoord);
        mv = flow.rg;
        float c = flow.b;
        float hudWeight = 1.0 - smoothstep(0.25, 0.75, flow.a);
        if (cut <= 0.18 && hudWeight > 0.001) {
            vec2 rawPrev = fragTexCoord - t * mv;
            vec2 rawCurr = fragTexCoord + (1.0 - t) * mv;
            warpPrev = clamp(rawPrev, 0.0, 1.0);
            warpCurr = clamp(rawCurr, 0.0, 1.0);
            vec3 cPrev = frameSample(u_texPrev, warpPrev);
            vec3 cCurr = frameSample(texture0, warpCurr);
            vec3 blend = mix(cPrev, cCurr, t);
            float confW = smoothstep(0.10, 0.30, c);
            float diff = length(cPrev - cCurr);
            float diffW = 1.0 - smoothstep(mix(0.24, 0.42, c), mix(0.42, 0.72, c), diff);
            float inBounds = smoothstep(-0.005, 0.002, rawPrev.x) * smoothstep(-0.005, 0.002, 1.0 - rawPrev.x) *
                             smoothstep(-0.005, 0.002, rawPrev.y) * smoothstep(-0.005, 0.002, 1.0 - rawPrev.y) *
                             smoothstep(-0.005, 0.002, rawCurr.x) * smoothstep(-0.005, 0.002, 1.0 - rawCurr.x) *
                             smoothstep(-0.005, 0.002, rawCurr.y) * smoothstep(-0.005, 0.002, 1.0 - rawCurr.y);
            w = confW * diffW * inBounds * hudWeight;
            if (u_hasGuide != 0) {
                float lockAt = max(tap(u_mvTex, warpPrev).a, tap(u_mvTex, warpCurr).a);
                w *= 1.0 - smoothstep(0.65, 0.90, lockAt);
            }
            colour = mix(colour, blend, w);
            applied = w > 0.01;
        }
    }

    if (u_casStrength > 0.001 && u_filterMode != 2) {
        vec2 stepUv = max(1.0 / T, 1.0 / D);
        vec2 offs[4] = vec2[4](vec2(0.0, -stepUv.y), vec2(0.0, stepUv.y), vec2(stepUv.x, 0.0), vec2(-stepUv.x, 0.0));
        vec3 n[4];
        for (int i = 0; i < 4; ++i) {
            vec3 cur = tap(texture0, baseUv + offs[i]).rgb;
            if (applied) {
                vec3 warped = mix(tap(u_texPrev, warpPrev + offs[i]).rgb, tap(texture0, warpCurr + offs[i]).rgb, t);
                cur = mix(cur, warped, w);
            }
            n[i] = cur;
        }
        vec3 mn = min(colour, min(min(n[0], n[1]), min(n[2], n[3])));
        vec3 mx = max(colour, max(max(n[0], n[1]), max(n[2], n[3])));
        vec3 avg = 0.25 * (n[0] + n[1] + n[2] + n[3]);
        vec3 range = mx - mn;
        float contrast = max(range.r, max(range.g, range.b));
        float casW = u_casStrength * (1.0 - smoothstep(0.35, 0.85, contrast));
        colour = clamp(colour + (colour - avg) * casW, mn, mx);
    }

    if (u_postFx == 2) {
        vec3 tv = mix(colour, pow(max(colour, vec3(0.0)), vec3(1.08)), 0.65);
        float lum = 0.2126 * tv.r + 0.7152 * tv.g + 0.0722 * tv.b;
        float sat = mix(1.18, 1.05, smoothstep(0.65, 1.0, lum));
        colour = clamp(mix(vec3(lum), tv, sat), 0.0, 1.0);
    }

    if (abs(u_gamma - 1.0) > 0.001) {
        colour = pow(max(colour, vec3(0.0)), vec3(1.0 / max(u_gamma, 0.1)));
    }

    if (u_postFx == 1) {
        float pitch = max(2.0, floor(D.y / 360.0));
        float phase = fract(floor(gl_FragCoord.y) / pitch);
        float luma = 0.299 * colour.r + 0.587 * colour.g + 0.114 * colour.b;
        float depth = mix(0.16, 0.06, clamp(luma, 0.0, 1.0));
        float mask = 1.0 - depth * (0.5 - 0.5 * cos(phase * 6.2831853));
        int column = int(mod(floor(gl_FragCoord.x), 3.0));
        vec3 grille = column == 0 ? vec3(1.03, 0.985, 0.985) : (column == 1 ? vec3(0.985, 1.03, 0.985) : vec3(0.985, 0.985, 1.03));
        colour = clamp(colour * mask * 1.05 * grille, 0.0, 1.0);
    }

    if (u_dither != 0) {
        float noise = fract(52.9829189 * fract(0.06711056 * gl_FragCoord.x + 0.00583715 * gl_FragCoord.y)) - 0.5;
        colour = clamp(colour + noise / 255.0, 0.0, 1.0);
    }

    finalColor = vec4(clamp(colour, 0.0, 1.0), 1.0) * colDiffuse * fragColor;
    finalColor.a = 1.0;
}
)";

namespace {
// The position in this table is the index callers pass, and entry 0 doubles as the fallback for a
// bad index. Keep the entry count equal to kShaderProgramCount: too many will not compile, while
// too few leave entries with null pointers. The present entry has no vertex text because its
// fragment stage reads fragTexCoord and fragColor, which the full-screen stage does not output.
const ShaderProgramSource kPrograms[kShaderProgramCount] = {
    {"copy", kFullscreenVertexShader, kCopyFragShader},
    {"pyrDown", kFullscreenVertexShader, kPyrDownFragShader},
    {"flowCoarseToFine", kFullscreenVertexShader, kFlowCoarseToFineFragShader},
    {"flowFilter", kFullscreenVertexShader, kFlowFilterFragShader},
    {"sceneCut", kFullscreenVertexShader, kSceneCutFragShader},
    {"present", nullptr, kPresentFragShader},
};
}  // namespace

// The reference points into a static table, so it stays valid for the whole run and the caller
// frees nothing.
const ShaderProgramSource& shaderProgramSource(int index) {
    // Both -1 and 6 end up at the copy program. A loop over the programs must therefore stop at
    // kShaderProgramCount, as no result marks the end.
    if (index < 0 || index >= kShaderProgramCount) index = 0;
    return kPrograms[index];
}

}  // namespace ps2_present
