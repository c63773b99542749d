// The envelope and the body reader behind a real listener: chunked bodies
// over the cap, and compressed answers on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "api/body.h"
#include "api/errors.h"
#include "api/roundtrip.h"
#include "httpd/server.h"

namespace orim::api {
namespace {

using testing::RoundTrip;

// Cuts the body into pieces of at most 65536 bytes, each behind its length in hex, and closes with
// the zero-length chunk that ends a chunked body. A body of 65537 bytes gives one chunk headed
// 10000 and one headed 1; an empty body gives just the closing chunk.
std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 65536) {
    const std::string part = body.substr(i, 65536);
    char len[32];
    snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Wire, BodiesAndGzip) {
  httpd::Router router;
  ASSERT_TRUE(router.Handle("POST /echo", handler([](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
    json::Obj o = TRY(decodeDict(r));
    return json::Value(std::move(o));
  })));
  httpd::Server server(std::move(router));
  // Port 0 lets the kernel pick a free port, so the requests below must go to b->port.
  auto b = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b);

  const std::string head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n";
  // The JSON around the letters takes 8 bytes, 6 before them and 2 after, so this body lands
  // exactly on kMaxBody, the largest size accepted.
  std::string exact = "{\"s\":\"" + std::string(kMaxBody - 8, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBody);
  std::string ok = RoundTrip(b->port, head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(exact));
  EXPECT_EQ(ok.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(ok.find("Vary: Accept-Encoding"), std::string::npos);

  std::string over = RoundTrip(b->port, head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(exact + " "));
  EXPECT_EQ(over.substr(0, 12), "HTTP/1.1 413");
  // The text is searched for as it stands, so this short answer has to arrive uncompressed
  // although the request accepts gzip.
  EXPECT_NE(over.find(R"({"detail":"request body too large"})"), std::string::npos);

  // The literal must stay kMaxBody + 1, the number of bytes sent after the header.
  std::string declared = RoundTrip(b->port, head + "Content-Length: 1048577\r\n\r\n" + exact + " ");
  EXPECT_EQ(declared.substr(0, 12), "HTTP/1.1 413");
  EXPECT_NE(declared.find(R"({"detail":"request body too large"})"), std::string::npos);

  std::string bad = RoundTrip(b->port, head + "Content-Length: 7\r\n\r\n[1, 2,]");
  EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 422");
  // Counted from 0, the comma after the 2 is byte 5 of the 7 sent, and loc points there.
  EXPECT_NE(bad.find(R"({"detail":[{"type":"json_invalid","loc":["body",5],"msg":"JSON decode error","input":{},"ctx":{"error":"Illegal trailing comma before end of array"}}]})"),
            std::string::npos);
  server.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace orim::api
