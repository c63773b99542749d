// Command-line flags with the conventions of Go's flag package, which the
// program's command line has always used:
//   - one or two leading dashes: -name, --name;
//   - a value as the next argument or joined with "=": -n 5, -n=5;
//   - a bool flag is set by its name alone and changed only with "=":
//     -json, -json=false;
//   - parsing stops at the first argument that is not a flag, or after "--";
//   - -h and -help (unless defined) print the usage and end with ErrHelp.
// Messages go to the set's output, each followed by the usage.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orim::flags {

// Parse ends with one of these kinds: a help request or a bad argument.
inline constexpr ErrorKind kErrHelp{"flag: help requested"};
inline constexpr ErrorKind kErrParse{"flag: parse error"};

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defining a flag returns where its value lives; the pointer stays valid
  // for the life of the set. Defining a name twice is a programming error.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);

  // The usage text; the default prints "Usage of <name>:" and the flags.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // PrintDefaults lists every flag in name order:
  //   "  -name type\n    \tusage (default x)".
  void PrintDefaults() const;

  // Parse reads the flags off the front of args; Args() then holds the
  // rest. Errors have kind kErrHelp or kErrParse and were already printed.
  Result<void> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // IsSet tells whether the flag was given on the command line.
  bool IsSet(const std::string& name) const { return actual_.contains(name); }

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return out_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    std::variant<bool, std::string, int64_t> value;
  };
  Flag& Define(const std::string& name, const std::string& usage, std::variant<bool, std::string, int64_t> v,
               std::string def_text);
  Result<bool> ParseOne();
  Error Fail(std::string msg);

  std::string name_;
  std::ostream& out_;
  std::function<void()> usage_;
  std::deque<Flag> storage_;
  std::map<std::string, Flag*> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

}  // namespace orim::flags
