#include "secrets/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::secrets {
namespace {

constexpr size_t kMaxKeyFile = 4096;
constexpr char kBadKey[] = "Fernet key must be 32 url-safe base64-encoded bytes";

// An open failure; a symbolic link at the path is named as such.
Error OpenError(const std::string& path, Error err) {
  if (base::PathErrorCode(err) == ELOOP) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::PathErr("open", path, ELOOP, "is a symbolic link");
    }
  }
  return err;
}

// The permission warning: only the owner should reach the key.
std::string PermissionWarning(const std::string& path) {
  Result<void> check = winacl::Check(path);
  if (check) return "";
  return fmt::format("secret key {}; only you should have access", check.error().What());
}

}  // namespace

Result<std::string> GenerateKey() {
  SecretKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Errorf("secrets: no random bytes for a new key");
  }
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<SecretKey> DecodeKey(std::string_view text) {
  std::optional<std::string> raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return Error(kBadKey);
  SecretKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

KeyFileRead ReadKeyFile(const std::string& path) {
  KeyFileRead out;
  // O_NONBLOCK keeps a FIFO at the path from stalling the open; it does not
  // matter for a regular file.
  Result<winacl::File> opened = winacl::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!opened) {
    out.key = OpenError(path, std::move(opened).error());
    return out;
  }
  winacl::File f = std::move(*opened);
  struct stat st {};
  if (::fstat(f.Fd(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      out.key = Errorf("{} is not a regular file", path);
      return out;
    }
    out.warning = PermissionWarning(path);
  }
  std::string buf(kMaxKeyFile, '\0');
  size_t got = 0;
  while (got < kMaxKeyFile) {
    ssize_t n = ::read(f.Fd(), buf.data() + got, kMaxKeyFile - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.key = base::PathErrno("read", path, errno);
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
  std::string dir = paths::Dir(path);
  TRY(winacl::MkdirAll(dir, 0700));
  std::string text = TRY(GenerateKey());
  // An exclusive create never follows a link at the path: it fails instead.
  Result<winacl::File> opened = winacl::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return OpenError(path, std::move(opened).error());
  winacl::File f = std::move(*opened);
  if (Result<void> wrote = f.WriteAll(text + "\n"); !wrote) {
    (void)f.Close();
    ::unlink(path.c_str());
    return wrote.error();
  }
  if (Result<void> synced = f.Sync(); !synced) {
    (void)f.Close();
    return synced.error();
  }
  TRY(f.Close());
  // The new entry itself is flushed too; a folder that cannot be opened
  // for that changes nothing about the key.
  (void)winacl::SyncDir(dir);
  return DecodeKey(text);
}

}  // namespace orim::secrets
