// Runs a test body on a thread with a small stack, as pool and I/O threads
// often have, so that code which goes one call deeper per level of its
// input crashes here instead of in production.
//
// Test helper tests/fakes/small_stack.h: OnSmallStack, a test body on a 256 KiB thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace orim::fakes {

inline constexpr size_t kSmallStack = 256 * 1024;

// OnSmallStack runs body on a fresh thread whose stack is `stack` bytes and
// waits for it; an exception of the body is thrown again here.
inline void OnSmallStack(const std::function<void()>& body, size_t stack = kSmallStack) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, stack) != 0) {
    pthread_attr_destroy(&attr);
    throw std::runtime_error("pthread_attr_setstacksize failed");
  }
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          (*j->body)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed: " + std::to_string(rc));
  pthread_join(t, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace orim::fakes
