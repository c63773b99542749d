// The features the maker's LLM gateway announces, kept in
// <DataDir>/server-features.json so the persona writer and the task-tier
// choice can read them without a network call, also after a restart; and
// the owner-rules marker the persona carries when the gateway knows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace orim::runner {

inline constexpr std::string_view kServerFeaturesFile = "server-features.json";

struct ServerFeatures {
  // The rules-marker versions the gateway understands; nullopt is an
  // absent list (written as null).
  std::optional<std::vector<int64_t>> Rules;
  bool TaskTier = false;

  bool HasRules(int64_t version) const;
  // Equal: the same TaskTier, and both or neither list version 1 (the only
  // version this program knows).
  bool Equal(const ServerFeatures& other) const;
  // The compact JSON form, e.g. {"rules":[1],"task_tier":true}.
  std::string JSON() const;
};

// LoadServerFeatures reads the file; the empty record when cfg is absent,
// the file cannot be read or its JSON does not decode.
ServerFeatures LoadServerFeatures(const config::Config* cfg);
// SaveServerFeatures writes the file through "<file>.tmp" (0600, its folder
// made 0700) renamed over it.
Result<void> SaveServerFeatures(const config::Config& cfg, const ServerFeatures& f);

// RulesMarker: <orim-rules v="1" owner="…"/> with the owner's name in
// unpadded URL-safe base64; empty when the name is over 100 characters or
// holds "{", "}", "<", ">" or a control character.
std::string RulesMarker(std::string_view owner);

}  // namespace orim::runner
