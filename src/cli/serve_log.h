// The server's log lines on standard error: as text (the local date and
// time, then the line) or, with `serve --log-format json`, as one JSON
// object a line with time, level, module and message. Either sink is the
// one the daemon wraps with the redactor, so both forms carry the masked
// line.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "base/log.h"

namespace orim::cli {

enum class LogFormat { kText, kJSON };

// The sink writing one line per call to err (whole lines, under a lock).
base::LogFunc ServeLogger(std::ostream* err, LogFormat f);

// A line as the JSON form writes it (no line feed):
// {"time":"2026-01-02T15:04:05.123Z","level":...,"module":...,"message":...}.
// The module is a line's leading "word: " (a lower-case word of letters,
// digits, '.', '_' or '-' of up to 24 bytes), which the message then
// leaves out; else "server". The level is "error" when the message tells
// of a failure in the words the server's lines use for one ("failed",
// "error", "cannot", "could not", "unavailable", "refused"), else "info".
std::string JSONLogLine(std::string_view line, std::chrono::system_clock::time_point at);

}  // namespace orim::cli
