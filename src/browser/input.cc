// The live view's input commands: each UI command for mouse, keyboard,
// typed text and navigation becomes exactly one DevTools page call, with
// every value checked and clamped first.
#include <cmath>
#include <map>

#include "base/strings.h"
#include "base/utf8.h"
#include "browser/browser.h"
#include "browser/internal.h"

namespace orim::browser {

namespace {

// A double written as a plain JSON number (10, 0.5), the form the browser's
// own tools write.
json::Value F(double d) { return json::Number{json::JSONFloat(d)}; }

// The std::less<> comparator allows lookups by string_view without building a std::string.
const std::map<std::string, std::string, std::less<>>& MouseTypes() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"down", "mousePressed"}, {"up", "mouseReleased"}, {"move", "mouseMoved"}, {"wheel", "mouseWheel"}};
  return m;
}

bool ValidButton(std::string_view b) {
  for (std::string_view n : {"none", "left", "middle", "right", "back", "forward"}) {
    if (b == n) return true;
  }
  return false;
}

// Codes for named keys, and for the space, whose key text is " ". Letters and digits are not
// listed because Key derives theirs from the character.
const std::map<std::string, int, std::less<>>& KeyCodes() {
  static const std::map<std::string, int, std::less<>> m = {
      {"Backspace", 8}, {"Tab", 9},       {"Enter", 13},     {"Shift", 16},      {"Control", 17},
      {"Alt", 18},      {"Escape", 27},   {" ", 32},         {"PageUp", 33},     {"PageDown", 34},
      {"End", 35},      {"Home", 36},     {"ArrowLeft", 37}, {"ArrowUp", 38},    {"ArrowRight", 39},
      {"ArrowDown", 40}, {"Delete", 46},  {"Meta", 91}};
  return m;
}

