// The one printf-style log function handed down from the front end. There
// are no levels. A service given no function writes to standard error with
// date and time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orim::base {

// A log sink takes one finished line (no trailing line feed).
using LogFunc = std::function<void(std::string_view line)>;

// StderrLine writes "2006/01/02 15:04:05 <line>\n" to standard error in
// one write.
void StderrLine(std::string_view line);

template <class... Args>
void Logf(const LogFunc& log, fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  if (log) {
    log(line);
  } else {
    StderrLine(line);
  }
}

}  // namespace orim::base
