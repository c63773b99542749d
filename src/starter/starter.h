// Starter workspace files: a tree of pages, skills and scripts carried
// inside the program and copied into a new workspace. Seeding is additive
// and remembered in the marker Agent/.starter.json, so a page the owner
// deleted or replaced is never brought back. Seeding never commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orim::starter {

// The starter version recorded in the marker.
inline constexpr int kVersion = 10;
// The marker's path below the workspace.
inline constexpr const char* kMarker = "Agent/.starter.json";

// Every starter path ("/" separators), sorted by byte order.
std::vector<std::string> Files();
// The starter file with every "{owner}" replaced by the trimmed owner name,
// or "the owner" when that is blank; a path not in the tree is a
// does-not-exist error.
Result<std::string> Content(std::string_view path, std::string_view owner);

struct Marker {
  int version = 0;
  std::vector<std::string> seeded;
};
// A missing or unreadable marker reads as version 0 with no paths.
Marker ReadMarker(const std::string& workspace);

struct SeedResult {
  std::vector<std::string> created;  // in starter order
  std::optional<Error> err;          // every failure, one per line
};
// Copies the starter files that were never handled into the workspace.
SeedResult Seed(const std::string& workspace, std::string_view owner);

// True when the workspace is to follow a remote (non-blank) and has no
// ".git" entry yet: it is seeded only once it is a checkout.
bool Skip(const std::string& workspace, std::string_view remote);

}  // namespace orim::starter
