/*
 * Checks how JSON commands from the live view become DevTools calls, without a browser. A command
 * goes through PageCommand, which gives one method with its parameters or nothing when the command
 * is dropped. The tables pin which bad fields are clamped or replaced by a default and which ones
 * drop the whole command. The helpers for URLs and numbers are then tested directly, and the
 * limiter for mouse moves runs on a clock set by hand.
 */
#include <gtest/gtest.h>

#include "browser/browser.h"
#include "fakes/clocks.h"

namespace orim::browser {
namespace {

// A text that does not parse fails the test but still yields a null value, so the remaining table
// cases run.
json::Value J(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The call as "Method {params}", or "-" for a dropped command.
std::string Call(const json::Value& cmd) {
  auto c = PageCommand(cmd);
  if (!c) return "-";
  // The comparison is on the marshalled text, so the order of the members and the form of the
  // numbers count as well: 3.9 must come out as 3, and 1.5 as 1.5.
  return c->Method + " " + *json::Marshal(c->Params);
}

// For the mouse, coordinates must be JSON numbers and are clamped to 0..100000; a string such as
// "12" drops the command. Modifiers and buttons are clamped, not masked: 40 becomes 15, where a
// mask would give 8, and 99 becomes 31, where a mask would give 3. An absent button means left for
// a press and none for a move, but an unknown or wrongly typed one drops the command. Click counts
// end at 3 and wheel deltas at 10000 either way.
TEST(Input, PageCommands) {
  // The longest text that is accepted. One more character drops the command instead of cutting the
  // text.
  const std::string text10k(10000, 'z');
  // For keys, text makes a press a keyDown, and without text it is a rawKeyDown. Enter is the
  // exception: it gets "\r" by itself. A key code is sent for ASCII letters (in upper case, so a
  // is 65), digits, the space and named keys such as ArrowLeft, but not for é or "ab". Overlong
  // text (9 characters) or code (33) is left out and the key still goes through, while a key name
  // of 33 characters drops the command.
  struct Case {
    // A dropped command is "-". That includes back, which PageCommand cannot turn into a call
    // since it depends on the tab's history; the stream handles it.
    std::string cmd, want;
  } cases[] = {
      // mouse
      {R"({"type":"mouse","event":"down","x":10,"y":20})",
       R"(Input.dispatchMouseEvent {"type":"mousePressed","x":10,"y":20,"modifiers":0,"button":"left","clickCount":1})"},
      {R"({"type":"mouse","event":"up","x":1.5,"y":2,"modifiers":3.9})",
       R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":1.5,"y":2,"modifiers":3,"button":"left","clickCount":1})"},
      {R"({"type":"mouse","event":"move","x":1,"y":2})",
       R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":1,"y":2,"modifiers":0,"button":"none"})"},
      {R"({"type":"mouse","event":"move","x":1,"y":2,"button":"left","buttons":1})",
       R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":1,"y":2,"modifiers":0,"button":"left","buttons":1})"},
      {R"({"type":"mouse","event":"move","x":1,"y":2,"buttons":99,"modifiers":40})",
       R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":1,"y":2,"modifiers":15,"button":"none","buttons":31})"},
      {R"({"type":"mouse","event":"move","x":1,"y":2,"buttons":"x"})",
       R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":1,"y":2,"modifiers":0,"button":"none","buttons":0})"},
      {R"({"type":"mouse","event":"down","x":1,"y":2,"button":"sideways"})", "-"},
      {R"({"type":"mouse","event":"down","x":1,"y":2,"button":1})", "-"},
      {R"({"type":"mouse","event":"down","x":1,"y":2,"button":null})", "-"},
      {R"({"type":"mouse","event":"down","x":250000,"y":-5})",
       R"(Input.dispatchMouseEvent {"type":"mousePressed","x":100000,"y":0,"modifiers":0,"button":"left","clickCount":1})"},
      {R"({"type":"mouse","event":"down","x":"12","y":2})", "-"},
      {R"({"type":"mouse","event":"down","x":"abc","y":2})", "-"},
      {R"({"type":"mouse","event":"down","y":2})", "-"},
      {R"({"type":"mouse","event":"hover","x":1,"y":2})", "-"},
      {R"({"type":"mouse","x":1,"y":2})", "-"},
      {R"({"type":"mouse","event":3,"x":1,"y":2})", "-"},
      {R"({"type":"mouse","event":"down","x":1,"y":2,"clickCount":7})",
       R"(Input.dispatchMouseEvent {"type":"mousePressed","x":1,"y":2,"modifiers":0,"button":"left","clickCount":3})"},
      {R"({"type":"mouse","event":"up","x":1,"y":2,"clickCount":0})",
       R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":1,"y":2,"modifiers":0,"button":"left","clickCount":0})"},
      {R"({"type":"mouse","event":"up","x":1,"y":2,"clickCount":"two"})",
       R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":1,"y":2,"modifiers":0,"button":"left","clickCount":1})"},
      {R"({"type":"mouse","event":"wheel","x":1,"y":2,"deltaY":-50000})",
       R"(Input.dispatchMouseEvent {"type":"mouseWheel","x":1,"y":2,"modifiers":0,"button":"none","deltaX":0,"deltaY":-10000})"},
      {R"({"type":"mouse","event":"wheel","x":1,"y":2,"deltaX":12.25,"deltaY":30000})",
       R"(Input.dispatchMouseEvent {"type":"mouseWheel","x":1,"y":2,"modifiers":0,"button":"none","deltaX":12.25,"deltaY":10000})"},
      // keys
      {R"({"type":"key","event":"down","key":"a"})",
       R"(Input.dispatchKeyEvent {"key":"a","modifiers":0,"windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":"a","text":"a","code":"KeyA","modifiers":2})",
       R"(Input.dispatchKeyEvent {"key":"a","modifiers":2,"code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"type":"keyDown","text":"a","unmodifiedText":"a"})"},
      {R"({"type":"key","event":"down","key":"7"})",
       R"(Input.dispatchKeyEvent {"key":"7","modifiers":0,"windowsVirtualKeyCode":55,"nativeVirtualKeyCode":55,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":"Enter"})",
       "Input.dispatchKeyEvent {\"key\":\"Enter\",\"modifiers\":0,\"windowsVirtualKeyCode\":13,\"nativeVirtualKeyCode\":13,\"type\":\"keyDown\",\"text\":\"\\r\",\"unmodifiedText\":\"\\r\"}"},
      {R"({"type":"key","event":"up","key":"ArrowLeft","text":"x"})",
       R"(Input.dispatchKeyEvent {"key":"ArrowLeft","modifiers":0,"windowsVirtualKeyCode":37,"nativeVirtualKeyCode":37,"type":"keyUp"})"},
      {R"({"type":"key","event":"down","key":" "})",
       R"(Input.dispatchKeyEvent {"key":" ","modifiers":0,"windowsVirtualKeyCode":32,"nativeVirtualKeyCode":32,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":"é","text":"é"})",
       R"(Input.dispatchKeyEvent {"key":"é","modifiers":0,"type":"keyDown","text":"é","unmodifiedText":"é"})"},
      {R"({"type":"key","event":"down","key":"ab"})", R"(Input.dispatchKeyEvent {"key":"ab","modifiers":0,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":"a","text":"123456789"})",
       R"(Input.dispatchKeyEvent {"key":"a","modifiers":0,"windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":"a","code":")" + std::string(33, 'c') + R"("})",
       R"(Input.dispatchKeyEvent {"key":"a","modifiers":0,"windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":")" + std::string(32, 'k') + R"("})",
       R"(Input.dispatchKeyEvent {"key":")" + std::string(32, 'k') + R"(","modifiers":0,"type":"rawKeyDown"})"},
      {R"({"type":"key","event":"down","key":")" + std::string(33, 'k') + R"("})", "-"},
      {R"({"type":"key","event":"down","key":""})", "-"},
      {R"({"type":"key","event":"press","key":"a"})", "-"},
      {R"({"type":"key","key":"a"})", "-"},
      // text, navigation, reload, stop
      {R"({"type":"text","text":")" + text10k + R"("})", R"(Input.insertText {"text":")" + text10k + R"("})"},
      {R"({"type":"text","text":")" + text10k + R"(z"})", "-"},
      {R"({"type":"text","text":""})", "-"},
      {R"({"type":"text","text":5})", "-"},
      {R"({"type":"navigate","url":" localhost:3000 "})", R"(Page.navigate {"url":"https://localhost:3000"})"},
      {R"J({"type":"navigate","url":"javascript:alert(1)"})J", "-"},
      {R"({"type":"reload"})", "Page.reload {}"},
      {R"({"type":"stop"})", "Page.stopLoading {}"},
      {R"({"type":"back"})", "-"},
      {R"({"type":"unknown"})", "-"},
      {R"({"type":5})", "-"},
      {R"([1,2])", "-"},
      {R"("mouse")", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(J(c.cmd)), c.want) << c.cmd;
}

