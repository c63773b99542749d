// Internal to httpd: the queue of a response streamed behind its handler.
// Handler threads queue the header and the framed body bytes and go on; a
// sender on the connection's I/O thread takes whatever has gathered, writes
// it in one write and reports it written. A handler waits only while more
// than the cap waits for the client, for a write larger than the cap (sent
// from its own buffer once everything before it is out), and in the end,
// which returns once every byte is out. A failed write is kept for every
// later call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "httpd/request.h"

namespace orim::httpd::detail {

// How a streamed body is delimited, chosen when its header is queued.
enum class Framing { kAsIs, kChunked, kUntilClose };

// Appends the chunk-size line of a chunk of n bytes (lower-case hex, as
// Beast frames chunks).
void AppendChunkSize(std::string& out, std::size_t n);

class WriteBehind {
 public:
  struct Hooks {
    std::size_t cap = 0;  // bytes that may wait for the client before a Data waits
    // Starts the sender on the I/O thread; called with the queue's lock
    // held, only while no sender runs.
    std::function<void()> start;
    // Writes data at once from the caller's buffer (the caller waits): a
    // Data larger than the cap, once the sender is idle.
    std::function<Result<void>(const base::Context&, std::string_view)> write_through;
    // Called with the bytes queued when a Data is about to wait.
    std::function<void(std::size_t)> on_wait;
  };
  explicit WriteBehind(Hooks hooks) : hooks_(std::move(hooks)) {}

  // ---- the handler's side ----
  Result<void> Head(int status, const Headers& h, Framing framing);
  // Body bytes, framed as a chunk when chunked.
  Result<void> Data(const base::Context& ctx, std::string_view data, bool chunked);
  // The end of the body: returns once the sender has written everything.
  Result<void> End();

  // ---- the sender's side (the I/O thread) ----
  struct Batch {
    std::optional<std::pair<int, Headers>> head;  // the header, when queued since the last take
    Framing framing = Framing::kAsIs;
    bool end = false;  // the end of the body was queued
  };
  // Takes what has gathered into bytes (replacing what it held). False when
  // nothing has: the sender stops, and the next queued bytes start a new one.
  bool Take(Batch& batch, std::string& bytes);
  // The taken bytes are written; after the end the buffers go back.
  void Sent(std::size_t taken, bool end);
  // A write failed: what is queued is dropped, the sender stops, and every
  // later call of the handler's side answers err.
  void Failed(Error err);

  // A new response starts on the connection: a former failure is forgotten.
  void Reset();
  // The connection can run nothing more: waits end, and calls fail.
  void Kill();

 private:
  std::optional<Error> unqueueable() const;
  template <class Done>
  void waitSender(std::unique_lock<std::mutex>& l, Done done);
  void startSender();

  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<int, Headers>> head_;  // the status and header, not yet taken
  Framing framing_ = Framing::kAsIs;
  std::string bytes_;        // framed body bytes not yet taken
  std::size_t queued_ = 0;   // bytes not yet written (taken or not)
  bool end_ = false;         // the end of the body is queued
  bool sending_ = false;     // a sender runs
  int waiting_ = 0;          // handler threads waiting for the sender
  bool dead_ = false;
  std::optional<Error> err_;  // the first failed write, for every later call
};

}  // namespace orim::httpd::detail
