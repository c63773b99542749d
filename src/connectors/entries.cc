// Building entries from templates and reading their values back.
#include "connectors/entries.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace orim::connectors {

void FieldErrors::Set(const std::string& key, std::string msg) {
  if (!Msgs.contains(key)) Keys.push_back(key);
  Msgs[key] = std::move(msg);
}

std::string FieldErrors::Text() const {
  std::vector<std::string> parts;
  for (const auto& k : Keys) parts.push_back(k + ": " + Msgs.at(k));
  return base::Join(parts, "; ");
}

json::Obj FieldErrors::ToJSON() const {
  json::Obj o;
  for (const auto& k : Keys) o.Add(k, Msgs.at(k));
  return o;
}

std::string FieldErrors::MarshalJSON() const {
  return json::MarshalHTMLSafe(ToJSON()).value_or("{}");
}

Error FieldErrors::Err() const { return Error(kErrFields, Text()).WithDetail(*this); }

Error UnknownTemplateError(std::string_view id) {
  return Error(kErrUnknownTemplate, "unknown template " + std::string(id)).WithDetail(std::string(id));
}

namespace {

// One cleaned form value: a string or a list of strings.
struct Cleaned {
  bool produced = false;
  std::string one;
  std::vector<std::string> many;
};

Cleaned clean(const json::Value& v, const Field& f, FieldErrors& errs) {
  Cleaned out;
  if (v.IsNull()) return out;
  if (f.Secret && v.IsObj()) return out;
  std::vector<std::string> items;
  if (f.List) {
    if (const auto* s = v.IfString()) {
      std::string t(base::TrimUnicodeSpace(*s));
      if (!t.empty()) items.push_back(t);
    } else if (const auto* l = v.IfList()) {
      for (const auto& e : *l) {
        if (!e.IsString()) {
          errs.Set(f.Key, "must be a list of strings");
          return out;
        }
        std::string t(base::TrimUnicodeSpace(*e.IfString()));
        if (!t.empty()) items.push_back(t);
      }
    } else {
      errs.Set(f.Key, "must be a list of strings");
      return out;
    }
    out.many = items;
  } else {
    const auto* s = v.IfString();
    if (!s) {
      errs.Set(f.Key, "must be a string");
      return out;
    }
    out.one = std::string(base::TrimUnicodeSpace(*s));
    if (!out.one.empty()) items.push_back(out.one);
  }
  out.produced = true;
  if (f.Check && *f.Check == "abspath") {
    for (const auto& s : items) {
      if (!base::HasPrefix(s, "/")) {
        errs.Set(f.Key, f.List ? "must be an absolute paths" : "must be an absolute path");
        break;
      }
    }
  }
  for (const auto& s : items) {
    if (HasControl(s)) {
      errs.Set(f.Key, "must not contain control characters");
      break;
    }
  }
  return out;
}

// Whether old still holds a stored value for the field's target.
bool oldHolds(const json::Obj& old, const Field& f) {
  const json::Value& box = old.Val(f.Target.Type == "env" ? "env" : "headers");
  const json::Value& v = box.Val(f.Target.Name);
  if (const auto* s = v.IfString()) return !s->empty();
  if (const auto* o = v.IfObj()) return json::Truthy(o->Val("set"));
  return false;
}

std::string dropPrefix(const std::string& s, size_t n) {
  // The prefix is dropped by count of characters, whatever they are.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += std::max<size_t>(1, base::DecodeRune(s, i).size);
    ++count;
  }
  return i >= s.size() ? std::string() : s.substr(i);
}

std::map<std::string, std::string> urlValuesOf(const Template& t, const std::string& url) {
  std::map<std::string, std::string> out;
  const std::string& tmpl = t.Transport.URL;
  if (tmpl.empty() || tmpl.find('{') == std::string::npos) return out;
  std::string pattern = RE2::QuoteMeta(tmpl);
  for (const auto& f : t.Fields) {
    base::ReplaceAll(pattern, RE2::QuoteMeta("{" + f.Key + "}"), "(?P<" + f.Key + ">[^/?#]*)");
  }
  RE2 re(pattern);
  if (!re.ok()) return out;
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(url, 0, url.size(), RE2::ANCHOR_BOTH, groups.data(), n + 1)) return out;
  for (const auto& [name, idx] : re.NamedCapturingGroups()) {
    out[name] = std::string(groups[static_cast<size_t>(idx)]);
  }
  return out;
}

}  // namespace

