/*
 * Renders voices and reverb frame by frame from a 2 MB RAM image and raw register values. keyOn
 * arms a voice; step then decodes blocks as they are needed, interpolates, applies the envelope
 * and only afterwards moves volumes, envelope and position on. Voices of a core go in ascending
 * order, because step takes the lower neighbour's output to modulate the pitch. noiseTick moves
 * the noise register that step reads. reverb works in the same RAM as the samples, so its writes
 * can change what a later decode sees.
 */
#pragma once
// An independent model of the voice step and the reverb, written from the hardware
// rules in another shape than the runtime's (one sample sequence per voice, one rate
// function for every envelope and sweep, the reverb as a list of tap operations), to
// compare with the runtime over random settings and sample data.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace spu2_test {

struct RefVoice {
    uint16_t volL = 0, volR = 0;  // raw registers
    float vl = 0, vr = 0;
    uint16_t pitch = 0, adsr1 = 0, adsr2 = 0;
    uint32_t start = 0, loop = 0, next = 0;
    bool active = false;
    // 0 is off, 1 attack, 2 decay, 3 sustain and 4 release; envelope() moves it on.
    int phase = 0;
    float env = 0;
    // frac counts 1/4096 of a sample. index is the position in the current block, and 28 or more
    // means the next block must be decoded first.
    uint32_t frac = 0, index = 28;
    int32_t p1 = 0, p2 = 0;
    uint8_t flags = 0;
    // seq[0..2] the previous block's last three samples, seq[3..30] the current block.
    std::array<int16_t, 31> seq{};
};

struct RefCore {
    std::array<RefVoice, 24> v;
    // One bit per voice: bit n of pmon lets voice n - 1 modulate voice n.
    uint32_t pmon = 0, noise = 0, endx = 0;
    uint16_t attr = 0, nstate = 1;
    uint32_t ncount = 0;
    // reverb
    uint32_t rvbStart = 0, rvbEndHigh = 0xF;
    bool rvbSet = false;
    // Tap offsets in halfwords from the moving position pos, except A[0] and A[1], which are
    // distances subtracted from other taps.
    std::array<uint32_t, 22> A{};
    std::array<int16_t, 10> V{};
    std::array<int16_t, 64> inL{}, inR{};
    std::array<int16_t, 32> outL{}, outR{};
    uint32_t inPos = 0, outPos = 0;
    bool odd = false;
    uint32_t pos = 0;
};

struct RefSpu {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
    std::array<RefCore, 2> core;

    // Weight k of the four interpolation taps, for a position row/256 of the way from tap 1 to tap
    // 2. Dividing by the sum of all four makes them add up to 1; at row 128 taps 1 and 2 weigh the
    // same.
    static float gauss(int row, int k) {
        const double c = row / 256.0;
        auto e = [c](double x) { return std::exp(-(x - c) * (x - c) * 1.1834319526627217); };
        const double d = 1.0 / (e(0) + e(-1) + e(1) + e(2));
        return static_cast<float>(d * e(k - 1));
    }
    static int16_t sat(int64_t x) { return static_cast<int16_t>(std::clamp<int64_t>(x, -32768, 32767)); }

    // Addresses count halfwords, so the mask wraps them within the 0x100000 halfwords of RAM.
    int16_t half(uint32_t a) const {
        a &= 0xFFFFF;
        return static_cast<int16_t>(ram[2 * a] | ram[2 * a + 1] << 8);
    }

    // Decodes the block at next into seq[3..30], after saving the old block's last three samples
    // so that interpolation can reach back across the border.
    void decode(RefVoice& v) {
        v.seq[0] = v.seq[28];
        v.seq[1] = v.seq[29];
        v.seq[2] = v.seq[30];
        // Only the read is aligned to a block; next keeps its low bits. With next 0x103 the block
        // at 0x100 is read and next becomes 0x10B.
        const uint32_t at = (v.next & 0xFFFF8) * 2;
        const uint8_t head = ram[at];
        v.flags = ram[at + 1];
        if (v.flags & 4) v.loop = v.next;
        static const int k0[] = {0, 60, 115, 98, 122}, k1[] = {0, 0, -52, -55, -60};
        // Filters 5 to 7 act as 4, and shifts 13 to 15 as 9, which keeps the table index in range.
        const int f = std::min((head >> 4) & 7, 4);
        const int sh = (head & 15) > 12 ? 9 : head & 15;
        for (int i = 0; i < 28; ++i) {
            const int nib = i % 2 == 0 ? ram[at + 2 + i / 2] & 15 : ram[at + 2 + i / 2] >> 4;
            int32_t x = nib >= 8 ? (nib - 16) * 4096 : nib * 4096;
            x >>= sh;
            // The clamped sample feeds the prediction of the next one. Filter 1, shift 0, nibble 7
            // after 28672: 28672 + ((28672 * 60 + 32) >> 6) = 55552, stored as 32767.
            const int16_t s = sat(x + ((v.p1 * k0[f] + v.p2 * k1[f] + 32) >> 6));
            v.p2 = v.p1;
            v.p1 = s;
            v.seq[3 + i] = s;
        }
        v.next = (v.next + 8) & 0xFFFFF;
    }

