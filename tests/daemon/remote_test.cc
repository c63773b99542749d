// The remote-access switch with injected addresses, listener and owner's
// confirmation: what it asks, whom it signs out, what it saves, and how it
// comes back at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/remote.h"
#include "fakes/flood/flood.h"
#include "fakes/httpserver/server.h"
#include "fakes/waitfor.h"
#include "httpd/writer.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

// One GET / to host:port; the status line and body, "" when nothing answers.
std::string Get(const std::string& host, int port, const std::string& host_header) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host_header + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The owner's answer, held until the test releases it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, answer = false;
  int asked = 0;
  bool Wait(const std::string&) {
    std::unique_lock l(mu);
    ++asked;
    cv.notify_all();
    fakes::AwaitOrEnd(cv, l, [&] { return released; }, "the test's answer", std::chrono::seconds(60));
    return answer;
  }
  void Release(bool yes) {
    std::lock_guard l(mu);
    released = true;
    answer = yes;
    cv.notify_all();
  }
  void WaitAsked() {
    std::unique_lock l(mu);
    fakes::AwaitOrEnd(cv, l, [&] { return asked > 0; }, "the owner's question");
  }
};

struct Fixture {
  std::string dir;
  const fakes::DeadPort reserved;
  int port = reserved.Port();
  std::vector<std::string> lan{"127.0.0.2"};
  std::vector<std::string> asked, logs, hosts;
  std::mutex mu;
  bool yes = true;
  int revoked = 0;

