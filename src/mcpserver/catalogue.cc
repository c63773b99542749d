/*
 * Turns the embedded tool catalogue into the Dump the server is built from, and a tool's input
 * schema into the Field table its arguments are decoded against. Catalogue() runs LoadDump over
 * ToolsJSON once and hands the same object to each caller; registerTools then passes each entry's
 * schema to FieldsOf. An unusable catalogue or an unsupported property type comes back as an
 * error, which Catalogue() and registerTools answer by aborting, so such a mismatch ends the
 * process at startup and not in the middle of a call.
 */
#include <cstdio>
#include <cstdlib>

#include "mcpserver/embedded.h"
#include "mcpserver/server.h"

namespace orim::mcpserver {

namespace {

Error DumpError(std::string msg) { return Error(fmt::format("tools dump: {}", msg)); }

}  // namespace

Result<Dump> LoadDump(std::string_view bytes) {
  auto parsed = json::ParseJSON(bytes);
  if (!parsed) return Fail(DumpError(parsed.error().Message()));
  const json::Obj* top = parsed->IfObj();
  if (top == nullptr) return Fail(DumpError("the catalogue is not a JSON object"));
  Dump d;
  // Reads one optional text: null leaves out as it was, so the Dump's default stands, while any
  // other non-text fails with the member's path in the message.
  auto text = [&](const json::Value& v, std::string_view what, std::string& out) -> Result<void> {
    if (v.IsNull()) return Ok();
    if (!v.IsString()) return Fail(DumpError(fmt::format("{} is not a text", what)));
    out = std::string(v.Str());
    return Ok();
  };
  TRY(text(top->Val("instructions"), "instructions", d.instructions));
  if (const json::Value* srv = top->Get("server"); srv != nullptr && !srv->IsNull()) {
    if (!srv->IsObj()) return Fail(DumpError("server is not an object"));
    TRY(text(srv->Val("name"), "server.name", d.server_name));
    TRY(text(srv->Val("version"), "server.version", d.server_version));
  }
  // Looser than server above: an unknown_task that is not an object is skipped without an error.
  // The text becomes the body of guard's 401 reply.
  if (const json::Value* ut = top->Get("unknown_task"); ut != nullptr && ut->IsObj()) {
    TRY(text(ut->Val("text"), "unknown_task.text", d.unknown_task));
  }
  const json::Value& list = top->Val("callers").Val("main_chat").Val("tools");
  if (!list.IsNull() && !list.IsList()) return Fail(DumpError("callers.main_chat.tools is not a list"));
  if (const json::List* l = list.IfList()) {
    for (const json::Value& e : *l) {
      if (!e.IsObj()) return Fail(DumpError("a tool is not an object"));
      ToolEntry t;
      TRY(text(e.Val("name"), "a tool's name", t.name));
      TRY(text(e.Val("description"), "a tool's description", t.description));
      t.inputSchema = e.Val("inputSchema");
      d.main_chat.push_back(std::move(t));
    }
  }
  // A null list passed the type check above, so a missing list and an empty one both end here.
  if (d.main_chat.empty()) return Fail(DumpError("no main_chat tools"));
  return d;
}

const Dump& Catalogue() {
  // A function-local static is initialised once even when threads race to it. The Dump is never
  // deleted, so references to it stay valid until the process ends.
  static const Dump* dump = [] {
    auto d = LoadDump(ToolsJSON);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().Message().c_str());
      std::abort();
    }
    return new Dump(std::move(*d));
  }();
  return *dump;
}

// A schema without a properties object gives an empty table, not an error. Fields keep the order
// of the properties, and a required name that matches no property has no effect.
Result<std::vector<Field>> FieldsOf(const json::Value& schema) {
  std::vector<std::string> required;
  if (const json::List* r = schema.Val("required").IfList()) {
    for (const json::Value& v : *r) {
      if (v.IsString()) required.emplace_back(v.Str());
    }
  }
  std::vector<Field> out;
  const json::Obj* props = schema.Val("properties").IfObj();
  if (props == nullptr) return out;
  for (const json::Member& m : *props) {
    const json::Value& p = m.Val;
    // Gathers the property's own type and those of its anyOf branches: anyOf of string and null
    // gives both names and ends as kOptText below.
    std::vector<std::string> types;
    if (p.Val("type").IsString()) types.emplace_back(p.Val("type").Str());
    if (const json::List* any = p.Val("anyOf").IfList()) {
      for (const json::Value& a : *any) {
        if (a.IsObj() && a.Val("type").IsString()) types.emplace_back(a.Val("type").Str());
      }
    }
    // Element and value schemas of an anyOf branch count as the property's.
    auto objectInside = [&](std::string_view key) {
      if (p.Val(key).IsObj() && p.Val(key).Val("type").Str() == "object") return true;
      if (const json::List* any = p.Val("anyOf").IfList()) {
        for (const json::Value& a : *any) {
          if (a.Val(key).IsObj() && a.Val(key).Val("type").Str() == "object") return true;
        }
      }
      return false;
    };
    auto has = [&](std::string_view t) {
      for (const std::string& x : types) {
        if (x == t) return true;
      }
      return false;
    };
    const bool itemsObj = objectInside("items");
    const bool valuesObj = objectInside("additionalProperties");
    Field f;
    f.name = m.Key;
    for (const std::string& r : required) {
      if (r == m.Key) f.required = true;
    }
    if (const json::Value* d = p.Get("default"); d != nullptr && !d->IsNull()) f.def = *d;
    // The first match wins, so mixtures must be tested before single types: array with string is
    // kTextListOrText, but would become kTextList if the plain array test came first. A null
    // beside the type changes the kind only for a string; integer with null is still kInt.
    if (has("object") && (has("array") || has("string"))) {
      f.kind = Kind::kAny;
    } else if (has("array") && itemsObj) {
      f.kind = Kind::kAny;
    } else if (has("object") && valuesObj) {
      f.kind = Kind::kObjectMap;
    } else if (has("array") && has("string")) {
      f.kind = Kind::kTextListOrText;
    } else if (has("array")) {
      f.kind = Kind::kTextList;
    } else if (has("object")) {
      f.kind = Kind::kTextMap;
    } else if (has("boolean")) {
      f.kind = Kind::kBool;
    } else if (has("integer")) {
      f.kind = Kind::kInt;
    } else if (has("string") && has("null")) {
      f.kind = Kind::kOptText;
    } else if (has("string")) {
      f.kind = Kind::kText;
    } else {
      return Fail(Errorf("property {}: unsupported schema {}", m.Key, json::PyReprMessage(p)));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orim::mcpserver
