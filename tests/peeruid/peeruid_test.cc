/*
 * Checks the decision whether the client of a loopback TCP connection runs as the same user as the
 * server. The Windows half needs no Windows: byte builders lay out TCP tables, OwnerPID looks a
 * pid up in them, and FakeSystem serves the same tables plus a user per pid to windowsSame and
 * tcpTable while tracking open handles. The Linux half makes real connections and gives SameUser
 * both endpoints as the accepting side sees them. The last test asks the same question from inside
 * an HTTP handler, with curl as the client.
 */
#include "peeruid/peeruid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "httpd/server.h"
#include "peeruid/curl.h"

namespace orim::peeruid {
namespace {

// addr must be a literal that parses, since the result is dereferenced at once.
Endpoint EP(const char* addr, uint16_t port) { return *Endpoint::Parse(addr, port); }

// ---- the Windows form over synthetic tables ----------------------------------

void Put32LE(std::vector<uint8_t>& t, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The port is stored high byte first, unlike the other numbers: 8790 is 0x2256 and becomes 22 56.
void PutPort(std::vector<uint8_t>& t, size_t at, uint16_t port) {
  t[at] = static_cast<uint8_t>(port >> 8);
  t[at + 1] = static_cast<uint8_t>(port);
  // Filler that is not zero, so a lookup that took these bytes as part of the port would miss its
  // row.
  t[at + 2] = 0xEE;  // the unused half of the 4-byte field
  t[at + 3] = 0xEE;
}
// The address decides the width: 4 bytes for a 32-bit one, 16 for a 128-bit one. It has to suit
// the row layout, or it runs over the fields behind it.
void PutAddr(std::vector<uint8_t>& t, size_t at, const Endpoint& e) {
  for (size_t i = 0; i < e.addr.BitLen() / 8; ++i) t[at + i] = e.addr.Byte(i);
}

// One connection as its owner sees it: local is the end that belongs to pid. A loopback connection
// therefore gives two rows, with the ends swapped.
struct Row {
  Endpoint local, remote;
  uint32_t pid;
};

// claimed overrides the row count in the header without adding rows, to build a table that
// promises more than it holds. 0 means the true count.
std::vector<uint8_t> Table4(const std::vector<Row>& rows, uint32_t claimed = 0) {
  std::vector<uint8_t> t(4 + 24 * rows.size());
  Put32LE(t, 0, claimed ? claimed : static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    // The 4-byte count comes first, then 24 bytes a row, so row 1 starts at 28 and its pid is at
    // 48.
    const size_t r = 4 + 24 * i;
    Put32LE(t, r, 5);  // state
    PutAddr(t, r + 4, rows[i].local);
    PutPort(t, r + 8, rows[i].local.port);
    PutAddr(t, r + 12, rows[i].remote);
    PutPort(t, r + 16, rows[i].remote.port);
    Put32LE(t, r + 20, rows[i].pid);
  }
  return t;
}

// Same idea with 56-byte rows: here the addresses come first and the state moves to the end, just
// before the pid. Row 1 starts at 60.
std::vector<uint8_t> Table6(const std::vector<Row>& rows) {
  std::vector<uint8_t> t(4 + 56 * rows.size());
  Put32LE(t, 0, static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = 4 + 56 * i;
    PutAddr(t, r, rows[i].local);
    // The word between address and port is a scope id in the Windows layout. It is not zero here,
    // and the lookups below must match the row all the same.
    Put32LE(t, r + 16, 7);
    PutPort(t, r + 20, rows[i].local.port);
    PutAddr(t, r + 24, rows[i].remote);
    Put32LE(t, r + 40, 7);
    PutPort(t, r + 44, rows[i].remote.port);
    Put32LE(t, r + 48, 5);
    Put32LE(t, r + 52, rows[i].pid);
  }
  return t;
}

TEST(OwnerPID, Rows) {
  const Endpoint peer = EP("127.0.0.1", 50000), local = EP("127.0.0.1", 8790);
  // want is the pid whose local end is the client's address and port. In the first case row 11 has
  // port 50001 and row 22 is the server's own view with the ends swapped, so 33 is the answer.
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    bool v6;
    Endpoint peer;
    std::optional<uint32_t> want;
  } cases[] = {
      {"match after a row with the peer's address but another port",
       Table4({{EP("127.0.0.1", 50001), local, 11}, {local, peer, 22}, {peer, local, 33}}), false, peer, 33},
      {"the server's own row is not the client's", Table4({{local, peer, 22}}), false, peer, std::nullopt},
      {"pid 0", Table4({{peer, local, 0}}), false, peer, std::nullopt},
      {"more rows claimed than held", Table4({{peer, local, 33}}, 2), false, peer, std::nullopt},
      {"short table", std::vector<uint8_t>{1, 0}, false, peer, std::nullopt},
      {"empty table", Table4({}), false, peer, std::nullopt},
      {"mapped peer in the IPv4 table", Table4({{peer, local, 44}}), false, EP("::ffff:127.0.0.1", 50000), 44},
      {"IPv6", Table6({{EP("::1", 50000), EP("::1", 8790), 55}}), true, EP("::1", 50000), 55},
      {"IPv6 mapped rows", Table6({{EP("::ffff:127.0.0.1", 50000), EP("::ffff:127.0.0.1", 8790), 66}}), true,
       peer, 66},
  };
  for (const auto& c : cases) {
    const Endpoint l = c.v6 && c.peer.addr.Is6() ? EP("::1", 8790) : local;
    EXPECT_EQ(OwnerPID(c.table, c.v6, c.peer, l), c.want) << c.name;
  }
}

// A System whose answers a test scripts; it counts open handles.
class FakeSystem : public System {
 public:
  std::vector<uint8_t> table4, table6;
  // One code is used up per call. A 0 lets that call go on to the normal answer, and so does an
  // empty list.
  std::vector<uint32_t> table_codes;  // forced results, in order
  int table_calls = 0;
  std::vector<uint32_t> families;
  // A pid without an entry cannot be opened, which stands for a process that has ended.
  std::map<uint32_t, std::vector<uint8_t>> users;  // pid -> user "SID"
  std::vector<uint8_t> self_user{1, 2, 3};
  bool fail_token = false, fail_self = false;
  std::set<Handle> open;
  // Counts up and is not reset, so a closed handle's number does not come back and a second close
  // is noticed.
  Handle next = 100;
  std::map<Handle, std::vector<uint8_t>> token_user;

