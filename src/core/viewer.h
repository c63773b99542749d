// The file viewer's records: a bounded preview of a file the owner may
// see, and an upload stored in a task folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace orim::core {

inline constexpr int64_t kPreviewLimit = 1'048'576;
inline constexpr size_t kBinaryProbe = 8192;
inline constexpr int64_t kUploadLimit = 26'214'400;
inline constexpr int kUploadNames = 1000;

struct View {
  std::string Path;
  std::string Real;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  bool Truncated = false;
  bool Binary = false;
  std::optional<std::string> Text;
  json::Obj ToJSON() const;
};

struct Saved {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  json::Obj ToJSON() const;
};

// Whether a resolved path matches the credentials pattern.
bool CredentialPath(std::string_view real);
// The text with every invalid UTF-8 sequence removed.
std::string DropInvalidUTF8(std::string_view s);

}  // namespace orim::core
