// The settings texts that are this program's own: the default persona, the
// exchange domains of the default deny rules, the speech voices, the Google
// client-ID suffix and the help texts worded here. They live together in
// texts.cc so that they are written and reviewed in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orim::registry {

// The agent's standing instructions, with the placeholders {owner},
// {language}, {timezone}, {wiki} and {rules}.
std::string_view DefaultPersona();
// The default owner rules added to the persona (three lines, no final
// line feed).
std::string_view DefaultPersonaRules();

// Cryptocurrency exchanges the agent may not reach by default.
const std::vector<std::string>& ExchangeDomains();

// The voices of the maker's speech service; the first is the default. The
// media client speaks with the same list.
const std::vector<std::string>& TTSVoices();

// The domain suffix every Google installed-app OAuth client ID ends with,
// and the refusal of a client ID without it.
inline constexpr std::string_view kGoogleClientIDSuffix = ".apps.googleusercontent.com";
std::string GoogleClientIDMessage();

// Help texts worded here rather than fixed elsewhere.
std::string_view MediaSpendHelp();
std::string_view NoProxyHelp();

}  // namespace orim::registry
