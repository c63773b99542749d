// The chat bridges: Telegram and Bale bots that mirror the agent's chats.
//
// Module bridges (src/bridges): formatting (format.*: MDToHTML, MDToBale, MDToSpeech, SplitMD counted in
// UTF-16 units, escapeHTML; the Python-dialect patterns on PCRE2); the Core seam with its records Agent,
// InboxEntry and InboxConflict and CoreAdapter over core, the sub-agent service and the inbox (core.h,
// adapter.cc); the shared record (base.*: Config, Bridge, Host, ChangeHost, BridgeError, Candidate, Signal,
// Base with the owner check, "/pair" and tracked work, Fingerprint, HealthFingerprint, the Python
// white-space helpers); the saved state (state.*: tgState, loadState, emptyState, IMsg, Groups, AgentMsgs,
// the key helpers, StateCache: the manager's cache over the store's bridge_state rows); the bridge
// (telegram.*: platform, Telegram with NewTelegram/NewBale, start-up, target, groups, status, test) and
// sending (send.cc: call with its retries, body, send, typedSend, post, edit, SendTo, WithReplyTo); the
// update ledger (ledger.*: Offsets) and polling (poll.cc: Run, the poll loop, dispatch into per-chat lanes,
// handle, done); inbound updates (inbound.cc: onUpdate, allowed, onMessage, handleMessage routed by topic,
// reply and file, withQuote, command, onCallback, answerButton, inboxCallback, act, pyDigits, lowerFirst);
// received files (files.cc: inbound, saveInbound, mediaKind, transcribe, attachment for a group ask,
// withAttachment); store events (events.cc: OnEvent,
// onMessageEvent, getTask, taskPost, onTask with the start and end notices, setTyping, typingLoop,
// turnEnded, voiceReply); forum topics and sub-agent threads (topics.cc: thread, agentThread, createTopic,
// taskForThread, agentForThread, label, the sub-agent cache loadAgents/findAgent/agent/chatAgent/agentName/
// onAgent, toAgent with the "[Name] " prefix and a gone topic made again, remember, shorten); questions and
// inbox items (questions.cc: questionOf, options, renderQuestion, renderItem, onQuestion, closeMsg,
// closeStale, onInbox, closeItem, until, closeStaleItem, catchUp); group asks (groups.cc: stripMention,
// clean, personName, unquote, the frames, askOf, onGroupAsk, ignoreGroup, allowRate, claimTurn, groupSaw,
// groupReply, groupEnded, groupStatus, LeaveGroup of GroupBridge); the group service (groupsend.*:
// GroupError, GroupHub (what it needs of the manager), FindGroup, GroupService with List, SendToGroup,
// RulesSender); the manager (manager.*: Manager with its slots, ConfigFrom, status objects and bridge
// events, the live gate with Test, SendTo, LeaveGroup and Groups, the GroupHub over them, Polling,
// UnknownError, NotConnectedError, ForCore; pairing.cc: StartPairing, CancelPairing, ConfirmPairing, Claim,
// TryPair, setOwner; supervise.cc: Run with the settings loop, Restart, the supervisor with its backoff and
// the duplicate check against Elsewhere, the event pump, drain, halt, stop, Shutdown, sleepCtx).
// Uses: base, json, config, bus, store, netproxy, outbound, botapi, core, work, agents, inbox,
// registry, PCRE2,
// OpenSSL (SHA-256).
//
// Ownership:
// - A Telegram bridge is built for one start and dropped after its stop; its tracked work and its
//   chat-action loops run on threads its Base owns (TaskGroups) and are cancelled and joined before the
//   bridge goes.
// - No lock is held during a Bot API call; saves of one bridge run one at a time (saveMu) and reach the
//   host after the bridge's own lock is released. StateCache writes rows in the order of its calls.
// - The bot token never reaches a log line or an error text (the client masks it in transport errors).
// - Run long-polls on the poll task; each chat (and forum topic) has one lane worker as tracked work, so
//   a chat's updates run in order while other chats go on. The ledger (Offsets) has a lock of its own and
//   its answers trigger saves after it is released.
// - Topics are found or made under topicMu (before mu, never across mu); a voice reply runs as tracked
//   work, so the event pump never waits for it. Typing and "recording" loops run on threads of their own
//   that the Base owns (Loop) but does not track: a stop ends and joins them first (EndLoops), so no chat
//   action goes out once it began and the drain never waits for them.
// - The manager's slot `lock` comes before its `mu_`; `mu_` is held only for field reads and writes. One
//   supervisor per enabled slot, one event pump per running bridge and each bridge's stop run on the
//   manager's TaskGroup; a stop waits at most Drain for tracked work (then cancels, 1 s more), for the
//   supervisor and for the bridge's Stop.
#pragma once

#include "bridges/base.h"
#include "bridges/core.h"
#include "bridges/format.h"
#include "bridges/groupsend.h"
#include "bridges/ledger.h"
#include "bridges/manager.h"
#include "bridges/state.h"
#include "bridges/telegram.h"
