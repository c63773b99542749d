/*
 * Runs a throwaway PostgreSQL server in a temporary folder and hands out connection strings to it
 * over a Unix socket. The constructor does all the setup and, when a step fails, stores the reason
 * and returns with running_ still false. Tests share one server or own one, and the destructor
 * stops it before deleting its files.
 */
#include "pgcluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace orim::testing {
namespace fs = std::filesystem;

namespace {

// An empty result means that no installed version has an initdb; the constructor turns that into
// problem_.
std::string findBin() {
  std::error_code ec;
  if (!fs::is_directory("/usr/lib/postgresql", ec)) return "";
  std::string best;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb")) best = (e.path() / "bin").string();
  }
  return best;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

bool PgCluster::Required() {
  const char* v = std::getenv("ORIM_REQUIRE_REAL_ENGINE");
  return v != nullptr && std::string(v) == "1";
}

PgCluster& PgCluster::Get() {
  // Built on the first call and destroyed at normal process exit, which stops the server.
  static PgCluster c;
  return c;
}

std::unique_ptr<PgCluster> PgCluster::Own() { return std::unique_ptr<PgCluster>(new PgCluster()); }

void PgCluster::StopNow() {
  // Makes a second call do nothing, such as the destructor's after a test has stopped the server
  // itself.
  if (!running_) return;
  std::string prefix = as_nobody_ ? "runuser -u nobody -- " : "";
  // Immediate mode cuts sessions off without a clean shutdown, and -w waits until the server is
  // down.
  run(fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop >/dev/null 2>&1", prefix, bin_, dir_));
  running_ = false;
}

PgCluster::PgCluster() {
  bin_ = findBin();
  if (bin_.empty()) {
    problem_ = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
    return;
  }
  char tmpl[] = "/tmp/orim-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  sock_ = dir_ + "/sock";
  fs::create_directory(sock_);
  // PostgreSQL refuses to run as root, so root hands both folders to nobody and runs the tools as
  // that user.
  as_nobody_ = ::geteuid() == 0;
  std::string prefix;
  if (as_nobody_) {
    struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
      problem_ = "no user nobody to run PostgreSQL as";
      return;
    }
    ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
    ::chown(sock_.c_str(), pw->pw_uid, pw->pw_gid);
    prefix = "runuser -u nobody -- ";
  }
  std::string log = dir_ + "/log";
  auto hba = [&] {
    // One role signs in with a password; every other one is trusted.
    std::string path = dir_ + "/data/pg_hba.conf";
    std::ifstream in(path);
    std::stringstream rest;
    rest << in.rdbuf();
    // The first matching line of pg_hba.conf decides, so the password rule goes before initdb's
    // trust lines. The old text is read in full before this open truncates the file.
    std::ofstream(path) << "local all pwuser scram-sha-256\n" << rest.str();
  };
  if (run(fmt::format("{}{}/initdb -D {}/data -A trust -U orim -E UTF8 --no-locale >{}/initdb.out 2>&1", prefix,
                      bin_, dir_, dir_)) != 0) {
    problem_ = "initdb failed; see " + dir_ + "/initdb.out";
    return;
  }
  hba();
  // The empty listen_addresses turns TCP off, and -w returns once the server accepts connections.
  // Without fsync a crash could lose data, which does not matter here.
  if (run(fmt::format("{}{}/pg_ctl -D {}/data -l {} -w -o \"-c listen_addresses='' -k {} -c fsync=off\" start "
                      ">/dev/null 2>&1",
                      prefix, bin_, dir_, log, sock_)) != 0) {
    problem_ = "pg_ctl start failed; see " + log;
    return;
  }
  running_ = true;
  PGconn* c = PQconnectdb(Conninfo("postgres").c_str());
  PGresult* r = PQexec(c, "CREATE ROLE pwuser LOGIN SUPERUSER PASSWORD 'pw-Secret'");
  PQclear(r);
  PQfinish(c);
}

// Carries no password, so the caller has to supply it.
std::string PgCluster::PasswordConninfo(const std::string& db) const {
  return fmt::format("host={} user=pwuser dbname={}", sock_, db);
}

PgCluster::~PgCluster() {
  StopNow();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PgCluster::Conninfo(const std::string& db) const {
  return fmt::format("host={} user=orim dbname={}", sock_, db);
}

std::string PgCluster::NewDatabase() {
  // Counts up from one call to the next, so each database gets a fresh name within this server.
  std::string name = fmt::format("t{}", ++next_);
  PGconn* c = PQconnectdb(Conninfo("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied first, because PQfinish frees the text; the result's message below is copied before
    // PQclear for the same reason.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(msg);
  }
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(msg);
  return Conninfo(name);
}

}  // namespace orim::testing