  uint32_t GetExtendedTcpTable(uint8_t* buf, uint32_t* size, uint32_t family) override {
    ++table_calls;
    families.push_back(family);
    const auto& t = family == kAFInet ? table4 : table6;
    if (!table_codes.empty()) {
      const uint32_t rc = table_codes.front();
      table_codes.erase(table_codes.begin());
      if (rc == 122) *size = 70000;
      if (rc != 0) return rc;
    }
    // The two-step contract of the real call: a small buffer gets 122 and the wanted size, and the
    // caller is expected to ask again.
    if (*size < t.size()) {
      *size = static_cast<uint32_t>(t.size());
      return 122;
    }
    std::memcpy(buf, t.data(), t.size());
    *size = static_cast<uint32_t>(t.size());
    return 0;
  }
  std::optional<Handle> OpenProcess(uint32_t pid) override {
    auto it = users.find(pid);
    if (it == users.end()) return std::nullopt;
    Handle h = next++;
    open.insert(h);
    // The user is noted when the process is opened and copied to the token later, so the chain
    // runs pid, process handle, token handle, user.
    proc_user[h] = it->second;
    return h;
  }
  std::optional<Handle> OpenProcessToken(Handle process) override {
    if (fail_token) return std::nullopt;
    Handle h = next++;
    open.insert(h);
    token_user[h] = proc_user[process];
    return h;
  }
  std::optional<Handle> CurrentProcessToken() override {
    if (fail_self) return std::nullopt;
    Handle h = next++;
    open.insert(h);
    token_user[h] = self_user;
    return h;
  }
  bool GetTokenUser(Handle token, uint8_t* buf, uint32_t size, uint32_t* needed) override {
    // A TokenUser buffer is larger than the first 50 bytes asked for.
    std::vector<uint8_t> v = token_user[token];
    // Padding to 80 bytes makes a 50-byte first try fail and report 80. The zeros are the same for
    // equal users, so comparing whole buffers still works.
    v.resize(80, 0);
    if (size < v.size()) {
      *needed = static_cast<uint32_t>(v.size());
      return false;
    }
    std::memcpy(buf, v.data(), v.size());
    return true;
  }
  bool EqualUserSid(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) override { return a == b; }
  void CloseHandle(Handle h) override { EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened"; }

 private:
  std::map<Handle, std::vector<uint8_t>> proc_user;
};

TEST(WindowsSame, Lookup) {
  const Endpoint peer = EP("127.0.0.1", 50000), local = EP("127.0.0.1", 8790);
  FakeSystem sys;
  sys.table4 = Table4({{peer, local, 10}, {EP("127.0.0.1", 50002), local, 20}});
  sys.table6 = Table6({{EP("::1", 50000), EP("::1", 8790), 10}});
  // Pid 10 has the same bytes as self_user and pid 20 does not, so the two IPv4 rows give one
  // match and one refusal.
  sys.users = {{10, {1, 2, 3}}, {20, {9, 9}}};
  EXPECT_TRUE(windowsSame(sys, peer, local));
  EXPECT_FALSE(windowsSame(sys, EP("127.0.0.1", 50002), local));  // another user
  EXPECT_FALSE(windowsSame(sys, EP("127.0.0.1", 50003), local));  // no row
  // Mapped addresses are IPv4 connections underneath: the lookup must read the IPv4 table, which
  // the recorded family shows.
  EXPECT_TRUE(windowsSame(sys, EP("::ffff:127.0.0.1", 50000), EP("::ffff:127.0.0.1", 8790)));
  EXPECT_EQ(sys.families.back(), kAFInet);
  EXPECT_TRUE(windowsSame(sys, EP("::1", 50000), EP("::1", 8790)));
  EXPECT_EQ(sys.families.back(), kAFInet6);
  EXPECT_TRUE(sys.open.empty());

  const int calls = sys.table_calls;
  EXPECT_FALSE(windowsSame(sys, EP("192.168.1.2", 50000), local));
  EXPECT_FALSE(windowsSame(sys, peer, EP("10.0.0.1", 8790)));
  EXPECT_EQ(sys.table_calls, calls);  // no table read for a non-loopback end

  // One step fails at a time. The check of open at the end covers these paths too: a handle
  // obtained before the failure must still be closed.
  sys.fail_token = true;
  EXPECT_FALSE(windowsSame(sys, peer, local));
  sys.fail_token = false;
  sys.fail_self = true;
  EXPECT_FALSE(windowsSame(sys, peer, local));
  sys.fail_self = false;
  sys.users.erase(10);  // the process is gone
  EXPECT_FALSE(windowsSame(sys, peer, local));
  EXPECT_TRUE(sys.open.empty());
}

TEST(TcpTable, Growth) {
  FakeSystem sys;
  // 4 + 24 * 3000 is 72004 bytes, more than the first buffer holds. The first call reports the
  // size and the second one succeeds.
  sys.table4 = Table4(std::vector<Row>(3000, Row{EP("127.0.0.1", 1), EP("127.0.0.1", 2), 1}));  // 72 KB
  auto t = tcpTable(sys, kAFInet);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), sys.table4.size());
  EXPECT_EQ(sys.table_calls, 2);

