/*
 * Describes the installed engine as one JSON object and proves that it works by running it once.
 * ClaudeCheck has EngineLogin build that object afresh, returns early when there is no engine or
 * no sign-in, and otherwise runs the session's command and sorts its exit code and text into a
 * result. The run's output is redacted before it is parsed or matched, so a detail taken from it
 * is cut from redacted text.
 */
#include "core/enginecheck.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "redact/redact.h"
#include "text/clean.h"
#include "winproc/groups.h"

namespace orim::core {

namespace {

// The last n characters of s.
std::string_view runeSuffix(std::string_view s, size_t n) {
  // Counts in characters but cuts in bytes, so no multi-byte character is split: for "abcde" and n
  // = 2 the head is the first 3 characters and the rest is "de".
  size_t count = text::runeLen(s);
  if (count <= n) return s;
  std::string_view head = text::runePrefix(s, count - n);
  return s.substr(head.size());
}

std::string envOf(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

json::Obj baseInfo(const runner::Auth& a) {
  return json::Obj{{"subscription", nullptr},
                   {"expires_at", nullptr},
                   {"expires_in_days", nullptr},
                   {"refreshable", nullptr},
                   {"auth", a.Mode},
                   {"base_url", a.BaseURL},
                   {"signin_needed", a.Missing.has_value()}};
}

// The first line of the engine's version output, at most 80 characters.
json::Value versionOf(const base::Context& ctx, const runner::Runner& r, const std::string& bin,
                      const std::map<std::string, std::string>& env, std::chrono::duration<double> limit) {
  winproc::CmdOptions opt;
  opt.Env = env;
  opt.Dir = dirOrEmpty(envOf(env, "HOME"));
  opt.Timeout = limit;
  auto out = winproc::RunCmd(ctx, r.Cfg, {bin, "--version"}, opt);
  // A failed run, a non-zero exit or blank output gives a null version, not an error, so Get still
  // reports the engine as found.
  if (out.Err || out.Res.Code != 0) return nullptr;
  std::string_view text = base::TrimSpace(out.Res.Output);
  if (text.empty()) return nullptr;
  std::string_view line = text.substr(0, text.find('\n'));
  return std::string(text::runePrefix(line, 80));
}

json::Obj checkResult(const json::Obj& info, std::string_view result, std::string detail) {
  json::Obj o = info.Pick({"bin", "found", "version", "auth"});
  o.Add("result", std::string(result));
  o.Add("detail", std::move(detail));
  return o;
}

}  // namespace

std::string dirOrEmpty(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return path;
}

std::string redactKeys(std::string text, const std::map<std::string, std::string>& env) {
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"}) {
    const std::string v = envOf(env, name);
    // An empty value must be skipped: it would match at every position without moving pos, and the
    // loop below would not end.
    if (v.empty()) continue;
    std::string out;
    size_t pos = 0;
    // The search goes on behind the hit in the old text, so an inserted marker is not scanned for
    // the same value. With the value "abc", "xabcabcy" becomes "x[redacted][redacted]y".
    for (size_t hit; (hit = text.find(v, pos)) != std::string::npos; pos = hit + v.size()) {
      out.append(text, pos, hit - pos);
      out += "[redacted]";
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

std::optional<json::Obj> lastJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::optional<json::Obj> found;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    std::string_view line = base::TrimSpace(t.substr(start, end - start));
    if (!line.empty() && line.front() == '{') {
      // A later object replaces an earlier one, while a line that starts with a brace but does not
      // parse leaves the earlier one in place.
      if (auto v = json::ParseJSON(line); v && v->IsObj()) found = *v->IfObj();
    }
    start = end + 1;
  }
  return found;
}

bool refusedSignIn(std::string_view text) {
  static const RE2 re(
      "(?i)\\b(401|403)\\b|invalid.{0,20}(api key|token|x-api-key)|authenticat|unauthori[sz]ed|not logged in|"
      "please run /login|oauth token|credit balance");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

Result<json::Obj> EngineLogin::Get(const base::Context& ctx, const runner::Runner* r, kelmoauth::Time now) {
  if (r == nullptr) {
    runner::Auth a;
    a.Mode = "none";
    a.BaseURL = runner::Gateway();
    json::Obj info = baseInfo(a);
    info.Add("bin", nullptr);
    info.Add("found", false);
    info.Add("version", nullptr);
    return info;
  }
  std::lock_guard lock(mu_);
  // An entry of exactly MaxAge is rebuilt: with 60 s, one aged 59.9 s is served and one aged 60 s
  // is not.
  if (cache_ && now - cache_->first < MaxAge) return cache_->second;
  runner::Auth a = TRY(r->Auth(ctx));
  json::Obj info = baseInfo(a);
  const std::string bin = r->ClaudeBin(ctx);
  json::Value version;
  if (!bin.empty()) {
    auto env = TRY(r->ClaudeEnv(ctx));
    version = versionOf(ctx, *r, bin, env, VersionTimeout);
  }
  info.Add("bin", bin.empty() ? json::Value() : json::Value(bin));
  info.Add("found", !bin.empty());
  info.Add("version", std::move(version));
  // A missing engine or a null version is kept as well, so a new installation shows up only once
  // the entry ages out or Forget drops it.
  cache_.emplace(now, info);
  return info;
}

void EngineLogin::Forget() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

Result<json::Obj> ClaudeCheck(const base::Context& ctx, runner::Runner* r, EngineLogin& login, kelmoauth::Time now,
                              std::chrono::duration<double> timeout) {
  // Without this, an engine installed or signed in within the last minute would be judged by the
  // old entry.
  login.Forget();
  json::Obj info = TRY(login.Get(ctx, r, now));
  if (r == nullptr) {
    return checkResult(info, kCheckNotFound, "The agent engine is not installed: run the Orim AI installer again.");
  }
  if (!info.Val("found").Bool()) return checkResult(info, kCheckNotFound, TRY(r->BlockedReason(ctx)));
  // Asked again because the info holds only the signin_needed flag, while the detail needs the
  // text in Missing.
  runner::Auth a = TRY(r->Auth(ctx));
  if (a.Missing) return checkResult(info, kCheckAuthFailed, *a.Missing);

  auto session = TRY(r->CheckSession(
      ctx, {"-p", "Reply with the word ok.", "--max-turns", "1", "--output-format", "json"}));
  std::vector<std::string> args{std::string(info.Val("bin").Str())};
  args.insert(args.end(), session.Args.begin(), session.Args.end());
  winproc::CmdOptions opt;
  opt.Env = session.Env;
  opt.Dir = dirOrEmpty(envOf(session.Env, "HOME"));
  opt.Timeout = timeout;
  auto ran = winproc::RunCmd(ctx, r->Cfg, args, opt);
  // Runs before the output is judged, so none of the returns below can skip it.
  if (session.Cleanup) session.Cleanup();

  int code = ran.Res.Code;
  std::string output = ran.Res.Output;
  if (ran.Err) {
    // A run that failed to execute goes on as exit code 1 with the error's text as its output, so
    // that text passes the same redaction and sorting.
    code = 1;
    output = ran.Err->What();
  }
  // The run's own secret is no credential of the Part's list, but it lets
  // anyone who reads it act as this run: it never reaches the detail either.
  output = redactKeys(std::move(output), session.Env);
  if (std::string secret = envOf(session.Env, "ORIM_AGENT_TASK_SECRET"); !secret.empty()) {
    // redactKeys looks only at its three fixed names, so the secret is handed over under one of
    // them; the name has no other meaning here.
    output = redactKeys(std::move(output), {{"ANTHROPIC_API_KEY", secret}});
  }
  output = redact::Keys(std::move(output));

  // Decided before the output is parsed, so whatever a timed-out run had already printed does not
  // count.
  if (code == 124) return checkResult(info, kCheckTimeout, kCheckTimeoutDetail);

  std::optional<json::Obj> obj = lastJSON(output);
  std::string candidate;
  if (obj) {
    // The first usable member wins; null, empty text and false are passed over. An empty "result"
    // with "subtype" set to "stopped" gives "stopped", but the number 0 counts and gives "0".
    for (const char* key : {"result", "subtype"}) {
      const json::Value* v = obj->Get(key);
      if (v == nullptr || v->IsNull()) continue;
      if (v->IsString() && v->Str().empty()) continue;
      if (v->IsBool() && !v->Bool()) continue;
      if (v->IsString()) {
        candidate = std::string(v->Str());
      } else {
        candidate = json::Marshal(*v).value_or("");
      }
      break;
    }
  } else {
    candidate = std::string(base::TrimSpace(output));
  }

  // Success needs all three: exit code 0, a JSON object in the output and no true "is_error". An
  // exit code of 0 alone proves nothing.
  if (code != 0 || !obj || obj->Val("is_error").Bool()) {
    if (refusedSignIn(candidate.empty() ? std::string_view(output) : std::string_view(candidate))) {
      return checkResult(info, kCheckAuthFailed, kCheckRefusedDetail);
    }
    // With no candidate the exit code stands in, as in "exit 1". An error keeps the last 300
    // characters of its text, a success the first 200.
    std::string detail = candidate.empty() ? fmt::format("exit {}", code) : candidate;
    return checkResult(info, kCheckError, std::string(runeSuffix(detail, 300)));
  }
  return checkResult(info, kCheckOK, std::string(text::runePrefix(candidate, 200)));
}

}  // namespace orim::core
