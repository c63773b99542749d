/*
 * Starts a program with a chosen environment and watches it from outside: through its wait status,
 * a raw loopback request and its files under /proc. A benchmark can hand the results of TempDir,
 * FreePort and ServeEnv to Spawn, then pass the child's pid to CPUms and ProcField. Child has no
 * destructor, so Wait must be called to close the pipe and reap the process. TempDir and FreePort
 * end the whole program on failure, while the HTTP probe reports it as -1.
 */
#include "e2e_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orim::e2ebench {

int64_t MonoNS() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before the multiplication, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string TempDir(const std::string& prefix) {
  const char* parent = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root.
  std::string tmpl = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string LoadLine() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return "load average " + one + " " + five + " " + fifteen + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 (addr starts zeroed) lets the kernel choose; getsockname then reads the chosen port
  // back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::perror("bind");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// This is the child's whole environment: Spawn passes on nothing from the benchmark's own.
std::vector<std::string> ServeEnv(const std::string& dir, const std::string& data) {
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + dir + "/home",
      "TMPDIR=" + dir,
      "ORIM_AGENT_DATA_DIR=" + data,
      "ORIM_AGENT_CONFIG=" + dir + "/none.toml",
      "ORIM_AGENT_SKIP_ENGINE=1",
      "ORIM_AGENT_SKIP_BUNDLE=1",
      "ORIM_AGENT_ALLOW_NONROOT=1",
  };
}

int Child::Wait() {
  if (pid <= 0) return -1;
  // Closed before waiting, so a child that reads its stdin to the end sees end of file and can
  // exit instead of blocking both sides.
  if (stdin_fd >= 0) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A second Wait now returns -1 and Signal does nothing, so a pid the system has since reused is
  // never touched.
  pid = -1;
  // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Child::Signal(int sig) const {
  // kill with pid -1 would signal every process it may reach, hence the check.
  if (pid > 0) ::kill(pid, sig);
}

Child Spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in, const std::string& log,
            bool keep_stdin) {
  Child c;
  int in[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (keep_stdin) {
    // Close-on-exec keeps both pipe ends out of the child; only the copy dup2 puts on descriptor 0
    // survives. A write end left in the child would keep its stdin from ever ending.
    if (::pipe2(in, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must come after the open of 1: stderr then shares that open file, and both append to one log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Local copies, since the call wants mutable char pointers; the strings must not change while a
  // and e point into them.
  std::vector<std::string> argv = argv_in, env = env_in;
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  // a[0] is used as a path, with no PATH search.
  if (::posix_spawn(&c.pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (keep_stdin) {
    ::close(in[0]);
    c.stdin_fd = in[1];
  }
  return c;
}

int HTTPStatus(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the benchmark.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[512];
  // The status line may arrive in pieces, so read until its line end; the rest of the reply is not
  // needed.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 200 OK"
  if (got.size() < 12 || !got.starts_with("HTTP/1.")) return -1;
  // Offset 9 is just past "HTTP/1.1 ", and atoi stops at the space after the code.
  return std::atoi(got.c_str() + 9);
}

double CPUms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) in ")".
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the name were cut off; 14 is user time and 15 system
  // time, in clock ticks. At 100 ticks a second, 250 + 50 ticks give 3000 ms.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ten values at p = 95 give 9.5, rounded up to rank 10, the largest. p = 0 gives rank 0, raised
  // to 1, the smallest.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

long ProcField(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    // The colon makes the match exact: "Pss" does not take the "Pss_Anon:" line. atol skips the
    // blanks before the number and stops at the unit.
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

}  // namespace orim::e2ebench
