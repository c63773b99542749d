// Another process that holds a database: a forked child that opens the
// store (or only takes its lock), reports on a pipe, and keeps it until the
// parent lets go.
#pragma once

#include <sys/types.h>

#include <string>

namespace orim::store::testing {

class Holder {
 public:
  enum class Mode {
    kStore,  // Store::Open on the path: the lock, the writer, the readers
    kLock,   // only the lock beside the path, as a server of another build
    kCrash,  // Store::Open, one committed task, then exit without closing
  };

  // Forks the child and waits for its report; ready() tells whether it
  // holds the database, error() what went wrong if not.
  Holder(Mode mode, const std::string& path);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // Lets the child close what it holds and waits for it to exit.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ready_ = false;
  std::string error_;
};

// Builds a database file whose schema stops at `version` (the first
// `version` migrations); above SchemaVersion() the full schema is built and
// user_version is then set to `version`.
void MakeDatabaseAt(const std::string& path, int version);

}  // namespace orim::store::testing
