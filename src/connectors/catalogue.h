// The built-in connector catalogue: the MCP servers the owner can add with
// a short form instead of a hand-written server entry. Each template says
// how its server is reached (a hosted streamable-HTTP endpoint or a local
// command), which values its form asks for and where each value goes in
// the stored entry. The list is built once, read-only afterwards, and
// shared by every thread without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orim::connectors {

// Where a form value ends up in the entry.
struct Target {
  std::string Type;    // "env", "header", "arg" or "url"
  std::string Name;    // variable or header name (env, header)
  std::string Prefix;  // put in front of the value (header, arg)
  json::Obj ToJSON() const;
};

struct Field {
  std::string Key;
  std::string Label;
  bool Secret = false;
  bool Required = true;
  bool List = false;
  std::string Placeholder;
  std::string Help;
  std::optional<std::string> Check;  // "abspath" or none
  connectors::Target Target;
  json::Obj ToJSON() const;
};

struct Transport {
  std::string Command;  // "npx" or "uvx" for a local template
  std::vector<std::string> Args;
  std::string URL;  // the endpoint of a remote template
  // {"url"} for a remote template, else {"command", "args"}.
  json::Obj ToJSON() const;
};

struct Included {
  std::string Name, Package, Repo, License, Icon;
  json::Obj ToJSON() const;
};

struct Template {
  std::string ID;
  int Version = 1;
  std::string Name;
  std::string Category;  // "remote" or "local"
  std::string Auth;      // "key", "oauth", "none" or "google"
  std::string Description;
  std::string DocsURL;
  connectors::Transport Transport;
  std::vector<Field> Fields;
  std::string Group;
  std::string Icon;
  std::string Repo;
  std::string License;
  std::string DescriptionFA;
  std::vector<connectors::Included> Includes;
  // The catalogue's JSON form; "includes" only when there are any.
  json::Obj ToJSON() const;
};

// The 17 templates in catalogue order.
const std::vector<Template>& Templates();
// The template with exactly this id, or nullptr.
const Template* FindTemplate(std::string_view id);
// {"templates": [...]}: what the catalogue route answers.
json::Obj CatalogueJSON();

// A value holding a character U+0000..U+001F.
bool HasControl(std::string_view s);
// 1-64 letters, digits, "-" or "_". The stored form never carries a line
// feed, so a final one is refused too.
bool ValidName(std::string_view name);

// Addresses of the hosted services in one place.
namespace hosts {
inline constexpr std::string_view kGitHubMCP = "https://api.githubcopilot.com/mcp/";
inline constexpr std::string_view kCloudflareMCP = "https://mcp.cloudflare.com/mcp";
inline constexpr std::string_view kCloudflareDocsMCP = "https://docs.mcp.cloudflare.com/mcp";
inline constexpr std::string_view kSupabaseMCP = "https://mcp.supabase.com/mcp";
inline constexpr std::string_view kHuggingFaceMCP = "https://huggingface.co/mcp?login";
inline constexpr std::string_view kContext7MCP = "https://mcp.context7.com/mcp";
// The Google Workspace MCP server's npm package, pinned.
inline constexpr std::string_view kGoogleWorkspacePackage = "@dguido/google-workspace-mcp@4.8.0";
}  // namespace hosts

}  // namespace orim::connectors
