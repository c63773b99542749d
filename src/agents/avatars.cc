// Avatars: the meaning of a stored avatar value, the default built-in
// picture, the checks of an uploaded image from its own bytes, and the
// upload files in <files>/avatars.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agents/agents.h"
#include "base/strings.h"

namespace orim::agents {

namespace {

// Resolves an agent's stored avatar text to a picture name, URL or file path, and replaces that
// text together with the file behind it. The text is empty (a default picked by id), "builtin:"
// with a number, or "upload:" with a file name that starts with the agent's id, which both the
// readers and the sweep check through UploadOwner. A new image passes SniffAvatar, then goes to a
// temporary file, a rename, the store row and last the sweep of older files. SetAvatarImage and
// setAvatarChoice hold avatarMu_ from their first change to the sweep, so they cannot interleave.
constexpr std::string_view kBuiltin = "builtin:";
constexpr std::string_view kUpload = "upload:";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The agent id of an upload file name "<id>-<32 hex>.<png|jpg|webp>", or
// none when the name has another shape.
std::optional<std::string_view> UploadOwner(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || !AllDigits(name.substr(0, dash))) return std::nullopt;
  std::string_view rest = name.substr(dash + 1);
  // 34 is 32 hex digits, the dot and at least one character of extension; the length test comes
  // first so that rest[32] and substr(33) are in range.
  if (rest.size() < 34 || rest[32] != '.') return std::nullopt;
  for (char c : rest.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string_view ext = rest.substr(33);
  if (ext != "png" && ext != "jpg" && ext != "webp") return std::nullopt;
  return name.substr(0, dash);
}

// The readers below do no bounds checks: the caller must have tested the length. The casts to
// unsigned char matter where char is signed, as a byte like 0xFF would otherwise spread ones over
// the upper bits.
uint32_t BE16(std::string_view b, size_t i) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << 8) | static_cast<unsigned char>(b[i + 1]);
}
uint32_t BE32(std::string_view b, size_t i) { return (BE16(b, i) << 16) | BE16(b, i + 2); }
uint32_t LE(std::string_view b, size_t i, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[i + k]);
  return v;
}

// Signed 64-bit sides hold any 32-bit PNG value without turning negative, so the range tests in
// SniffAvatar see the real number.
struct Size {
  int64_t w = 0, h = 0;
};

// IHDR must be the first chunk: after the 8 signature bytes come its length (8), type (12), width
// (16) and height (20), so 24 bytes are enough.
Result<Size> PNGSize(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::unexpected(AvatarFailure(422, "not a valid PNG image"));
  return Size{BE32(b, 16), BE32(b, 20)};
}

// The gaps are deliberate: C4, C8 and CC lie in the same range but are not frame headers, so
// reading a size from them would give nonsense.
bool FrameMarker(unsigned char m) {
  switch (m) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
    case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
      return true;
    default:
      return false;
  }
}

// Walks the segments from just after the two-byte start marker until a frame header gives the
// size. For example FF E0 00 10 at i = 2 has length 16, so the next marker is looked for at 2 + 16
// + 2 = 20.
Result<Size> JPEGSize(std::string_view b) {
  auto bad = [] { return std::unexpected(AvatarFailure(422, "not a valid JPEG image")); };
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return bad();
    unsigned char m = static_cast<unsigned char>(b[i + 1]);
    // A marker may be preceded by extra FF fill bytes; stepping one byte keeps the last FF as the
    // start of the marker.
    if (m == 0xFF) {
      i += 1;
      continue;
    }
    // These markers stand alone, without a length field, so the two bytes after them must not be
    // read as one.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
      continue;
    }
    uint32_t len = BE16(b, i + 2);
    if (len < 2) return bad();
    if (FrameMarker(m)) {
      // The frame holds length (i + 2), precision (i + 4), height (i + 5) and width (i + 7),
      // height first. The last byte read is i + 8, which the loop's own test of four bytes does
      // not cover.
      if (i + 9 > b.size()) return bad();
      return Size{BE16(b, i + 7), BE16(b, i + 5)};
    }
    // End of image or start of scan before any frame header means no size can follow in the
    // segment walk.
    if (m == 0xD9 || m == 0xDA) return bad();
    // The length counts its own two bytes but not the two of the marker, hence the 2.
    i += len + 2;
  }
  return bad();
}

