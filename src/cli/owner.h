// The owner's commands of the command line, each in its own file:
//   login, logout (cmd_login.cc): sign the agent in to the Orim account and
//     out of it, through the running server's operator socket when one
//     answers, else with a sign-in manager of this process over the store;
//   reset-password (cmd_password.cc): a new owner password straight into the
//     database, every session signed out;
//   access status|reset (cmd_access.cc): the domain policy shown, or saved
//     cleared (no domain, tls "proxy");
//   background submit|get|check|models (cmd_background.cc): the economy
//     jobs through the running server; check reports only what is new and
//     keeps a private cursor file per job;
//   browser-tidy (cmd_tidy.cc): closes blank and surplus tabs of the agent's
//     browser over the DevTools HTTP endpoints;
//   google import (cmd_google.cc): the Google connector's OAuth client (and a
//     sign-in to carry over) from JSON on standard input;
//   skills (cmd_skills.cc): the built-in skill catalogue, listed or checked.
// The pieces below are the ones their tests reach.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"
#include "json/json.h"

namespace orim::cli {

void RegisterLogin(Registry& r);
void RegisterResetPassword(Registry& r);
void RegisterAccess(Registry& r);
void RegisterBackground(Registry& r);
void RegisterBrowserTidy(Registry& r);
void RegisterGoogleImport(Registry& r);
void RegisterSkills(Registry& r);

// ---- reset-password
std::optional<std::string> readPassword(const base::Context& ctx, const Env& env);

// ---- background
// backgroundCheck: the change-only report of one job's answer. Output is
// what to print when Changed.
struct CheckReport {
  bool Changed = false;
  std::string Output;
};
Result<CheckReport> backgroundCheck(const std::string& cursor, const std::string& job_id, const json::Value& result);
// Whether the cursor already records this job as done.
bool backgroundFinished(const std::string& cursor, const std::string& job_id);

// ---- browser-tidy
struct cdpTab {
  std::string id, type, url;
};
std::vector<cdpTab> tabsToClose(const std::vector<cdpTab>& tabs, const std::set<std::string>& keep,
                                const std::set<std::string>& attached, int64_t max_tabs);

}  // namespace orim::cli
