#pragma once
// The body of "GameThread", which starts the EE scheduler and runs its dispatch loop:
// every piece of guest execution happens on it.

#include <atomic>

class PS2Runtime;

// Names the calling host thread (debuggers and profilers show it).
void setHostThreadName(const char* name);

// Starts the scheduler with the runtime's RDRAM and boot context and runs the dispatch
// loop. An exception that ends the guest program is printed as "Error during program
// execution: ..." and marks the run failed (runtime.gameThreadFailed). `gameFinished`,
// when given, is set last in every case.
void runGameThread(PS2Runtime& runtime, std::atomic<bool>* gameFinished);
