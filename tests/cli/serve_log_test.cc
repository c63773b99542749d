// serve's two log forms: the text line as it always was, the JSON object
// with its module and level read from the line, and a key masked in both
// (the sink is the one the daemon wraps with the redactor).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/serve_log.h"
#include "json/json.h"
#include "redact/redact.h"

namespace orim::cli {
namespace {

// A prefix before ": " becomes the module only when it looks like a module name, and is then cut
// from the message. "task 12" (a space), "Telegram" (a capital) and a name of 30 characters do not
// qualify: the module falls back to "server" and the message keeps the whole line. Lines that
// report a failure or something unavailable get the level "error". A trailing newline is dropped,
// an inner tab stays.
TEST(ServeLog, JSONLinesTellModuleAndLevel) {
  struct Case {
    const char* line;
    const char* module;
    const char* level;
    const char* message;
  } cases[] = {
      {"api: serving on 127.0.0.1:8770", "api", "info", "serving on 127.0.0.1:8770"},
      {"update: the check failed: no network", "update", "error", "the check failed: no network"},
      {"task 12: start failed: boom", "server", "error", "task 12: start failed: boom"},
      {"operator socket unavailable (x): y", "server", "error", "operator socket unavailable (x): y"},
      {"Telegram: hello", "server", "info", "Telegram: hello"},
      {"a-very-long-module-name-here-x: m", "server", "info", "a-very-long-module-name-here-x: m"},
      {"bridges.telegram: \"quoted\"\tand tab\n", "bridges.telegram", "info", "\"quoted\"\tand tab"},
      {"", "server", "info", ""},
  };
  // A fixed instant makes the time exact: 1798626295123 ms is 10:24:55 UTC on 2026-12-30, with the
  // remaining 123 ms as the fraction.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798626295123));
  for (const Case& c : cases) {
    const std::string out = JSONLogLine(c.line, at);
    EXPECT_EQ(out.find('\n'), std::string::npos) << c.line;
    auto v = json::ParseJSON(out);
    ASSERT_TRUE(v) << out;
    // Comparing parsed values undoes the escaping, so the quotes and the tab must come back
    // unchanged.
    EXPECT_EQ(*v, json::Value(json::Obj{{"time", "2026-12-30T10:24:55.123Z"},
                                        {"level", c.level},
                                        {"module", c.module},
                                        {"message", c.message}}))
        << out;
  }
}

TEST(ServeLog, SecretsAreMaskedInBothForms) {
  const std::string key = "sk-kelmo-" + std::string(40, 'a');
  for (LogFormat f : {LogFormat::kText, LogFormat::kJSON}) {
    std::ostringstream err;
    // The redactor wraps the logger from outside, so one masking step has to serve both forms.
    base::LogFunc log = redact::Logf(ServeLogger(&err, f));
    log("api: the key " + key + " was sent");
    log("second line");
    const std::string out = err.str();
    // Masking may leave a few characters around the stars, which the pattern below allows with
    // \S*; the key's first 13 characters together must not survive.
    EXPECT_EQ(out.find("sk-kelmo-aaaa"), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
    // Splitting by line also shows that each log call ends its own line in both forms.
    std::istringstream lines(out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    if (f == LogFormat::kText) {
      // "2006/01/02 15:04:05 " and the line, as always.
      EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d api: the key \S*\*\*\*\S* was sent)")))
          << first;
      EXPECT_TRUE(std::regex_match(second, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second line)"))) << second;
    } else {
      auto v = json::ParseJSON(first);
      ASSERT_TRUE(v) << first;
      EXPECT_EQ((*v)["module"].Str(), "api");
      EXPECT_NE((*v)["message"].Str().find("***"), std::string::npos);
      EXPECT_TRUE(json::ParseJSON(second)) << second;
    }
  }
}

}  // namespace
}  // namespace orim::cli
