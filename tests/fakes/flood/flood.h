// A flood of held connections from a child process, and the lookup of a
// listening socket: the tests of a server under descriptor pressure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orim::fakes {

// Flood forks a child that opens n TCP connections to each of the ports on
// 127.0.0.1 from the address `from` ("127.0.0.1" by default), sends one
// keep-alive request on every one that comes up, and holds them all until
// End. The child raises its own soft descriptor limit to the hard one and,
// when `uid` is set, runs as that user (which needs root).
class Flood {
 public:
  Flood(std::vector<uint16_t> ports, int n, std::string from = "127.0.0.1", std::optional<uid_t> uid = std::nullopt);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // The number of connections that sent their request (-1 when the child
  // failed to start); waits for the child to have tried them all.
  int Sent();
  // Ends the flood: the child closes every connection as it exits.
  void End();

 private:
  pid_t pid_ = -1;
  int ready_ = -1, hold_ = -1;
};

// SoftFileLimit sets this process's soft open files limit for a while (the
// one it had comes back at the end); ok is false when the hard limit is
// below it or the call failed.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(unsigned long soft);
  ~SoftFileLimit();
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  unsigned long was_ = 0;
  bool ok_ = false;
};

// ListeningFD: the descriptor of this process's listening TCP socket on
// port; -1 when there is none.
int ListeningFD(uint16_t port);

}  // namespace orim::fakes
