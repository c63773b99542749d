// The route groups' handlers. Each group is one class in its
// routes_<group>.cc (or the file of its part: events.cc, live.cc, ui.cc),
// made over the server when New mounts it and kept for the server's life,
// since its routes' handlers call back into it. The group holds what only
// its routes use (caches, locks, its shared steps); what several groups
// share stays on the server (server.h, "what the routes share").
#pragma once

#include <memory>

namespace orim::api {

class Server;

class GroupHandlers {
 public:
  explicit GroupHandlers(Server& s) : s_(s) {}
  virtual ~GroupHandlers() = default;
  GroupHandlers(const GroupHandlers&) = delete;
  GroupHandlers& operator=(const GroupHandlers&) = delete;

  // Mount registers the group's routes on the server, in the order of the
  // group's row in the route table (routes.cc).
  virtual void Mount() = 0;

 protected:
  Server& s_;
};

// Makes one group's handlers over a server.
using MakeGroup = std::unique_ptr<GroupHandlers> (*)(Server& s);

// The groups' makers, one per group, in the table's order (each defined in
// its group's file).
std::unique_ptr<GroupHandlers> healthRoutes(Server& s);
std::unique_ptr<GroupHandlers> setupRoutes(Server& s);
std::unique_ptr<GroupHandlers> authRoutes(Server& s);
std::unique_ptr<GroupHandlers> settingsRoutes(Server& s);
std::unique_ptr<GroupHandlers> configRoutes(Server& s);
std::unique_ptr<GroupHandlers> kelmoAuthRoutes(Server& s);
std::unique_ptr<GroupHandlers> statusRoutes(Server& s);
std::unique_ptr<GroupHandlers> tasksRoutes(Server& s);
std::unique_ptr<GroupHandlers> filesRoutes(Server& s);
std::unique_ptr<GroupHandlers> storageRoutes(Server& s);
std::unique_ptr<GroupHandlers> chatRoutes(Server& s);
std::unique_ptr<GroupHandlers> questionsRoutes(Server& s);
std::unique_ptr<GroupHandlers> usageRoutes(Server& s);
std::unique_ptr<GroupHandlers> systemRoutes(Server& s);
std::unique_ptr<GroupHandlers> agentsRoutes(Server& s);
std::unique_ptr<GroupHandlers> avatarsRoutes(Server& s);
std::unique_ptr<GroupHandlers> inboxRoutes(Server& s);
std::unique_ptr<GroupHandlers> workRoutes(Server& s);
std::unique_ptr<GroupHandlers> wikiRoutes(Server& s);
std::unique_ptr<GroupHandlers> rulesRoutes(Server& s);
std::unique_ptr<GroupHandlers> bridgesRoutes(Server& s);
std::unique_ptr<GroupHandlers> connectorsRoutes(Server& s);
std::unique_ptr<GroupHandlers> toolsRoutes(Server& s);
std::unique_ptr<GroupHandlers> updateRoutes(Server& s);
std::unique_ptr<GroupHandlers> browserToolsRoutes(Server& s);
std::unique_ptr<GroupHandlers> networkRoutes(Server& s);
std::unique_ptr<GroupHandlers> accessRoutes(Server& s);
std::unique_ptr<GroupHandlers> googleRoutes(Server& s);
std::unique_ptr<GroupHandlers> browserRoutes(Server& s);
std::unique_ptr<GroupHandlers> wsRoutes(Server& s);
std::unique_ptr<GroupHandlers> metricsRoutes(Server& s);
std::unique_ptr<GroupHandlers> staticRoutes(Server& s);

}  // namespace orim::api
