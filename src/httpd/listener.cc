#include "httpd/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/log.h"

namespace orim::httpd::detail {

namespace {

// Whether an accepted descriptor lies within the reserve below the soft
// descriptor limit. Descriptors are handed out lowest first, so the number
// of a new one is a floor of how many are open: a flood climbs towards the
// limit, and what it may not take stays free for everything else.
bool NearDescriptorLimit(int fd) {
  struct rlimit rl {};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve = std::clamp<rlim_t>(rl.rlim_cur / 4, 64, 4096);
  return static_cast<rlim_t>(fd) + reserve >= rl.rlim_cur;
}

// Admits an accepted connection of the user uid (nullopt: unknown) and
// starts it, or closes it at once (see server.h: the owner first).
template <class Stream, class... TLS>
void Admit(const std::shared_ptr<Shared>& sh, base::Pool* pool, Stream stream, Peer peer,
           std::optional<uint32_t> uid, TLS&&... tls_cfg) {
  const bool owner = uid && (*uid == ::geteuid() || *uid == 0);
  std::optional<uint32_t> counted;
  {
    std::lock_guard l(sh->mu);
    bool take = !sh->closing.load();
    if (take && !owner) {
      const int fd = Lowest(stream).socket().native_handle();
      take = sh->conns.size() < sh->opts.max_connections && !NearDescriptorLimit(fd);
      if (take && uid) {
        std::size_t& held = sh->per_uid[*uid];
        take = held < sh->opts.max_per_uid;
        if (take) {
          ++held;
          counted = uid;
        } else if (held == 0) {
          sh->per_uid.erase(*uid);
        }
      }
    }
    if (!take) {
      CloseSocket(stream);
      return;
    }
  }
  StartConnection(sh, pool, std::move(stream), std::move(peer), counted, std::forward<TLS>(tls_cfg)...);
}

std::optional<uint32_t> TCPUser(const Shared& sh, const Peer& p) {
  if (!sh.opts.peer_uid) return std::nullopt;
  return sh.opts.peer_uid(p);
}

std::string EndpointAddress(const tcp::endpoint& ep) { return ep.address().to_string(); }

asio::awaitable<void> Backoff(asio::io_context& ioc, std::chrono::milliseconds d) {
  asio::steady_timer t(ioc, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Listening and accepted sockets are close-on-exec from the moment they
// exist: a child started meanwhile (a tool, ffmpeg) would otherwise keep the
// port bound after the server is gone, or a connection open after it closed
// it. Asio opens and accepts without asking for that, so both are done here.
template <class Acceptor>
void OpenListener(Acceptor& acc, const typename Acceptor::protocol_type& proto, error_code& ec) {
  const int fd = ::socket(proto.family(), proto.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, proto.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acc.assign(proto, fd, ec);
  if (ec) ::close(fd);
}

// One connection from acc, owned by ex. Errors a client causes by leaving
// early are skipped, as asio's own accept skips them.
template <class Acceptor>
asio::awaitable<typename Acceptor::protocol_type::socket> AcceptOne(Acceptor& acc, asio::io_context& ex,
                                                                     error_code& ec) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    const int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(ex);
      s.assign(acc.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return s;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      co_await acc.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Socket(ex);
    } else if (e != EINTR && e != ECONNABORTED && e != EPROTO) {
      ec = error_code(e, boost::system::system_category());
      co_return Socket(ex);
    }
  }
}

// Whether a listening socket still listens (a closed, shut down or broken
// socket does not, and no retry brings it back).
template <class Acceptor>
bool Listening(Acceptor& acc) {
  if (!acc.is_open()) return false;
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(acc.native_handle(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0) {
    return errno != EBADF && errno != ENOTSOCK;
  }
  return on != 0;
}

// The accept loop of one listener. No error ends it: a failed accept
// (EMFILE and the like, or an exception from the reactor) backs off from
// 5 ms up to 500 ms and tries again; the failure is logged at once, then
// at most once per kAcceptLogInterval with the count of those left
// unlogged. Only a socket that no longer listens ends it, reported to Wait.
template <class Acceptor, class OnAccept>
void AcceptLoop(std::shared_ptr<Shared> sh, std::shared_ptr<Acceptor> acc, std::string where, OnAccept on_accept) {
  using Socket = typename Acceptor::protocol_type::socket;
  asio::co_spawn(
      sh->Main(),
      [sh, acc, where, on_accept]() -> asio::awaitable<void> {
        constexpr std::chrono::milliseconds kFirst{5}, kMost{500};
        std::chrono::milliseconds backoff = kFirst;
        std::optional<base::Clock::time_point> logged;  // the last failure logged
        std::size_t unlogged = 0, failures = 0;
        for (;;) {
          error_code ec;
          std::string failure;
          std::optional<Socket> sock;
          try {
            if (sh->opts.accept_fault) {
              if (int e = sh->opts.accept_fault(); e != 0) ec = error_code(e, boost::system::system_category());
            }
            if (!ec) {
              sock.emplace(co_await AcceptOne(*acc, sh->Next(), ec));
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
          if (sh->closing.load()) co_return;
          if (!ec && failure.empty()) {
            try {
              on_accept(std::move(*sock));
            } catch (const std::exception& e) {
              // The connection's own trouble (reset before it was set up).
              base::Logf(sh->opts.log, "{}: accepted connection: {}", sh->opts.name, e.what());
            }
            if (failures > 0) {
              base::Logf(sh->opts.log, "{}: accepting again after {} failed accepts", sh->opts.name, failures);
            }
            backoff = kFirst;
            logged.reset();
            unlogged = failures = 0;
            continue;
          }
          if (failure.empty()) failure = ec.message();
          if (!Listening(*acc)) {
            base::Logf(sh->opts.log, "{}: {} stopped listening: {}", sh->opts.name, where, failure);
            sh->Fail(Errorf("{} stopped listening: {}", where, failure));
            co_return;
          }
          ++failures;
          const auto now = base::Clock::now();
          if (!logged || now - *logged >= kAcceptLogInterval) {
            if (unlogged > 0) {
              base::Logf(sh->opts.log, "{}: accept: {} ({} more failed accepts since the last report)", sh->opts.name,
                         failure, unlogged);
            } else {
              base::Logf(sh->opts.log, "{}: accept: {}", sh->opts.name, failure);
            }
            logged = now;
            unlogged = 0;
          } else {
            ++unlogged;
          }
          co_await Backoff(sh->Main(), backoff);
          backoff = std::min(backoff * 2, kMost);
        }
      },
      asio::detached);
}

Result<std::shared_ptr<tcp::acceptor>> BindTCP(asio::io_context& ioc, std::string_view address, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return Errorf("listen: bad address \"{}\"", address);
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint ep(addr, port);
  OpenListener(*acc, ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  return acc;
}

Peer TCPPeer(const tcp::socket& s) {
  Peer p;
  p.kind = Peer::Kind::kTCP;
  error_code ec;
  auto r = s.remote_endpoint(ec);
  if (!ec) {
    p.address = EndpointAddress(r);
    p.port = r.port();
  }
  auto l = s.local_endpoint(ec);
  if (!ec) {
    p.local_address = EndpointAddress(l);
    p.local_port = l.port();
  }
  return p;
}

// A listening TCP socket made elsewhere, taken over as an acceptor.
Result<std::shared_ptr<tcp::acceptor>> AdoptTCP(asio::io_context& ioc, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("listen: descriptor {}: {}", fd, std::strerror(errno));
  }
  int type = 0, listening = 0;
  socklen_t tl = sizeof type, ll = sizeof listening;
  if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening == 0) {
    return Errorf("listen: descriptor {} is not a listening TCP socket", fd);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Errorf("listen: descriptor {}: {}", fd, std::strerror(errno));
  }
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  error_code ec;
  acc->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return Errorf("listen: descriptor {}: {}", fd, ec.message());
  return acc;
}

// Closes acc on the io_context its accept loop runs on.
template <class Acceptor>
void CloseOn(asio::io_context& ioc, std::shared_ptr<Acceptor> acc) {
  asio::post(ioc, [acc] {
    error_code ec;
    acc->close(ec);
  });
}

// A TCP listener stops listening before it closes: a child process
// started meanwhile holds a copy of the socket until it runs its program,
// and that copy would keep listening, and the address taken, after the
// close.
void StopAndCloseOn(asio::io_context& ioc, std::shared_ptr<tcp::acceptor> acc) {
  asio::post(ioc, [acc] {
    error_code ec;
    ::shutdown(acc->native_handle(), SHUT_RD);
    acc->close(ec);
  });
}

}  // namespace

void Listeners::onClose(std::function<void()> fn) {
  std::lock_guard l(mu_);
  closers_.push_back(std::move(fn));
}

void Listeners::Close() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard l(mu_);
    closers.swap(closers_);
  }
  for (auto& c : closers) c();
}

Result<Bound> Listeners::TCP(std::string_view address, uint16_t port) {
  auto acc = TRY(BindTCP(sh_->Main(), address, port));
  return serveTCP(std::move(acc), std::string(address));
}

Result<std::pair<std::shared_ptr<tcp::acceptor>, std::string>> Listeners::adopt(int fd) {
  auto acc = TRY(AdoptTCP(sh_->Main(), fd));
  error_code ec;
  const auto ep = acc->local_endpoint(ec);
  if (ec) {
    // Not taken over after all: the caller keeps the descriptor.
    (void)acc->release(ec);
    return Errorf("listen: descriptor {}: {}", fd, ec.message());
  }
  return std::pair{std::move(acc), EndpointAddress(ep)};
}

Result<Bound> Listeners::TCPSocket(int fd) {
  auto [acc, address] = TRY(adopt(fd));
  return serveTCP(std::move(acc), address);
}

Result<Bound> Listeners::serveTCP(std::shared_ptr<tcp::acceptor> acc, const std::string& address) {
  auto sh = sh_;
  Bound b{address, acc->local_endpoint().port()};
  onClose([acc, sh] { StopAndCloseOn(sh->Main(), acc); });
  AcceptLoop(sh, acc, fmt::format("tcp {}:{}", address, b.port), [sh, pool = pool_](tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    Peer p = TCPPeer(sock);
    auto uid = TCPUser(*sh, p);
    p.tcp_uid = uid;
    Admit(sh, pool, TcpStream(std::move(sock)), std::move(p), uid);
  });
  return b;
}

Result<Bound> Listeners::TLS(std::string_view address, uint16_t port, std::shared_ptr<ssl::context> ctx,
                             std::shared_ptr<const TLSSelect> per_hello) {
  auto acc = TRY(BindTCP(sh_->Main(), address, port));
  return serveTLS(std::move(acc), std::string(address), std::move(ctx), std::move(per_hello));
}

Result<Bound> Listeners::TLSSocket(int fd, std::shared_ptr<ssl::context> ctx,
                                   std::shared_ptr<const TLSSelect> per_hello) {
  auto [acc, address] = TRY(adopt(fd));
  return serveTLS(std::move(acc), address, std::move(ctx), std::move(per_hello));
}

Result<Bound> Listeners::serveTLS(std::shared_ptr<tcp::acceptor> acc, const std::string& address,
                                  std::shared_ptr<ssl::context> ctx, std::shared_ptr<const TLSSelect> per_hello) {
  auto sh = sh_;
  Bound b{address, acc->local_endpoint().port()};
  {
    std::lock_guard l(sh->mu);
    sh->tls.push_back(ctx);
  }
  onClose([acc, sh] { StopAndCloseOn(sh->Main(), acc); });
  AcceptLoop(sh, acc, fmt::format("tls {}:{}", address, b.port),
             [sh, pool = pool_, ctx = ctx.get(), per_hello](tcp::socket sock) {
               sock.set_option(tcp::no_delay(true));
               Peer p = TCPPeer(sock);
               p.tls = true;
               auto uid = TCPUser(*sh, p);
               p.tcp_uid = uid;
               Admit(sh, pool, TlsStream(TcpStream(std::move(sock)), *ctx), std::move(p), uid, per_hello);
             });
  return b;
}

Result<Bound> Listeners::Unix(const std::string& path, unsigned mode) {
  auto sh = sh_;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("listen unix {}: exists and is not a socket", path);
    ::unlink(path.c_str());
  }
  auto acc = std::make_shared<unix_proto::acceptor>(sh->Main());
  error_code ec;
  unix_proto::endpoint ep(path);
  OpenListener(*acc, ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec && ::chmod(path.c_str(), mode) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen unix {}: {}", path, ec.message());
  onClose([acc, sh, path] {
    CloseOn(sh->Main(), acc);
    ::unlink(path.c_str());
  });
  AcceptLoop(sh, acc, "unix " + path, [sh, pool = pool_, path](unix_proto::socket sock) {
    Peer p;
    p.kind = Peer::Kind::kUnix;
    p.local_address = path;
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      p.uid = cred.uid;
      p.gid = cred.gid;
      p.pid = cred.pid;
    }
    auto uid = p.uid;
    Admit(sh, pool, UnixStream(std::move(sock)), std::move(p), uid);
  });
  return Bound{path, 0};
}

}  // namespace orim::httpd::detail
