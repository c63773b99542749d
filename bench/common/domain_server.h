// The API server over a real core, its face and the domain services, as the
// daemon wires them, for benchmarks that serve routes in process. Members
// are released in reverse: the server first, the core last.
#pragma once

#include <memory>
#include <string_view>

#include "api/own_server.h"
#include "api/server.h"
#include "config/config.h"
#include "core/core.h"
#include "daemon/coreface.h"
#include "daemon/domain.h"
#include "httpd/request.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::bench {

struct DomainServer {
  std::unique_ptr<core::Core> core;
  std::shared_ptr<daemon::CoreFace> face;
  std::unique_ptr<daemon::Domain> dom;
  api::testing::OwnServer api;

  // Builds them over st and reg; every loopback request counts as the owner.
  DomainServer(const config::Config& cfg, store::Store* st, registry::Registry* reg) {
    core = core::New(cfg, st, reg, nullptr);
    face = std::make_shared<daemon::CoreFace>(
        daemon::CoreFace::Of(*core));
    dom = daemon::NewDomain({.Cfg = cfg,
                             .Store = st,
                             .Reg = reg,
                             .Runner = nullptr,
                             .Core = {core->Env(), core->Chats(), core->Tasks(), core->Files()},
                             .Owner = face.get(),
                             .Logf = [](std::string_view) {}});
    api = api::testing::ForStore(cfg, st);
    api->PeerSameUser = [](const httpd::Request&) { return true; };
    api.UseCore(face);
    api->UseDomain(dom->Bundle());
  }
  ~DomainServer() {
    api.reset();
    dom.reset();
    core.reset();
  }
};

}  // namespace orim::bench
