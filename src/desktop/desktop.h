// Module desktop (src/desktop): the desktop program's logic that needs no window, behind the Shell
// interface (app.h): Dispatch and HelperPath (dispatch.h: window, command-line or headless mode); the
// navigation Policy with kSystemDomains, ChildDomains and its extra table (policy.h); Lifecycle, the quit
// guard with its waiter on an injectable After timer and the budget's crash marker (lifecycle.h); the
// desktop log with its rotation at 16 MiB (checked at open and at the first line after each hour), the
// crash marker and the state store (files.h); ParseMessage, SigninURL, the window kinds, the runtime path
// and the narrow face of the in-process server the windows show, PageServer/StreamConn behind ServerSlot
// (channel.h); App: the start thread, StartError/classify, the confirmation hooks, the dialogs' texts, the
// window filter, windowKindOf, the message router with route/openChild/leaveChild, the main and child
// start scripts (scripts.cc), the stopping window and the self-check; Agent, one run of the in-process
// server (PrepareEnv, Build, Listen, Serve, Close; agent.h), AgentOptions and DaemonServer, the App's
// server run over the daemon with a Bridge to the windows; another agent on this computer (existing.h:
// Detect over the service backends, Verifier, the LaunchAgent Takeover, the start Flow; startflow.cc: the
// App's start over the Flow, its dialogs and the service notice); the window bridge over the daemon's no-port
// mode, DaemonPages and WindowServer (bridge.h); the menus, start at login, the welcome question and the
// trayless notice (menus.cc), the XDG autostart entry (autostart.h); Updates, the update flow over the update
// package (updates.h). The GTK binding and the program's main are in desktop/ at the top of the tree. Uses:
// base, json, config, paths, winacl, store (its in-use error), service, daemon (the instance file, the server
// run), api and httpd (the in-process handler), connectors (the catalogue), update (the release check and
// download), registry, runner, bus, netproxy (the update flow's view of the server), Boost.URL.
//
// A start: desktop/main.cc dispatches; window mode builds the GTK shell and an App over it, the shell's
// start calls App::Launch, whose thread loads the configuration, opens the log, takes the crash marker and
// runs the server (App::Server) through the existing-agent Flow; its Ready hook fills the ServerSlot and
// creates the main window at the server's start path (the hand-off, "/api/desktop/handoff"). Every quit
// asks Lifecycle::RequestQuit: the first one cancels the server's context and shows the stopping window; the
// shell quits once the start thread is done (Finish), or the process ends with 1 after the budget.
#pragma once

#include "desktop/agent.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/channel.h"
#include "desktop/dispatch.h"
#include "desktop/files.h"
#include "desktop/lifecycle.h"
#include "desktop/policy.h"
