// The Linux window shell: GTK 3 windows with WebKitGTK 4.1 web views. The
// app's pages come from the own scheme "orim-app" (secure, CORS-enabled,
// host "localhost"); each scheme request names its window from the web view
// that asked; the runtime path "/_orim/stream/<kind>?sid=<id>" answers with
// a streamed response (server to page), and the page writes to the stream
// through the "external" message handler ("orim-agent-stream:<sid>:<text>").
// Single instance over the session bus under "ai.orim.agent.desktop"; the
// GTK application is "ai.orim.agent" and keeps running without windows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app.h"

namespace orim::desktop {

class GtkShell;

// Runs window mode: builds the shell and the App over it, runs the GTK main
// loop and returns the exit code. `server` runs the in-process server;
// `setup` sets the App's remaining seams before it starts.
int RunWindow(Options opts, RunServer server, const std::function<void(App&)>& setup);

// Runs a script in the main window's page (on the GTK thread) and hands its
// value to `done` as JSON text, or empty when there is no main window or the
// script failed.
using PageEval = std::function<void(const std::string& script, std::function<void(std::string)> done)>;
// Called once on the GTK thread when the window shell starts. The program's
// own form does nothing (probe_off.cc); the end-to-end program links one
// that lets its test drive the page (tests/ui/desktop_probe.cc).
void StartPageProbe(const PageEval& eval);

}  // namespace orim::desktop
