/*
 * Handler threads and the sender share one buffer under mu_. Head, Data and End fill the pending
 * fields and start a sender when none runs; the sender answers each batch from Take with Sent or
 * Failed, and goes idle once Take finds nothing. bytes_ holds only what is not yet taken, while
 * queued_ also counts the batch being written.
 */
#include "httpd/stream.h"

namespace orim::httpd::detail {

void AppendChunkSize(std::string& out, std::size_t n) {
  char digits[2 * sizeof(std::size_t)];
  char* p = digits + sizeof digits;
  // Digits go in from the end of the array: 26 stores 'a', then '1' before it, giving "1a". The
  // body runs once even for zero, which gives "0".
  do {
    *--p = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
  out += "\r\n";
}

// With mu_ held: why nothing more can be queued.
std::optional<Error> WriteBehind::unqueueable() const {
  if (err_) return err_;
  if (dead_) return Error(kErrClosed, "connection closed");
  return std::nullopt;
}

// Waits (mu_ held in l) until done() or nothing more can be done.
template <class Done>
void WriteBehind::waitSender(std::unique_lock<std::mutex>& l, Done done) {
  ++waiting_;
  // A failure or a kill ends the wait too, so callers must check unqueueable() again.
  cv_.wait(l, [&] { return done() || err_ || dead_; });
  --waiting_;
}

void WriteBehind::startSender() {
  if (sending_) return;
  sending_ = true;
  hooks_.start();
}

Result<void> WriteBehind::Head(int status, const Headers& h, Framing framing) {
  std::lock_guard l(mu_);
  if (auto e = unqueueable()) return *e;
  head_.emplace(status, h);
  framing_ = framing;
  startSender();
  return Ok();
}

Result<void> WriteBehind::Data(const base::Context& ctx, std::string_view data, bool chunked) {
  const std::size_t cap = hooks_.cap;
  std::unique_lock l(mu_);
  if (auto e = unqueueable()) return *e;
  if (data.size() > cap) {
    // Too big to copy: once everything before it is out, it is written
    // from the caller's buffer while the caller waits.
    waitSender(l, [&] { return !sending_; });
    if (auto e = unqueueable()) return *e;
    l.unlock();
    auto r = hooks_.write_through(ctx, data);
    if (!r) {
      l.lock();
      if (!err_) err_ = r.error();
    }
    return r;
  }
  const std::size_t before = bytes_.size();
  if (chunked) AppendChunkSize(bytes_, data.size());
  bytes_.append(data);
  if (chunked) bytes_ += "\r\n";
  // Framing counts towards the cap: 26 chunked bytes add 4 + 26 + 2 = 32.
  queued_ += bytes_.size() - before;
  startSender();
  if (queued_ > cap) {
    if (hooks_.on_wait) hooks_.on_wait(queued_);
    waitSender(l, [&] { return queued_ <= cap; });
  }
  if (auto e = unqueueable()) return *e;
  return Ok();
}

Result<void> WriteBehind::End() {
  std::unique_lock l(mu_);
  if (auto e = unqueueable()) return *e;
  end_ = true;
  startSender();
  waitSender(l, [&] { return !sending_; });
  if (auto e = unqueueable()) return *e;
  return Ok();
}

bool WriteBehind::Take(Batch& batch, std::string& bytes) {
  bytes.clear();
  std::lock_guard l(mu_);
  // Testing and going idle under one lock loses no wakeup: bytes queued later find sending_ false
  // and start a new sender.
  if (!head_ && bytes_.empty() && !end_) {
    sending_ = false;
    if (waiting_ > 0) cv_.notify_all();
    return false;
  }
  batch.head.reset();
  batch.head.swap(head_);
  batch.framing = framing_;
  bytes.swap(bytes_);
  batch.end = end_;
  end_ = false;
  return true;
}

void WriteBehind::Sent(std::size_t taken, bool end) {
  std::lock_guard l(mu_);
  queued_ -= taken;
  // The stream is over: its buffer goes back.
  if (end) std::string().swap(bytes_);
  if (waiting_ > 0) cv_.notify_all();
}

void WriteBehind::Failed(Error err) {
  std::lock_guard l(mu_);
  err_ = std::move(err);
  head_.reset();
  bytes_.clear();
  // This covers the taken batch as well, so Sent must not follow for it: the unsigned count would
  // wrap.
  queued_ = 0;
  end_ = false;
  sending_ = false;
  cv_.notify_all();
}

void WriteBehind::Reset() {
  std::lock_guard l(mu_);
  // dead_ stays set, so a killed queue goes on refusing.
  err_.reset();
}

void WriteBehind::Kill() {
  std::lock_guard l(mu_);
  dead_ = true;
  cv_.notify_all();
}

}  // namespace orim::httpd::detail
