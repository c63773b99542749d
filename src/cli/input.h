// What the owner commands share for reading their standard input and for the
// Linux root rule: a line reader that an interrupt can end, the capped read
// of a whole input, the terminal's echo switch and the hidden prompt.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"
#include "config/config.h"

namespace orim::cli {

// LineReader reads lines from the record's standard input with a buffer of
// its own (4096 bytes), so that one reader serves every line of a command.
// Over a file (Env::StdinFD) a read ends early when the context ends, with
// its error; over a stream it reads as the stream does.
class LineReader {
 public:
  explicit LineReader(const Env& env);
  // Reads through the first line feed (kept) or to the end of input. At
  // the end of input with nothing read: an empty line and no error.
  Result<std::string> ReadLine(const base::Context& ctx);

 private:
  Result<size_t> fill(const base::Context& ctx);

  std::istream* in_ = nullptr;
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// ReadCapped reads the whole standard input, at most cap bytes: Ok(false)
// when there was more than that (the rest is not read).
struct Capped {
  std::string Data;
  bool TooLarge = false;
};
Result<Capped> ReadCapped(const Env& env, size_t cap);

// MustRunAsRoot: the Linux system layout asks for root unless the waiver
// (ORIM_AGENT_ALLOW_NONROOT=1) is set; true when this process is refused.
bool MustRunAsRoot(const Env& env, const config::Config& cfg);

// LoadRefusing loads the configuration and applies the root rule with the
// command's refusal text; none, with the error line printed, when either
// stops the command (exit 1).
std::optional<config::Config> LoadRefusing(const Env& env, const ConfigLoader& load, std::string_view refusal);

// ClosesStore closes a store that OpenShared opened, on every way out.
struct ClosesStore {
  store::Store* st;
  ~ClosesStore();
};

// isTerminal: the file is an interactive terminal.
bool isTerminal(int fd);
// noEcho switches the terminal's echo off; calling the returned operation
// puts the saved settings back.
Result<std::function<void()>> noEcho(int fd);
// promptHidden writes the prompt to out, reads one line from the terminal
// with echo off, writes the line break the terminal did not echo and gives
// the line without its trailing carriage returns and line feeds. The end of
// ctx (an interrupt) ends the read; the echo is restored either way.
Result<std::string> promptHidden(const base::Context& ctx, int fd, std::ostream& out, std::string_view prompt);

// TrimLineEnd removes every trailing carriage return and line feed.
std::string TrimLineEnd(std::string s);

}  // namespace orim::cli
