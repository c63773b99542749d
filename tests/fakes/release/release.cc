/*
 * Builds signed releases and serves them from memory. SetRelease writes the manifest, signs it and
 * swaps in files and answer together; Handle then serves both from the server's threads. One mutex
 * guards the answer, files, overrides and log. For each request a redirect wins over a fixed
 * reply, and that over the release routes.
 */
#include "fakes/release/release.h"

#include "base/base64.h"

namespace orim::fakes {

ReleaseFake::ReleaseFake() : cert_(TestCert::Make()) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); }, &cert_);
}

ReleaseFake::~ReleaseFake() {
  // The server was given a pointer to the certificate, so it is destroyed before the certificate
  // is removed.
  server_.reset();
  cert_.Remove();
}

std::string ReleaseFake::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

std::string ReleaseFake::Answer(const std::string& version, const std::string& manifest, const std::string& sig) {
  // Base64 lets the manifest's quotes and the binary signature sit in JSON unescaped; the version
  // goes in raw and must need no escaping.
  return R"({"version":")" + version + R"(","manifest":")" + base::Base64Encode(manifest) +
         R"(","manifest_sig":")" + base::Base64Encode(sig) + R"("})";
}

std::string ReleaseFake::SetRelease(const std::string& version, const std::map<std::string, std::string>& files) {
  std::string arts;
  for (const auto& [name, bytes] : files) {
    // orim-agent_OS_ARCH
    size_t a = name.find('_'), b = name.rfind('_');
    // For "orim-agent_linux_amd64" a is 10 and b is 16, giving os "linux" and arch "amd64".
    std::string os = name.substr(a + 1, b - a - 1), arch = name.substr(b + 1);
    if (!arts.empty()) arts += ",";
    arts += R"({"name":")" + name + R"(","sha256":")" + SHA256Hex(bytes) + R"(","os":")" + os +
            R"(","arch":")" + arch + R"(","kind":"server"})";
  }
  std::string manifest = R"({"version":")" + version + R"(","artifacts":[)" + arts + "]}";
  std::map<std::string, std::shared_ptr<const std::string>> shared;
  // Shared bytes let a reply hold on to its file after a later SetRelease has replaced the map.
  for (const auto& [name, bytes] : files) shared.emplace(name, std::make_shared<const std::string>(bytes));
  std::lock_guard lock(mu_);
  files_ = std::move(shared);
  // The signature covers exactly the text returned and encoded here; any reformatting would break
  // verification.
  answer_ = Answer(version, manifest, signer_.Sign(manifest));
  return manifest;
}

void ReleaseFake::SetAnswer(std::string body) {
  std::lock_guard lock(mu_);
  answer_ = std::move(body);
}

void ReleaseFake::Redirect(const std::string& target, const std::string& location) {
  std::lock_guard lock(mu_);
  redirects_[target] = location;
}

void ReleaseFake::Reply(const std::string& target, HttpReply reply) {
  std::lock_guard lock(mu_);
  replies_[target] = std::move(reply);
}

std::vector<std::string> ReleaseFake::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

HttpReply ReleaseFake::Handle(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  log_.push_back(req.target);
  // Overrides match the whole target, query included, while the routes below ignore the query.
  if (auto it = redirects_.find(req.target); it != redirects_.end()) {
    return HttpReply{.status = 302, .headers = {{"Location", it->second}}};
  }
  if (auto it = replies_.find(req.target); it != replies_.end()) return it->second;
  // Without a '?' find gives npos, and substr then keeps the whole target.
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/agent/releases/latest") return HttpReply{.headers = {{"Content-Type", "application/json"}}, .body = answer_};
  const std::string dl = "/agent/releases/download/";
  if (path.starts_with(dl)) {
    // Only the last path segment picks the file; the segments before it are not checked against
    // the release.
    std::string name = path.substr(path.rfind('/') + 1);
    // The prefix replaced is 12 characters long, so a file can be asked for under either name.
    if (name.starts_with("kelmo-agent_")) name = "orim-agent_" + name.substr(12);
    if (auto it = files_.find(name); it != files_.end()) return HttpReply{.shared_body = it->second};
  }
  return HttpReply{.status = 404, .body = "not found"};
}

}  // namespace orim::fakes
