// Errors as values: an Error carries a kind (compared by identity), its full
// message, an optional cause and optional typed detail. Result<T> is
// std::expected<T, Error>, marked [[nodiscard]].
//
// Module base (src/base), the lowest layer: errors (error.h, syserr.h),
// Context and waits (context.h, wait.h), Channel, TaskGroup (the owner of a
// set of threads), Pool, tickers, the log line, memory release (memory.h),
// UTF-8, text helpers (strings.h) and Python's number and repr forms (py.h),
// civil dates (civil.h), base64, LookupEnv, DynLib.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace orim {

// An error kind is identified by the address of its constant; the name is
// only for debugging. Define kinds as `inline constexpr ErrorKind kErrX{"x"};`.
struct ErrorKind {
  const char* name;
};

inline constexpr ErrorKind kErrGeneric{"error"};
inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

class Error {
 public:
  Error() : kind_(&kErrGeneric) {}
  explicit Error(std::string msg) : kind_(&kErrGeneric), msg_(std::move(msg)) {}
  Error(const ErrorKind& kind, std::string msg) : kind_(&kind), msg_(std::move(msg)) {}
  Error(const ErrorKind& kind, std::string msg, Error cause)
      : kind_(&kind), msg_(std::move(msg)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const ErrorKind& Kind() const { return *kind_; }
  const std::string& Message() const { return msg_; }
  // The error's text, as Go's err.Error() would give it.
  const std::string& What() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }

  // Typed detail: an HTTP status, a field list, a machine state...
  template <class T>
  Error&& WithDetail(T value) && {
    detail_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  Error& SetDetail(T value) & {
    detail_ = std::make_shared<std::any>(std::move(value));
    return *this;
  }
  template <class T>
  const T* Detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

 private:
  const ErrorKind* kind_;
  std::string msg_;
  std::shared_ptr<Error> cause_;
  std::shared_ptr<std::any> detail_;
};

// Is reports whether err or any error in its cause chain has the kind.
inline bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (&e->Kind() == &kind) return true;
  }
  return false;
}

// As finds the first detail of type T along the cause chain.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = e->Detail<T>()) return d;
  }
  return nullptr;
}

// Wrap keeps cause and adds context: the new message is "<msg>: <cause>",
// like Go's fmt.Errorf("msg: %w", err).
inline Error Wrap(Error cause, std::string_view msg) {
  std::string text = fmt::format("{}: {}", msg, cause.What());
  return Error(kErrGeneric, std::move(text), std::move(cause));
}

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
  // Allows `return err;` for an Error value.
  Result(Error err) : std::expected<T, Error>(std::unexpected(std::move(err))) {}
};

// Result<void> success value: `return Ok();`.
inline Result<void> Ok() { return {}; }

// Errorf builds a generic error from a fmt format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Fail turns an Error into the unexpected value of any Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

namespace detail {
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(*r);
}
inline void TakeValue(Result<void>&&) {}
template <class T>
T TakeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace orim

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (nothing for Result<void>).
#define TRY(expr)                                                   \
  __extension__({                                                                \
    auto&& orim_try_result_ = (expr);                               \
    if (!orim_try_result_)                                          \
      return ::std::unexpected(::std::move(orim_try_result_).error()); \
    ::orim::detail::TakeValue(::std::move(orim_try_result_));       \
  })
