/*
 * Turns the process-wide profiling counters into the text of one timing report. Counters are
 * atomics that grow while the program runs; formatProfileReport takes them, converts microseconds
 * to milliseconds and pixels to millions, and joins everything into one string. The wall time runs
 * from the last report held in the caller's state, less what addShotMicros has put into the shot
 * counter. Since reading also clears, a second call straight after the first finds almost nothing,
 * and two independent callers would split the figures between them.
 */
#include "host/autotest_profile.h"

#include <algorithm>
#include <sstream>

#include "gs/cpu/display_composer.h"
#include "gs/cpu/primitive_dispatch.h"
#include "gs/cpu/profile_counters.h"
#include "gs/cpu/sprite_setup.h"
#include "gs/cpu/texture_cache.h"
#include "gs/cpu/triangle_setup.h"
#include "gs/gs_core.h"
#include "gs/vulkan/vk_profile.h"
#include "host/auto_test.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_memory.h"
#include "runtime/runtime_profile.h"
#include "runtime/vu0_macro.h"
#include "vu/vector_unit.h"
#include "vu/vif/vif_decoders.h"

namespace {

// Read and clear are one atomic step, so an addition from another thread lands in this report or
// the next and is not lost. Relaxed order gives no tie between two counters: a time and its call
// count may be taken slightly apart.
uint64_t take(std::atomic<uint64_t>& counter) { return counter.exchange(0, std::memory_order_relaxed); }
double ms(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }
double mpx(uint64_t pixels) { return static_cast<double>(pixels) / 1000000.0; }

}  // namespace

std::atomic<uint64_t>& shotTimeCounterMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

// Take `started` before the work and call this after it. The duration is cut to whole
// microseconds, so shorter work adds 0.
void addShotMicros(std::chrono::steady_clock::time_point started) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    shotTimeCounterMicros().fetch_add(static_cast<uint64_t>(us.count()), std::memory_order_relaxed);
}

