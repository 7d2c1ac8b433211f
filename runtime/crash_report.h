#pragma once
// The crash report: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) prints the game's
// name, the exception code the report has always used, the faulting instruction with
// its module and offset, the access kind and address, and up to 24 frames to stderr,
// then ends the process by the same signal. SIGABRT stays with the terminate handler:
// an escaping C++ exception is not reported here.

// Installs the handlers and an alternate signal stack for the calling thread. The name
// is copied ("ZALT" when null or empty).
void installCrashReport(const char* gameName);
// An alternate signal stack for the calling thread, so a stack overflow still reports.
// Once per thread; threads other than the installing one call it themselves.
void installCrashSignalStack();
