// What the index is built from: the main database, read through
// connections of the index's own (it never writes there), and the wiki
// folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "search/index.h"
#include "store/sqlite.h"

namespace orim::search {

using DocFunc = std::function<Result<void>(Doc&&)>;

// The source texts of hits, for their snippets and where they open.
struct SourceRow {
  std::string title;
  std::string text;
  int64_t task = 0;
  std::string task_kind;  // a message's task: "chat" or "task"
  std::string agent;      // the agent's slug ("" for the main agent)
};

class Source {
 public:
  static Result<std::unique_ptr<Source>> Open(const std::string& db_path);
  ~Source();

  // Which database file this is (device and inode): a restore or a new
  // database is another file.
  const std::string& Identity() const { return identity_; }

  // Rows in all: messages, tasks, inbox items.
  Result<int64_t> Count(const base::Context& ctx, Kind kind);
  // Up to limit visible messages with ids above after, by id.
  Result<int64_t> Messages(const base::Context& ctx, int64_t after, int limit, const DocFunc& fn);
  // Tasks and inbox items updated at or after since, or those with the ids.
  Result<void> Changed(const base::Context& ctx, Kind kind, double since, const DocFunc& fn);
  Result<void> ByID(const base::Context& ctx, Kind kind, const std::vector<int64_t>& ids, const DocFunc& fn);
  // The newest message id and its time (none without messages).
  Result<std::optional<std::pair<int64_t, double>>> LastMessage(const base::Context& ctx);
  // The time of the message, none when it is not there.
  Result<std::optional<double>> MessageTS(const base::Context& ctx, int64_t id);
  // The rows behind hits of one kind, by ref.
  Result<std::map<int64_t, SourceRow>> Rows(const base::Context& ctx, Kind kind, const std::vector<int64_t>& refs);

 private:
  Source(std::string identity, std::unique_ptr<store::Pool> pool);
  std::string identity_;
  std::unique_ptr<store::Pool> pool_;
};

// Identity of the file at path ("" when it is missing).
std::string FileIdentity(const std::string& path);

// One wiki page found on disk.
struct WikiFile {
  std::string rel;  // folder-relative, "/"-separated
  int64_t mtime = 0;  // nanoseconds
  int64_t size = 0;
};
// The Markdown pages under root, the git folder and hidden folders left
// out.
std::vector<WikiFile> WikiFiles(const std::string& root);
// A page's text (at most kMaxPage bytes).
inline constexpr size_t kMaxPage = 1 << 20;
Result<std::string> ReadPage(const std::string& root, const std::string& rel);

}  // namespace orim::search
