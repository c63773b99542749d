#include "secrets/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"

namespace orim::secrets {
namespace {

constexpr size_t kMaxKeyFile = 4096;
constexpr char kBadKey[] = "Fernet key must be 32 url-safe base64-encoded bytes";

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error(kErrKeyFileNotExist, std::move(msg));
  return Error(std::move(msg));
}

// The text of an open failure; a symbolic link at the path is named as such.
Error OpenError(const std::string& path, int err) {
  if (err == ELOOP) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(fmt::format("open {}: is a symbolic link", path));
    }
  }
  return PathError("open", path, err);
}

// The permission warning: the key should be reachable by its owner alone.
std::string PermissionWarning(const std::string& path, const struct stat& st) {
  std::vector<std::string> findings;
  if (st.st_uid != ::geteuid()) findings.push_back("it belongs to another user");
  if ((st.st_mode & 077) != 0) {
    findings.push_back(fmt::format("its mode {:04o} lets other accounts read or change it",
                                   st.st_mode & 07777));
  }
  if (findings.empty()) return "";
  return fmt::format("secret key {}: {}; only you should have access", path,
                     base::Join(findings, "; "));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Close reports the close failure; the descriptor is gone either way.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Result<void> MkdirAllPrivate(const std::string& dir) {
  if (dir.empty() || dir == ".") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) TRY(MkdirAllPrivate(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, err);
  }
  return Ok();
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> GenerateKey() {
  SecretKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Errorf("secrets: no random bytes for a new key");
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<SecretKey> DecodeKey(std::string_view text) {
  std::optional<std::string> raw = Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return Error(kBadKey);
  SecretKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

KeyFileRead ReadKeyFile(const std::string& path) {
  KeyFileRead out;
  // O_NONBLOCK keeps a FIFO at the path from stalling the open; it does not
  // matter for a regular file.
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) {
    out.key = OpenError(path, errno);
    return out;
  }
  Fd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      out.key = Errorf("{} is not a regular file", path);
      return out;
    }
    out.warning = PermissionWarning(path, st);
  }
  std::string buf(kMaxKeyFile, '\0');
  size_t got = 0;
  while (got < kMaxKeyFile) {
    ssize_t n = ::read(fd.get(), buf.data() + got, kMaxKeyFile - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.key = PathError("read", path, errno);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  out.key = DecodeKey(buf);
  return out;
}

Result<SecretKey> WriteNewKey(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  TRY(MkdirAllPrivate(dir));
  std::string text = TRY(GenerateKey());
  // O_EXCL with O_CREAT never follows a link at the path: it fails instead.
  int raw_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw_fd < 0) return OpenError(path, errno);
  Fd fd(raw_fd);
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      fd.Close();
      ::unlink(path.c_str());
      return PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    fd.Close();
    return PathError("sync", path, err);
  }
  if (int err = fd.Close(); err != 0) return PathError("close", path, err);
  SyncDir(dir);
  return DecodeKey(text);
}

}  // namespace orim::secrets
