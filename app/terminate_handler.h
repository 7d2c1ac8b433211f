#pragma once
// Reports an exception that no handler caught (for example one thrown on another
// thread) and aborts. Installed with std::set_terminate first thing in main.

[[noreturn]] void terminateHandler();
