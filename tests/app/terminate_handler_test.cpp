/*
 * Runs each route into the terminate handler inside a death test and matches a pattern against
 * what the dying child process prints on stderr. The handler is installed inside the death
 * statement, so the test process keeps its own.
 */
#include "app/terminate_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>

// An exception that escapes a thread reaches the terminate handler, which names it and
// aborts.
TEST(TerminateHandlerDeathTest, ReportsStdException) {
    EXPECT_DEATH(
        {
            std::set_terminate(terminateHandler);
            std::thread t([] { throw std::runtime_error("boom"); });
            t.join();
        },
        "\\[terminate\\] unhandled exception\n\\[terminate\\] std::exception: boom");
}

// std::system_error is also a std::exception, so this checks that the more specific report wins.
// The pattern stops at "bad" because what() appends the text of the error code.
TEST(TerminateHandlerDeathTest, ReportsSystemError) {
    EXPECT_DEATH(
        {
            std::set_terminate(terminateHandler);
            std::thread t([] { throw std::system_error(std::make_error_code(std::errc::invalid_argument), "bad"); });
            t.join();
        },
        "\\[terminate\\] std::system_error code=22 category=generic message=bad");
}

TEST(TerminateHandlerDeathTest, ReportsOtherExceptionsAndNone) {
    EXPECT_DEATH(
        {
            std::set_terminate(terminateHandler);
            std::thread t([] { throw 42; });
            t.join();
        },
        "\\[terminate\\] non-std exception");
    // With no exception in flight there is nothing to name, so just the first line is matched.
    EXPECT_DEATH(
        {
            std::set_terminate(terminateHandler);
            std::terminate();
        },
        "\\[terminate\\] unhandled exception");
}
