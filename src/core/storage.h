// Storage views: every file that belongs to one owner's tasks (the main
// chat's or one agent's), split into media (stored attachments and
// uploads) and artifacts (what the runs wrote), the per-owner sums, and
// the deletes of single files or whole groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orim::core {

inline constexpr int64_t kStorageTasks = 1000;
inline constexpr size_t kStorageList = 1000;

struct StoredFile {
  std::string Kind;  // "sent", "upload" or "made"
  std::string ID;
  std::string Path;
  std::string Name;
  std::string Mime;
  int64_t Size = 0;
  double TS = 0;
  int64_t TaskID = 0;
  json::Obj ToJSON() const;
};

struct OwnerFiles {
  std::vector<StoredFile> Media;
  std::vector<StoredFile> Artifacts;
  int64_t MediaBytes = 0;
  int64_t ArtifactBytes = 0;
  int64_t MediaCount = 0;
  int64_t ArtifactCount = 0;
  bool Truncated = false;
  json::Obj ToJSON() const;
};

struct StorageOwner {
  std::string Slug;
  std::string Name;
  std::optional<int64_t> AgentID;
  int64_t MediaBytes = 0;
  int64_t ArtifactBytes = 0;
  int64_t MediaCount = 0;
  int64_t ArtifactCount = 0;
  json::Obj ToJSON() const;
};

struct StorageSummary {
  std::vector<StorageOwner> Owners;
  int64_t Bytes = 0;
  int64_t Count = 0;
  json::Obj ToJSON() const;
};

// A delete's outcome: whether the record went, and an error (also when it
// went but its file could not be removed).
struct Deleted {
  bool deleted = false;
  std::optional<Error> err;
};

// The MIME type of a name by its extension from the system's table;
// "application/octet-stream" when it has none.
std::string extMime(std::string_view name);
// The cleaned paths named by attachment lines ("- `path`") of a text.
std::vector<std::string> AttachmentLines(std::string_view text);

}  // namespace orim::core
