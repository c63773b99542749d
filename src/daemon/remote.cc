#include "daemon/remote.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "json/json.h"
#include "netproxy/ip.h"
#include "winacl/winacl.h"

namespace orim::daemon {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kFile = "remote-access.json";

// Neither loopback, unspecified, link-local unicast nor multicast.
bool LANUnicast(const netproxy::IP& ip) {
  if (!ip.Valid() || ip.IsLoopback()) return false;
  if (ip.Is4()) {
    const uint8_t a = ip.Byte(0), b = ip.Byte(1);
    if (a == 0 && b == 0 && ip.Byte(2) == 0 && ip.Byte(3) == 0) return false;  // unspecified
    if (a == 169 && b == 254) return false;                                     // link-local
    if (a >= 224 && a <= 239) return false;                                     // multicast
    return true;
  }
  bool zero = true;
  for (size_t i = 0; i < 16; ++i) zero = zero && ip.Byte(i) == 0;
  if (zero) return false;                                             // unspecified
  if (ip.Byte(0) == 0xfe && (ip.Byte(1) & 0xc0) == 0x80) return false;  // fe80::/10
  if (ip.Byte(0) == 0xff) return false;                               // multicast
  return true;
}

}  // namespace

std::vector<std::string> LANAddresses(const std::vector<InterfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const InterfaceAddr& a : addrs) {
    if (!a.Up || a.Loopback || a.IP.empty()) continue;
    auto ip = netproxy::IP::Parse(a.IP);
    if (!ip || !LANUnicast(ip->WithoutZone().Unmap())) continue;
    std::string text = ip->WithoutZone().Unmap().String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<InterfaceAddr> SystemInterfaces() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    InterfaceAddr a;
    a.Up = (i->ifa_flags & IFF_UP) != 0;
    a.Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr) {
      if (auto ip = netproxy::IP::FromSockaddr(i->ifa_addr)) a.IP = ip->String();
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::string ListenAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string AddressURL(const std::string& host, int port) { return "http://" + ListenAddress(host, port) + "/"; }

Remote::Remote(RemoteOptions opts) : opts_(std::move(opts)), port_(opts_.Port < 1 ? 8790 : opts_.Port) {
  if (!opts_.Listen) {
    opts_.Listen = [](httpd::Server& s, const std::string& host, uint16_t port) { return s.ListenTCP(host, port); };
  }
  if (!opts_.Addrs) opts_.Addrs = [] { return LANAddresses(SystemInterfaces()); };
}

Remote::~Remote() { Shutdown(); }

void Remote::log(const std::string& line) const {
  if (opts_.Log) opts_.Log(line);
}

std::vector<std::string> Remote::candidates() const {
  std::vector<std::string> c{std::string(kLoopback)};
  for (std::string& a : opts_.Addrs()) {
    if (a != kLoopback) c.push_back(std::move(a));
  }
  return c;
}

bool Remote::isCandidate(const std::string& addr) const {
  auto c = candidates();
  return std::find(c.begin(), c.end(), addr) != c.end();
}

api::RemoteState Remote::stateLocked() const {
  api::RemoteState s;
  s.On = on_;
  s.Bind = bind_;
  s.Port = port_;
  s.URL = on_ ? AddressURL(bind_, port_) : std::string();
  s.Err = last_err_;
  return s;
}

api::RemoteState Remote::RemoteState() {
  api::RemoteState s;
  {
    std::lock_guard lock(mu_);
    s = stateLocked();
  }
  s.Addresses = candidates();
  return s;
}

std::string Remote::URL() {
  std::lock_guard lock(mu_);
  return on_ ? AddressURL(bind_, port_) : std::string();
}

Remote::Saved Remote::load() const {
  Saved s;
  std::ifstream in(opts_.DataDir + "/" + std::string(kFile), std::ios::binary);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::ParseJSON(text.str());
  if (!v || !v->IsObj()) return s;
  if (const json::Value* on = v->Get("on"); on && on->IsBool()) s.On = on->Bool();
  if (const json::Value* bind = v->Get("bind"); bind && bind->IsString()) s.Bind = std::string(bind->Str());
  return s;
}

void Remote::save(bool on, const std::string& bind) {
  auto text = json::Obj{{"on", on}, {"bind", bind}}.MarshalJSON();
  const std::string path = opts_.DataDir + "/" + std::string(kFile);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  auto w = text ? winacl::WriteFile(tmp, *text, 0600) : Result<void>(text.error());
  if (!w) {
    log(fmt::format("remote access: cannot save the setting: {}", w.error().What()));
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    log(fmt::format("remote access: cannot save the setting: rename {}: {}", path, err));
  }
}

Result<void> Remote::start(const std::string& addr) {
  const std::string where = ListenAddress(addr, port_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("remote access: shut down");
  }
  httpd::ServerOptions so;
  so.name = "remote";
  so.header_timeout = std::chrono::seconds(30);
  so.idle_timeout = std::chrono::seconds(120);
  so.write_timeout = std::chrono::seconds(600);
  so.conn_context = opts_.ConnContext;
  so.log = [this](std::string_view line) { log(fmt::format("remote: {}", line)); };
  httpd::Handler h = opts_.Handler ? opts_.Handler(addr == kLoopback ? std::string_view() : std::string_view(addr))
                                   : httpd::Handler([](httpd::Request&, httpd::ResponseWriter& w) {
                                       (void)httpd::ReplyStatus(w, 404);
                                     });
  httpd::Router router;
  (void)router.Handle("/", std::move(h));
  auto srv = std::make_shared<httpd::Server>(std::move(router), so);
  auto bound = opts_.Listen(*srv, addr, static_cast<uint16_t>(port_));
  std::unique_lock lock(mu_);
  bind_ = addr;
  if (!bound) {
    on_ = false;
    last_err_ = fmt::format("could not listen on {}: {}", where, bound.error().What());
    lock.unlock();
    log(fmt::format("remote access: {}", last_err_));
    srv->Shutdown(base::Clock::now());
    return Error(last_err_);
  }
  srv_ = srv;
  on_ = true;
  last_err_.clear();
  const std::string url = AddressURL(addr, port_);
  lock.unlock();
  // The watcher: a listener that stops serving by itself leaves remote
  // access off, with the reason, until the next change or start.
  tasks_.Go("remote access", [this, srv](const base::Context& ctx) {
    auto r = srv->Wait(ctx);
    if (r) return;
    log(fmt::format("remote access: {}", r.error().What()));
    std::lock_guard l(mu_);
    if (srv_ == srv) {
      on_ = false;
      last_err_ = "remote access: " + r.error().What();
    }
  });
  log(fmt::format("remote access: on at {}", url));
  return Ok();
}

void Remote::stop() {
  std::shared_ptr<httpd::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = std::move(srv_);
    srv_.reset();
    on_ = false;
  }
  if (srv) srv->Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

void Remote::revokeOthers(const base::Context& ctx) {
  if (!opts_.RevokeOthers) return;
  if (auto r = opts_.RevokeOthers(ctx); !r) {
    log(fmt::format("remote access: revoke the other sessions: {}", r.error().What()));
  }
}

Result<api::RemoteState> Remote::SetRemote(const base::Context& ctx, bool on, const std::string& bind) {
  std::lock_guard op(op_);
  bool cur_on;
  std::string cur_bind;
  {
    std::lock_guard lock(mu_);
    cur_on = on_;
    cur_bind = bind_;
  }
  if (on) {
    const std::string addr = bind.empty() ? cur_bind : bind;
    if (!isCandidate(addr)) {
      return Error(kErrGeneric, fmt::format("{}: {}", api::kErrRemoteBadBind.name, base::Quote(addr)),
                   Error(api::kErrRemoteBadBind, api::kErrRemoteBadBind.name));
    }
    if (cur_on && cur_bind == addr) return RemoteState();
    if (!opts_.Confirm || !opts_.Confirm(AddressURL(addr, port_))) {
      return Error(api::kErrRemoteNotConfirmed, api::kErrRemoteNotConfirmed.name);
    }
    stop();
    revokeOthers(ctx);
    const bool started = static_cast<bool>(start(addr));
    save(started, addr);
    return RemoteState();
  }
  stop();
  revokeOthers(ctx);
  save(false, cur_bind);
  {
    std::lock_guard lock(mu_);
    last_err_.clear();
  }
  log("remote access: off");
  return RemoteState();
}

void Remote::Restore() {
  std::unique_lock op(op_);
  Saved s = load();
  if (!s.On) return;
  const std::string addr = s.Bind.empty() ? std::string(kLoopback) : s.Bind;
  if (!isCandidate(addr)) {
    {
      std::lock_guard lock(mu_);
      last_err_ = "the saved address " + addr + " is no longer this computer's";
    }
    log(fmt::format("remote access: the saved address {} is gone; staying off", addr));
    save(false, addr);
    return;
  }
  if (addr == kLoopback) {
    if (!start(addr)) save(false, addr);
    return;
  }
  op.unlock();
  tasks_.Go("remote access confirm", [this, addr](const base::Context&) { restoreConfirmed(addr); });
}

void Remote::restoreConfirmed(const std::string& addr) {
  const bool yes = opts_.Confirm && opts_.Confirm(AddressURL(addr, port_));
  std::lock_guard op(op_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || on_) return;
  }
  Saved s = load();
  if (!s.On || s.Bind != addr) return;
  if (yes) {
    if (!isCandidate(addr) || !start(addr)) save(false, addr);
    return;
  }
  log(fmt::format("remote access: not confirmed for {} at start; off", addr));
  save(false, addr);
}

void Remote::Shutdown() {
  {
    std::lock_guard op(op_);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    stop();
  }
  tasks_.Stop();
  tasks_.Join();
}

}  // namespace orim::daemon
