// Interrupt delivery and handlers.
//
// Raising a cause never runs a handler on the spot: each enabled handler becomes an
// interrupt-type invocation frame in the pending queue, and the dispatch loop runs it on
// top of a thread without frames, or on an interrupt pseudo-thread when no thread is
// ready. A handler that blocks therefore blocks the thread it runs on.
#include <algorithm>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_object_ids.h"
#include "kernel/syscall_dispatch.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

uint32_t EeScheduler::addHandler(EeHandlerKind kind, int32_t cause, uint32_t function, bool append, uint32_t argument,
                                 uint32_t gp, uint32_t sp) {
    HandlerTable& table = handlerTable(kind);
    const int32_t first = table.nextId < 2 ? 1 : table.nextId;
    int32_t id = first;
    while (table.records.count(id) != 0) {
        id = id == 0x7FFFFFFF ? 1 : id + 1;
        if (id == first) return 0xFFFFFFFFu;
    }
    table.nextId = id == 0x7FFFFFFF ? 1 : id + 1;

    EeHandlerRecord record;
    record.id = id;
    record.cause = cause;
    record.function = function;
    record.argument = argument;
    record.gp = gp;
    record.sp = sp;
    record.enabled = true;
    record.order = append ? ++table.tailOrder : --table.headOrder;
    table.records.emplace(id, record);
    return static_cast<uint32_t>(id);
}

int32_t EeScheduler::removeHandler(EeHandlerKind kind, int32_t cause, int32_t id) {
    HandlerTable& table = handlerTable(kind);
    auto it = table.records.find(id);
    if (it != table.records.end() && it->second.cause == cause) table.records.erase(it);
    return 0;
}

int32_t EeScheduler::setHandlerEnabled(EeHandlerKind kind, int32_t id, bool enabled) {
    HandlerTable& table = handlerTable(kind);
    auto it = table.records.find(id);
    if (it != table.records.end()) it->second.enabled = enabled;
    return 0;
}

int32_t EeScheduler::setInterruptEnabled(EeHandlerKind kind, uint32_t cause, bool enabled) {
    if (cause < 32) {
        HandlerTable& table = handlerTable(kind);
        if (enabled) table.enableMask |= 1u << cause;
        else table.enableMask &= ~(1u << cause);
    }
    return 0;
}

void EeScheduler::raiseInterrupt(EeHandlerKind kind, uint32_t cause) {
    // The status bit records the cause even when it is masked; the missed handler is
    // not delivered later.
    if (kind == EeHandlerKind::INTC) runtime_.memory().raiseInterrupt(cause);
    HandlerTable& table = handlerTable(kind);
    if (cause < 32 && (table.enableMask & (1u << cause)) == 0) return;

    std::vector<const EeHandlerRecord*> run;
    for (const auto& [id, h] : table.records) {
        if (h.enabled && h.cause == static_cast<int32_t>(cause) && h.function != 0 &&
            tryLookupRecompiledFunction(runtime_, h.function))
            run.push_back(&h);
    }
    std::sort(run.begin(), run.end(), [](const EeHandlerRecord* a, const EeHandlerRecord* b) {
        if (a->order != b->order) return a->order < b->order;
        return a->id < b->id;
    });
    for (const EeHandlerRecord* h : run) {
        EeInvocationFrame frame;
        frame.kind = kFrameInterruptHandler;
        frame.tag = 0;
        frame.context = makeKernelDefaultContext();
        frame.context.pc = h->function;
        frame.context.gpr[r5900::kRegA0].lo = cause;
        frame.context.gpr[r5900::kRegA1].lo = ee_kernel_detail::signExtend32(h->argument);
        frame.context.gpr[r5900::kRegGp].lo = ee_kernel_detail::signExtend32(h->gp);
        queueInterruptInvocation(std::move(frame));
    }
}

EeThread& EeScheduler::interruptThread() {
    // Pseudo-threads in creation order: -1, -2, ...
    for (int32_t id = -1; id > nextPseudoThreadId_; --id) {
        EeThread* t = findThread(id);
        if (t && t->status == EeThreadStatus::DORMANT && t->frames.empty()) return *t;
    }
    const int32_t id = nextPseudoThreadId_--;
    EeThread pseudo;
    pseudo.id = id;
    pseudo.context = makeKernelDefaultContext();
    pseudo.initialPriority = pseudo.currentPriority = 0;
    pseudo.status = EeThreadStatus::DORMANT;
    return threads_.insert_or_assign(id, std::move(pseudo)).first->second;
}

namespace ps2_syscalls {

void raiseDmacInterrupt(uint8_t* /*rdram*/, PS2Runtime& runtime, uint32_t cause) {
    if (EeScheduler* scheduler = runtime.eeScheduler()) scheduler->raiseInterrupt(EeHandlerKind::DMAC, cause);
}

}  // namespace ps2_syscalls
