#include "runner/features.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "decide/decide.h"
#include "json/json.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::runner {
namespace {

std::string FeaturesPath(const config::Config& cfg) { return paths::Join({cfg.DataDir, kServerFeaturesFile}); }

}  // namespace

bool ServerFeatures::HasRules(int64_t version) const {
  if (!Rules) return false;
  for (int64_t v : *Rules) {
    if (v == version) return true;
  }
  return false;
}

bool ServerFeatures::Equal(const ServerFeatures& other) const {
  return TaskTier == other.TaskTier && HasRules(1) == other.HasRules(1);
}

std::string ServerFeatures::JSON() const {
  json::Value rules;
  if (Rules) rules = json::Value(*Rules);
  auto text = json::Marshal(json::Obj{{"rules", rules}, {"task_tier", TaskTier}});
  return text ? *text : std::string();  // integers and booleans always encode
}

ServerFeatures LoadServerFeatures(const config::Config* cfg) {
  if (cfg == nullptr) return {};
  std::string data;
  {
    const int fd = ::open(FeaturesPath(*cfg).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ::close(fd);
        return {};
      }
      if (r == 0) break;
      data.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
  }
  // The file keeps the gateway's answer in the gateway's own form.
  auto body = decide::DecodeFeatures(data);
  if (!body) return {};
  ServerFeatures f;
  f.Rules = std::move(body->Rules);
  f.TaskTier = body->TaskTier;
  return f;
}

Result<void> SaveServerFeatures(const config::Config& cfg, const ServerFeatures& f) {
  const std::string path = FeaturesPath(cfg);
  TRY(winacl::MkdirAll(paths::Dir(path), 0700));
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover keeps its mode through a truncation
  TRY(winacl::WriteFile(tmp, f.JSON(), 0600));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathErrno("rename", tmp, err);
  }
  return Ok();
}

std::string RulesMarker(std::string_view owner) {
  bool keep = base::RuneCount(owner) <= 100;
  for (unsigned char c : owner) {
    if (c < 0x20 || c == '{' || c == '}' || c == '<' || c == '>') keep = false;
  }
  std::string value;
  if (keep) {
    value = base::Base64URLEncode(owner);
    while (!value.empty() && value.back() == '=') value.pop_back();
  }
  return "<orim-rules v=\"1\" owner=\"" + value + "\"/>";
}

}  // namespace orim::runner
