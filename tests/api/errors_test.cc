/*
 * Checks the exact bytes the API writes: JSON text, compression, caching headers and error
 * answers. The encoder tests call encodeJSON directly, while the others wrap a small route in
 * handler(), run it in process through Serve and compare status, headers and body. A route hands
 * back a value or an error, and the adaptor turns either into the answer. Where a failure must
 * stay hidden from the client, a log callback catches the line so that both sides can be compared.
 */
#include "api/errors.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "httpd/server.h"

namespace orim::api {
namespace {

// The defaults send no Accept-Encoding, so a test that wants a compressed answer has to pass that
// header itself.
httpd::InProcessResponse Serve(const httpd::Handler& h, httpd::Headers headers = {},
                               std::string method = "GET", std::string target = "/api/x") {
  httpd::InProcessRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  return httpd::ServeInProcess(h, std::move(req));
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The buffer never grows, because inflate runs once with Z_FINISH. A body that expands past 50
  // times its size plus 1024 bytes fails the Z_STREAM_END check.
  std::string out(in.size() * 50 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // avail_out now holds the unused room, so the difference is the length of the plain text.
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

TEST(EncodeJSON, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a&b>", R"("<a&b>")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r\x01\x1f", R"("\b\t\n\f\r\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "\"caf\xc3\xa9 \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    auto got = encodeJSON(json::Value(c.in));
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(EncodeJSON, ValuesAndNumbers) {
  std::map<std::string, int> plain{{"b", 1}, {"a", 2}};
  // An Obj keeps the order it was given, so z stays first, while the std::map comes out sorted by
  // key. An empty Number is written as 0. Float spells out 1e20 and 1e-6 in full and changes to an
  // exponent at 1e21 and 1e-7.
  json::Obj o{{"z", nullptr}, {"plain", plain}, {"l", json::List{true, false, json::Number{""}}},
              {"f", Float(1e-7)}, {"g", Float(1e21)}, {"h", Float(0.5)}, {"i", Float(3)},
              {"j", Float(1e20)}, {"k", Float(1e-6)}};
  auto got = encodeJSON(json::Value(o));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"z":null,"plain":{"a":2,"b":1},"l":[true,false,0],"f":1e-7,"g":1e+21,"h":0.5,"i":3,"j":100000000000000000000,"k":0.000001})");
  // pyFloat writes another form than Float: whole numbers keep ".0", the sign of minus zero
  // survives, exponents have at least two digits, and the exponent form starts at 1e16 instead of
  // 1e21.
  struct PyCase {
    double d;
    const char* want;
  } py[] = {{0, "0.0"}, {-0.0, "-0.0"}, {3, "3.0"}, {0.00001, "1e-05"}, {1e16, "1e+16"}, {0.5, "0.5"},
            {1e15, "1000000000000000.0"}};
  for (const auto& c : py) EXPECT_EQ(*encodeJSON(pyFloat(c.d)), c.want) << c.d;
}

TEST(EncodeJSON, NotJSONFloats) {
  for (auto [d, text] : {std::pair{NAN, "api: NaN is not JSON"}, std::pair{INFINITY, "api: +Inf is not JSON"},
                         std::pair{-INFINITY, "api: -Inf is not JSON"}}) {
    // The bad number sits in a list inside an object, after a good element, so the error has to
    // travel up through both levels with its text unchanged.
    auto r = encodeJSON(json::Value(json::Obj{{"a", json::List{1, pyFloat(d)}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), text);
    auto r2 = encodeJSON(Float(d));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().What(), text);
  }
}

TEST(EncodeJSON, DeepNesting) {
  json::Value v = json::List{};
  // The first empty list plus 20000 wrappings make 20001 lists, each written as two brackets,
  // hence the 40002 bytes expected below. The depth would show an encoder that uses much stack per
  // level.
  for (int i = 0; i < 20000; ++i) {
    json::List l;
    l.push_back(std::move(v));
    v = json::Value(std::move(l));
  }
  auto got = encodeJSON(v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u * 20001);
}

TEST(WriteJSON, NaNNeverHalfAnAnswer) {
  std::string logged;
  auto h = handler(
      [](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
        // The good member comes first on purpose. An encoder writing straight to the client would
        // have sent "ok" and a 200 before meeting the NaN, so encoding has to finish before the
        // status is written.
        return json::Value(json::Obj{{"ok", true}, {"paused_until", pyFloat(NAN)}});
      },
      [&](std::string_view l) { logged = std::string(l); });
  auto resp = Serve(h);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "Internal Server Error");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The reason goes to the log alone, and the client sees just the fixed text.
  EXPECT_EQ(logged, "api: response not encodable: api: NaN is not JSON");
}

TEST(WriteJSON, GzipThreshold) {
  // {"s":"..."} is 8 bytes around the text.
  auto route = [](size_t total) {
    // total is captured by value because the handler runs after the call that made it has
    // returned.
    return handler([total](httpd::ResponseWriter& w, httpd::Request&) -> Result<json::Value> {
      // A Vary set by the route shows that compression adds its own value next to it and doesn't
      // replace it.
      w.Header().Add("Vary", "Origin");
      return json::Value(json::Obj{{"s", std::string(total - 8, 'x')}});
    });
  };
  httpd::Headers gz;
  gz.Set("Accept-Encoding", "gzip");
  // One byte under the limit: 4087 letters and the 8 bytes around them make 4095, which stays
  // plain and gains no second Vary value.
  auto small = Serve(route(4095), gz);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.size(), 4095u);
  EXPECT_FALSE(small.headers.Has("Content-Encoding"));
  EXPECT_EQ(small.headers.Values("Vary").size(), 1u);

  auto big = Serve(route(4096), gz);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(big.headers.Get("Content-Type"), "application/json");
  auto vary = big.headers.Values("Vary");
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "Origin");
  EXPECT_EQ(vary[1], "Accept-Encoding");
  std::string plain = Gunzip(big.body);
  // The unpacked size is exactly 4096, so the limit counts the encoded text before compression and
  // includes the limit itself.
  EXPECT_EQ(plain.size(), 4096u);
  EXPECT_EQ(plain.substr(0, 6), "{\"s\":\"");

  // Large enough to compress, but the client did not offer gzip.
  auto refused = Serve(route(5000));
  EXPECT_FALSE(refused.headers.Has("Content-Encoding"));
  EXPECT_EQ(refused.body.size(), 5000u);
}

// Every answer the API writes is kept by no cache: successes unless their
// route chose a caching of their own, errors whatever was set before.
TEST(WriteJSON, AnswersAreNeverStored) {
  // With its quotes this encodes to 5002 bytes, over the 4096 limit, so the rows that send it take
  // the compressed path. kept is the same value encoded ahead for writeEncodedFor.
  const json::Value big(std::string(5000, 'x'));
  const EncodedAnswer kept = *encodeAnswer(big);
  struct Case {
    const char* name;
    const char* preset;  // a Cache-Control the route set first, or null
    std::function<void(httpd::Request&, httpd::ResponseWriter&)> write;
    const char* want;
  } cases[] = {
      {"writeJSON", nullptr, [](auto&, auto& w) { writeJSON(w, 200, json::Obj{{"a", 1}}); }, "no-store"},
      {"writeJSONFor", nullptr, [](auto& r, auto& w) { writeJSONFor(w, r, 200, json::Obj{{"a", 1}}); }, "no-store"},
      {"writeJSONFor gzip", nullptr, [&](auto& r, auto& w) { writeJSONFor(w, r, 200, big); }, "no-store"},
      {"writeEncodedFor", nullptr, [&](auto& r, auto& w) { writeEncodedFor(w, r, 200, kept); }, "no-store"},
      {"the adaptor", nullptr,
       [](auto& r, auto& w) { handler([](auto&, auto&) -> Result<json::Value> { return json::Value(1); })(r, w); },
       "no-store"},
      {"an error", nullptr, [](auto& r, auto& w) { writeError(w, r, ErrNotFound()); }, "no-store"},
      {"a validation error", nullptr,
       [](auto& r, auto& w) { writeError(w, r, ValidationError{{FieldError{"missing", {"query"}, "m", {}, {}}}}); },
       "no-store"},
      {"an internal error", nullptr, [](auto& r, auto& w) { writeError(w, r, orim::Error("boom")); }, "no-store"},
      {"a route's own caching", "private, max-age=60",
       [](auto& r, auto& w) { writeJSONFor(w, r, 200, json::Obj{{"a", 1}}); }, "private, max-age=60"},
      {"an error after a file's caching", "private, max-age=86400",
       [](auto& r, auto& w) { writeError(w, r, ErrNotFound()); }, "no-store"},
      {"a plain error after a file's caching", "public, max-age=31536000, immutable",
       [](auto&, auto& w) { writeInternal(w); }, "no-store"},
  };
  for (const Case& c : cases) {
    httpd::Headers h;
    h.Set("Accept-Encoding", "gzip");
    auto res = Serve(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
          // The preset goes in before the writer runs, as when a route picks its caching and then
          // fails. Success must leave it alone and an error must overwrite it.
          if (c.preset) w.Header().Set("Cache-Control", c.preset);
          c.write(r, w);
        },
        h);
    // Counting the values catches a writer that adds no-store beside the preset, since Get alone
    // could hide the second one.
    EXPECT_EQ(res.headers.Values("Cache-Control").size(), 1u) << c.name;
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.want) << c.name;
  }
}

