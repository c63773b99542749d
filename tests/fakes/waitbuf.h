// An output stream buffer that other threads write into and a test reads,
// waiting for a number of lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>

#include "fakes/poll.h"

namespace orim::fakes {

class WaitBuf : public std::streambuf {
 public:
  std::string str() {
    std::lock_guard l(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard l(mu_);
    text_.clear();
  }
  // Waits (at most 20 s, scaled: fakes/poll.h) until n lines were written.
  bool WaitLines(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(std::chrono::seconds(20)), [&] {
      return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n;
    });
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace orim::fakes
