// The records the workspace's catalogue installs read and answer with: the
// installed-skill marker and the views of items, packs and bundles.
#include <algorithm>
#include <set>

#include "engine/jsonread.h"
#include "skillcatalog/decode.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog {

namespace jr = engine::jsonread;

// Marker::Encode and ParseMarker are the two directions of one format, so the five keys written
// here must stay the ones DecodeMarker reads. On the answering side, packView folds per-slug items
// into one pack's totals and status, and the ToJSON methods nest: a catalogue view calls those of
// its packs and items, which extend the object of the Pack or Entry they hold. Nothing here keeps
// state between calls. If encoding fails, the text is an empty object, which names no slug.
std::string Marker::Encode() const {
  json::Obj o{{"slug", Slug}, {"version", Version}, {"sha256", SHA256}, {"files", Files},
              {"installed_at", InstalledAt}};
  auto text = json::PyDumpsIndent(json::Value(std::move(o)), 2, false);
  return (text ? *text : std::string("{}")) + "\n";
}

namespace {

// Stops at the first member that fails to decode, so a marker is never returned half filled.
Result<Marker> DecodeMarker(std::string_view data) {
  json::Value v = TRY(json::ParseJSON(data));
  Marker m;
  const json::Obj* o = v.IfObj();
  if (!o) return jr::TypeError(v, "skillcatalog.Marker");
  m.Slug = TRY(jr::Str(*o, "slug", "Marker"));
  m.Version = TRY(jr::Str(*o, "version", "Marker"));
  m.SHA256 = TRY(jr::Str(*o, "sha256", "Marker"));
  m.Files = TRY(detail::DecodeFiles(*o, "Marker"));
  m.InstalledAt = TRY(jr::Int(*o, "installed_at", "Marker"));
  return m;
}

}  // namespace

std::optional<Marker> ParseMarker(std::string_view data) {
  auto m = DecodeMarker(data);
  // A decoding error and an empty slug give the same answer; the cause is dropped.
  if (!m || m->Slug.empty()) return std::nullopt;
  return std::move(*m);
}

json::Obj CatalogItem::ToJSON() const {
  json::Obj o = Entry.ToJSON(true, true);
  o.Add("status", Status);
  o.Add("installed_version", InstalledVersion);
  o.Add("installed_at", InstalledAt);
  o.Add("in_default", InDefault);
  return o;
}

json::Obj PackView::ToJSON() const {
  json::Obj o = Pack.ToJSON();
  o.Add("status", Status);
  o.Add("installed", Installed);
  o.Add("total", Total);
  o.Add("size", Size);
  o.Add("scripts", Scripts);
  o.Add("permissions", Permissions);
  o.Add("caps", Caps);
  return o;
}

json::Obj CatalogView::ToJSON() const {
  json::List packs, items;
  for (const auto& p : Packs) packs.emplace_back(p.ToJSON());
  for (const auto& i : Items) items.emplace_back(i.ToJSON());
  return {{"packs", std::move(packs)}, {"items", std::move(items)}, {"default", Default}};
}

json::Obj BundleResult::ToJSON() const {
  json::Obj o{{"slug", Slug}, {"status", Status}};
  // The key is left out, not written empty, when there is no error.
  if (!Error.empty()) o.Add("error", Error);
  return o;
}

PackView packView(const std::map<std::string, CatalogItem>& items, const skillcatalog::Pack& pack) {
  PackView v;
  v.Pack = pack;
  v.Status = std::string(kAvailable);
  v.Total = static_cast<int64_t>(pack.Members.size());
  // Sets merge what members share and give the lists a sorted order, whatever the order of the
  // members.
  std::set<std::string> perms, caps;
  int64_t updates = 0, modified = 0;
  for (const auto& m : pack.Members) {
    auto it = items.find(m);
    // A member without an item adds nothing to the sums but still counts in Total, so its pack can
    // get no further than partial.
    const CatalogItem empty;
    const CatalogItem& item = it == items.end() ? empty : it->second;
    v.Size += item.Entry.Size;
    v.Scripts += static_cast<int64_t>(item.Entry.Scripts.size());
    if (item.Entry.Permissions) perms.insert(item.Entry.Permissions->begin(), item.Entry.Permissions->end());
    for (const auto& s : item.Entry.Scripts) caps.insert(s.Caps.begin(), s.Caps.end());
    if (item.Status == kInstalled) {
      ++v.Installed;
    } else if (item.Status == kUpdate) {
      // An outdated or edited skill still counts as installed; other statuses, such as taken, do
      // not.
      ++v.Installed;
      ++updates;
    } else if (item.Status == kModified) {
      ++v.Installed;
      ++modified;
    }
  }
  v.Permissions.assign(perms.begin(), perms.end());
  v.Caps.assign(caps.begin(), caps.end());
  // Partial outranks update, which outranks modified. With three members, one installed, one
  // update and one modified give 3 of 3 and "update"; were the first only available, 2 of 3 would
  // give "partial". A pack without members stays available.
  if (v.Installed > 0) {
    if (v.Installed < v.Total) {
      v.Status = std::string(kPartial);
    } else if (updates > 0) {
      v.Status = std::string(kUpdate);
    } else if (modified > 0) {
      v.Status = std::string(kModified);
    } else {
      v.Status = std::string(kInstalled);
    }
  }
  return v;
}

}  // namespace orim::skillcatalog