Result<Size> WebPSize(std::string_view b) {
  auto bad = [] { return std::unexpected(AvatarFailure(422, "not a valid WebP image")); };
  // 30 bytes cover the furthest read of all three variants, so the branches need no tests of their
  // own.
  if (b.size() < 30) return bad();
  std::string_view chunk = b.substr(12, 4);
  // Lossy: the start code 9D 01 2A comes before two 16-bit fields whose low 14 bits are the size;
  // the mask drops the scaling bits.
  if (chunk == "VP8 " && static_cast<unsigned char>(b[23]) == 0x9D && static_cast<unsigned char>(b[24]) == 0x01 &&
      static_cast<unsigned char>(b[25]) == 0x2A)
    return Size{LE(b, 26, 2) & 0x3FFF, LE(b, 28, 2) & 0x3FFF};
  // Lossless: both sides are packed as 14-bit values less one. With 99 in the low bits and 49
  // above them the image is 100x50.
  if (chunk == "VP8L" && static_cast<unsigned char>(b[20]) == 0x2F) {
    uint32_t v = LE(b, 21, 4);
    return Size{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
  }
  // Extended: the canvas sides are 24-bit values less one, so the bytes FF 01 00 mean 511 + 1 =
  // 512.
  if (chunk == "VP8X") return Size{static_cast<int64_t>(LE(b, 24, 3)) + 1, static_cast<int64_t>(LE(b, 27, 3)) + 1};
  return bad();
}

}  // namespace

std::string EffectiveAvatar(const store::Agent& a) {
  if (!a.Avatar.empty()) return a.Avatar;
  // Maps ids onto 1 to 36 in a cycle: 1 gives 1, 36 gives 36 and 37 gives 1 again. Adding 36
  // before the second remainder keeps ids below 1 in range, as C++ remainders can be negative: 0
  // gives 36.
  int64_t n = ((a.ID - 1) % 36 + 36) % 36 + 1;
  return fmt::format("builtin:{}", n);
}

// Empty is valid and means the default picture. An "upload:" value is refused here, since such
// values are set by SetAvatarImage.
bool ValidAvatarChoice(std::string_view v) {
  if (v.empty()) return true;
  if (!base::HasPrefix(v, kBuiltin)) return false;
  std::string_view n = v.substr(kBuiltin.size());
  // At most two digits keeps std::stoi from overflowing, and refusing a leading zero leaves one
  // spelling per picture: "7" passes, "07" does not.
  if (!AllDigits(n) || n.size() > 2 || n[0] == '0') return false;
  int x = std::stoi(std::string(n));
  return x >= 1 && x <= 36;
}

// Empty for a built-in or default picture, and also for a malformed name or one that carries
// another agent's id.
std::string avatarFile(const store::Agent& a) {
  if (!base::HasPrefix(a.Avatar, kUpload)) return "";
  std::string_view name = std::string_view(a.Avatar).substr(kUpload.size());
  auto owner = UploadOwner(name);
  if (!owner || *owner != std::to_string(a.ID)) return "";
  return std::string(name);
}

std::optional<std::string> AvatarURL(const store::Agent& a) {
  std::string f = avatarFile(a);
  if (f.empty()) return std::nullopt;
  // The file name has a fresh random part per upload, so the URL changes with the picture and a
  // cached older one is not reused.
  return fmt::format("/api/agents/{}/avatar?v={}", a.ID, f);
}

std::string AvatarHeadMime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Type and extension come from the bytes, not from a name or header the client sent. Only the
// headers are read, the pixels are not decoded. The failures differ by status: 413 for too many
// bytes, 415 for another format, 422 for a broken header or bad dimensions.
Result<Sniffed> SniffAvatar(std::string_view data) {
  if (data.size() > kMaxAvatarBytes)
    return std::unexpected(AvatarFailure(413, fmt::format("image too large (max {} MB)", 2)));
  std::string mime = AvatarHeadMime(data);
  Size size;
  std::string ext;
  if (mime == "image/png") {
    ext = "png";
    size = TRY(PNGSize(data));
  } else if (mime == "image/jpeg") {
    ext = "jpg";
    size = TRY(JPEGSize(data));
  } else if (mime == "image/webp") {
    ext = "webp";
    size = TRY(WebPSize(data));
  } else {
    return std::unexpected(AvatarFailure(415, "only PNG, JPEG or WebP images"));
  }
  if (size.w <= 0 || size.h <= 0) return std::unexpected(AvatarFailure(422, "the image has no pixels"));
  if (size.w > kMaxAvatarSide || size.h > kMaxAvatarSide)
    return std::unexpected(AvatarFailure(
        422, fmt::format("image too big ({}x{}; max {}x{})", size.w, size.h, kMaxAvatarSide, kMaxAvatarSide)));
  return Sniffed{mime, ext};
}