    // Every rate of the envelope and the sweeps: base (7 or 8 minus the step bits) scaled.
    static float rate(int base, uint32_t shift) {
        // Base 7 at shift 0 gives 7 * 2048 / 32767, about 0.4375 a frame. Above 11 the shift would
        // turn negative, so the other branch divides instead.
        if (shift <= 11) return static_cast<float>(base * (1 << (11 - shift))) / 32767.0f;
        return static_cast<float>(base) / std::ldexp(1.0f, static_cast<int>(std::min(shift - 11, 20u))) / 32767.0f;
    }
    // Least step of an exponential fall. A step proportional to the level shrinks with it, so
    // without this floor the fall would stall near zero.
    static float floorStep(uint32_t shift) {
        return shift <= 11 ? 1.0f / 32767.0f
                           : 1.0f / (std::ldexp(1.0f, static_cast<int>(std::min(shift - 11, 20u))) * 32767.0f);
    }

    // Moves a volume one frame on. Below 0x8000 the register holds no sweep and vol stays as it
    // is. The sweep works on the magnitude, and bit 0x1000 sets the sign at the end.
    static void sweep(uint16_t r, float& vol) {
        if (r < 0x8000) return;
        const bool down = r & 0x2000, expo = r & 0x4000;
        float step = rate((down ? 8 : 7) - (r & 3), (r >> 2) & 31);
        float a = vol < 0 ? -vol : vol;
        if (down) {
            a = expo ? a - step * (a > 0.02f ? a : 0.02f) : a - step;
            if (a < 0) a = 0;
        } else {
            if (expo && a > 0.75f) step = step * 0.25f;
            a = a + step > 1.0f ? 1.0f : a + step;
        }
        vol = (r & 0x1000) ? -a : a;
    }

    // Moves the envelope one frame on. Each phase clamps to its target before handing over, so the
    // next one starts from an exact level.
    static void envelope(RefVoice& v) {
        const uint16_t a1 = v.adsr1, a2 = v.adsr2;
        if (v.phase == 1) {
            float step = rate(7 - ((a1 >> 8) & 3), (a1 >> 10) & 31);
            if ((a1 & 0x8000) && v.env > 0.75f) step *= 0.25f;
            v.env += step;
            if (v.env >= 1.0f) v.env = 1.0f, v.phase = 2;
        } else if (v.phase == 2) {
            const uint32_t sh = (a1 >> 4) & 15;
            const float dec = v.env * rate(8, sh);
            v.env -= dec > floorStep(sh) ? dec : floorStep(sh);
            // Sustain level in sixteenths: 0 gives 0.0625 and 15 gives 1.0, which ends the decay
            // on its first frame.
            const float level = static_cast<float>((a1 & 15) + 1) * 0.0625f;
            if (v.env <= level) v.env = level, v.phase = 3;
        } else if (v.phase == 3) {
            const uint32_t sh = (a2 >> 8) & 31;
            // Rate 31 holds the level for as long as the phase lasts.
            if (sh == 31) return;
            const bool down = a2 & 0x4000;
            float step = rate((down ? 8 : 7) - ((a2 >> 6) & 3), sh);
            if (down) {
                if (a2 & 0x8000) step = std::max(floorStep(sh), step * v.env);
                v.env = v.env - step < 0 ? 0.0f : v.env - step;
            } else {
                if ((a2 & 0x8000) && v.env > 0.75f) step *= 0.25f;
                v.env = v.env + step > 1 ? 1.0f : v.env + step;
            }
        } else if (v.phase == 4) {
            const uint32_t sh = a2 & 31;
            float step = rate(8, sh);
            if (a2 & 0x20) step = std::max(floorStep(sh), step * v.env);
            v.env -= step;
            if (v.env <= 1.5259254723787308e-05f) v.env = 0, v.phase = 0, v.active = false;
        } else {
            v.env = 0;
            v.active = false;
        }
    }