std::string formatProfileReport(ProfileReportState& state, uint64_t vsync, std::chrono::steady_clock::time_point now) {
    // If `now` lies before lastReport the difference is held at 0; cast to unsigned, a negative
    // value would become a huge interval.
    const uint64_t elapsed = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now - state.lastReport).count()));
    state.lastReport = now;
    // A vertical-blank count lower than the last one gives 0 here, and both rates then print 0.
    const uint64_t dVs = vsync >= state.lastVsync ? vsync - state.lastVsync : 0;
    state.lastVsync = vsync;

    const uint64_t shot = take(shotTimeCounterMicros());
    // With 2,000,000 us elapsed and 500,000 us of shots, net is 1,500,000. At dVs=90 that gives
    // 1500/90 = 16.67 ms/vs and 90*1000000/1500000 = 60 fps. Shot time that reaches or passes the
    // elapsed time gives net 0, and the fps test below then avoids dividing by it.
    const uint64_t net = shot < elapsed ? elapsed - shot : 0;
    const double msPerVs = dVs ? ms(net) / static_cast<double>(dVs) : 0.0;
    const double fps = (shot < elapsed && net != 0) ? static_cast<double>(dVs) * 1000000.0 / static_cast<double>(net)
                                                    : 0.0;

    // References to the live counters, not copies: a field is cleared where it is printed, so
    // printing it twice in one report would show 0 the second time.
    GSTriangleProfileCounters& tri = gsTriangleProfileCounters();
    GSSpriteProfileCounters& spr = gsSpriteProfileCounters();
    GSCpuProfileCounters& cpu = gsCpuProfileCounters();
    // One call supplies both texDec in the first line and texMiss in the second, so the two
    // describe the same interval.
    const TextureCacheCounters tex = takeTextureCacheCounters();
    Vu0CallCounters& vu0 = vu0CallCounters();

    std::ostringstream out;
    out << "[prof] netWall=" << ms(net) << "ms(dVs=" << dVs << ",ms/vs=" << msPerVs << ",fps=" << fps
        << ",shot=" << ms(shot) << "ms)";
    out << " ee=" << ms(take(eeGuestTimeCounterMicros())) << "ms";
    out << " dma=" << ms(PS2Memory::takeDmaProfileMicros()) << "ms";
    out << " vif1=" << ms(take(vif1ProfileMicros())) << "ms(" << take(vif1ProfileCalls()) << ")";
    out << " gif=" << ms(take(gifProfileMicros)) << "ms(" << take(gifProfileCalls) << ")";
    const uint64_t triMicros = take(triangleProfileMicros), triCalls = take(triangleProfileCalls);
    const uint64_t fastMicros = take(tri.fastMicros), fastCount = take(tri.fastCount);
    const uint64_t slowMicros = take(tri.slowMicros), slowCount = take(tri.slowCount);
    out << " tri=" << ms(triMicros) << "ms(" << triCalls << ",fast=" << ms(fastMicros) << "ms/" << fastCount
        << ",slow=" << ms(slowMicros) << "ms/" << slowCount << ",omp=" << take(tri.banded)
        << ",Mpx=" << mpx(take(tri.pixels)) << ")";
    const uint64_t sprMicros = take(spr.micros), sprCalls = take(spr.count);
    out << " spr=" << ms(sprMicros) << "ms(" << sprCalls << ",omp=" << take(spr.large)
        << ",Mpx=" << mpx(take(spr.pixels)) << ")";
    out << " clr=" << ms(take(cpu.clearMicros)) << "ms(" << take(cpu.clearCalls) << ")";
    const uint64_t upMicros = take(cpu.uploadMicros), upCalls = take(cpu.uploadCalls);
    // Integer division: 1,500 bytes print as 1KB, and the remainder is not carried into the next
    // report.
    out << " up=" << ms(upMicros) << "ms(" << upCalls << "," << take(cpu.uploadBytes) / 1024 << "KB)";
    out << " copy=" << ms(take(displayCopyMicros)) << "ms(" << take(displayCopyCalls) << ")";
    out << " texDec=" << ms(tex.decodeMicros) << "ms(hit=" << tex.hits << ",miss=" << tex.misses << ")";
    out << " vu1=" << ms(take(vu1TimeCounterMicros())) << "ms(cyc=" << take(vu1ProfileCycles())
        << ",cap=" << take(vu1ProfileBudgetCaps()) << ")";
    out << " vu0=(" << take(vu0.calls) << ",z=" << take(vu0.idleAfter) << ",nz=" << take(vu0.busyAfter) << ")";
    out << " iop=" << ms(take(iopTimeCounterMicros())) << "ms\n";

    out << "[prof-gs]"
        << " triFail(ate=" << take(tri.refusedAte) << ",z<2=" << take(tri.refusedZtstTrivial)
        << ",date=" << take(tri.refusedDate) << ",fge=" << take(tri.refusedFge) << ",pabe=" << take(tri.refusedPabe)
        << ",fba=" << take(tri.refusedFba) << ",fbmsk=" << take(tri.refusedFbmsk)
        << ",!fb32=" << take(tri.refusedNotFb32) << ",!z32=" << take(tri.refusedNotZ32)
        << ",zmsk=" << take(tri.refusedZmsk) << ",noTex=" << take(tri.refusedNoTex)
        << ",texEqFb=" << take(tri.refusedTexEqFb) << ",abe=" << take(tri.abe) << ",iip=" << take(tri.iip)
        << ",sz=" << take(tri.sizeSmall) << "/" << take(tri.sizeMedium) << "/" << take(tri.sizeLarge) << ")"
        << " up(32=" << take(cpu.upload32) << ",16=" << take(cpu.upload16) << ",t8=" << take(cpu.uploadT8)
        << ",t4=" << take(cpu.uploadT4) << ",oth=" << take(cpu.uploadOther) << ")"
        << " clr(32=" << take(cpu.clear32) << ",16=" << take(cpu.clear16) << ",msk=" << take(cpu.clearMasked)
        << ",Mpx=" << mpx(take(cpu.clearPixels)) << ")"
        << " texMiss(t8=" << tex.missT8 << ",t4=" << tex.missT4 << ",32=" << tex.miss32 << ",16=" << tex.miss16
        << ",oth=" << tex.missOther << ",Mpx=" << mpx(tex.texelsDecoded) << ")"
        << " spr(c=" << take(spr.decoded) << ",d32=" << take(spr.direct32) << ",d16=" << take(spr.direct16)
        << ",fb=" << take(spr.other) << ",nt=" << take(spr.untextured) << ")\n";
    // Appended without a separator, so this text has to bring its own line end.
    out << takeVulkanProfileLine();
    return out.str();
}
