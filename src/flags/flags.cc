#include "flags/flags.h"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"

namespace orim::flags {

namespace {

// Go's strconv.ParseBool.
std::optional<bool> ParseBoolValue(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// UnderscoresOK: the rule of Go's base-0 parsing for "_" in a number (sign
// already removed): an underscore stands only between two digits, or
// between the base prefix (0b, 0o, 0x) and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64): a sign, then a decimal number or one
// with the prefix 0x, 0o, 0b or a leading 0 (octal), with "_" between
// digits. Digits are read from the left and the first fault decides: a
// character that is no digit of the base is a syntax error, a value that
// no longer fits 64 bits is out of range (even when a bad character
// follows), and misplaced underscores are a syntax error found at the end.
// The error text is the one the flag package reports.
Result<int64_t> ParseIntValue(std::string_view s) {
  const Error parse("parse error");
  const Error range("value out of range");
  if (s.empty()) return parse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parse;
  const std::string_view digits_with_prefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  const uint64_t cutoff = UINT64_MAX / base + 1;  // smallest v with v * base > UINT64_MAX
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return parse;
    }
    if (d >= base) return parse;
    if (v >= cutoff) return range;
    v *= base;
    const uint64_t next = v + d;
    if (next < v) return range;
    v = next;
  }
  if (underscores && !UnderscoresOK(digits_with_prefix)) return parse;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return range;
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, const std::string& usage,
                               std::variant<bool, std::string, int64_t> v, std::string def_text) {
  if (formal_.contains(name)) throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  storage_.push_back(Flag{name, usage, std::move(def_text), std::move(v)});
  formal_[name] = &storage_.back();
  return storage_.back();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return &std::get<bool>(Define(name, usage, def, def ? "true" : "false").value);
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  return &std::get<std::string>(Define(name, usage, def, def).value);
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  return &std::get<int64_t>(Define(name, usage, def, std::to_string(def)).value);
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    out_ << "Usage:\n";
  } else {
    out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes in the usage names the value; else its type.
    std::string usage = f->usage;
    std::string value_name;
    size_t q1 = usage.find('`');
    size_t q2 = q1 == std::string::npos ? std::string::npos : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      value_name = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + value_name + usage.substr(q2 + 1);
    } else if (std::holds_alternative<std::string>(f->value)) {
      value_name = "string";
    } else if (std::holds_alternative<int64_t>(f->value)) {
      value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string indented;
    for (char c : usage) {
      indented.push_back(c);
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    const bool zero = std::holds_alternative<bool>(f->value)          ? f->def_text == "false"
                      : std::holds_alternative<int64_t>(f->value)     ? f->def_text == "0"
                                                                      : f->def_text.empty();
    if (!zero) {
      if (std::holds_alternative<std::string>(f->value)) {
        line += " (default " + base::Quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out_ << line << "\n";
  }
}

Error FlagSet::Fail(std::string msg) {
  out_ << msg << "\n";
  Usage();
  return Error(kErrParse, std::move(msg));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  while (true) {
    bool more = TRY(ParseOne());
    if (!more) break;
  }
  return Ok();
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Error(kErrHelp, "flag: help requested");
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& f = *it->second;
  if (bool* b = std::get_if<bool>(&f.value)) {
    if (has_value) {
      auto v = ParseBoolValue(value);
      if (!v) return Fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      *b = *v;
    } else {
      *b = true;
    }
  } else {
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (std::string* str = std::get_if<std::string>(&f.value)) {
      *str = value;
    } else {
      auto n = ParseIntValue(value);
      if (!n) {
        return Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, n.error().What()));
      }
      std::get<int64_t>(f.value) = *n;
    }
  }
  actual_.insert(name);
  return true;
}

}  // namespace orim::flags
