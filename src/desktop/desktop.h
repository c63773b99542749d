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
