/*
 * Turns request bodies, query strings and path values into JSON values or error answers, and
 * compares the exact text a client would get. Req builds a request, Read and Decode run it through
 * readBody or kModel, and both pass a failure to Answer, so one string shows the status and the
 * body together. The expected strings fix key order, error order and number spelling as well as
 * content. The tests share nothing but the constant kModel, so they can run in any order.
 */
#include "api/body.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes/small_stack.h"
#include "httpd/server.h"

namespace orim::api {
namespace {

// Passing an empty ctype leaves the Content-Type header out altogether, which is how the tests
// reach the case of a body with no declared type.
httpd::Request Req(std::string body, std::string ctype = "application/json") {
  httpd::Request r;
  r.method = "POST";
  if (!ctype.empty()) r.headers.Set("Content-Type", ctype);
  r.SetBody(std::move(body));
  return r;
}

// The answer a body read gives, as the client would see it.
std::string Answer(const orim::Error& e) {
  // The two known error kinds are tried in turn and anything else falls through to "other", so an
  // unexpected error shows up as a text mismatch and not as a crash. The 422 envelope is put
  // together here from the items, so these tests fix the items' own JSON and their order, while
  // the envelope the server writes is not exercised.
  if (const Error* h = AsError(e)) return std::to_string(h->Status) + " " + *encodeJSON(h->Body);
  if (const ValidationError* v = AsValidation(e)) {
    json::List items;
    for (const auto& f : v->Items) items.emplace_back(f.ToJSON());
    return "422 " + *encodeJSON(json::Value(json::Obj{{"detail", json::Value(items)}}));
  }
  return "other " + e.What();
}

// The prefix tells the outcomes apart: a body holding the JSON string "absent" would read as ok
// "absent" with its quotes, while an empty body gives the bare word.
std::string Read(std::string body, std::string ctype = "application/json") {
  auto r = Req(std::move(body), std::move(ctype));
  auto b = readBody(r);
  if (!b) return Answer(b.error());
  if (!b->present) return "absent";
  return "ok " + *encodeJSON(b->value);
}

TEST(ReadBody, SizeCap) {
  // The two quotes count towards the limit: kMaxBody - 2 letters plus 2 quotes is exactly
  // kMaxBody, the largest body accepted. The space added below is legal JSON whitespace, so the
  // byte count, 1048577, is the one thing that can refuse it.
  std::string exact = "\"" + std::string(kMaxBody - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(Read(exact).substr(0, 6), "ok \"aa");
  EXPECT_EQ(Read(exact + " "), R"(413 {"detail":"request body too large"})");
}

TEST(ReadBody, ContentTypesAndPresence) {
  // An empty body is absent even though the request says it is JSON; it is not a syntax error at
  // position 0.
  EXPECT_EQ(Read(""), "absent");
  // A missing Content-Type is read as JSON, and so is a subtype ending in +json. The media type is
  // matched without regard to case and its parameters are ignored.
  EXPECT_EQ(Read(R"({"a":1})", ""), R"(ok {"a":1})");
  EXPECT_EQ(Read(R"({"a":1})", "application/problem+json"), R"(ok {"a":1})");
  EXPECT_EQ(Read(R"({"a":1})", "Application/JSON; charset=utf-8"), R"(ok {"a":1})");
  // With a type that is not JSON the body is not parsed: the whole text becomes one JSON string,
  // so its quotes come back escaped.
  EXPECT_EQ(Read(R"({"a":1})", "text/plain"), R"(ok "{\"a\":1}")");
  EXPECT_EQ(Read("\xff", "text/plain"), R"(ok "\ufffd")");  // no UTF-8 check
  // The same stray byte in a JSON body is a 400 with a plain message, not a 422 item with a
  // position, because the text cannot be decoded at all.
  EXPECT_EQ(Read("\"\xff\""), R"(400 {"detail":"There was an error parsing the body"})");
  // With a duplicate key the last value wins but the key keeps its first place: a is 3 and still
  // comes before b.
  EXPECT_EQ(Read(R"({"a":1,"b":2,"a":3})"), R"(ok {"a":3,"b":2})");
  // Numbers keep the text they were sent with: 1.50 is not shortened, -0 keeps its sign and 1e400,
  // too large for a double, survives. The surrogate pair joins into one character of four UTF-8
  // bytes.
  EXPECT_EQ(Read(R"([1.50, -0, 1e400, "\u00e9\ud83d\ude00"])"),
            "ok [1.50,-0,1e400,\"\xc3\xa9\xf0\x9f\x98\x80\"]");
}

TEST(ReadBody, JSONErrors) {
  // Builds the full 422 answer around the two parts that vary. The message is pasted in without
  // escaping, so a case whose message has a backslash must give it already escaped for JSON.
  auto item = [](int pos, const std::string& msg) {
    return R"(422 {"detail":[{"type":"json_invalid","loc":["body",)" + std::to_string(pos) +
           R"(],"msg":"JSON decode error","input":{},"ctx":{"error":")" + msg + R"("}}]})";
  };
  struct Case {
    std::string body;
    int pos;
    std::string msg;
  } cases[] = {
      {"[1, 2,]", 5, "Illegal trailing comma before end of array"},
      {"{\"a\": 1 ,}", 8, "Illegal trailing comma before end of object"},
      {"{}x", 2, "Extra data"},
      {"{,}", 1, "Expecting property name enclosed in double quotes"},
      {"   ", 3, "Expecting value"},
      {"\xef\xbb\xbf{}", 0, "Unexpected UTF-8 BOM (decode using utf-8-sig)"},
      {"[\"a\nb\"]", 3, "Invalid control character at"},
      {"\"\xd8\xb3\xd9\x84\n\"", 3, "Invalid control character at"},  // code points, not bytes
      {"[\"abc", 1, "Unterminated string starting at"},
      {"\"ab\\", 0, "Unterminated string starting at"},
      {"\"\\x\"", 1, "Invalid \\\\escape"},
      {"\"\\u12g4\"", 2, "Invalid \\\\uXXXX escape"},
      {"\"\\u12\"", 2, "Invalid \\\\uXXXX escape"},
      {"{\"a\" 1}", 5, "Expecting ':' delimiter"},
      {"{\"a\": }", 6, "Expecting value"},
      {"[1 2]", 3, "Expecting ',' delimiter"},
      {"[1", 2, "Expecting ',' delimiter"},
      {"{\"a\":1", 6, "Expecting ',' delimiter"},
      {"NaN", 0, "Expecting value"},
      {"[Infinity]", 1, "Expecting value"},
      {"-x", 0, "Expecting value"},
      {"01", 1, "Extra data"},
      {"1.", 1, "Extra data"},
      {"1e", 1, "Extra data"},
      {"[1.5e+]", 4, "Expecting ',' delimiter"},
      {"tru", 0, "Expecting value"},
      {"[[[]]]]", 6, "Extra data"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.body), item(c.pos, c.msg)) << c.body;
}

TEST(ReadBody, Depth) {
  // The limit is 10000 open brackets at once. One more is refused below, and the error points at
  // position 0, not at the bracket that went over.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(Read(ok).substr(0, 5), "ok [[");
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(Read(deep),
            R"(422 {"detail":[{"type":"json_invalid","loc":["body",0],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})");
  // The scanner walks a megabyte of brackets without the native stack.
  std::string huge = std::string(500000, '[') + "x";
  // This text is also far deeper than the limit, yet the error names the x at 500000. A syntax
  // error is therefore reported ahead of the depth error.
  EXPECT_EQ(Read(huge),
            R"(422 {"detail":[{"type":"json_invalid","loc":["body",500000],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})");
  std::string objs;
  // Objects reach the same depth as lists: 10000 opened here, one value, 10000 closed.
  for (int i = 0; i < 10000; ++i) objs += "{\"k\":";
  objs += "1" + std::string(10000, '}');
  EXPECT_EQ(Read(objs).substr(0, 8), "ok {\"k\":");
}

TEST(ReadBody, DeepBodiesOnASmallStack) {
  // Reading, scanning, encoding and dropping the deepest bodies use heap
  // stacks, so a handler thread with a small stack copes.
  fakes::OnSmallStack([] {
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    auto r = Req(ok);
    auto b = readBody(r);
    // ASSERT returns from the enclosing function, which here is the lambda and not the test.
    ASSERT_TRUE(b);
    EXPECT_EQ(encodeJSON(b->value)->size(), ok.size());
    // One closing bracket is missing, so the error sits at the end of the text: 300000 + 299999 =
    // 599999.
    std::string bad = std::string(300000, '[') + std::string(299999, ']');
    EXPECT_NE(Read(bad).find(R"("loc":["body",599999])"), std::string::npos);
  });
}

// readRaw consumes the body and restores it, so a handler may look at the raw bytes first and
// still call readBody on the same request. The second result has lost the space after the colon,
// which shows it was parsed afresh.
TEST(ReadRaw, PutsBytesBack) {
  auto r = Req(R"({"a": 1})");
  auto raw = readRaw(r);
  ASSERT_TRUE(raw);
  EXPECT_EQ(**raw, R"({"a": 1})");
  auto b = readBody(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(*encodeJSON(b->value), R"({"a":1})");

  // One byte over the cap. readRaw itself reports no error for it; the 413 comes from the readBody
  // that follows, so a caller of readRaw has to check that later read as well.
  auto big = Req(std::string(kMaxBody + 1, ' '));
  auto raw2 = readRaw(big);
  ASSERT_TRUE(raw2);
  EXPECT_EQ(Answer(readBody(big).error()), R"(413 {"detail":"request body too large"})");
}

// Sets the name and the kind and leaves the rest at the defaults of Field, so a field made by F
// alone is optional and, when absent, decodes to null.
Field F(std::string name, Kind kind) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  return f;
}

Model MakeModel() {
  Model m;
  Field text = F("text", Kind::kText);
  text.required = true;
  Field note = F("note", Kind::kText);
  // An explicit null is accepted for this field, while the same null for text is a string_type
  // error.
  note.nullable = true;
  // The meaning of max depends on the kind: characters for a text, items for a list such as tags
  // below.
  note.max = 3;
  Field n = F("n", Kind::kInt);
  n.def = json::Value(7);
  // Both bounds are inclusive; the "1_0" case below decodes to 10 and passes.
  n.ge = 1;
  n.le = 10;
  Field tags = F("tags", Kind::kTextList);
  tags.max = 2;
  Field even = F("even", Kind::kInt);
  // The check gets the value after conversion, so the string "4" arrives as the integer 4 and the
  // result can be dereferenced at once. Comparing with 0 also catches negative odd numbers, whose
  // remainder is -1. The message comes back with "Value error, " in front of it.
  even.check = [](const json::Value& v) -> Result<json::Value> {
    if (*v.Int() % 2 != 0) return Fail(orim::Error("must be even"));
    return v;
  };
  m.fields = {text, note, n, tags, F("on", Kind::kBool), F("meta", Kind::kObject), even};
  return m;
}

const Model kModel = MakeModel();

// Unlike Read, a success has no prefix: it is the encoded object itself, and a failure starts with
// its status number.
std::string Decode(std::string body, std::string ctype = "application/json") {
  auto r = Req(std::move(body), std::move(ctype));
  auto o = kModel.decode(r);
  if (!o) return Answer(o.error());
  return *encodeJSON(json::Value(*o));
}

TEST(Model, Validate) {
  // The unknown key is dropped without an error. Absent fields are still present in the result, as
  // their default (7 for n) or as null, so a handler finds every field of the model.
  EXPECT_EQ(Decode(R"({"text":"hi","extra":1})"),
            R"({"text":"hi","note":null,"n":7,"tags":null,"on":null,"meta":null,"even":null})");
  // Strings are converted for the integer and boolean fields: "1_0" becomes 10, "Yes" becomes true
  // and "4" becomes 4.
  EXPECT_EQ(Decode(R"({"text":"hi","note":null,"n":"1_0","tags":["a"],"on":"Yes","meta":{},"even":"4"})"),
            R"({"text":"hi","note":null,"n":10,"tags":["a"],"on":true,"meta":{},"even":4})");
  EXPECT_EQ(Decode("{}"),
            R"(422 {"detail":[{"type":"missing","loc":["body","text"],"msg":"Field required","input":{}}]})");
  EXPECT_EQ(Decode(R"({"text":5})"),
            R"(422 {"detail":[{"type":"string_type","loc":["body","text"],"msg":"Input should be a valid string","input":5}]})");
  EXPECT_EQ(Decode(R"({"text":null})"),
            R"(422 {"detail":[{"type":"string_type","loc":["body","text"],"msg":"Input should be a valid string","input":null}]})");
  // With no body at all the missing item names the body, not the field text, and its input is
  // null.
  EXPECT_EQ(Decode(""),
            R"(422 {"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})");
  EXPECT_EQ(Decode("hello", "text/plain"),
            R"(422 {"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"hello"}]})");
  // Every failing field at once, in model order.
  EXPECT_EQ(Decode(R"({"even":3,"meta":[],"tags":["a","b","c"],"note":"abcd","n":0,"text":"x","on":2})"),
            R"(422 {"detail":[)"
            R"({"type":"string_too_long","loc":["body","note"],"msg":"String should have at most 3 characters","input":"abcd","ctx":{"max_length":3}},)"
            R"({"type":"greater_than_equal","loc":["body","n"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}},)"
            R"({"type":"too_long","loc":["body","tags"],"msg":"List should have at most 2 items after validation, not 3","input":["a","b","c"],"ctx":{"field_type":"List","max_length":2,"actual_length":3}},)"
            R"({"type":"bool_parsing","loc":["body","on"],"msg":"Input should be a valid boolean, unable to interpret input","input":2},)"
            R"({"type":"dict_type","loc":["body","meta"],"msg":"Input should be a valid dictionary","input":[]},)"
            R"({"type":"value_error","loc":["body","even"],"msg":"Value error, must be even","input":3,"ctx":{"error":{}}}]})");
  // A bad element is reported against the whole list: the location stops at tags, without an
  // index, and the input is the full list.
  EXPECT_EQ(Decode(R"({"text":"x","tags":["a",1]})"),
            R"(422 {"detail":[{"type":"string_type","loc":["body","tags"],"msg":"Input should be a valid string","input":["a",1]}]})");
  EXPECT_EQ(Decode(R"({"text":"x","tags":"a"})"),
            R"(422 {"detail":[{"type":"list_type","loc":["body","tags"],"msg":"Input should be a valid list","input":"a"}]})");

