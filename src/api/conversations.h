// The sub-agents' avatars as the agent routes take them: the chunked-upload
// store the desktop window's avatar commit takes its bytes from (Uploads),
// and the avatar commit handler itself, which the desktop uploads mount.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "json/json.h"

namespace orim::api {

class Server;

// The store of chunked uploads: one folder per upload id, the chunks in it
// named by their number and ".part". Callers hold Mu around path, live,
// assemble and remove.
class Uploads {
 public:
  virtual ~Uploads() = default;
  virtual std::mutex& Mu() = 0;
  // The upload's folder; empty unless the id is 32 lower-case hex digits.
  virtual std::string path(std::string_view id) = 0;
  // Whether the folder exists and was touched within the last hour (an
  // older one is removed).
  virtual bool live(const std::string& folder) = 0;
  // The chunks joined in order, or the refusal ("no chunks uploaded",
  // "chunk %d is missing", "chunk %d is short", 413 over 25 MB).
  virtual Result<std::string> assemble(const std::string& folder) = 0;
  virtual void remove(const std::string& folder) = 0;
};

// The largest avatar upload body read: 2 MiB for the image and 64 KiB
// for the form around it.
inline constexpr uint64_t kAvatarBody = 2'162'688;

// commitAvatar: POST /api/agents/{slug}/avatar/commit, the desktop
// window's chunked avatar upload: the body's upload_id names a live upload
// in u, whose joined chunks become the agent's avatar; answers the agent
// view.
Result<json::Value> commitAvatar(Server& s, Uploads& u, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace orim::api
