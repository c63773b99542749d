/*
 * Builds the stamped line in one buffer and writes it to standard error, adding a line feed only
 * when the text lacks one.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>

namespace orim::base {

void StderrLine(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the buffer; the loop sends the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace orim::base