// The text of a member when it is text of lo..hi code points.
std::optional<std::string> TextOf(const json::Value& cmd, std::string_view key, size_t lo, size_t hi) {
  const json::Value* v = cmd.Get(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  // Limits count code points and not bytes, so a text outside ASCII may be longer in bytes than
  // hi.
  const size_t n = base::RuneCount(v->Str());
  if (n < lo || n > hi) return std::nullopt;
  return std::string(v->Str());
}

// Clamps first and then drops the fraction: with a range of 0 to 15, 20 gives 15 and 2.9 gives 2.
// A missing or non-numeric member gives dflt and does not reject the command.
int64_t IntOr(const json::Value& cmd, std::string_view key, double lo, double hi, int64_t dflt) {
  auto n = num(cmd.Get(key), lo, hi);
  if (!n) return dflt;
  return static_cast<int64_t>(std::trunc(*n));
}

// Event and both coordinates are required. Coordinates are clamped and keep their fraction.
std::optional<PageCall> Mouse(const json::Value& cmd) {
  const auto& types = MouseTypes();
  auto it = types.find(cmd["event"].Str());
  if (!cmd["event"].IsString() || it == types.end()) return std::nullopt;
  auto x = num(cmd.Get("x"), 0, 100000);
  auto y = num(cmd.Get("y"), 0, 100000);
  if (!x || !y) return std::nullopt;
  const std::string& type = it->second;
  // Presses and releases default to the left button and one click, other events to "none" and no
  // click count.
  const bool press = type == "mousePressed" || type == "mouseReleased";
  json::Obj p{{"type", type}, {"x", F(*x)}, {"y", F(*y)}, {"modifiers", IntOr(cmd, "modifiers", 0, 15, 0)}};
  std::string button = press ? "left" : "none";
  if (const json::Value* b = cmd.Get("button")) {
    // Unlike numbers, which are clamped, an unknown button name rejects the whole command.
    if (!b->IsString() || !ValidButton(b->Str())) return std::nullopt;
    button = std::string(b->Str());
  }
  p.Add("button", button);
  if (cmd.Get("buttons") != nullptr) p.Add("buttons", IntOr(cmd, "buttons", 0, 31, 0));
  if (press) p.Add("clickCount", IntOr(cmd, "clickCount", 0, 3, 1));
  if (type == "mouseWheel") {
    p.Add("deltaX", F(num(cmd.Get("deltaX"), -10000, 10000).value_or(0)));
    p.Add("deltaY", F(num(cmd.Get("deltaY"), -10000, 10000).value_or(0)));
  }
  return PageCall{"Input.dispatchMouseEvent", std::move(p)};
}

// Chooses among three event types: "up" gives keyUp, "down" with a text gives keyDown, and "down"
// without one gives rawKeyDown.
std::optional<PageCall> Key(const json::Value& cmd) {
  const std::string_view event = cmd["event"].Str();
  if (!cmd["event"].IsString() || (event != "down" && event != "up")) return std::nullopt;
  auto key = TextOf(cmd, "key", 1, 32);
  if (!key) return std::nullopt;
  std::optional<std::string> text = TextOf(cmd, "text", 1, 8);
  // Without this, Enter would go out as rawKeyDown, which carries no character.
  if (*key == "Enter" && !text) text = "\r";
  json::Obj p{{"key", *key}, {"modifiers", IntOr(cmd, "modifiers", 0, 15, 0)}};
  if (auto code = TextOf(cmd, "code", 1, 32)) p.Add("code", *code);
  int keycode = 0;
  if (auto it = KeyCodes().find(*key); it != KeyCodes().end()) {
    keycode = it->second;
  } else if (key->size() == 1 && isASCIIAlnum(*key)) {
    char c = (*key)[0];
    // Both cases of a letter share the code of the capital: "a" and "A" give 65. Digits keep their
    // ASCII value, so "7" gives 55.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    keycode = c;
  }
  if (keycode != 0) {
    p.Add("windowsVirtualKeyCode", keycode);
    p.Add("nativeVirtualKeyCode", keycode);
  }
  if (event == "up") {
    p.Add("type", "keyUp");
  } else if (text) {
    p.Add("type", "keyDown");
    p.Add("text", *text);
    p.Add("unmodifiedText", *text);
  } else {
    p.Add("type", "rawKeyDown");
  }
  return PageCall{"Input.dispatchKeyEvent", std::move(p)};
}

// The scheme of a text ("^[a-zA-Z][a-zA-Z0-9+.-]*:"), without the colon;
// nullopt when it begins with none.
std::optional<std::string_view> SchemeOf(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && (alpha(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return s.substr(0, i);
}

}  // namespace

// Numbers outside lo..hi are moved to the nearer bound. Nullopt is kept for a missing member,
// another type, or a value that is not finite.
std::optional<double> num(const json::Value* v, double lo, double hi) {
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  auto d = v->Double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  double n = *d;
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return n;
}

bool isASCIIAlnum(std::string_view s) {
  if (s.empty()) return false;
  const char c = s[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Returns the trimmed address to open, or nullopt. Apart from "about:blank", what comes out has
// the scheme http or https and some text in the host position.
std::optional<std::string> NavURL(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  std::string s(base::TrimSpace(v.Str()));
  const size_t n = base::RuneCount(s);
  if (n < 1 || n > 4096) return std::nullopt;
  if (s == "about:blank") return s;
  if (auto scheme = SchemeOf(s)) {
    const std::string lower = base::ToLowerASCII(*scheme);
    for (std::string_view bad : {"javascript", "data", "file", "blob", "chrome", "chrome-extension", "devtools",
                                 "view-source", "filesystem"}) {
      if (lower == bad) return std::nullopt;
    }
  }
  auto scheme = SchemeOf(s);
  if (!scheme || (scheme->size() + 1 < s.size() && s[scheme->size() + 1] >= '0' && s[scheme->size() + 1] <= '9')) {
    s = "https://" + s;
  }
  // A colon is sure to be found: the text either begins with a scheme or has just been given one.
  const size_t colon = s.find(':');
  const std::string before = base::ToLowerASCII(std::string_view(s).substr(0, colon));
  if (before != "http" && before != "https") return std::nullopt;
  std::string_view after = std::string_view(s).substr(colon + 1);
  if (!base::HasPrefix(after, "//")) return std::nullopt;
  std::string_view rest = after.substr(2);
  const size_t end = rest.find_first_of("/?#");
  if (rest.substr(0, end).empty()) return std::nullopt;
  return s;
}

// Nullopt means the command is unknown or malformed; handleCommand in stream.cc then drops it
// without an error.
std::optional<PageCall> PageCommand(const json::Value& cmd) {
  if (!cmd.IfObj()) return std::nullopt;
  const json::Value& type = cmd["type"];
  if (!type.IsString()) return std::nullopt;
  const std::string_view t = type.Str();
  if (t == "mouse") return Mouse(cmd);
  if (t == "key") return Key(cmd);
  if (t == "text") {
    auto text = TextOf(cmd, "text", 1, 10000);
    if (!text) return std::nullopt;
    return PageCall{"Input.insertText", json::Obj{{"text", *text}}};
  }
  if (t == "navigate") {
    auto url = NavURL(cmd["url"]);
    if (!url) return std::nullopt;
    return PageCall{"Page.navigate", json::Obj{{"url", *url}}};
  }
  if (t == "reload") return PageCall{"Page.reload", json::Obj{}};
  if (t == "stop") return PageCall{"Page.stopLoading", json::Obj{}};
  return std::nullopt;
}

// Keeps the times of the moves allowed in the last second. With a Rate of 60, a burst of 60 uses
// it up, and the next move passes once the oldest is a full second old. Refused moves are not
// recorded, so they do not prolong the wait.
bool MoveLimiter::Allow() {
  std::lock_guard lock(mu_);
  const base::Clock::time_point now = Clocks->Mono();
  while (!times_.empty() && now - times_.front() >= std::chrono::seconds(1)) times_.pop_front();
  if (static_cast<int>(times_.size()) >= Rate) return false;
  times_.push_back(now);
  return true;
}

// Clocks is not set here; StreamWith assigns it before the first Allow.
std::unique_ptr<MoveLimiter> NewMoveLimiter() {
  auto l = std::make_unique<MoveLimiter>();
  l->Rate = 60;
  return l;
}

}  // namespace orim::browser
