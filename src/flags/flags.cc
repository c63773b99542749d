/*
 * Keeps a table of typed flags and fills it from an argument list. The typed definers store a
 * default through Define and hand out a pointer into the stored flag; Parse later writes through
 * the same storage, so callers see new values without asking again. ParseOne takes arguments off
 * the front of args_ until one is not a flag, and what remains is the positional rest. Flags must
 * be defined before Parse, since an unknown name is an error.
 */
#include "flags/flags.h"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"

namespace orim::flags {

namespace {

// Go's strconv.ParseBool.
std::optional<bool> ParseBoolValue(const std::string& s) {
  // Only these exact spellings count: "yes" or "tRUE" gives nullopt, which ParseOne turns into an
  // error.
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

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, const std::string& usage,
                               std::variant<bool, std::string, int64_t> v, std::string def_text) {
  if (formal_.contains(name)) throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  // A deque does not move its elements on push_back, so the pointers in formal_ and those given to
  // callers stay valid; a vector would break them when it grows.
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
    // Both quotes are needed: "write to `file`" names the value file and prints as "write to
    // file", while a lone back quote stays in the text and the type name is used.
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
    // Four characters are two blanks, the dash and a one-letter name: "  -v" keeps its usage on
    // the same line, "  -n int" does not.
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
    // A default equal to the type's zero value is not printed.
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
  // Flags handled before an error keep their new values, and neither values nor actual_ are reset
  // by another Parse.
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
  // A lone "-" or an empty argument is positional and stays in args_.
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
  // Refuses forms such as "---x" and "-=5" before the argument is taken off args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-o=a=b" gives o the value "a=b", and "-o=" gives an empty value that
  // still counts as given.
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
  // A bool never takes the next argument: "-json false" sets json to true, and "false" then ends
  // the flags.
  if (bool* b = std::get_if<bool>(&f.value)) {
    if (has_value) {
      auto v = ParseBoolValue(value);
      if (!v) return Fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      *b = *v;
    } else {
      *b = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives -5 and "-o --" gives
    // "--".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (std::string* str = std::get_if<std::string>(&f.value)) {
      *str = value;
    } else {
      // Go's strconv.ParseInt(s, 0, 64), with the flag package's texts.
      auto n = base::ParseInt(value, 0);
      if (!n) {
        const char* why = n.error() == base::NumError::kRange ? "value out of range" : "parse error";
        return Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, why));
      }
      std::get<int64_t>(f.value) = *n;
    }
  }
  // Reached only once the value is stored, so a flag with a bad value is not marked as set.
  actual_.insert(name);
  return true;
}

}  // namespace orim::flags