std::string Service::AvatarDir() const {
  const std::string files = config::FilesFolder(Cfg);
  return files.empty() ? "" : files + "/avatars";
}

std::string Service::AvatarPath(const store::Agent& a) const {
  const std::string f = avatarFile(a), dir = AvatarDir();
  if (f.empty() || dir.empty()) return "";
  std::string p = dir + "/" + f;
  // Not through a link: the route serves only files the service wrote.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return p;
}

namespace {

// Reads errno, so it must run before any other call that could change it.
Error Errno(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Makes the folder with the mode when missing (its parents as needed).
Result<void> MakeDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (ec) return std::unexpected(Error(fmt::format("mkdir {}: {}", dir, ec.message())));
  if (::mkdir(dir.c_str(), mode) == 0) {
    // mkdir applies the umask, so a umask of 077 would turn 0750 into 0700; chmod sets the wanted
    // mode. A folder that already exists keeps its mode.
    if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(Errno("chmod", dir));
  } else if (errno != EEXIST) {
    return std::unexpected(Errno("mkdir", dir));
  }
  return {};
}

// O_EXCL makes an existing path an error instead of overwriting it. On failure a partial file can
// remain, which the caller removes.
Result<void> WriteNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(Errno("create", path));
  Result<void> out;
  if (::fchmod(fd, 0640) != 0) out = std::unexpected(Errno("chmod", path));
  size_t off = 0;
  while (out && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = std::unexpected(Errno("write", path));
      break;
    }
    // A write may take fewer bytes than asked: of 10000 bytes, 4096 written leaves 5904 for the
    // next round.
    off += static_cast<size_t>(n);
  }
  // The descriptor is closed on failure too, but a close error does not replace an earlier one.
  if (::close(fd) != 0 && out) out = std::unexpected(Errno("close", path));
  return out;
}

}  // namespace

Result<store::Agent> Service::SetAvatarImage(const base::Context& ctx, const Ref& ref, std::string_view data) {
  store::Agent a = TRY(Row(ctx, ref));
  Sniffed kind = TRY(SniffAvatar(data));
  std::string dir = AvatarDir();
  if (dir.empty()) return std::unexpected(Error("avatar: no folder for files is configured"));
  TRY(MakeDir(dir, 0750));
  // 16 bytes print as the 32 lowercase hex digits that UploadOwner requires; another length would
  // make the stored name unreadable to it.
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return std::unexpected(Error("avatar: no random bytes"));
  std::string hex;
  for (unsigned char c : rnd) hex += fmt::format("{:02x}", c);
  std::string name = fmt::format("{}-{}.{}", a.ID, hex, kind.Ext);
  std::string tmp = dir + "/." + name + ".tmp";
  std::string final_path = dir + "/" + name;
  // Held until the sweep is done; otherwise a parallel change could delete the new file before the
  // row names it.
  std::lock_guard lk(avatarMu_);
  if (auto w = WriteNew(tmp, data); !w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    Error err = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The row changes after the file is in place and before the old ones go, so a failed update
  // leaves the previous picture intact and only the new file is removed.
  auto up = Store->UpdateAgent(ctx, a.ID, store::Changes{{"avatar", std::string(kUpload) + name}});
  if (!up) {
    ::unlink(final_path.c_str());
    return std::unexpected(up.error());
  }
  removeAvatarFiles(a.ID, name);
  return *up ? **up : a;
}

Result<store::Agent> Service::setAvatarChoice(const base::Context& ctx, const store::Agent& a,
                                              const std::string& choice) {
  std::lock_guard lk(avatarMu_);
  auto up = TRY(Store->UpdateAgent(ctx, a.ID, store::Changes{{"avatar", choice}}));
  // No upload has an empty name, so keeping "" removes all of this agent's uploads.
  removeAvatarFiles(a.ID, "");
  return up ? *up : a;
}

// Both callers hold avatarMu_. Comparing the whole id keeps agent 1 from matching "12-..." names.
// Failures are ignored, as the row is already updated by then.
void Service::removeAvatarFiles(int64_t agent_id, const std::string& keep) {
  std::string dir = AvatarDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::string id = std::to_string(agent_id);
  std::vector<std::string> doomed;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto owner = UploadOwner(name);
    // Copied, because the entry's buffer may be reused by the next readdir; deleting waits until
    // the listing is finished.
    if (owner && *owner == id && name != keep) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& n : doomed) ::unlink((dir + "/" + n).c_str());
}

}  // namespace orim::agents
