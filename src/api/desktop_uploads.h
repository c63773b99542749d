// What only the desktop window reaches: its chunked uploads (a folder per
// upload under run/uploads, chunks of at most 1 MiB, committed as a task
// file or an agent's avatar) and the remote-access switch, whose control
// the daemon implements (RemoteAccess).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/conversations.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace orim::api {

// The chunk and file limits of the chunked uploads.
inline constexpr int64_t kChunkSize = 1'048'576;
inline constexpr int kMaxChunks = 25;  // indexes 0..24
inline constexpr int64_t kMaxUpload = 26'214'400;
inline constexpr int kMaxLiveUploads = 8;
// An upload whose folder was not touched for longer is gone.
inline constexpr std::chrono::seconds kUploadLife{3600};

// The upload store: a folder per upload in dir, named by its id (32
// lower-case hex digits), one file per chunk ("N.part", written as
// "N.part.tmp" and renamed). Mu serialises every check-and-change.
class DesktopUploads : public Uploads {
 public:
  // The folders' ages are measured by the clocks' wall clock.
  explicit DesktopUploads(std::string dir, base::Clocks* clocks = &base::RealClocks());

  std::mutex& Mu() override { return mu_; }
  std::string path(std::string_view id) override;
  // Live: a folder touched within kUploadLife; an older one is deleted.
  bool live(const std::string& folder) override;
  Result<std::string> assemble(const std::string& folder) override;
  void remove(const std::string& folder) override;

  // The number of live uploads; stale ones and entries that are not
  // uploads are deleted. A listing error counts as none.
  int sweep();
  // Each chunk's size by index: regular "N.part" files whose N is 0..24
  // in canonical form; anything else is ignored.
  Result<std::map<int, int64_t>> chunks(const std::string& folder);
  // A new upload (under Mu): 429 while kMaxLiveUploads are live; the id.
  Result<std::string> create();
  // Stores one chunk (takes Mu itself): the new total.
  Result<int64_t> put(std::string_view id, int index, std::string_view data);

  const std::string& dir() const { return dir_; }

 private:
  base::Clocks* clocks_;
  std::string dir_;
  std::mutex mu_;
};

// The index of a chunk: 0..24 written without sign, blanks or leading
// zeros; nullopt for anything else.
std::optional<int> chunkIndex(std::string_view text);

// ---- the remote-access switch

// The switch's state as the daemon fills it.
struct RemoteState {
  bool On = false;
  std::string Bind;
  int64_t Port = 0;
  std::string URL;
  std::string Err;  // "error": the last start error
  std::vector<std::string> Addresses;

  json::Value JSON() const;
};

// The daemon's refusals of a change: the owner did not confirm it, or the
// bind address is not one remote access may bind (the daemon adds the
// address after a colon). Matched by kind through any wrapping.
inline constexpr ErrorKind kErrRemoteNotConfirmed{"remote access was not confirmed"};
inline constexpr ErrorKind kErrRemoteBadBind{"not an address remote access may bind"};

// The remote-access control (implemented by the daemon).
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  virtual api::RemoteState RemoteState() = 0;
  // bind empty: keep the address it had.
  virtual Result<api::RemoteState> SetRemote(const base::Context& ctx, bool on, const std::string& bind) = 0;
};

}  // namespace orim::api
