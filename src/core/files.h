// The file layer the front ends call: the attachments and the path checks
// of what an agent sends, the viewer, and the storage views. Every path an
// agent can name is checked, then opened beneath a held descriptor of its
// root (attach.*, viewer.*, storage.*).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/attach.h"
#include "core/env.h"
#include "core/storage.h"
#include "core/viewer.h"
#include "store/store.h"

namespace orim::core {

class FileService {
 public:
  // beforeOpen (may be empty) is called with a checked path just before it
  // is opened or removed.
  FileService(Env& env, std::function<void(const std::string& path)> beforeOpen)
      : env_(env), beforeOpen_(std::move(beforeOpen)) {}

  // ---- attachments and path checks (attach.cc)

  std::vector<std::string> NotifyRoots(const base::Context& ctx) const;
  std::vector<std::string> SendRoots(const base::Context& ctx, int64_t task) const;
  std::vector<std::string> MediaRoots(const base::Context& ctx) const;
  Result<std::string> CheckPath(const base::Context& ctx, int64_t task, std::string_view path) const;
  // The file an agent asks to have transcribed, checked, opened once and
  // checked again by what was opened.
  Result<std::shared_ptr<const MediaFile>> MediaPath(const base::Context& ctx, std::string_view path) const;
  Result<std::vector<FileRef>> Attach(const base::Context& ctx, int64_t task, const std::vector<std::string>& paths);
  // The stored row and its file's path; none for a bad id, no row or no file.
  Result<std::optional<std::pair<store::File, std::string>>> File(const base::Context& ctx, std::string_view id);
  // The agent notice of a task with the attached files (tasks' notify).
  Result<std::pair<store::Message, std::vector<FileRef>>> Notify(const base::Context& ctx, int64_t task,
                                                                 const std::string& text,
                                                                 const std::vector<std::string>& paths);

  // ---- file viewer (viewer.cc)

  std::vector<std::string> ViewRoots(const base::Context& ctx) const;
  Result<Held> ViewPath(const base::Context& ctx, std::string_view path) const;
  Result<UniqueFD> OpenView(const Held& h) const;
  Result<View> ViewFile(const base::Context& ctx, std::string_view path);
  Result<Saved> SaveFile(const base::Context& ctx, int64_t task, std::string_view name, std::string_view data);

  // ---- storage views (storage.cc)

  Result<OwnerFiles> FilesOf(const base::Context& ctx, const store::AgentRef& owner, std::optional<int64_t> task);
  Result<StorageSummary> Storage(const base::Context& ctx);
  Deleted DeleteAttachment(const base::Context& ctx, std::string_view id);
  Result<void> DeleteTaskFile(const base::Context& ctx, std::string_view path);
  // (files deleted, bytes deleted)
  Result<std::pair<int64_t, int64_t>> ClearFiles(const base::Context& ctx, const store::AgentRef& owner,
                                                 std::optional<int64_t> task, std::string_view group);

 private:
  // Whether a resolved path is this program's own data: the key file, the
  // attachment store, the configuration, the agents' environment, the
  // database and its side files, the backups, run/ and verification/.
  bool ownData(std::string_view real) const;
  // The viewer's refusal of a resolved path as a secret or as own data
  // (the message names shown); none when it may be shown.
  std::optional<Error> refusedView(std::string_view shown, std::string_view real) const;
  // The attachment store's folder (FilesDir, else the data folder's default).
  std::string filesDir() const;
  Result<Held> sendHeld(const base::Context& ctx, int64_t task, std::string_view path) const;
  // The vetted file and the resolved tasks root.
  Result<Held> taskFilePath(std::string_view path) const;

  Env& env_;
  std::function<void(const std::string& path)> beforeOpen_;
};

}  // namespace orim::core
