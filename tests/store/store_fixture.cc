/*
 * Gives the store tests a private folder and an opened store, and reads back what they left on
 * disk, in tables and on the bus. SetUp opens the store inside the folder, Reopen swaps the handle
 * for a new one on the same path, and TearDown closes the handle that remains. The fixture
 * declares the folder before the store, so the folder is deleted last.
 */
#include "store_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fakes/waitfor.h"

namespace orim::store::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so the template must be a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orim-store-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Present(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

void AwaitQueued(Store& st, uint64_t n) {
  (void)fakes::WaitFor([&] { return StoreAccess::Queued(st) >= n; }, std::chrono::seconds(20), "queued writes");
}

std::vector<std::string> Drain(bus::Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.C.TryRecv()) out.push_back(ev->JSON());
  return out;
}

std::vector<std::string> DrainTypes(bus::Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.C.TryRecv()) out.push_back(ev->Type());
  return out;
}

int64_t QueryInt(Queryer& q, const std::string& sql) {
  // Stays -1 when the query yields no row.
  int64_t v = -1;
  auto r = q.Query(base::Context(), sql, {}, [&](const Row& row) -> Result<bool> {
    v = row.Int(0);
    return false;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().What();
  return v;
}

std::string QueryText(Queryer& q, const std::string& sql) {
  std::string v;
  auto r = q.Query(base::Context(), sql, {}, [&](const Row& row) -> Result<bool> {
    v = row.Text(0);
    return false;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().What();
  return v;
}

void StoreTest::SetUp() {
  path_ = dir_.File("data/orim-agent.db");
  auto st = Store::Open(ctx_, path_, 4, false, store_clocks_);
  ASSERT_TRUE(st) << st.error().What();
  st_ = std::move(*st);
}

void StoreTest::TearDown() {
  if (st_) {
    auto r = st_->Close();
    EXPECT_TRUE(r) << r.error().What();
  }
}

void StoreTest::Reopen() {
  // A second handle on a path still open is refused, so the old one must close first.
  if (st_) {
    ASSERT_TRUE(st_->Close());
  }
  st_.reset();
  auto st = Store::Open(ctx_, path_, 4, false, store_clocks_);
  ASSERT_TRUE(st) << st.error().What();
  st_ = std::move(*st);
}

}  // namespace orim::store::testing
