// Shared by the sub-agent and inbox benchmarks: a statement counter on
// every SQLite connection, a check that throws, and the core as far as the
// sub-agent views need it (agent rows and the main chat).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agents/agents.h"
#include "store/store.h"

namespace orim::benchcommon {

inline std::atomic<int64_t> g_statements{0};

inline int Trace(unsigned, void*, void*, void*) {
  g_statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Installed with sqlite3_auto_extension before any store is opened.
inline int CountStatements(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, Trace, nullptr);
  return SQLITE_OK;
}

inline void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

class BenchCore : public agents::CorePort {
 public:
  store::Store* st = nullptr;
  int64_t main_chat = 0;
  Result<store::Agent> AgentRow(const base::Context& ctx, const agents::Ref& ref) override {
    auto a = TRY(st->Agent(ctx, std::get<int64_t>(ref)));
    if (!a) return std::unexpected(Error("not found"));
    return *a;
  }
  Result<store::Task> ChatTask(const base::Context& ctx, const store::Agent*) override {
    auto t = TRY(st->Task(ctx, main_chat));
    return *t;
  }
  Result<std::optional<double>> ChatSeen(const base::Context&) override { return std::optional<double>(); }
  Error AgentStateError(std::string msg) override { return Error(std::move(msg)); }
};

// Adds the main chat to the store and points the core at it; its id.
inline int64_t AddMainChat(const base::Context& ctx, store::Store* st, BenchCore& core) {
  store::NewTask main;
  main.Prompt = "main";
  main.Kind = "chat";
  auto m = st->AddTask(ctx, main);
  Check(m.has_value(), "main chat");
  core.st = st;
  core.main_chat = m->ID;
  return m->ID;
}

}  // namespace orim::benchcommon
