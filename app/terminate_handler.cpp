/*
 * Prints what is known about the exception in flight to stderr, then aborts.
 */
#include "app/terminate_handler.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

void terminateHandler() {
    std::fputs("[terminate] unhandled exception\n", stderr);
    // Null when terminate was called without an exception, as when a joinable std::thread is
    // destroyed.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing recovers the type; system_error must be caught before its base,
            // std::exception.
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[terminate] std::system_error code=%d category=%s message=%s\n", e.code().value(),
                         e.code().category().name(), e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[terminate] std::exception: %s\n", e.what());
        } catch (...) {
            std::fputs("[terminate] non-std exception\n", stderr);
        }
    }
    std::fflush(stderr);
    for (;;) std::abort();
}