  // For decodeOpt a body of null is a success without an object, so the caller must test for one
  // before using it.
  auto opt = Req("null");
  auto none = kModel.decodeOpt(opt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto d = Req("[1]");
  EXPECT_EQ(Answer(decodeDict(d).error()),
            R"(422 {"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[1]}]})");
}

// Shortens a laxInt result to one string, the number or "type: message", so that a table row can
// hold either outcome.
std::string Int(const json::Value& v, std::optional<int64_t> ge = std::nullopt,
                std::optional<int64_t> le = std::nullopt) {
  auto r = laxInt(v, ge, le);
  if (!r) return r.error().Type + ": " + r.error().Msg;
  return std::to_string(*r->Int());
}

TEST(LaxInt, Cases) {
  struct Case {
    json::Value in;
    // The bounds are tested even on numbers too large for 64 bits: 9223372036854775808 with a
    // maximum of 100 is less_than_equal, and without one it is int_parsing_size. The exponent form
    // 1e19 gets the size error despite its maximum of 5. When both bounds fail, as for 5 with 6
    // and 4, the lower one is reported alone.
    std::optional<int64_t> ge, le;
    std::string want;
  } cases[] = {
      {"1_000", {}, {}, "1000"},
      {" 12.00 ", {}, {}, "12"},
      {"+5", {}, {}, "5"},
      {"-7", {}, {}, "-7"},
      {json::Number{"3.0"}, {}, {}, "3"},
      {json::Number{"1e3"}, {}, {}, "1000"},
      {"1e3", {}, {}, "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
      {"1__0", {}, {}, "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
      {"12.5", {}, {}, "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
      {json::Number{"2.5"}, {}, {}, "int_from_float: Input should be a valid integer, got a number with a fractional part"},
      {true, {}, {}, "1"},
      {false, {}, {}, "0"},
      {json::Number{"9223372036854775807"}, {}, {}, "9223372036854775807"},
      {json::Number{"-9223372036854775808"}, {}, {}, "-9223372036854775808"},
      {json::Number{"9223372036854775808"}, {}, {}, "int_parsing_size: Unable to parse input string as an integer, exceeded maximum size"},
      {json::Number{"9223372036854775808"}, {}, 100, "less_than_equal: Input should be less than or equal to 100"},
      {json::Number{"-99999999999999999999"}, 0, {}, "greater_than_equal: Input should be greater than or equal to 0"},
      {json::Number{"1e19"}, {}, 5, "int_parsing_size: Unable to parse input string as an integer, exceeded maximum size"},
      {json::Number{"5"}, 6, 4, "greater_than_equal: Input should be greater than or equal to 6"},
      {nullptr, {}, {}, "int_type: Input should be a valid integer"},
      {json::List{}, {}, {}, "int_type: Input should be a valid integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(Int(c.in, c.ge, c.le), c.want) << *encodeJSON(c.in);
}

// Numbers are judged by value, not spelling: -0 and 0e5 are false and 1.0 is true. Another whole
// number such as 2 is bool_parsing, while one with a fraction such as 0.5 is bool_type, like null
// or an object.
TEST(LaxBool, Cases) {
  struct Case {
    json::Value in;
    std::string want;
  } cases[] = {
      {"Yes", "true"}, {" off ", "false"}, {json::Number{"0"}, "false"}, {json::Number{"-0"}, "false"},
      {json::Number{"1"}, "true"}, {json::Number{"1.0"}, "true"}, {json::Number{"0e5"}, "false"},
      {json::Number{"2"}, "bool_parsing"}, {json::Number{"0.5"}, "bool_type"}, {nullptr, "bool_type"},
      {"maybe", "bool_parsing"}, {json::Obj{}, "bool_type"},
  };
  for (const auto& c : cases) {
    auto r = laxBool(c.in);
    // On failure the error type alone is compared, without its message.
    EXPECT_EQ(r ? *encodeJSON(*r) : r.error().Type, c.want) << *encodeJSON(c.in);
  }
}

// A handler can read its parameters one after another, since a bad one yields a usable fallback
// and leaves an item behind, and then ask Err once. Err is a failure when items were collected,
// and lists them in the order of the reads.
TEST(Params, Query) {
  httpd::Request r;
  r.query = "limit=abc&empty=&flag&mode=c&mode=b&n=5&name=a%20b+c";
  Params p(r);
  // A name without an equals sign is present with an empty value, which differs from the absent
  // "nope" below. Of repeated names the last wins, and both %20 and + decode to a space.
  EXPECT_EQ(p.raw("flag"), "");
  EXPECT_EQ(p.raw("mode"), "b");
  EXPECT_EQ(p.raw("name"), "a b c");
  EXPECT_FALSE(p.raw("nope"));
  EXPECT_EQ(p.Int("limit", 20, 1, 100), 20);
  // Present but empty is an error, although the default comes back; the absent name two lines
  // below gives its default and leaves no item.
  EXPECT_EQ(p.Int("empty", 3), 3);
  EXPECT_EQ(p.Int("n", 1, 1, 10), 5);
  EXPECT_EQ(p.Int("absent", 9), 9);
  EXPECT_EQ(p.literal("mode", "a", {"a", "b"}), "b");
  EXPECT_EQ(p.required("missing"), "");
  httpd::Request r2;
  r2.query = "mode=c";
  Params p2(r2);
  // Reading the same bad value twice leaves two items. The second list of three choices shows the
  // wording change from "'a' or 'b'" to "'a', 'b' or 'd'".
  EXPECT_EQ(p2.literal("mode", "a", {"a", "b"}), "a");
  EXPECT_EQ(p2.literal("mode", "a", {"a", "b", "d"}), "a");
  auto err = p.Err();
  ASSERT_FALSE(err);
  EXPECT_EQ(Answer(err.error()),
            R"(422 {"detail":[)"
            R"({"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
            R"({"type":"int_parsing","loc":["query","empty"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":""},)"
            R"({"type":"missing","loc":["query","missing"],"msg":"Field required","input":null}]})");
  EXPECT_EQ(Answer(p2.Err().error()),
            R"(422 {"detail":[)"
            R"({"type":"literal_error","loc":["query","mode"],"msg":"Input should be 'a' or 'b'","input":"c","ctx":{"expected":"'a' or 'b'"}},)"
            R"({"type":"literal_error","loc":["query","mode"],"msg":"Input should be 'a', 'b' or 'd'","input":"c","ctx":{"expected":"'a', 'b' or 'd'"}}]})");

  // Path values are not collected by Params: pathIntItem hands its error item straight back, with
  // "path" as the first part of the location.
  httpd::Request pr;
  pr.path_values["task_id"] = "x1";
  pr.path_values["ok"] = "42";
  EXPECT_EQ(*pathIntItem(pr, "ok"), 42);
  auto bad = pathIntItem(pr, "task_id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*encodeJSON(json::Value(bad.error().ToJSON())),
            R"({"type":"int_parsing","loc":["path","task_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x1"})");
}

}  // namespace
}  // namespace orim::api