  Fixture() {
    char tmpl[] = "/tmp/remote-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Fixture() { fs::remove_all(dir); }

  RemoteOptions Opts() {
    RemoteOptions o;
    o.DataDir = dir;
    o.Port = port;
    o.Confirm = [this](const std::string& url) {
      std::lock_guard l(mu);
      asked.push_back(url);
      return yes;
    };
    o.Addrs = [this] { return lan; };
    o.Handler = [this](std::string_view bind_host) {
      {
        std::lock_guard l(mu);
        hosts.emplace_back(bind_host);
      }
      return httpd::Handler([](httpd::Request&, httpd::ResponseWriter& w) { (void)httpd::ReplyJSON(w, 200, "\"api\""); });
    };
    o.RevokeOthers = [this](const base::Context&) -> Result<void> {
      std::lock_guard l(mu);
      ++revoked;
      return Ok();
    };
    o.Log = [this](std::string_view line) {
      std::lock_guard l(mu);
      logs.emplace_back(line);
    };
    return o;
  }
  std::string File() const {
    std::stringstream s;
    s << std::ifstream(dir + "/remote-access.json").rdbuf();
    return s.str();
  }
  void Save(const std::string& text) const { std::ofstream(dir + "/remote-access.json") << text; }
  bool Logged(const std::string& line) {
    std::lock_guard l(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
};

base::Context ctx;

TEST(RemoteAddresses, LANAddressesAndURLs) {
  std::vector<InterfaceAddr> in = {
      {false, false, "192.168.1.5"},     // interface down
      {true, true, "10.0.0.9"},          // loopback interface
      {true, false, "127.0.0.3"},        // loopback address
      {true, false, "169.254.3.4"},      // link-local
      {true, false, "224.0.0.251"},      // multicast
      {true, false, "0.0.0.0"},          // unspecified
      {true, false, "fe80::1"},          // link-local
      {true, false, "ff02::1"},          // multicast
      {true, false, ""},                 // another family
      {true, false, "192.168.1.20"},
      {true, false, "2001:0db8:0:0:0:0:0:1"},
      {true, false, "192.168.1.20"},     // again
  };
  EXPECT_EQ(LANAddresses(in), (std::vector<std::string>{"192.168.1.20", "2001:db8::1"}));
  EXPECT_EQ(AddressURL("2001:db8::1", 8790), "http://[2001:db8::1]:8790/");
  EXPECT_EQ(AddressURL("192.168.1.20", 8790), "http://192.168.1.20:8790/");
  EXPECT_EQ(ListenAddress("::1", 1), "[::1]:1");
}

TEST(RemoteSwitch, OnOffAndWhatItAsks) {
  Fixture f;
  Remote r(f.Opts());
  auto s0 = r.RemoteState();
  EXPECT_FALSE(s0.On);
  EXPECT_EQ(s0.Bind, "127.0.0.1");
  EXPECT_EQ(s0.Port, f.port);
  EXPECT_EQ(s0.Addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  // An empty bind asks for the current one, 127.0.0.1.
  auto s = r.SetRemote(ctx, true, "");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_TRUE(s->On);
  EXPECT_EQ(f.asked, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(f.port) + "/"});
  EXPECT_EQ(s->URL, f.asked[0]);
  EXPECT_EQ(r.URL(), f.asked[0]);
  EXPECT_EQ(f.hosts, std::vector<std::string>{""});
  EXPECT_EQ(f.revoked, 1);
  EXPECT_NE(Get("127.0.0.1", f.port, "127.0.0.1").find("\r\n\r\n\"api\""), std::string::npos);
  EXPECT_EQ(f.File(), R"({"on":true,"bind":"127.0.0.1"})");
  struct stat st;
  ASSERT_EQ(::stat((f.dir + "/remote-access.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already on there: no question, nobody signed out.
  ASSERT_TRUE(r.SetRemote(ctx, true, "127.0.0.1"));
  EXPECT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.revoked, 1);

  // Moving to the LAN address: asked, signed out, the old listener gone,
  // the new one serving with the address as an extra host.
  s = r.SetRemote(ctx, true, "127.0.0.2");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_TRUE(s->On);
  EXPECT_EQ(s->URL, "http://127.0.0.2:" + std::to_string(f.port) + "/");
  EXPECT_EQ(f.hosts.back(), "127.0.0.2");
  EXPECT_EQ(f.revoked, 2);
  EXPECT_EQ(Get("127.0.0.1", f.port, "x"), "");
  EXPECT_NE(Get("127.0.0.2", f.port, "127.0.0.2").find("api"), std::string::npos);

  // Off, and off again: each signs out and rewrites the file.
  s = r.SetRemote(ctx, false, "ignored");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->On);
  EXPECT_EQ(s->URL, "");
  EXPECT_EQ(Get("127.0.0.2", f.port, "x"), "");
  EXPECT_EQ(f.File(), R"({"on":false,"bind":"127.0.0.2"})");
  fs::remove(f.dir + "/remote-access.json");
  ASSERT_TRUE(r.SetRemote(ctx, false, ""));
  EXPECT_EQ(f.revoked, 4);
  EXPECT_EQ(f.File(), R"({"on":false,"bind":"127.0.0.2"})");
  EXPECT_TRUE(f.Logged("remote access: off"));
}

TEST(RemoteSwitch, Refusals) {
  {
    Fixture f;
    f.yes = false;
    Remote r(f.Opts());
    auto s = r.SetRemote(ctx, true, "127.0.0.2");
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), api::kErrRemoteNotConfirmed));
    EXPECT_EQ(s.error().What(), "remote access was not confirmed");
    EXPECT_EQ(f.revoked, 0);
    EXPECT_FALSE(fs::exists(f.dir + "/remote-access.json"));

    auto bad = r.SetRemote(ctx, true, "10.9.9.9");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), api::kErrRemoteBadBind));
    EXPECT_EQ(bad.error().What(), "not an address remote access may bind: \"10.9.9.9\"");
    EXPECT_EQ(f.asked.size(), 1u);  // the bad address was not asked about
  }
  {
    Fixture f;
    RemoteOptions o = f.Opts();
    o.Confirm = nullptr;  // a program without a dialog can never turn it on
    Remote r(o);
    auto s = r.SetRemote(ctx, true, "");
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), api::kErrRemoteNotConfirmed));
  }
  {
    // The port is taken: no error, but off with the reason, and saved off.
    Fixture f;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    Remote r(f.Opts());
    auto s = r.SetRemote(ctx, true, "127.0.0.1");
    ::close(fd);
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_FALSE(s->On);
    EXPECT_TRUE(s->Err.starts_with("could not listen on 127.0.0.1:" + std::to_string(f.port) + ": ")) << s->Err;
    EXPECT_EQ(f.File(), R"({"on":false,"bind":"127.0.0.1"})");
    EXPECT_TRUE(f.Logged("remote access: " + s->Err));
  }
}

TEST(RemoteSwitch, AListenerThatDiesLeavesItOff) {
  Fixture f;
  Remote r(f.Opts());
  ASSERT_TRUE(r.SetRemote(ctx, true, "127.0.0.1"));
  const int fd = fakes::ListeningFD(static_cast<uint16_t>(f.port));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  (void)fakes::WaitFor([&] { return !r.RemoteState().On; }, std::chrono::seconds(10), "remote access off");
  auto s = r.RemoteState();
  EXPECT_FALSE(s.On);
  EXPECT_TRUE(s.Err.starts_with("remote access: ")) << s.Err;
  EXPECT_EQ(r.URL(), "");
  // The saved setting stays on, so the next start restores it.
  EXPECT_EQ(f.File(), R"({"on":true,"bind":"127.0.0.1"})");
}