    // Restarts the voice from its start address with no filter history and silent interpolation
    // samples. index 28 makes the first step decode; volumes and pitch are left alone.
    void keyOn(int c, int n) {
        RefVoice& v = core[c].v[n];
        v.active = true;
        v.next = v.start & 0xFFFFF;
        v.loop = v.next;
        v.env = 0;
        v.frac = 0;
        v.p1 = v.p2 = 0;
        v.flags = 0;
        v.seq.fill(0);
        v.index = 28;
        v.phase = 1;
        core[c].endx &= ~(1u << n);
    }

    void noiseTick(int c) {
        RefCore& k = core[c];
        if (!k.noise) return;
        const uint32_t clk = (k.attr >> 8) & 63;
        // The low two clock bits set the increment and the upper four halve the period. Clock 0
        // shifts once in 0x20000 / 4 = 32768 calls; there is at most one shift per call.
        k.ncount += 4 + (clk & 3);
        const uint32_t period = 0x20000u >> (clk >> 2);
        if (k.ncount < period) return;
        k.ncount = (k.ncount - period) % period;
        const uint32_t s = k.nstate;
        // The inverted feedback lets the register leave zero: state 0 becomes 1.
        const uint32_t in = 1 ^ (((s >> 15) ^ (s >> 12) ^ (s >> 11) ^ (s >> 10)) & 1);
        k.nstate = static_cast<uint16_t>(s << 1 | in);
    }

    void stop(RefCore& k, RefVoice& v, int n) {
        (void)k;
        (void)n;
        v.active = false;
        v.phase = 0;
        v.env = 0;
        v.index = 28;  // as a key-on leaves it: the next block is decoded before use
    }

    // Returns the sample after the envelope but before the volumes, ready to pass as prev to voice
    // n + 1. It is 0 when neither the caller nor that neighbour needs it, yet the voice still
    // advances. active is not tested here.
    int16_t step(int c, int n, bool need, int16_t prev, float* sampleOut) {
        RefCore& k = core[c];
        RefVoice& v = k.v[n];
        if (v.index >= 28) {
            decode(v);
            v.index = 0;
        }
        const bool feeds = n < 23 && (k.pmon >> (n + 1) & 1) && k.v[n + 1].active;
        float s = 0;
        int16_t out = 0;
        if (need || feeds) {
            if (k.noise >> n & 1) {
                s = static_cast<int16_t>(k.nstate);
            } else {
                const int row = (v.frac >> 4) & 255;
                // index 0 uses seq[0..3], three samples of them from the previous block; index 27
                // uses seq[27..30].
                const int j = static_cast<int>(v.index) + 3;
                s = v.seq[j - 3] * gauss(row, 0) + v.seq[j - 2] * gauss(row, 1) + v.seq[j - 1] * gauss(row, 2) +
                    v.seq[j] * gauss(row, 3);
            }
            s *= v.env;
            out = s <= -32768.0f ? int16_t(-32768) : s >= 32767.0f ? int16_t(32767) : int16_t(std::round(s));
        }
        if (sampleOut) *sampleOut = s;
        sweep(v.volL, v.vl);
        sweep(v.volR, v.vr);
        envelope(v);
        int64_t p = std::min<int64_t>(v.pitch, 0x3FFF);
        // prev scales the pitch from 0 at -32768 to nearly double at 32767: pitch 0x0800 then
        // gives 4095. The cap comes after the scaling.
        if (n > 0 && (k.pmon >> n & 1)) p = std::min<int64_t>((int64_t(prev) + 32768) * v.pitch / 32768, 0x3FFF);
        v.frac += static_cast<uint32_t>(p);
        v.index += v.frac / 4096;
        v.frac %= 4096;
        if (v.index < 28) return out;
        // These are the flags of the block just finished. A repeat drops the overshoot and leaves
        // the decoding at the loop address to the next step.
        if (v.flags & 1) {
            k.endx |= 1u << n;
            if (v.flags & 2)
                v.index = 28, v.next = v.loop & 0xFFFFF;
            else
                stop(k, v, n);
            return out;
        }
        // The overshoot carries over, so index 29 becomes 1. An end flag in the new block acts on
        // entry: without repeat the voice stops before its samples are used. The break matters,
        // since stop sets index to 28, which would keep the loop going.
        while (v.index >= 28) {
            v.index -= 28;
            decode(v);
            if (!(v.flags & 1)) continue;
            k.endx |= 1u << n;
            if (!(v.flags & 2)) {
                stop(k, v, n);
                break;
            }
            v.next = v.loop & 0xFFFFF;
        }
        return out;
    }

