/*
 * Tells whether a state can be taken right now and puts the answer into words. The checks run in a
 * fixed order and the first hit wins, so a result names one obstacle even when several exist. Both
 * text functions work from that result alone and never ask the machine again.
 */
#include "savestate/save_readiness.h"

#include "io/guest_file_table.h"
#include "io/memcard_store.h"
#include "kernel/ee_scheduler.h"
#include "movie/mpeg_state.h"
#include "runtime/ps2_runtime.h"
#include "runtime/save_state_extensions.h"

SaveReadiness checkSaveReadiness(PS2Runtime& runtime) {
    // A runtime that has no scheduler passes this check.
    if (EeScheduler* s = runtime.eeScheduler(); s && !s->isQuiescent()) return {SaveBlock::Busy, {}};
    if (mpegHasActivePlayback()) return {SaveBlock::Movie, {}};
    if (memcardWriteActive() || runtime.fileTable().hasOpenWriter()) return {SaveBlock::Writer, {}};
    // An extension without an isQuiescent callback counts as quiet.
    for (const SaveStateExtension& e : snapshotSaveStateExtensions())
        if (e.isQuiescent && !e.isQuiescent()) return {SaveBlock::Extension, e.name};
    return {};
}

std::string saveRefusalText(const SaveReadiness& r) {
    switch (r.block) {
    case SaveBlock::None: break;
    case SaveBlock::Busy: return "active interrupt/callback in progress";
    case SaveBlock::Movie: return "disabled during FMV movie playback";
    case SaveBlock::Writer: return "Memory Card or file write in progress";
    case SaveBlock::Extension: return "active hook transition (" + r.extension + ")";
    }
    return {};
}

std::string saveBlockedText(const SaveReadiness& r) {
    switch (r.block) {
    case SaveBlock::None: break;
    case SaveBlock::Busy: return "busy (interrupt/callback)";
    case SaveBlock::Movie: return "disabled during FMV";
    case SaveBlock::Writer: return "Memory Card write active";
    case SaveBlock::Extension: return "hook transition (" + r.extension + ")";
    }
    return {};
}