// Refusal is matched narrowly: blanks around the parts are ignored, but just a lower-case q with
// the value 0 turns gzip off. So q=0.0 and Q=0 still accept, and a bare * does not offer gzip.
TEST(AcceptsGzip, Cases) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0"}, false},
      {{"gzip ; q = 0 "}, false},
      {{"gzip; q=0.0"}, true},
      {{"gzip;Q=0"}, true},
      {{"br, gzip;q=0, *"}, false},
      {{"deflate, gzip;q=0.5"}, true},
      {{"x-gzip"}, false},
      {{"*"}, false},
      {{"br", "gzip"}, false},  // only the first header line counts
      {{}, false},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    // Add keeps each value as a header line of its own, which the row with br and gzip on two
    // lines needs.
    for (const auto& v : c.values) r.headers.Add("Accept-Encoding", v);
    EXPECT_EQ(acceptsGzip(r), c.want) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(WriteError, Envelope) {
  std::string logged;
  auto log = [&](std::string_view l) { logged = std::string(l); };
  auto route = [&](orim::Error e) {
    return handler([e](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> { return Fail(e); },
                   log);
  };
  httpd::Headers gz;
  gz.Set("Accept-Encoding", "gzip");

  Error retry = errDetail(429, "slow down");
  // Headers carried by the error itself must reach the client along with its status.
  retry.Header.Set("Retry-After", "30");
  auto r1 = Serve(route(retry), gz);
  EXPECT_EQ(r1.status, 429);
  EXPECT_EQ(r1.headers.Get("Retry-After"), "30");
  EXPECT_EQ(r1.body, R"({"detail":"slow down"})");
  EXPECT_EQ(r1.headers.Get("Content-Type"), "application/json");

  // A Body set on the error takes the place of the usual detail object, and as a std::map it is
  // written in key order.
  Error mapped;
  mapped.Status = 409;
  mapped.Body = std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}};
  EXPECT_EQ(Serve(route(mapped)).body, R"({"a":"2","b":"1"})");

  // f1 has no ctx and its member is left out of the answer, whereas its empty input object is
  // still written as {}. f2 shows both filled in.
  FieldError f1{"missing", {"body", "text"}, "Field required", json::Obj{}, std::nullopt};
  FieldError f2{"string_too_long", {"body", "name"}, "String should have at most 3 characters", "abcd",
                json::Obj{{"max_length", 3}}};
  ValidationError ve{{f1, f2}};
  // The text quotes the first field's message even though two fields failed.
  EXPECT_EQ(ve.Text(), "validation error: Field required");
  auto r2 = Serve(route(Wrap(ve, "outer")));
  EXPECT_EQ(r2.status, 422);
  EXPECT_EQ(r2.body,
            R"({"detail":[{"type":"missing","loc":["body","text"],"msg":"Field required","input":{}},)"
            R"({"type":"string_too_long","loc":["body","name"],"msg":"String should have at most 3 characters","input":"abcd","ctx":{"max_length":3}}]})");

  // An HTTP error found through wrapping.
  auto chain = Wrap(orim::Error(kErrGeneric, "z", ErrNotFound().Err()), "w");
  // Now v holds w, w holds z and z holds the 404, so the status must be found three layers down.
  chain = orim::Error(kErrGeneric, "v", std::move(chain));
  EXPECT_EQ(Serve(route(chain)).status, 404);

  // An error without an HTTP status becomes a bare 500. The log line gets the method, the path and
  // the reason, but the query with its secret is left out.
  auto r3 = Serve(route(orim::Error("disk on fire")), {}, "POST", "/api/x?secret=1");
  EXPECT_EQ(r3.status, 500);
  EXPECT_EQ(r3.body, "Internal Server Error");
  EXPECT_EQ(logged, "api: POST /api/x: disk on fire");

  EXPECT_EQ(ErrUnauthorized().Text(), R"(Unauthorized: {"detail":"unauthorized"})");
}

