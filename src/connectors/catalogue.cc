// The connector catalogue's data and its JSON form.
#include "connectors/catalogue.h"

#include <functional>
#include <map>

namespace orim::connectors {

namespace {

using Option = std::function<void(Field&)>;

Field field(std::string key, std::string label, Target target, std::vector<Option> opts = {}) {
  Field f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Target = std::move(target);
  for (const auto& o : opts) o(f);
  return f;
}
const Option optional = [](Field& f) { f.Required = false; };
const Option secret = [](Field& f) { f.Secret = true; };
const Option listField = [](Field& f) { f.List = true; };
Option placeholder(std::string s) {
  return [s = std::move(s)](Field& f) { f.Placeholder = s; };
}
Option help(std::string s) {
  return [s = std::move(s)](Field& f) { f.Help = s; };
}
Option check(std::string s) {
  return [s = std::move(s)](Field& f) { f.Check = s; };
}

Target env(std::string name) { return Target{"env", std::move(name), ""}; }
Target header(std::string name, std::string prefix) {
  return Target{"header", std::move(name), std::move(prefix)};
}
Target arg(std::string prefix) { return Target{"arg", "", std::move(prefix)}; }

struct Texts {
  std::string en, fa;
};

// English and Persian descriptions by template id.
const std::map<std::string, Texts>& descriptions() {
  static const std::map<std::string, Texts> d = {
    {"github",
     {"Repositories, issues, pull requests and code search through GitHub's hosted MCP server.",
      "مخزن‌ها، مسئله‌ها، درخواست‌های ادغام و جستجوی کد، از سرور میزبانی‌شدهٔ خود GitHub."}},
    {"cloudflare",
     {"The whole Cloudflare API: Workers, DNS, R2, D1 and more. Sign in with your Cloudflare account.",
      "کل API کلودفلر: Workers، DNS، R2، D1 و بیشتر. با حساب Cloudflare خودت وارد می‌شوی."}},
    {"cloudflare-docs",
     {"Search Cloudflare's developer documentation.",
      "جستجو در مستندات توسعه‌دهندگان Cloudflare. کلید لازم ندارد."}},
    {"supabase",
     {"Projects, tables, SQL, migrations and logs in Supabase. Sign in with your Supabase account.",
      "پروژه‌ها، جدول‌ها، SQL، مهاجرت‌ها و لاگ‌های Supabase. با حساب Supabase خودت وارد می‌شوی."}},
    {"huggingface",
     {"Search models, datasets, Spaces and papers on the Hugging Face Hub. Sign in with your Hugging Face account.",
      "جستجوی مدل‌ها، دیتاست‌ها، Spaceها و مقاله‌ها در Hugging Face. با حساب Hugging Face خودت وارد می‌شوی."}},
    {"context7",
     {"Up-to-date library and framework documentation for the agent to read.",
      "مستندات به‌روز کتابخانه‌ها و فریمورک‌ها برای خواندن ایجنت."}},
    {"google",
     {"Gmail, Calendar, Drive, Docs, Sheets, Slides, Tasks, Meet, Contacts, Analytics and Search Console with one sign-in. Uses your own Google OAuth client (Desktop app); pick the services, sign in once, and each run gets three open-source servers: google-workspace-mcp, Google's analytics-mcp (read-only) and mcp-search-console. Analytics and Search Console need Python (uv) on this machine.",
      "Gmail، تقویم، Drive، Docs، Sheets، Slides، Tasks، Meet، مخاطبان، Analytics و Search Console با یک ورود. با کلاینت OAuth گوگل خودت؛ سرویس‌ها را انتخاب کن و یک بار وارد شو."}},
    {"notion",
     {"Search, read and edit pages and databases shared with a Notion integration.",
      "جستجو، خواندن و ویرایش صفحه‌ها و پایگاه‌داده‌هایی که با یک یکپارچه‌سازی Notion هم‌رسانی شده‌اند."}},
    {"mcp-atlassian",
     {"Jira issues and Confluence pages (Cloud, Server or Data Center) with API tokens. Needs Python (uv) on this machine.",
      "مسئله‌های Jira و صفحه‌های Confluence با توکن API. روی این دستگاه Python (uv) لازم دارد."}},
    {"monday",
     {"Boards, items and updates in monday.com.",
      "بردها، آیتم‌ها و به‌روزرسانی‌ها در monday.com."}},
    {"figma",
     {"Layout and style data from Figma files, for building designs into code (Framelink).",
      "داده‌های چیدمان و سبک از فایل‌های Figma، برای تبدیل طرح به کد."}},
    {"webflow",
     {"Sites, pages and CMS collections in Webflow.",
      "سایت‌ها، صفحه‌ها و مجموعه‌های CMS در Webflow."}},
    {"stripe",
     {"Customers, payments, invoices and products in Stripe. Use a restricted key with only what the agent needs.",
      "مشتری‌ها، پرداخت‌ها، فاکتورها و محصولات در Stripe. بهتر است یک کلید محدود بدهی."}},
    {"brave-search",
     {"Web, news and image search through the Brave Search API.",
      "جستجوی وب، خبر و تصویر با API جستجوی Brave."}},
    {"playwright",
     {"A separate headless browser the agent drives through Playwright.",
      "یک مرورگر جدا و بی‌سر که ایجنت با Playwright می‌گرداند."}},
    {"filesystem",
     {"Read and write files inside the folders you list.",
      "خواندن و نوشتن فایل‌ها در پوشه‌هایی که فهرست می‌کنی."}},
    {"postgres",
     {"Query a PostgreSQL database read-only and get schema and index advice. Needs Python (uv) on this machine.",
      "پرس‌وجوی فقط‌خواندنی روی یک پایگاه‌دادهٔ PostgreSQL، به‌علاوهٔ پیشنهاد برای ساختار و ایندکس‌ها. روی این دستگاه Python (uv) لازم دارد."}},
  };
  return d;
}

Template make(std::string id, std::string name, std::string category, std::string auth,
              std::string group, std::string icon, std::string license, Transport tr,
              std::string repo, std::string docs, std::vector<Field> fields = {}) {
  Template t;
  t.ID = id;
  t.Name = std::move(name);
  t.Category = std::move(category);
  t.Auth = std::move(auth);
  t.Group = std::move(group);
  t.Icon = std::move(icon);
  t.License = std::move(license);
  t.Transport = std::move(tr);
  t.Repo = std::move(repo);
  t.DocsURL = docs.empty() ? t.Repo : std::move(docs);
  t.Fields = std::move(fields);
  const auto& d = descriptions().at(id);
  t.Description = d.en;
  t.DescriptionFA = d.fa;
  return t;
}

Transport remote(std::string_view url) { return Transport{"", {}, std::string(url)}; }
Transport local(std::string cmd, std::vector<std::string> args) {
  return Transport{std::move(cmd), std::move(args), ""};
}

std::vector<Template> build() {
  const std::string atlassianSite = "https://your-company.atlassian.net";
  std::vector<Template> t;
  t.push_back(make("github", "GitHub", "remote", "key", "dev", "github", "MIT", remote(hosts::kGitHubMCP),
                   "https://github.com/github/github-mcp-server", "",
                   {field("token", "Personal access token", header("Authorization", "Bearer "),
                          {secret, placeholder("github_pat_\u2026"),
                           help("A fine-grained or classic token with the repository scopes the agent should have.")})}));
  t.push_back(make("cloudflare", "Cloudflare (sign in)", "remote", "oauth", "dev", "cloudflare", "Apache-2.0",
                   remote(hosts::kCloudflareMCP), "https://github.com/cloudflare/mcp-server-cloudflare", ""));
  t.push_back(make("cloudflare-docs", "Cloudflare Docs", "remote", "none", "dev", "cloudflare", "Apache-2.0",
                   remote(hosts::kCloudflareDocsMCP), "https://github.com/cloudflare/mcp-server-cloudflare", ""));
  t.push_back(make("supabase", "Supabase (sign in)", "remote", "oauth", "data", "supabase", "Apache-2.0",
                   remote(hosts::kSupabaseMCP), "https://github.com/supabase-community/supabase-mcp", ""));
  t.push_back(make("huggingface", "Hugging Face (sign in)", "remote", "oauth", "data", "huggingface", "MIT",
                   remote(hosts::kHuggingFaceMCP), "https://github.com/evalstate/hf-mcp-server", ""));
  t.push_back(make("context7", "Context7", "remote", "none", "dev", "context7", "MIT", remote(hosts::kContext7MCP),
                   "https://github.com/upstash/context7", "",
                   {field("api_key", "API key", header("CONTEXT7_API_KEY", ""),
                          {secret, optional, placeholder("ctx7sk-\u2026"), help("Optional: raises the rate limits.")})}));
  {
    Template g = make("google", "Google", "local", "google", "productivity", "google", "Apache-2.0",
                      local("npx", {"-y", std::string(hosts::kGoogleWorkspacePackage)}),
                      "https://github.com/dguido/google-workspace-mcp", "");
    g.Includes = {
        {"Google Workspace", std::string(hosts::kGoogleWorkspacePackage),
         "https://github.com/dguido/google-workspace-mcp", "Apache-2.0", "google"},
        {"Google Analytics", "analytics-mcp@0.8.0", "https://github.com/googleanalytics/google-analytics-mcp",
         "Apache-2.0", "googleanalytics"},
        {"Search Console", "mcp-search-console@0.4.1", "https://github.com/AminForou/mcp-gsc", "MIT",
         "googlesearchconsole"},
    };
    t.push_back(std::move(g));
  }
  t.push_back(make("notion", "Notion", "local", "key", "productivity", "notion", "MIT",
                   local("npx", {"-y", "@notionhq/notion-mcp-server@2.6.1"}),
                   "https://github.com/makenotion/notion-mcp-server", "",
                   {field("token", "Integration token", env("NOTION_TOKEN"),
                          {secret, placeholder("ntn_\u2026"),
                           help("From an internal integration; share the pages it may use with it.")})}));
  t.push_back(make("mcp-atlassian", "Jira & Confluence", "local", "key", "productivity", "atlassian", "MIT",
                   local("uvx", {"mcp-atlassian@0.23.1"}), "https://github.com/sooperset/mcp-atlassian", "",
                   {field("jira_url", "Jira URL", env("JIRA_URL"), {placeholder(atlassianSite)}),
                    field("jira_username", "Jira email", env("JIRA_USERNAME"), {placeholder("you@example.com")}),
                    field("jira_token", "Jira API token", env("JIRA_API_TOKEN"), {secret}),
                    field("confluence_url", "Confluence URL", env("CONFLUENCE_URL"),
                          {optional, placeholder(atlassianSite + "/wiki")}),
                    field("confluence_username", "Confluence email", env("CONFLUENCE_USERNAME"), {optional}),
                    field("confluence_token", "Confluence API token", env("CONFLUENCE_API_TOKEN"),
                          {secret, optional})}));
  t.push_back(make("monday", "monday.com", "local", "key", "productivity", "monday", "MIT",
                   local("npx", {"-y", "@mondaydotcomorg/monday-api-mcp@3.3.1"}),
                   "https://github.com/mondaycom/mcp", "",
                   {field("token", "API token", env("MONDAY_TOKEN"), {secret})}));
  t.push_back(make("figma", "Figma", "local", "key", "design", "figma", "MIT",
                   local("npx", {"-y", "figma-developer-mcp@0.13.2", "--stdio"}),
                   "https://github.com/GLips/Figma-Context-MCP", "",
                   {field("api_key", "Personal access token", env("FIGMA_API_KEY"),
                          {secret, placeholder("figd_\u2026")})}));
  t.push_back(make("webflow", "Webflow", "local", "key", "design", "webflow", "MIT",
                   local("npx", {"-y", "webflow-mcp-server@1.0.0"}), "https://github.com/webflow/mcp-server", "",
                   {field("token", "API token", env("WEBFLOW_TOKEN"), {secret})}));
  t.push_back(make("stripe", "Stripe", "local", "key", "finance", "stripe", "MIT",
                   local("npx", {"-y", "@stripe/mcp@0.3.3"}), "https://github.com/stripe/agent-toolkit", "",
                   {field("api_key", "Secret or restricted key", env("STRIPE_SECRET_KEY"),
                          {secret, placeholder("rk_live_\u2026"),
                           help("A restricted key limits what the agent can do.")})}));
  t.push_back(make("brave-search", "Brave Search", "local", "key", "search", "brave", "MIT",
                   local("npx", {"-y", "@brave/brave-search-mcp-server@2.1.4"}),
                   "https://github.com/brave/brave-search-mcp-server", "",
                   {field("api_key", "API key", env("BRAVE_API_KEY"), {secret, placeholder("BSA\u2026")})}));
  t.push_back(make("playwright", "Playwright", "local", "none", "search", "playwright", "Apache-2.0",
                   local("npx", {"-y", "@playwright/mcp@0.0.84", "--headless", "--isolated"}),
                   "https://github.com/microsoft/playwright-mcp", ""));
  t.push_back(make("filesystem", "Filesystem", "local", "none", "other", "filesystem", "Apache-2.0",
                   local("npx", {"-y", "@modelcontextprotocol/server-filesystem@2.1.0"}),
                   "https://github.com/modelcontextprotocol/servers",
                   "https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem",
                   {field("dirs", "Folders", arg(""),
                          {listField, placeholder("/srv/projects"),
                           help("Absolute paths; the server can't leave them."), check("abspath")})}));
  t.push_back(make("postgres", "Postgres", "local", "key", "data", "postgresql", "MIT",
                   local("uvx", {"postgres-mcp@0.3.0", "--access-mode=restricted"}),
                   "https://github.com/crystaldba/postgres-mcp", "",
                   {field("database_uri", "Connection URI", env("DATABASE_URI"),
                          {secret, placeholder("postgresql://user:password@localhost:5432/dbname")})}));
  return t;
}

}  // namespace

json::Obj Target::ToJSON() const {
  if (Type == "arg") return json::Obj{{"type", Type}, {"prefix", Prefix}};
  if (Type == "env") return json::Obj{{"type", Type}, {"name", Name}};
  if (Type == "header") return json::Obj{{"type", Type}, {"name", Name}, {"prefix", Prefix}};
  return json::Obj{{"type", Type}};
}

json::Obj Field::ToJSON() const {
  return json::Obj{{"key", Key},
                   {"label", Label},
                   {"secret", Secret},
                   {"required", Required},
                   {"list", List},
                   {"placeholder", Placeholder},
                   {"help", Help},
                   {"check", Check},
                   {"target", Target.ToJSON()}};
}

json::Obj Transport::ToJSON() const {
  if (!URL.empty()) return json::Obj{{"url", URL}};
  return json::Obj{{"command", Command}, {"args", Args}};
}

json::Obj Included::ToJSON() const {
  return json::Obj{{"name", Name}, {"package", Package}, {"repo", Repo}, {"license", License}, {"icon", Icon}};
}

json::Obj Template::ToJSON() const {
  json::List fields;
  for (const auto& f : Fields) fields.push_back(f.ToJSON());
  json::Obj o{{"id", ID},
              {"version", Version},
              {"name", Name},
              {"category", Category},
              {"auth", Auth},
              {"description", Description},
              {"docs_url", DocsURL},
              {"transport", Transport.ToJSON()},
              {"fields", json::Value(std::move(fields))},
              {"group", Group},
              {"icon", Icon},
              {"repo", Repo},
              {"license", License},
              {"description_fa", DescriptionFA}};
  if (!Includes.empty()) {
    json::List inc;
    for (const auto& i : Includes) inc.push_back(i.ToJSON());
    o.Add("includes", json::Value(std::move(inc)));
  }
  return o;
}

const std::vector<Template>& Templates() {
  static const std::vector<Template> list = build();
  return list;
}

const Template* FindTemplate(std::string_view id) {
  for (const auto& t : Templates()) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

json::Obj CatalogueJSON() {
  json::List all;
  for (const auto& t : Templates()) all.push_back(t.ToJSON());
  return json::Obj{{"templates", json::Value(std::move(all))}};
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orim::connectors
