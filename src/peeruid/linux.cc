// The Linux lookup: ask the kernel (NETLINK_SOCK_DIAG) for the TCP socket
// whose local end is the peer and whose remote end is our side of the
// connection, and compare its owner with our effective user id.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peeruid/peeruid.h"

namespace orim::peeruid {

namespace {

void PutAddr(const netproxy::IP& ip, __be32 out[4]) {
  std::memset(out, 0, 16);
  auto* b = reinterpret_cast<uint8_t*>(out);
  const size_t n = ip.BitLen() / 8;
  for (size_t i = 0; i < n; ++i) b[i] = ip.Byte(i);
}

bool SameAddr(const netproxy::IP& ip, const __be32 got[4]) {
  const auto* b = reinterpret_cast<const uint8_t*>(got);
  const size_t n = ip.BitLen() / 8;
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != ip.Byte(i)) return false;
  }
  return true;
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The owner of the socket of exactly this connection end, when the kernel
// names one that is a live, full socket.
std::optional<uid_t> SocketOwner(const Endpoint& src, const Endpoint& dst) {
  const bool v4 = src.addr.Is4();
  FD fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  PutAddr(src.addr, msg.req.id.idiag_src);
  PutAddr(dst.addr, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers this
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel looked the connection up by these four values; check
      // that what it found is that very socket, alive and owned.
      if (d->idiag_family != (v4 ? AF_INET : AF_INET6)) return std::nullopt;
      if (ntohs(d->id.idiag_sport) != src.port || ntohs(d->id.idiag_dport) != dst.port) return std::nullopt;
      if (!SameAddr(src.addr, d->id.idiag_src) || !SameAddr(dst.addr, d->id.idiag_dst)) return std::nullopt;
      if (d->idiag_state == TCP_TIME_WAIT || d->idiag_state == TCP_LISTEN || d->idiag_inode == 0) {
        return std::nullopt;
      }
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
}

}  // namespace

std::optional<uint32_t> UserOf(const Endpoint& peer_in, const Endpoint& local_in) {
  const Endpoint peer{peer_in.addr.Unmap(), peer_in.port};
  const Endpoint local{local_in.addr.Unmap(), local_in.port};
  if (!peer.addr.IsLoopback() || !local.addr.IsLoopback()) return std::nullopt;
  if (peer.addr.Is4() != local.addr.Is4()) return std::nullopt;
  // The client's socket: its local end is the peer, its remote end is us.
  auto owner = SocketOwner(peer, local);
  if (!owner) return std::nullopt;
  return static_cast<uint32_t>(*owner);
}

bool IsSelf(uint32_t uid) { return uid == ::geteuid(); }

bool SameUser(const Endpoint& peer, const Endpoint& local) {
  auto owner = UserOf(peer, local);
  return owner && IsSelf(*owner);
}

System* WindowsSystem() { return nullptr; }

}  // namespace orim::peeruid
