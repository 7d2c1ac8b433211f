// Signal-handler form of the crash report. Everything the handler does is
// async-signal-safe: formatting into stack buffers, write(2), dladdr, and backtrace,
// whose unwinder library is loaded once at installation so nothing loads inside the
// handler.
#include "runtime/crash_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

char gCrashGameName[64] = "ZALT";

// A line being formatted in a stack buffer; output past its end is dropped.
struct Line {
    char text[512];
    size_t length = 0;
    void put(const char* s) {
        while (s && *s && length < sizeof text) text[length++] = *s++;
    }
    // Upper-case hex digits, at least minDigits of them.
    void hex(uint64_t v, int minDigits) { digits(v, minDigits, "0123456789ABCDEF"); }
    // %p form: 0x and lower-case hex digits.
    void pointer(uintptr_t v) {
        put("0x");
        digits(v, 1, "0123456789abcdef");
    }
    void decimal2(unsigned v) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 10);
        while (n < 2) digits[n++] = '0';
        while (n > 0 && length < sizeof text) text[length++] = digits[--n];
    }
    void digits(uint64_t v, int minDigits, const char* alphabet) {
        char d[16];
        int n = 0;
        do {
            d[n++] = alphabet[v & 0xF];
            v >>= 4;
        } while (v != 0 && n < 16);
        while (n < minDigits && n < 16) d[n++] = '0';
        while (n > 0 && length < sizeof text) text[length++] = d[--n];
    }
    void write() const {
        size_t done = 0;
        while (done < length) {
            const ssize_t w = ::write(STDERR_FILENO, text + done, length - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }
};

struct ModuleOf {
    const char* name;
    uint64_t offset;
    const char* symbol;
    uint64_t symbolOffset;
};

ModuleOf moduleOf(uintptr_t address) {
    Dl_info info{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fbase)
        return {nullptr, 0, nullptr, 0};
    ModuleOf m{info.dli_fname, address - reinterpret_cast<uintptr_t>(info.dli_fbase), nullptr, 0};
    if (info.dli_sname && info.dli_saddr) {
        m.symbol = info.dli_sname;
        m.symbolOffset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    return m;
}

uint32_t exceptionCode(int sig) {
    switch (sig) {
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    default: return 0xC0000005u;  // SIGSEGV, SIGBUS
    }
}

void crashSignalHandler(int sig, siginfo_t* info, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const uintptr_t pc = uc ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
    const ModuleOf where = moduleOf(pc);

    Line head;
    head.put("\n[CRASH][");
    head.put(gCrashGameName);
    head.put("] Exception 0x");
    head.hex(exceptionCode(sig), 8);
    head.put(" at ");
    head.pointer(pc);
    head.put(" (");
    head.put(where.name ? where.name : "<unknown>");
    head.put(" + 0x");
    head.hex(where.offset, 1);
    head.put(")\n");
    head.write();

    if ((sig == SIGSEGV || sig == SIGBUS) && info) {
        // Bit 1 of the x86-64 page-fault error code is set for a write.
        const bool writing = uc && (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
        Line access;
        access.put("[CRASH] Access violation ");
        access.put(writing ? "writing" : "reading");
        access.put(" address 0x");
        access.hex(reinterpret_cast<uintptr_t>(info->si_addr), 1);
        access.put("\n");
        access.write();
    }

    // The captured stack holds this handler and the signal trampoline first; the report
    // starts at the faulting instruction.
    void* frames[64];
    const int captured = backtrace(frames, 64);
    int first = 0;
    while (first < captured && reinterpret_cast<uintptr_t>(frames[first]) != pc) ++first;
    void* shown[24];
    unsigned count = 0;
    if (first == captured) {
        // The unwinder did not pass through the signal frame: the faulting pc alone.
        shown[count++] = reinterpret_cast<void*>(pc);
    } else {
        for (int i = first; i < captured && count < 24; ++i) shown[count++] = frames[i];
    }
    for (unsigned i = 0; i < count; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(shown[i]);
        const ModuleOf m = moduleOf(a);
        Line frame;
        frame.put("  #");
        frame.decimal2(i);
        frame.put(" ");
        frame.pointer(a);
        frame.put(" ");
        if (m.symbol) {
            frame.put(m.symbol);
            frame.put(" + 0x");
            frame.hex(m.symbolOffset, 1);
        } else {
            frame.put(m.name ? m.name : "?");
            frame.put(" + 0x");
            frame.hex(m.offset, 1);
        }
        frame.put("\n");
        frame.write();
    }

    // End by the same signal: the disposition is back to default (SA_RESETHAND); the
    // signal is unblocked and raised, and a real fault would also recur on return.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// The thread's alternate stack, taken back when the thread ends.
struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
};
thread_local AltStack tAltStack;
bool gCrashReportInstalled = false;

}  // namespace

void installCrashSignalStack() {
    constexpr size_t kSize = 64 * 1024;
    if (!gCrashReportInstalled || tAltStack.memory) return;
    tAltStack.memory = std::malloc(kSize);
    if (!tAltStack.memory) return;
    stack_t ss{};
    ss.ss_sp = tAltStack.memory;
    ss.ss_size = kSize;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
}

void installCrashReport(const char* gameName) {
    if (gameName && *gameName) {
        std::strncpy(gCrashGameName, gameName, sizeof gCrashGameName - 1);
        gCrashGameName[sizeof gCrashGameName - 1] = '\0';
    }
    // Loads the unwinder now, outside any handler.
    void* warm[2];
    backtrace(warm, 2);
    gCrashReportInstalled = true;
    installCrashSignalStack();
    struct sigaction sa {};
    sa.sa_sigaction = crashSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}
