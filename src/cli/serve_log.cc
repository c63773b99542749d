/*
 * Makes the sinks that write the server's log lines to a stream. ServeLogger picks the form once
 * and returns a closure; the JSON one sends each line through JSONLogLine, which splits off the
 * module, judges the level by the words of the rest and stamps the time in UTC. The copies of a
 * sink share one mutex, and the stream is held by plain pointer, so it must outlive them.
 */
#include "cli/serve_log.h"

#include <array>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "json/json.h"

namespace orim::cli {
namespace {

bool ModuleByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The module word before ": ", or empty.
std::string_view ModuleOf(std::string_view line) {
  const size_t colon = line.find(": ");
  // A space is not a module byte, so "db: opened" has the module db, while "cannot open: busy" has
  // none.
  if (colon == 0 || colon == std::string_view::npos || colon > 24 || !(line[0] >= 'a' && line[0] <= 'z')) return {};
  for (char c : line.substr(0, colon)) {
    if (!ModuleByte(c)) return {};
  }
  return line.substr(0, colon);
}

std::string_view LevelOf(std::string_view message) {
  const std::string lower = base::ToLowerASCII(message);
  // The words match anywhere, so "2 errors" counts too; the returned views are of literals and
  // outlive the lowered copy.
  for (std::string_view w : {"failed", "error", "cannot", "could not", "unavailable", "refused"}) {
    if (lower.find(w) != std::string::npos) return "error";
  }
  return "info";
}

std::string UTCStamp(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Seconds and milliseconds come from one count: 1500 ms gives 00:00:01 and .500.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", std::string_view(buf.data(), n), ms % 1000);
}

}  // namespace

std::string JSONLogLine(std::string_view line, std::chrono::system_clock::time_point at) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::string_view module = ModuleOf(line);
  const std::string_view message = module.empty() ? line : line.substr(module.size() + 2);
  std::string out = "{\"time\":";
  json::AppendQuoted(out, UTCStamp(at), json::Chars::kUTF8);
  out += ",\"level\":";
  json::AppendQuoted(out, LevelOf(message), json::Chars::kUTF8);
  out += ",\"module\":";
  json::AppendQuoted(out, module.empty() ? "server" : module, json::Chars::kUTF8);
  out += ",\"message\":";
  json::AppendQuoted(out, message, json::Chars::kUTF8);
  out += '}';
  return out;
}

base::LogFunc ServeLogger(std::ostream* err, LogFormat f) {
  auto mu = std::make_shared<std::mutex>();
  if (f == LogFormat::kJSON) {
    return [mu, err](std::string_view line) {
      const std::string out = JSONLogLine(line, std::chrono::system_clock::now());
      // The line is built before the lock is taken, which keeps the locked part to the write.
      std::lock_guard lock(*mu);
      *err << out << '\n';
      err->flush();
    };
  }
  // "2006/01/02 15:04:05 " in local time, then the line.
  return [mu, err](std::string_view line) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::lock_guard lock(*mu);
    *err << stamp << line;
    // Adds a line feed only where the line brings none.
    if (line.empty() || line.back() != '\n') *err << '\n';
    err->flush();
  };
}

}  // namespace orim::cli
