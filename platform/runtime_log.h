#pragma once
// The runtime's diagnostic log: one message line at a time, written whole to standard
// error under the process-wide log mutex, so lines from several threads never mix.

#include <string_view>

void runtimeLogLine(std::string_view line);

#define RUNTIME_LOG(line) ::runtimeLogLine(line)