    // ---- reverb ----
    std::array<int16_t, 2> reverb(int c, int16_t wl, int16_t wr, bool writes) {
        // Calls alternate: one filters the input down and runs the reverb, the next only
        // interpolates between its results. Input is recorded on both.
        RefCore& k = core[c];
        k.inPos = (k.inPos + 1) % 64;
        k.inL[k.inPos] = wl;
        k.inR[k.inPos] = wr;
        static const int up[20] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246,
                                   10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};
        if (k.odd) {
            k.odd = false;
            int32_t l = 0, r = 0;
            for (int i = 0; i < 20; ++i) {
                l += up[i] * k.outL[(k.outPos + 32 - i) % 32];
                r += up[i] * k.outR[(k.outPos + 32 - i) % 32];
            }
            return {sat(l >> 14), sat(r >> 14)};
        }
        // The 39-tap decimator: the centre tap, and the odd taps' symmetric pairs.
        static const int pairTaps[10] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246};
        auto down = [&](const std::array<int16_t, 64>& h) {
            int32_t sum = 16384 * h[(k.inPos + 64 - 19) % 64];
            for (int i = 0; i < 10; ++i)
                sum += pairTaps[i] * (h[(k.inPos + 64 - 2 * i) % 64] + h[(k.inPos + 64 - (38 - 2 * i)) % 64]);
            return sat(sum >> 15);
        };
        const int16_t dl = down(k.inL), dr = down(k.inR);
        int16_t ol = 0, orr = 0;
        const int64_t first = k.rvbStart & 0xFFFFF, last = int64_t(k.rvbEndHigh & 15) << 16 | 0xFFFF;
        if (k.rvbSet && last >= first) {
            const int64_t size = last - first + 1;
            if (k.pos >= size) k.pos %= size;
            // % keeps the sign in C++, so the second modulo folds offsets before the area back in:
            // x = -1 at pos 0 lands on its last halfword.
            auto at = [&](int64_t x) { return static_cast<uint32_t>(first + (((k.pos + x) % size) + size) % size); };
            auto rd = [&](int64_t x) -> int64_t { return half(at(x)); };
            auto wr_ = [&](int64_t x, int64_t val) {
                if (!writes) return;
                const uint32_t a = at(x);
                ram[2 * a] = static_cast<uint8_t>(val & 0xFF);
                ram[2 * a + 1] = static_cast<uint8_t>((val >> 8) & 0xFF);
            };
            auto m = [](int64_t x, int64_t y) { return (x * y) >> 15; };
            auto A = [&](int i) { return int64_t(k.A[i]); };
            const auto& V = k.V;
            const int64_t il = m(V[8], dl), ir = m(V[9], dr);
            const int64_t sL = sat(il + m(V[5], rd(A(8)))), cL = sat(il + m(V[5], rd(A(17))));
            const int64_t sR = sat(ir + m(V[5], rd(A(9)))), cR = sat(ir + m(V[5], rd(A(16))));
            const int64_t g = 32768 - V[0];
            const int64_t inputs[4] = {sL, sR, cL, cR};
            const int writesAt[4] = {2, 3, 10, 11};
            // Low-pass: as pos moves by one each pass, the tap one below holds the value written
            // last time. All four inputs were read before the first write here.
            for (int i = 0; i < 4; ++i)
                wr_(A(writesAt[i]), sat(m(rd(A(writesAt[i]) - 1), g) + m(inputs[i], V[0])));
            const int64_t comb[2] = {
                m(V[4], rd(A(14))) + m(V[1], rd(A(4))) + m(V[2], rd(A(6))) + m(V[3], rd(A(12))),
                m(V[4], rd(A(15))) + m(V[3], rd(A(13))) + m(V[2], rd(A(7))) + m(V[1], rd(A(5)))};
            int16_t res[2];
            for (int side = 0; side < 2; ++side) {
                // Two all-pass stages in series: each reads its delayed value before writing, and
                // the second takes the first one's output.
                const int64_t t = rd(A(18 + side) - A(0));
                const int64_t mm = sat(sat(comb[side]) - m(V[6], t));
                wr_(A(18 + side), mm);
                const int64_t q = sat(m(V[6], mm) + t);
                const int64_t u = rd(A(20 + side) - A(1));
                const int64_t r = sat(q - m(V[7], u));
                wr_(A(20 + side), r);
                res[side] = sat(m(V[7], r) + u);
            }
            ol = res[0];
            orr = res[1];
            k.pos = static_cast<uint32_t>((k.pos + 1) % size);
        }
        // Zeros are pushed even without a valid area, so the interpolator drains.
        k.outPos = (k.outPos + 1) % 32;
        k.outL[k.outPos] = ol;
        k.outR[k.outPos] = orr;
        k.odd = true;
        // Ten results back, to line up with the interpolator, whose centre lies between taps 9 and
        // 10.
        return {k.outL[(k.outPos + 22) % 32], k.outR[(k.outPos + 22) % 32]};
    }
};

}  // namespace spu2_test
