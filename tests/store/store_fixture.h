// Shared helpers of the store tests: a private temporary folder and a
// freshly opened store inside it.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.h"

namespace orim::store::testing {

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits of a path (following links); a test failure when it
// cannot be read.
mode_t ModeOf(const std::string& path);
// Whether anything (a link included) is at the path.
bool Present(const std::string& path);

// Every event queued on the subscription, as its JSON text, in order.
std::vector<std::string> Drain(bus::Subscription& sub);
// The same, only the event types.
std::vector<std::string> DrainTypes(bus::Subscription& sub);

// The store's pools, for the tests that look beneath the typed operations:
// raw statements on the read pool or the writer, and the pools' state.
struct StoreAccess {
  static Pool* Reader(Store& st) { return st.reader_.get(); }
  static Pool* Writer(Store& st) { return st.writer_.get(); }
  static Checkpointer* Checkpoints(Store& st) { return st.checkpointer_.get(); }
  // Typed writes queued since the open, in all.
  static uint64_t Queued(Store& st) {
    std::lock_guard lock(st.jobs_mu_);
    return st.queued_;
  }
};
inline Pool* ReaderPool(Store& st) { return StoreAccess::Reader(st); }
inline Pool* WriterPool(Store& st) { return StoreAccess::Writer(st); }
// Waits until n typed writes in all have been queued on the store.
void AwaitQueued(Store& st, uint64_t n);

// Reads the first column of the first row as an integer.
int64_t QueryInt(Queryer& q, const std::string& sql);
std::string QueryText(Queryer& q, const std::string& sql);

// A test with a store opened on a fresh database.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Reopens the same database (after closing the current handle).
  void Reopen();

  TempDir dir_;
  std::string path_;
  // The clocks the store is opened with; a test that moves time sets them
  // before SetUp.
  base::Clocks* store_clocks_ = &base::RealClocks();
  std::unique_ptr<Store> st_;
  base::Context ctx_;
};

}  // namespace orim::store::testing
