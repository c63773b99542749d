// Prepares a fresh data folder for the web UI's browser tests: signed in as
// far as the runner asks (a refresh token, no account record, so no token is
// ever fetched), so the fake engine runs the chat's turns.
//
//   orim-ui-seed <data folder>
#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include "base/context.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace orim;
  if (argc != 2) {
    std::fprintf(stderr, "usage: orim-ui-seed <data folder>\n");
    return 2;
  }
  const std::string data = argv[1];
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  config::Config cfg;
  cfg.DataDir = data;
  cfg.KeyFile = data + "/secret.key";
  auto st = store::Store::Open(base::Context(), data + "/orim-agent.db");
  if (!st) {
    std::fprintf(stderr, "orim-ui-seed: %s\n", st.error().What().c_str());
    return 1;
  }
  auto reg = registry::New(cfg, st->get());
  auto up = reg->Update(base::Context(), json::Obj{{"kelmo.refresh_token", "rt-test"}});
  if (!up) {
    std::fprintf(stderr, "orim-ui-seed: %s\n", up.error().What().c_str());
    return 1;
  }
  if (auto c = (*st)->Close(base::Context()); !c) {
    std::fprintf(stderr, "orim-ui-seed: %s\n", c.error().What().c_str());
    return 1;
  }
  return 0;
}