FormValues ValuesOf(const Template& t, const json::Obj& entry) {
  FormValues out;
  std::vector<std::string> args;
  if (const auto* l = entry.Val("args").IfList()) {
    for (const auto& e : *l) args.push_back(e.IsString() ? *e.IfString() : "");
  }
  std::vector<std::string> rest;
  if (args.size() > t.Transport.Args.size()) rest.assign(args.begin() + static_cast<long>(t.Transport.Args.size()), args.end());
  size_t next = 0;
  const json::Value& url = entry.Val("url");
  auto urlVals = urlValuesOf(t, url.IsString() ? *url.IfString() : "");
  for (const auto& f : t.Fields) {
    const size_t n = base::RuneCount(f.Target.Prefix);
    json::Value v;
    if (f.Target.Type == "arg") {
      if (f.List) {
        json::List l;
        for (; next < rest.size(); ++next) l.push_back(dropPrefix(rest[next], n));
        v = json::Value(std::move(l));
      } else {
        v = next < rest.size() ? dropPrefix(rest[next++], n) : std::string();
      }
    } else if (f.Secret) {
      continue;
    } else if (f.Target.Type == "url") {
      auto it = urlVals.find(f.Key);
      v = it == urlVals.end() ? std::string() : it->second;
    } else {
      const json::Value& box = entry.Val(f.Target.Type == "env" ? "env" : "headers");
      const json::Value& m = box.Val(f.Target.Name);
      v = m.IsString() ? dropPrefix(*m.IfString(), n) : std::string();
    }
    out.Keys.push_back(f.Key);
    out.Values.Set(f.Key, std::move(v));
  }
  return out;
}

Result<json::Obj> Build(std::string_view template_id, const json::Obj& values, const json::Obj* old) {
  const Template* t = FindTemplate(template_id);
  if (!t) return UnknownTemplateError(template_id);
  if (t->Auth == "google") {
    return FieldErrors::One("template",
                            "the Google connector is set up from its own card (Settings \u203a Connectors \u203a Google)")
        .Err();
  }
  FieldErrors errs;
  std::vector<std::string> submitted;
  for (const auto& m : values) submitted.push_back(m.Key);
  std::sort(submitted.begin(), submitted.end());
  for (const auto& k : submitted) {
    bool known = std::any_of(t->Fields.begin(), t->Fields.end(), [&](const Field& f) { return f.Key == k; });
    if (!known) errs.Set(k, "unknown field");
  }
  json::Obj working;
  if (old) {
    working = ValuesOf(*t, *old).Values;
    for (const auto& m : values) {
      if (!m.Val.IsNull()) working.Set(m.Key, m.Val);
    }
  } else {
    working = values;
  }
  std::vector<std::string> args = t->Transport.Args;
  std::string url = t->Transport.URL;
  json::Obj envs, headers;
  for (const auto& f : t->Fields) {
    Cleaned c = clean(working.Val(f.Key), f, errs);
    if (errs.Has(f.Key)) continue;
    const bool empty = !c.produced || (f.List ? c.many.empty() : c.one.empty());
    if (f.Secret && !c.produced && old && oldHolds(*old, f)) {
      (f.Target.Type == "env" ? envs : headers).Set(f.Target.Name, nullptr);
      continue;
    }
    if (empty) {
      if (f.Required) {
        errs.Set(f.Key, "required");
      } else if (f.Target.Type == "url") {
        base::ReplaceAll(url, "{" + f.Key + "}", "");
      }
      continue;
    }
    if (f.Target.Type == "arg") {
      if (f.List) {
        for (const auto& s : c.many) args.push_back(f.Target.Prefix + s);
      } else {
        args.push_back(f.Target.Prefix + c.one);
      }
    } else if (f.Target.Type == "env") {
      envs.Set(f.Target.Name, f.List ? base::Join(c.many, " ") : c.one);
    } else if (f.Target.Type == "url") {
      base::ReplaceAll(url, "{" + f.Key + "}", c.one);
    } else if (f.Target.Type == "header") {
      headers.Set(f.Target.Name, f.Target.Prefix + c.one);
    }
  }
  if (!errs.Empty()) return errs.Err();
  json::Obj e;
  if (!t->Transport.URL.empty()) {
    e.Add("type", "http");
    e.Add("url", url);
  } else {
    e.Add("command", t->Transport.Command);
    e.Add("args", args);
  }
  if (!envs.empty()) e.Add("env", envs);
  if (!headers.empty()) e.Add("headers", headers);
  if (t->Auth == "oauth") e.Add("auth", "oauth");
  e.Add("template", json::Obj{{"id", t->ID}, {"version", t->Version}});
  e.Add("enabled", true);
  return e;
}

std::string UniqueName(const std::string& base, const std::function<bool(const std::string&)>& taken) {
  if (!taken(base)) return base;
  for (int i = 2;; ++i) {
    std::string n = fmt::format("{}-{}", base, i);
    if (!taken(n)) return n;
  }
}

}  // namespace orim::connectors
