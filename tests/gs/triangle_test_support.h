#pragma once
// A small rig for triangle tests: a backend on its own 4 MiB, a draw record with a
// 640x448 PSMCT32 frame at page 0 and a PSMZ32 depth buffer at page 200, and helpers
// for the TEST/ALPHA register fields.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/gs_memory_model.h"

namespace tritest {

inline constexpr uint32_t kZbp = 200;

struct TestReg {
    bool ate = false;
    uint32_t atst = 1, aref = 0, afail = 0;
    bool date = false;
    uint32_t datm = 0;
    bool zte = true;
    uint32_t ztst = 1;
    uint64_t value() const {
        return uint64_t(ate) | uint64_t(atst & 7) << 1 | uint64_t(aref & 0xFF) << 4 | uint64_t(afail & 3) << 12 |
               uint64_t(date) << 14 | uint64_t(datm & 1) << 15 | uint64_t(zte) << 16 | uint64_t(ztst & 3) << 17;
    }
};

inline uint64_t alphaReg(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix) {
    return uint64_t(a & 3) | uint64_t(b & 3) << 2 | uint64_t(c & 3) << 4 | uint64_t(d & 3) << 6 |
           uint64_t(fix & 0xFF) << 32;
}

inline GSVertex vtx(float x, float y, double z = 0, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 0x80) {
    GSVertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.r = r;
    v.g = g;
    v.b = b;
    v.a = a;
    return v;
}

inline GSDrawRecord baseRecord() {
    GSDrawRecord rec;
    rec.vertexCount = 3;
    GSDrawState& st = rec.state;
    st.prim.type = GS_PRIM_TRIANGLE;
    GSDrawContext& c = st.context;
    c.fbp = 0;
    c.fbw = 10;
    c.psm = GSPsm::PSMCT32;
    c.scax0 = 0;
    c.scax1 = 639;
    c.scay0 = 0;
    c.scay1 = 447;
    c.zbp = kZbp;
    c.zpsm = GSPsm::PSMZ32;
    c.test = TestReg{}.value();
    st.texWidth = 1;
    st.texHeight = 1;
    return rec;
}

struct Rig {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
    Rig() { backend->attachMemory(mem.data(), kGSMemorySize); }
    uint32_t fb(const GSDrawRecord& r, uint32_t x, uint32_t y) const {
        const GSDrawContext& c = r.state.context;
        return gsmodel::read(mem.data(), c.psm, c.fbp * 32, c.fbw ? c.fbw : 1, x, y);
    }
    uint32_t zb(const GSDrawRecord& r, uint32_t x, uint32_t y) const {
        const GSDrawContext& c = r.state.context;
        return gsmodel::read(mem.data(), c.zpsm, c.zbp * 32, c.fbw ? c.fbw : 1, x, y);
    }
    void setFb(const GSDrawRecord& r, uint32_t x, uint32_t y, uint32_t v) {
        const GSDrawContext& c = r.state.context;
        gsmodel::write(mem.data(), c.psm, c.fbp * 32, c.fbw ? c.fbw : 1, x, y, v);
    }
    void setZb(const GSDrawRecord& r, uint32_t x, uint32_t y, uint32_t v) {
        const GSDrawContext& c = r.state.context;
        gsmodel::write(mem.data(), c.zpsm, c.zbp * 32, c.fbw ? c.fbw : 1, x, y, v);
    }
    void fill(const GSDrawRecord& r, uint32_t w, uint32_t h, uint32_t fbValue, uint32_t zValue) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                setFb(r, x, y, fbValue);
                setZb(r, x, y, zValue);
            }
    }
    void draw(const GSDrawRecord& r) { backend->drawPrimitive(r); }
};

// Exact top-left coverage of the pixel centre (px + 0.5, py + 0.5) for vertices in
// 1/16 pixel (the 12.4 register units, offset already removed): integer edge
// functions, so no rounding can move a pixel across an edge. Returns the smallest
// |edge| / length over the three edges in pixels through *margin when asked.
inline bool coveredExact(const int64_t vx[3], const int64_t vy[3], int px, int py, double* margin = nullptr) {
    int64_t x[3] = {vx[0], vx[1], vx[2]}, y[3] = {vy[0], vy[1], vy[2]};
    const int64_t area = (x[0] - x[2]) * (y[1] - y[2]) - (y[0] - y[2]) * (x[1] - x[2]);
    if (area == 0) return false;
    if (area < 0) {
        std::swap(x[1], x[2]);
        std::swap(y[1], y[2]);
    }
    const int64_t cx = int64_t(px) * 16 + 8, cy = int64_t(py) * 16 + 8;
    const int from[3] = {1, 2, 0}, to[3] = {2, 0, 1};
    bool inside = true;
    double m = 1e30;
    for (int k = 0; k < 3; ++k) {
        const int64_t A = y[from[k]] - y[to[k]];
        const int64_t B = x[to[k]] - x[from[k]];
        const int64_t E = A * (cx - x[to[k]]) + B * (cy - y[to[k]]);
        const bool tl = A > 0 || (A == 0 && B > 0);
        if (!(E > 0 || (E == 0 && tl))) inside = false;
        const double len = std::sqrt(double(A) * double(A) + double(B) * double(B));
        if (len > 0) m = std::min(m, std::fabs(double(E)) / len / 16.0);
    }
    if (margin) *margin = m;
    return inside;
}

}  // namespace tritest