  sys.table_calls = 0;
  // A table that keeps outgrowing the buffer must not loop for ever: the sixth refusal ends it.
  // That also empties the list for the next check.
  sys.table_codes = {122, 122, 122, 122, 122, 122};
  EXPECT_FALSE(tcpTable(sys, kAFInet));
  EXPECT_EQ(sys.table_calls, 6);

  // A code other than 0 and 122 is a plain failure and gives no table.
  sys.table_codes = {87};
  EXPECT_FALSE(tcpTable(sys, kAFInet));
}

// ---- the Linux lookup --------------------------------------------------------

// A connected pair of loopback TCP sockets: the accepted end's peer and
// local endpoints are what the server would see.
struct Pair {
  int client = -1, server = -1;
  Endpoint peer, local;
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

std::unique_ptr<Pair> Connect(bool v6) {
  auto p = std::make_unique<Pair>();
  const int fam = v6 ? AF_INET6 : AF_INET;
  int ls = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one; getsockname reads it back for the connect
  // below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(listen(ls, 4), 0);
  socklen_t l2 = sizeof ss;
  getsockname(ls, reinterpret_cast<sockaddr*>(&ss), &l2);
  p->client = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen backlog, so connect returns before accept4
  // is called and one thread is enough.
  EXPECT_EQ(connect(p->client, reinterpret_cast<sockaddr*>(&ss), l2), 0);
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  p->server = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
  close(ls);
  getsockname(p->server, reinterpret_cast<sockaddr*>(&local), &ll);
  auto port = [](const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  };
  p->peer = Endpoint{*netproxy::IP::FromSockaddr(reinterpret_cast<sockaddr*>(&peer)), port(peer)};
  p->local = Endpoint{*netproxy::IP::FromSockaddr(reinterpret_cast<sockaddr*>(&local)), port(local)};
  return p;
}

TEST(SameUserLinux, Sockets) {
  for (bool v6 : {false, true}) {
    auto p = Connect(v6);
    EXPECT_TRUE(SameUser(p->peer, p->local)) << v6;
    // Both ends must match: one port off on either side finds no connection. At 65535 the cast
    // wraps to 0, which does not match either.
    EXPECT_FALSE(SameUser(Endpoint{p->peer.addr, static_cast<uint16_t>(p->peer.port + 1)}, p->local));
    EXPECT_FALSE(SameUser(p->peer, Endpoint{p->local.addr, static_cast<uint16_t>(p->local.port + 1)}));
    close(p->client);
    p->client = -1;
    // The client's end closed: at most a dying socket is left, never trusted.
    EXPECT_FALSE(SameUser(p->peer, p->local)) << v6;
  }
  EXPECT_FALSE(SameUser(EP("192.0.2.1", 5000), EP("127.0.0.1", 80)));
}

std::string Curl(const std::string& url, std::optional<uid_t> as) { return orim::testing::CurlAs(url, as); }

TEST(SameUserLinux, OverHTTP) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  httpd::Router router;
  // An address that does not parse answers "false", the same as another user.
  ASSERT_TRUE(router.Handle("GET /who", [](httpd::Request& r, httpd::ResponseWriter& w) {
    auto peer = Endpoint::Parse(r.peer.address, r.peer.port);
    auto local = Endpoint::Parse(r.peer.local_address, r.peer.local_port);
    (void)w.Reply(200, peer && local && SameUser(*peer, *local) ? "true" : "false");
  }));
  httpd::Server server(std::move(router));
  auto v4 = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  auto v6 = server.ListenTCP("::1", 0);
  ASSERT_TRUE(v6);
  const std::string u4 = "http://127.0.0.1:" + std::to_string(v4->port) + "/who";
  const std::string u6 = "http://[::1]:" + std::to_string(v6->port) + "/who";
  EXPECT_EQ(Curl(u4, std::nullopt), "true");
  EXPECT_EQ(Curl(u6, std::nullopt), "true");
  // Only root can start curl under another uid. The server then runs as uid 0, so a client with
  // uid 65534 must be refused.
  if (geteuid() == 0) {
    EXPECT_EQ(Curl(u4, 65534), "false");
    EXPECT_EQ(Curl(u6, 65534), "false");
  }
  server.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace orim::peeruid
