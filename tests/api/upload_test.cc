// The multipart reader over bodies in memory, which it reads in blocks of
// 64 KiB: where a block ends decides nothing about what a part holds.
#include <gtest/gtest.h>

#include <string>

#include "api/errors.h"
#include "api/files.h"
#include "api/raw_http.h"
#include "httpd/request.h"

namespace orim::api {
namespace {

using testing::Form;
using testing::FormPart;
using testing::kBoundary;

Result<Upload> ReadForm(std::string body) {
  httpd::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  r.SetBody(std::move(body));
  return readUpload(r);
}

std::string Detail(const orim::Error& e) {
  const Error* h = AsError(e);
  return h == nullptr ? "other " + e.What() : std::to_string(h->Status) + " " + *h->Body.MarshalJSON();
}

// A file part whose delimiter is followed by blanks of transport padding,
// then a "kind" field: the 64 KiB block edge falls at every byte from just
// before the delimiter to just after its line end.
TEST(ReadUpload, PaddingAcrossTheBlockEdge) {
  constexpr size_t kBlock = 64 * 1024;
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  const std::string delim = std::string("\r\n--") + kBoundary;
  const std::string kind = std::string("Content-Disposition: form-data; name=\"kind\"\r\n\r\nvoice\r\n--") +
                           kBoundary + "--\r\n";
  for (const std::string& blank : {std::string(" "), std::string("\t")}) {
    for (size_t pad : {size_t{1}, size_t{255}, size_t{257}, size_t{600}}) {
      const size_t span = delim.size() + pad + 2;
      for (size_t back = 0; back <= span + 4; ++back) {
        // The delimiter starts `back` bytes before the block edge.
        const std::string content(kBlock + 4 - back - head.size(), 'c');
        std::string padding;
        for (size_t k = 0; k < pad; ++k) padding += blank;
        auto up = ReadForm(head + content + delim + padding + "\r\n" + kind);
        SCOPED_TRACE("padding " + std::to_string(pad) + ", delimiter " + std::to_string(back) + " before the edge");
        ASSERT_TRUE(up.has_value()) << Detail(up.error());
        ASSERT_TRUE(up->found);
        ASSERT_EQ(up->content.size(), content.size());
        ASSERT_TRUE(up->content == content);
        ASSERT_EQ(up->kind, "voice");
      }
    }
  }
  // Padding longer than a header line is refused wherever the edge falls.
  for (size_t back : {size_t{10}, size_t{20000}}) {
    const std::string content(kBlock - back - head.size(), 'c');
    auto up = ReadForm(head + content + delim + std::string(17000, ' ') + "\r\n" + kind);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(Detail(up.error()), R"(400 {"detail":"There was an error parsing the body"})");
  }
}

// Two file parts, the body ending right after the second one's header.
std::string SecondFileHeaderOnly() {
  const std::string two = Form({{"file", "a.bin", "a"}, {"other", "b.txt", "b"}}, false);
  return two.substr(0, two.size() - 3);  // without "b\r\n"
}

// A part over the limits is answered by the limit, also when the body then
// ends without its closing delimiter.
TEST(ReadUpload, LimitsWinOverAnUnclosedBody) {
  std::vector<FormPart> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"f" + std::to_string(i), std::nullopt, "v"});
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"a second file", Form({{"file", "a.bin", "a"}, {"other", "b.txt", "b"}}, false),
       R"(400 {"detail":"Too many files. Maximum number of files is 1."})"},
      {"a second file that ends after its header", SecondFileHeaderOnly(),
       R"(400 {"detail":"Too many files. Maximum number of files is 1."})"},
      {"an eleventh field", Form(eleven, false), R"(400 {"detail":"Too many fields. Maximum number of fields is 10."})"},
      {"one file, unclosed", Form({{"file", "a.bin", "a"}}, false),
       R"(400 {"detail":"There was an error parsing the body"})"},
  };
  for (const auto& c : cases) {
    auto up = ReadForm(c.body);
    ASSERT_FALSE(up.has_value()) << c.name;
    EXPECT_EQ(Detail(up.error()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orim::api
