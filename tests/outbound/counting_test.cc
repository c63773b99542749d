// The outbound requests as a scrape counts them: by the destination's kind,
// told from the URL's host, and the answer's status class.
#include <gtest/gtest.h>

#include "fakes/httpserver/server.h"
#include "outbound/counting.h"

namespace orim::outbound {
namespace {

TEST(Counting, DestinationKinds) {
  const std::pair<const char*, size_t> cases[] = {
      {"http://127.0.0.1:8080/x", 0},         {"http://localhost/x", 0},
      {"http://api.localhost/x", 0},          {"http://[::1]:9/", 0},
      {"http://[::ffff:127.0.0.1]/", 0},      {"http://10.1.2.3/", 1},
      {"http://192.168.0.9:80/?token=s", 1},  {"http://169.254.169.254/latest", 1},
      {"http://[fd00::1]/", 1},               {"https://api.telegram.org/bot1:AA/getMe", 2},
      {"https://8.8.8.8/", 2},                {"not a url", 2},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(DestinationKind(url), want) << url;
}

TEST(Counting, ARequestCountsUnderItsKindAndStatusClass) {
  fakes::HttpServer srv([](const fakes::HttpRequest& r) {
    fakes::HttpReply rep;
    rep.status = r.target == "/missing" ? 404 : 200;
    return rep;
  });
  metrics::Family& f = Requests();
  const size_t ok = f.Cell({0, metrics::StatusClass(200)});
  const size_t missing = f.Cell({0, metrics::StatusClass(404)});
  const size_t failed = f.Cell({0, metrics::StatusClasses().size() - 1});
  const int64_t ok0 = f.Value(ok), missing0 = f.Value(missing), failed0 = f.Value(failed);
  auto c = New(Options{});
  ASSERT_TRUE(c.Do(base::Context(), Request{"GET", srv.URL("/x"), {}, {}}));
  ASSERT_TRUE(c.Do(base::Context(), Request{"GET", srv.URL("/missing"), {}, {}}));
  // A port nothing listens on: no answer.
  EXPECT_FALSE(c.Do(base::Context(), Request{"GET", "http://127.0.0.1:1/", {}, {}}));
  EXPECT_EQ(f.Value(ok) - ok0, 1);
  EXPECT_EQ(f.Value(missing) - missing0, 1);
  EXPECT_EQ(f.Value(failed) - failed0, 1);
}

}  // namespace
}  // namespace orim::outbound