// The limits count characters, not bytes. The 10,000 letters here take 20,000 bytes and pass, and
// one letter more is refused; a byte count would already refuse the 5,001st.
TEST(Input, TextLengthsCountCodePoints) {
  std::string persian;
  for (int i = 0; i < 10000; ++i) persian += "ش";  // two bytes each
  EXPECT_NE(Call(json::Obj{{"type", "text"}, {"text", persian}}), "-");
  EXPECT_EQ(Call(json::Obj{{"type", "text"}, {"text", persian + "ش"}}), "-");
  // A key of 8 two-byte characters is still a text.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "ش";
  // The search is case-sensitive, so "rawKeyDown" does not match. It would appear if the 16 bytes
  // of text were measured against the limit of 8.
  EXPECT_NE(Call(json::Obj{{"type", "key"}, {"event", "down"}, {"key", "x"}, {"text", eight}}).find("keyDown"),
            std::string::npos);
}

TEST(Input, NavURL) {
  struct Case {
    // A JSON value and not a string, because a command's url member may hold anything; a number or
    // null gives no address.
    json::Value in;
    std::optional<std::string> want;
  } cases[] = {
      {"localhost:3000", "https://localhost:3000"},
      {"example.com/path?q=1", "https://example.com/path?q=1"},
      {"HTTP://EXAMPLE.COM/A", "HTTP://EXAMPLE.COM/A"},
      {"  https://example.com  ", "https://example.com"},
      {"http://h#x", "http://h#x"},
      {"about:blank", "about:blank"},
      {"example", "https://example"},
      {"ftp://example.com/", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"view-source:https://a/", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"chrome://settings", std::nullopt},
      {"chrome-extension://abc/", std::nullopt},
      {"about:config", std::nullopt},
      {"about:Blank", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(4097, 'a'), std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NavURL(c.in), c.want) << *json::Marshal(c.in);
  EXPECT_TRUE(NavURL("a.b/" + std::string(4092, 'p')));  // 4096 characters
}

// Numbers out of range are clamped, so -5 becomes 0 and 1e9 becomes 100. 1e999 does not fit a
// double and is refused instead of becoming 100. Strings and booleans are not converted, not even
// "5".
TEST(Input, Num) {
  struct Case {
    json::Value in;
    std::optional<double> want;
  } cases[] = {
      {json::Number{"5"}, 5},     {json::Number{"-5"}, 0},   {json::Number{"1e9"}, 100}, {json::Number{"2.5"}, 2.5},
      {"5", std::nullopt},        {true, std::nullopt},      {nullptr, std::nullopt},
      {json::Number{"1e999"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(num(&c.in, 0, 100), c.want) << *json::Marshal(c.in);
  // A null pointer means there is no value at all. It gives the same result as a JSON null.
  EXPECT_EQ(num(nullptr, 0, 1), std::nullopt);
  EXPECT_FALSE(isASCIIAlnum(""));
  // A letter outside ASCII does not spoil a string that starts with an ASCII one, but it does not
  // count by itself.
  EXPECT_TRUE(isASCIIAlnum("Zé"));
  EXPECT_FALSE(isASCIIAlnum("é"));
}

// The limiter allows Rate moves within a sliding second. A counter reset at fixed intervals would
// pass the first half of this test but let the last refused move through.
TEST(Input, MoveLimiter) {
  fakes::ManualClocks clocks;
  const auto start = clocks.Mono();
  // Sets the clock to an absolute offset from the start, so rounding does not add up over the
  // steps.
  const auto at = [&](double s) {
    clocks.SetMono(start + std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(s)));
  };
  MoveLimiter l;
  l.Rate = 60;
  l.Clocks = &clocks;
  for (int i = 0; i < 60; ++i) {
    // The moves are 1/120 s apart, so the 60th comes at about 0.492 s and all of them share one
    // window.
    at(i * 0.5 / 60);
    EXPECT_TRUE(l.Allow()) << i;
  }
  EXPECT_FALSE(l.Allow());  // the 61st within half a second
  at(1.0);                  // one second after the first
  // The move made at 0 s is now a full second old and leaves the window, which frees one place.
  // The next would come free at about 1.008 s.
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());  // the second accepted move is still in the window
  // A limiter from the factory works without the test setting a rate or a clock.
  auto real = NewMoveLimiter();
  EXPECT_EQ(real->Rate, 60);
  EXPECT_TRUE(real->Allow());
}

}  // namespace
}  // namespace orim::browser
