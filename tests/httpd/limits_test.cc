// The server under pressure: accept failures (injected), a listener that
// stops listening, and a flood of held connections of another user under a
// low descriptor limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fakes/flood/flood.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "httpd/server.h"

namespace orim::httpd {
namespace {

using testing::RawConn;

// Log lines of a server, waitable.
class Lines {
 public:
  base::LogFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return CountLocked(part) > 0; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard g(mu_);
    return CountLocked(part);
  }
  std::string All() {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  size_t CountLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

Router Health() {
  Router r;
  (void)r.Handle("GET /health", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); });
  // A handler that needs a descriptor of its own, as the store does.
  (void)r.Handle("GET /file", [](Request&, ResponseWriter& w) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      (void)w.Reply(500, "open: " + std::to_string(errno));
      return;
    }
    ::close(fd);
    (void)w.Reply(200, "opened");
  });
  return r;
}

// Polls pred (the server offers nothing to wait on for it); false after a
// minute.
template <class Pred>
bool Eventually(Pred pred) {
  return fakes::Poll(pred, std::chrono::seconds(60));
}

ServerOptions Opts(Lines& log) {
  ServerOptions o;
  o.io_threads = 2;
  o.header_timeout = std::chrono::seconds(30);
  o.log = log.Func();
  return o;
}

int Status(RawConn& c, const std::string& target) {
  if (!c.Connected()) return -1;
  if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return -2;
  auto r = c.Read();
  return r.ok ? r.status : -3;
}

std::string TempDir() {
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

TEST(AcceptTest, EveryListenerSurvivesItsAcceptFailures) {
  struct Case {
    const char* what;
    int err;    // injected errno, or
    int throws; // 1: the reactor's system error, 2: out of memory
    std::string logged;
  } cases[] = {
      {"descriptor table full", EMFILE, 0, "accept: Too many open files"},
      {"system file table full", ENFILE, 0, "accept: Too many open files in system"},
      {"connection aborted", ECONNABORTED, 0, "accept: Software caused connection abort"},
      {"reactor failure", 0, 1, "accept: eventfd_select_interrupter: Too many open files"},
      {"out of memory", 0, 2, "accept: std::bad_alloc"},
  };
  const std::string dir = TempDir();
  for (const auto& c : cases) {
    for (const char* kind : {"tcp", "unix"}) {
      SCOPED_TRACE(std::string(c.what) + " on " + kind);
      Lines log;
      std::atomic<int> calls{0};
      ServerOptions o = Opts(log);
      o.accept_fault = [&, c]() -> int {
        if (calls.fetch_add(1) >= 3) return 0;
        if (c.throws == 1) throw std::system_error(EMFILE, std::generic_category(), "eventfd_select_interrupter");
        if (c.throws == 2) throw std::bad_alloc();
        return c.err;
      };
      Server srv(Health(), o);
      std::unique_ptr<RawConn> conn;
      if (std::string(kind) == "tcp") {
        auto b = srv.ListenTCP("127.0.0.1", 0);
        ASSERT_TRUE(b) << b.error().What();
        conn = std::make_unique<RawConn>(b->port);
      } else {
        auto b = srv.ListenUnix(dir + "/s.sock");
        ASSERT_TRUE(b) << b.error().What();
        conn = std::make_unique<RawConn>(dir + "/s.sock");
      }
      EXPECT_EQ(Status(*conn, "/health"), 200) << log.All();
      EXPECT_TRUE(log.WaitFor("accepting again after 3 failed accepts")) << log.All();
      // Three failures in a row: logged once at once, the rest counted.
      EXPECT_EQ(log.Count(c.logged), 1u) << log.All();
      EXPECT_LE(log.Count("accept:"), 2u) << log.All();
      srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(AcceptTest, WaitReportsAListenerThatStopsListening) {
  Lines log;
  Server srv(Health(), Opts(log));
  auto b = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  const int fd = fakes::ListeningFD(b->port);
  ASSERT_GE(fd, 0);
  Result<void> waited = Ok();
  std::thread waiter([&] { waited = srv.Wait(base::Context()); });
  // Shut down under the server's feet: its accept fails and no retry helps.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().What().find("tcp 127.0.0.1:" + std::to_string(b->port) + " stopped listening"),
            std::string::npos)
      << waited.error().What();
  EXPECT_EQ(log.Count("stopped listening"), 1u) << log.All();

  // A server that shuts down, or a caller that stops waiting, is no error.
  Server other(Health(), Opts(log));
  ASSERT_TRUE(other.ListenTCP("127.0.0.1", 0));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_TRUE(other.Wait(ctx));
  other.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(other.Wait(base::Context()));
}

TEST(FloodTest, AnotherUsersHeldConnectionsLeaveTheOwnerServed) {
  Lines log;
  ServerOptions o = Opts(log);
  // 127.0.0.2 is another local user; everyone else is this process's.
  o.peer_uid = [](const Peer& p) -> std::optional<uint32_t> {
    if (p.address == "127.0.0.2") return 65534u;
    return static_cast<uint32_t>(::geteuid());
  };
  const std::string dir = TempDir();
  fakes::SoftFileLimit low(256);
  ASSERT_TRUE(low.ok());
  Server srv(Health(), o);
  auto tcp = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(tcp) << tcp.error().What();
  auto unx = srv.ListenUnix(dir + "/s.sock");
  ASSERT_TRUE(unx) << unx.error().What();

  {
    fakes::Flood flood({tcp->port}, 1100, "127.0.0.2");
    ASSERT_GT(flood.Sent(), 0);
    // The server has taken what it takes of the flood.
    ASSERT_TRUE(Eventually([&] { return srv.Connections() >= 100; }))
        << srv.Connections();
    // The owner is served meanwhile, and a handler still opens files.
    RawConn owner(tcp->port);
    EXPECT_EQ(Status(owner, "/health"), 200) << log.All();
    EXPECT_EQ(Status(owner, "/file"), 200) << log.All();
    RawConn local(dir + "/s.sock");
    EXPECT_EQ(Status(local, "/health"), 200) << log.All();
    flood.End();
  }
  // After the flood every listener takes new connections.
  ASSERT_TRUE(Eventually([&] { return srv.Connections() <= 2; }))
      << srv.Connections();
  RawConn again(tcp->port);
  EXPECT_EQ(Status(again, "/health"), 200) << log.All();
  RawConn local(dir + "/s.sock");
  EXPECT_EQ(Status(local, "/health"), 200) << log.All();
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orim::httpd
