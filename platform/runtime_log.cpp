#include "platform/runtime_log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void runtimeLogLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
}