// The texts of error answers carry what the client sent: every character
// that needs it is escaped, and U+2028/U+2029 too, so that the body also
// reads as a JavaScript literal.
TEST(WriteError, EscapedTexts) {
  auto route = [](orim::Error e) {
    return handler([e](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> { return Fail(e); });
  };
  const std::string text = "say \"hi\" a\\b \x01\x1f\b\f\t\n\r\x7f caf\xc3\xa9 \xd8\xb3 \xf0\x9f\x98\x80 "
                           "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa \xff\xc3 <&>";
  // The raw literals hold the backslash escapes as they appear in the body, and the ordinary ones
  // hold bytes that pass through unchanged.
  const std::string want_text = R"(say \"hi\" a\\b \u0001\u001f\b\f\t\n\r)"
                                "\x7f caf\xc3\xa9 \xd8\xb3 \xf0\x9f\x98\x80 "
                                R"(\u2028\u2029)"
                                "\xe2\x80\xaa "
                                R"(\ufffd\ufffd <&>)";
  auto r1 = Serve(route(errDetail(400, text)));
  EXPECT_EQ(r1.status, 400);
  EXPECT_EQ(r1.body, R"({"detail":")" + want_text + "\"}");

  // Keys are written the same way.
  Error keyed;
  keyed.Status = 409;
  keyed.Body = json::Obj{{text, json::List{text, 1}}};
  EXPECT_EQ(Serve(route(keyed)).body, "{\"" + want_text + "\":[\"" + want_text + "\",1]}");
}

TEST(Handler, NullAndValue) {
  // A default Value is JSON null, which is still an answer: status 200 and the body "null", not an
  // empty body.
  auto h = handler([](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> { return json::Value(); });
  auto r = Serve(h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace orim::api
