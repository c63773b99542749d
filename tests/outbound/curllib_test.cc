// libcurl's table: opened once, and a missing library or function named in
// the error the first request gets.
#include "outbound/curllib.h"

#include <gtest/gtest.h>

#include <string>

namespace orim::outbound {
namespace {

TEST(CurlLibTest, OpensOnceAndNamesWhatIsMissing) {
  auto curl = Curl();
  ASSERT_TRUE(curl) << curl.error().What();
  EXPECT_EQ(*curl, *Curl());
  EXPECT_STREQ((*curl)->curl_easy_strerror(CURLE_OK), "No error");

  struct Case {
    const char* soname;
    const char* want;
  };
  const Case cases[] = {
      {"liborim-no-curl.so.4", "the HTTP client (libcurl) library liborim-no-curl.so.4 cannot be loaded"},
      // A library without libcurl's functions: the first one looked up is named.
      {"libc.so.6", "the library libc.so.6 has no function curl_easy_cleanup"},
  };
  for (const Case& c : cases) {
    auto r = OpenCurl(c.soname);
    ASSERT_FALSE(r) << c.soname;
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
  }
}

}  // namespace
}  // namespace orim::outbound
