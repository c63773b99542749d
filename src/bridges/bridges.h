// The chat bridges: Telegram and Bale bots that mirror the agent's chats.
//
// Files: formatting for each platform (format.*), the core seam and its
// adapter (core.h, adapter.cc), the shared bridge record with the owner
// check and pairing (base.*, pairing.cc), the saved state (state.*), the
// Telegram/Bale bridge: polling and lanes (poll.cc, telegram.*), topics,
// inbound messages, sending, events, questions, files (topics.cc, inbound.cc,
// send.cc, events.cc, questions.cc, files.cc), groups and group sends
// (groups.cc, groupsend.*), and the manager with supervision (manager.*,
// supervise.cc). Each update's saved state is stored before the update
// counts as done, so a restart redelivers only what had not finished.
#pragma once

#include "bridges/base.h"
#include "bridges/core.h"
#include "bridges/format.h"
#include "bridges/groupsend.h"
#include "bridges/ledger.h"
#include "bridges/manager.h"
#include "bridges/state.h"
#include "bridges/telegram.h"
