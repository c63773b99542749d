// A local release service over HTTPS for the updater tests: a key pair made
// at run time, a signed manifest, artifact downloads, scripted redirects,
// answers and lengths, and a log of every request target.
//
// Test helper tests/fakes/release: Signer (signer.h: an ECDSA P-256 key pair; Sign, PublicPEM, SHA256Hex), ReleaseFake
// (SetRelease, SetAnswer, Redirect, Raw, Log, BaseURL, Host, CAFile); on tests/fakes/httpserver.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/httpserver/server.h"
#include "fakes/release/signer.h"

namespace orim::fakes {

class ReleaseFake {
 public:
  ReleaseFake();
  ~ReleaseFake();

  std::string BaseURL() const { return server_->URL(""); }
  // "127.0.0.1:PORT", the host the updater must allow.
  std::string Host() const;
  std::string CAFile() const { return cert_.cert; }
  const Signer& Key() const { return signer_; }

  // A release of the given version with "server" artifacts for the files
  // (name -> bytes, os and arch read from the name orim-agent_OS_ARCH).
  // The manifest text is returned as signed.
  std::string SetRelease(const std::string& version, const std::map<std::string, std::string>& files);
  // Replaces the latest answer's body as it stands.
  void SetAnswer(std::string body);
  // An answer of the three keys over a manifest text, signed unless a
  // signature is given.
  static std::string Answer(const std::string& version, const std::string& manifest, const std::string& sig);
  // The request with exactly this path (and query) is redirected.
  void Redirect(const std::string& target, const std::string& location);
  // The request with exactly this target gets the reply as it stands.
  void Reply(const std::string& target, HttpReply reply);
  std::vector<std::string> Log() const;

 private:
  HttpReply Handle(const HttpRequest& req);

  TestCert cert_;
  Signer signer_;
  mutable std::mutex mu_;
  std::string answer_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, HttpReply> replies_;
  std::vector<std::string> log_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace orim::fakes
