// A release bucket for tests and benchmarks: HTTPS on 127.0.0.1 with a
// certificate issued by a test CA made when the bucket starts (clients trust
// it only through their TLS setting), serving the files of a folder by path,
// with scripted answers per path (a status, a redirect, a wrong declared
// length, a cut or stalled body) and a log of the paths asked for.
//
// Test helper tests/fakes/bucket: a release bucket over HTTPS with a test CA, scripted answers and a request
// log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orim::fakes {

// A CA and a server certificate for 127.0.0.1 and localhost, in a temp folder.
struct TestCA {
  std::string dir, ca_cert, cert, key;
  static TestCA Make();  // aborts the program when openssl fails
  void Remove() const;
};

// What the bucket answers for one path instead of the file.
struct Script {
  int status = 200;
  std::string location;          // sent as Location (redirects)
  std::optional<std::string> body;  // instead of the file's content
  int64_t declared = -1;         // Content-Length to announce; -1: the body's length
  int64_t send = -1;             // bytes of the body to send before closing; -1: all
  bool chunked = false;          // no Content-Length, chunked body
  int64_t stall_after = -1;      // send this many bytes, then wait for Release()
};

class Bucket {
 public:
  // Serves the files below root ("/a/b" is root/a/b).
  explicit Bucket(std::string root);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  const std::string& Root() const { return root_; }
  // Writes root/rel (folders made as needed).
  void Put(const std::string& rel, const std::string& content) const;
  // "https://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path = "") const;
  // The CA file that clients trust.
  const std::string& CAFile() const { return ca_.ca_cert; }

  void Set(const std::string& path, Script s);
  void Clear();
  // The paths of the requests served so far, in order.
  std::vector<std::string> Log() const;
  // The User-Agent of the last request.
  std::string LastUserAgent() const;
  void ClearLog();
  // Waits until a stalled answer has sent its bytes; Release lets stalled
  // answers end (the connection is closed).
  void WaitStalled();
  void Release();

 private:
  void Accept();
  void Serve(int fd);

  std::string root_;
  TestCA ca_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  bool stop_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> log_;
  std::string last_ua_;
  int stalled_ = 0;
  bool released_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

}  // namespace orim::fakes
