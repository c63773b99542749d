// A throwaway PostgreSQL cluster for tests: initdb into a temporary folder,
// started with pg_ctl listening only on a unix socket in a folder it owns
// (no TCP), stopped and removed at the end. Run as root, the server runs as
// the unprivileged user "nobody". Without Debian's PostgreSQL the tests
// skip, unless ORIM_REQUIRE_REAL_ENGINE=1, which makes that a failure.
#pragma once

#include <memory>
#include <string>

namespace orim::testing {

class PgCluster {
 public:
  // Starts the one cluster of the test program (on first use); empty
  // Error() when it runs.
  static PgCluster& Get();
  // A cluster of the caller's own, for a test that stops it.
  static std::unique_ptr<PgCluster> Own();
  // Stops the cluster at once (pg_ctl's immediate mode): every backend
  // tells its client it is terminating and goes.
  void StopNow();
  bool Running() const { return running_; }
  const std::string& Problem() const { return problem_; }
  // Whether a missing PostgreSQL must fail rather than skip.
  static bool Required();
  // A connection string for a new, empty database.
  std::string NewDatabase();
  // Runs SQL through psql against a database (for the fixtures).
  std::string Conninfo(const std::string& db) const;
  // The same for the role "pwuser", which must sign in with the password
  // "pw-Secret".
  std::string PasswordConninfo(const std::string& db) const;
  const std::string& Socket() const { return sock_; }
  const std::string& Bin() const { return bin_; }
  ~PgCluster();

 private:
  PgCluster();
  std::string bin_, dir_, sock_;
  bool running_ = false;
  bool as_nobody_ = false;
  std::string problem_;
  int next_ = 0;
};

}  // namespace orim::testing

#define ORIM_NEED_PG()                                                            \
  do {                                                                            \
    auto& pg_ = ::orim::testing::PgCluster::Get();                                \
    if (!pg_.Running()) {                                                         \
      if (::orim::testing::PgCluster::Required()) FAIL() << pg_.Problem();        \
      GTEST_SKIP() << pg_.Problem();                                              \
    }                                                                             \
  } while (0)