TEST(RemoteRestore, AtStart) {
  {
    // Off or missing: nothing.
    Fixture f;
    Remote r(f.Opts());
    r.Restore();
    f.Save(R"({"on":false,"bind":"127.0.0.2"})");
    r.Restore();
    EXPECT_FALSE(r.RemoteState().On);
    EXPECT_TRUE(f.asked.empty());
  }
  {
    // A saved address this computer no longer has.
    Fixture f;
    f.Save(R"({"on":true,"bind":"192.168.7.7"})");
    Remote r(f.Opts());
    r.Restore();
    auto s = r.RemoteState();
    EXPECT_FALSE(s.On);
    EXPECT_EQ(s.Err, "the saved address 192.168.7.7 is no longer this computer's");
    EXPECT_TRUE(f.Logged("remote access: the saved address 192.168.7.7 is gone; staying off"));
    EXPECT_EQ(f.File(), R"({"on":false,"bind":"192.168.7.7"})");
  }
  {
    // 127.0.0.1 (or an empty bind) comes back without asking.
    Fixture f;
    f.Save(R"({"on":true,"bind":""})");
    Remote r(f.Opts());
    r.Restore();
    EXPECT_TRUE(r.RemoteState().On);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(f.revoked, 0);
  }
  {
    // Without a dialog a LAN address is turned off; 127.0.0.1 still comes back.
    Fixture f;
    f.Save(R"({"on":true,"bind":"127.0.0.2"})");
    RemoteOptions o = f.Opts();
    o.Confirm = nullptr;
    {
      Remote r(o);
      r.Restore();
      (void)fakes::WaitFor([&] { return f.Logged("remote access: not confirmed for 127.0.0.2 at start; off"); },
                           std::chrono::seconds(10), "the refusal's log line");
    }
    EXPECT_TRUE(f.Logged("remote access: not confirmed for 127.0.0.2 at start; off"));
    EXPECT_EQ(f.File(), R"({"on":false,"bind":"127.0.0.2"})");
  }
}

TEST(RemoteRestore, TheOwnersAnswerComesLater) {
  {
    // Asked outside the lock: the state can be read and Restore returned.
    Fixture f;
    f.Save(R"({"on":true,"bind":"127.0.0.2"})");
    Latch latch;
    RemoteOptions o = f.Opts();
    o.Confirm = [&](const std::string& url) { return latch.Wait(url); };
    Remote r(o);
    r.Restore();
    latch.WaitAsked();
    EXPECT_FALSE(r.RemoteState().On);
    latch.Release(true);
    (void)fakes::WaitFor([&] { return r.RemoteState().On; }, std::chrono::seconds(10), "remote access on");
    EXPECT_TRUE(r.RemoteState().On);
    EXPECT_EQ(r.RemoteState().Bind, "127.0.0.2");
  }
  {
    // The owner changed the setting while the dialog was open: the late
    // yes is ignored.
    Fixture f;
    f.Save(R"({"on":true,"bind":"127.0.0.2"})");
    Latch latch;
    RemoteOptions o = f.Opts();
    o.Confirm = [&](const std::string& url) { return latch.Wait(url); };
    Remote r(o);
    r.Restore();
    latch.WaitAsked();
    ASSERT_TRUE(r.SetRemote(ctx, false, ""));
    latch.Release(true);
    r.Shutdown();
    EXPECT_FALSE(r.RemoteState().On);
    EXPECT_EQ(f.File(), R"({"on":false,"bind":"127.0.0.1"})");
  }
  {
    // A yes after the shutdown starts nothing.
    Fixture f;
    f.Save(R"({"on":true,"bind":"127.0.0.2"})");
    Latch latch;
    RemoteOptions o = f.Opts();
    o.Confirm = [&](const std::string& url) { return latch.Wait(url); };
    Remote r(o);
    r.Restore();
    latch.WaitAsked();
    std::thread stopper([&] { r.Shutdown(); });
    // Mostly the yes comes after the shutdown began; either order must end
    // with nothing listening and nothing started afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    latch.Release(true);
    stopper.join();
    EXPECT_FALSE(r.RemoteState().On);
    EXPECT_EQ(Get("127.0.0.2", f.port, "x"), "");
    EXPECT_FALSE(r.SetRemote(ctx, true, "127.0.0.1").value().On);
  }
}

}  // namespace
}  // namespace orim::daemon
