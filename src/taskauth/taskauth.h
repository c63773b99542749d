// The task-secret header: how a run's processes name their run to the
// local server. Every run has a secret of its own (43 characters of
// unpadded URL-safe base64); requests from the run carry it under two
// header names, the primary one and the older one, which must agree.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orim::taskauth {

inline constexpr std::string_view kHeader = "X-Orim-Agent-Task";
inline constexpr std::string_view kLegacyHeader = "X-Kelmo-Agent-Task";
// The environment variable that hands the secret to a run's helpers.
inline constexpr std::string_view kSecretEnv = "ORIM_AGENT_TASK_SECRET";

// A header map: names to their values, in the shape of outbound::Header.
// Names are matched without regard to letter case, whatever form the keys
// were stored in.
using Header = std::map<std::string, std::vector<std::string>>;

// Set stores the secret as the single value of both names; values already
// under either name (in any letter case) are replaced.
void Set(Header& h, std::string_view secret);

// Get gives the secret a request carries, or "" when it carries none, a
// repeated one, or two that differ. A missing map reads as an empty one.
std::string Get(const Header* h);
inline std::string Get(const Header& h) { return Get(&h); }

}  // namespace orim::taskauth
