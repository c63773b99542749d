/*
 * Sends HTTP/1.1 requests through libcurl to a local MCP server, over a Unix socket when the
 * transport has a path and over plain TCP when it is empty. Stream takes an idle curl handle or
 * makes one, ties the callbacks to an Exchange on its own stack, and puts the handle back after a
 * complete transfer. RoundTrip is built on Stream and collects the body up to a limit. The pool's
 * lock covers only the list of idle handles, so transfers on one transport can run side by side.
 */
#include "mcpsock/mcpsock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/syserr.h"
#include "outbound/curllib.h"
#include "winacl/winacl.h"

namespace orim::mcpsock {

// Checks the folder before the socket, because whoever can write to the folder can replace what is
// in it.
Result<void> CheckSocket(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a/b.sock" gives "/a", "/b.sock" gives "/", and a bare "b.sock" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::PathErrno("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("MCP socket folder {} is not a plain folder", dir);
  TRY(winacl::Check(dir));
  if (::lstat(path.c_str(), &st) != 0) return base::PathErrno("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) return Errorf("{} is not a socket", path);
  return Ok();
}

namespace {

// State of one transfer, reached by the callbacks through their user pointer. The pointers are
// borrowed from Stream's frame. check_err and stopped keep what a curl result code cannot say.
struct Exchange {
  const outbound::CurlLib* curl = nullptr;
  const base::Context* ctx = nullptr;
  const std::string* path = nullptr;
  CURL* easy = nullptr;
  const StreamHandler* h = nullptr;
  std::optional<Error> check_err;
  outbound::Header header;
  bool started = false;
  bool stopped = false;
};

// Runs when curl opens a new connection, not when it reuses one, so the path is checked right
// before the connect. On failure curl reports only that it could not connect; the real reason
// waits in check_err.
curl_socket_t OnOpen(void* ud, curlsocktype, struct curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(ud);
  if (!x->path->empty()) {
    if (auto r = CheckSocket(*x->path); !r) {
      x->check_err = r.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Gets one header line per call. It has to return the full size, or curl aborts the transfer.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): start over.
    x->header.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. Trimming also removes the
  // line ending.
  if (colon != std::string_view::npos) {
    outbound::HeaderAdd(x->header, base::TrimSpace(line.substr(0, colon)),
                        std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Reports status and headers once: at the first body bytes, or after the transfer when there is no
// body. By then the headers are complete and interim responses have been dropped.
void Start(Exchange* x) {
  if (x->started) return;
  x->started = true;
  long status = 0;
  x->curl->curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
  if (x->h->OnResponse) x->h->OnResponse(static_cast<int>(status), x->header);
}

size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  Start(x);
  // Returning 0 makes curl fail with a write error; stopped tells Stream that the handler wanted
  // this.
  if (x->h->OnData && !x->h->OnData(std::string_view(p, len))) {
    x->stopped = true;
    return 0;
  }
  return len;
}

// A nonzero result aborts the transfer. Curl also calls this while no data moves, so cancellation
// is noticed on a silent connection.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->ctx->Done() ? 1 : 0;
}

}  // namespace

// Idle easy handles, each with its connection cache (there are none until
// libcurl is opened).
struct Transport::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  void Clear() {
    std::lock_guard l(mu);
    if (!idle.empty()) {
      // Can be dereferenced without a check: an idle handle exists only if libcurl was opened
      // before.
      const outbound::CurlLib* curl = *outbound::Curl();
      for (CURL* e : idle) curl->curl_easy_cleanup(e);
    }
    idle.clear();
  }
  ~Pool() { Clear(); }
};

Transport::Transport(std::string socket_path) : path_(std::move(socket_path)), pool_(std::make_unique<Pool>()) {}
Transport::~Transport() = default;

void Transport::CloseIdle() const { pool_->Clear(); }

std::unique_ptr<mcpsock::Transport> NewTransport(std::string socket_path) {
  return std::make_unique<mcpsock::Transport>(std::move(socket_path));
}

// Blocks until the transfer ends. Any HTTP status counts as success, and so does a stop asked for
// by OnData; errors are for transfers that failed.
Result<void> Transport::Stream(const base::Context& ctx, const outbound::Request& req, const StreamHandler& h) const {
  TRY(ctx.Err());
  const outbound::CurlLib& curl = *TRY(outbound::Curl());
  CURL* e = nullptr;
  {
    std::lock_guard l(pool_->mu);
    if (!pool_->idle.empty()) {
      e = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (e == nullptr) e = curl.curl_easy_init();
  if (e == nullptr) return Errorf("curl: cannot start a transfer");
  // Clears the options, and with them the pointers to the last call's Exchange, but keeps the open
  // connections, which are what the pool is for.
  curl.curl_easy_reset(e);

  Exchange x;
  x.curl = &curl;
  x.ctx = &ctx;
  x.path = &path_;
  x.easy = e;
  x.h = &h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, vs] : req.Header) {
    for (const auto& v : vs) headers = curl.curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // A name with nothing after the colon removes the header that curl would add by itself: its
  // default Accept here, and below Expect, which can hold back a larger body while waiting for a
  // 100 response.
  if (req.Header.find("Accept") == req.Header.end()) headers = curl.curl_slist_append(headers, "Accept:");
  headers = curl.curl_slist_append(headers, "Expect:");
  curl.curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  if (!path_.empty()) curl.curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, path_.c_str());
  curl.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // An empty string also turns off proxies set in the environment, which must not apply to a local
  // server.
  curl.curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl.curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Keeps curl from using signals for timeouts, which does not work well with several threads.
  curl.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl.curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(kMaxIdle));
  curl.curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl.curl_easy_setopt(e, CURLOPT_FORBID_REUSE, KeepAlive ? 0L : 1L);
  curl.curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpen);
  curl.curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl.curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // Curl calls the progress function only when this is 0.
  curl.curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl.curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl.curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.Method == "GET" && req.Body.empty()) {
    curl.curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl.curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Curl does not copy the body, so the request must stay alive until the transfer is over.
    curl.curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    // Changes only the method word: a DELETE is sent like a POST, with its body.
    if (req.Method != "POST") curl.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (auto dl = ctx.Deadline()) {
    // Rounded up and at least 1, because 0 would mean no timeout to curl: 0.4 ms left gives 1, and
    // so does a deadline already passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Clock::now()).count();
    curl.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  const CURLcode rc = curl.curl_easy_perform(e);
  // A response without a body never reaches OnWrite, so it is reported here.
  if (rc == CURLE_OK) Start(&x);
  long os_errno = 0;
  if (rc == CURLE_COULDNT_CONNECT) (void)curl.curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  // The list is detached before it is freed, since a pooled handle would otherwise keep a pointer
  // to freed memory.
  curl.curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl.curl_slist_free_all(headers);
  // A transfer stopped half way leaves its connection unusable.
  const bool reuse = rc == CURLE_OK && KeepAlive;
  {
    std::lock_guard l(pool_->mu);
    // A handle that is not pooled stays in e and is cleaned up below, outside the lock.
    if (reuse && static_cast<int>(pool_->idle.size()) < kMaxIdle) {
      pool_->idle.push_back(e);
      e = nullptr;
    }
  }
  if (e != nullptr) curl.curl_easy_cleanup(e);
  // Comes first, because curl's own code for this case is only a failed connect.
  if (x.check_err) return *x.check_err;
  if (rc == CURLE_WRITE_ERROR && x.stopped) return Ok();
  if (rc != CURLE_OK) {
    // When the context has ended, its error is more exact than curl's text about an aborted
    // callback.
    if (ctx.Done()) return ctx.Err().error();
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl.curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error(kErrDeadlineExceeded, text);
    // libcurl says only "Couldn't connect to server": say why, so a socket
    // nobody listens on can be told from a server that does not answer.
    if (!path_.empty() && os_errno == ECONNREFUSED) return base::PathErrno("dial unix", path_, ECONNREFUSED);
    if (!path_.empty() && os_errno == ENOENT) return base::PathErrno("dial unix", path_, ENOENT);
    return Error(text);
  }
  return Ok();
}

// Collects the whole response in memory through Stream's handlers.
Result<Response> Transport::RoundTrip(const base::Context& ctx, const outbound::Request& req, int64_t max_body) const {
  Response resp;
  const int64_t cap = max_body > 0 ? max_body : outbound::kDefaultMaxResponse;
  bool too_large = false;
  StreamHandler h;
  h.OnResponse = [&](int status, const outbound::Header& header) {
    resp.StatusCode = status;
    resp.Header = header;
  };
  h.OnData = [&](std::string_view d) {
    // Tested before the append, so the body never grows past the cap: with a cap of 10 and 8 bytes
    // held, 2 more fit and 3 stop the transfer.
    if (static_cast<int64_t>(resp.Body.size() + d.size()) > cap) {
      too_large = true;
      return false;
    }
    resp.Body.append(d);
    return true;
  };
  TRY(Stream(ctx, req, h));
  // Stream returns Ok when OnData stops it, so this flag is the only sign that the body is cut
  // short.
  if (too_large) {
    return Error(outbound::kErrTooLarge, fmt::format("response larger than {} bytes: response too large", cap));
  }
  return resp;
}

}  // namespace orim::mcpsock
