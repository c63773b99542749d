/*
 * Reads standard input for the commands, either from a file descriptor, which takes precedence, or
 * from a stream. LineReader keeps what it has read beyond a line in its buffer and hands it out on
 * the next call, so one reader must serve all lines of an input. On a descriptor it waits in poll
 * for input and for the end of the context together. The hidden prompt puts such a reader between
 * switching the echo off and restoring it.
 */
#include "cli/input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "base/syserr.h"

namespace orim::cli {
namespace {

constexpr size_t kLineBuffer = 4096;

// An eventfd that becomes readable when the context ends.
class CancelEvent {
 public:
  explicit CancelEvent(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      // If the context has already ended, the callback runs right here, and the descriptor is
      // readable from the start.
      cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx.StopToken(), std::function<void()>([this] {
                                                                          const uint64_t one = 1;
                                                                          ssize_t n = ::write(fd_, &one, sizeof one);
                                                                          (void)n;
                                                                        }));
    }
  }
  ~CancelEvent() {
    // The callback goes first: its destructor waits for a call running on another thread, so the
    // write cannot reach a closed descriptor.
    cb_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

LineReader::LineReader(const Env& env) : in_(env.Stdin), fd_(env.StdinFD) {}

Result<size_t> LineReader::fill(const base::Context& ctx) {
  char chunk[kLineBuffer];
  if (fd_ >= 0) {
    CancelEvent cancel(ctx);
    while (true) {
      TRY(ctx.Err());
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
      // Without an eventfd only the input is polled; the second entry's revents then stays 0 from
      // its initializer.
      const int n = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(base::ErrnoText(errno));
      }
      // Tested before the input, so cancellation wins when both are ready.
      if (fds[1].revents != 0) {
        auto ended = ctx.Err();
        return ended ? Error("context canceled") : ended.error();
      }
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error("read standard input: " + base::ErrnoText(errno));
      }
      buf_.append(chunk, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
  }
  if (in_ == nullptr) return size_t{0};
  // Waits for a single byte, because asking for a full chunk would block an interactive stream
  // until that much had arrived.
  in_->read(chunk, 1);
  std::streamsize got = in_->gcount();
  if (got > 0) {
    // What the stream already holds comes along without another wait.
    const std::streamsize more = in_->readsome(chunk + 1, sizeof chunk - 1);
    if (more > 0) got += more;
  }
  if (in_->bad()) return Error("read standard input: I/O error");
  buf_.append(chunk, static_cast<size_t>(got));
  return static_cast<size_t>(got);
}

Result<std::string> LineReader::ReadLine(const base::Context& ctx) {
  while (true) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    // The rest without a line feed is the last line: "a\nb" gives "a\n", then "b", then empty
    // strings.
    if (eof_) {
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    if (TRY(fill(ctx)) == 0) eof_ = true;
  }
}

Result<Capped> ReadCapped(const Env& env, size_t cap) {
  Capped out;
  if (env.Stdin == nullptr && env.StdinFD < 0) return out;
  char chunk[16384];
  // Reading goes on at exactly cap bytes to learn whether more follows. With cap 10, an input of
  // 10 bytes passes, while 11 bytes set TooLarge and are cut to 10.
  while (out.Data.size() <= cap) {
    size_t got = 0;
    if (env.StdinFD >= 0) {
      const ssize_t n = ::read(env.StdinFD, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("read standard input: " + base::ErrnoText(errno));
      }
      got = static_cast<size_t>(n);
    } else {
      env.Stdin->read(chunk, sizeof chunk);
      got = static_cast<size_t>(env.Stdin->gcount());
      if (env.Stdin->bad()) return Error("read standard input: I/O error");
    }
    if (got == 0) break;
    out.Data.append(chunk, got);
  }
  if (out.Data.size() > cap) {
    out.TooLarge = true;
    out.Data.resize(cap);
  }
  return out;
}

bool MustRunAsRoot(const Env& env, const config::Config& cfg) {
  return cfg.OS == "linux" && cfg.Layout != "user" && ::geteuid() != 0 && !AllowNonRoot(env);
}

std::optional<config::Config> LoadRefusing(const Env& env, const ConfigLoader& load, std::string_view refusal) {
  auto cfg = load();
  if (!cfg) {
    ErrorLine(env, cfg.error().What());
    return std::nullopt;
  }
  if (MustRunAsRoot(env, *cfg)) {
    ErrorLine(env, refusal);
    return std::nullopt;
  }
  return std::move(*cfg);
}

ClosesStore::~ClosesStore() {
  // Uses a fresh context, so that an ended command context does not get in the way of closing.
  if (st != nullptr) (void)st->Close(base::Context::Background());
}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Result<std::function<void()>> noEcho(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error("terminal settings: " + base::ErrnoText(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode is switched on too, so the terminal delivers whole, edited lines.
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Error("terminal settings: " + base::ErrnoText(errno));
  // The saved settings are captured by value, so the operation stays valid after this function
  // returns.
  return std::function<void()>([fd, saved] { (void)::tcsetattr(fd, TCSAFLUSH, &saved); });
}

Result<std::string> promptHidden(const base::Context& ctx, int fd, std::ostream& out, std::string_view prompt) {
  out << prompt;
  out.flush();
  auto restore = noEcho(fd);
  Env env;
  env.StdinFD = fd;
  LineReader reader(env);
  auto line = reader.ReadLine(ctx);
  out << "\n";
  out.flush();
  // Comes before the error check, so an interrupted read restores the echo as well.
  if (restore) (*restore)();
  if (!line) return line.error();
  return TrimLineEnd(std::move(*line));
}

std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace orim::cli
