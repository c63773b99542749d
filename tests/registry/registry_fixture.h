// The registry tests' fixture: a registry over a freshly opened store, a
// subscription to its bus, and helpers that read the rows as stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"
#include "registry/registry.h"
#include "store/store_fixture.h"

namespace orim::registry::testing {

using store::testing::QueryInt;
using store::testing::QueryText;

inline std::string Text(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }
inline std::string Text(const json::Obj& o) { return json::Marshal(o).value_or("<invalid>"); }

inline json::Value Parse(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline json::Obj ParseObj(std::string_view text) {
  json::Value v = Parse(text);
  return v.IsObj() ? *v.IfObj() : json::Obj{};
}

// JSON text nested `levels` deep, objects and lists in turn from an object
// at the top down to the string "leaf"; every object has a second member
// ahead of its nested one. The sorted form is what normalising gives.
inline std::string DeepText(size_t levels, bool sorted) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += sorted ? R"({"k":)" : R"({"z":1,"k":)";
      close = (sorted ? R"(,"z":1})" : "}") + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  return open + "\"leaf\"" + close;
}

// The innermost value of a DeepText value.
inline json::Value& DeepLeaf(json::Value& v) {
  json::Value* cur = &v;
  while (true) {
    if (json::List* l = cur->IfList()) {
      cur = &l->back();
    } else if (json::Obj* o = cur->IfObj(); o != nullptr && o->Has("k")) {
      cur = o->Get("k");
    } else {
      return *cur;
    }
  }
}

class RegistryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::Config cfg;
    cfg.Layout = "system";
    cfg.DataDir = dir_.path();
    cfg.KeyFile = dir_.File("secret.key");
    cfg.ConfigPath = dir_.File("orim-agent.toml");
    cfg.MaxTasks = 3;
    cfg.Night = "00:00-08:00";
    cfg.TZ = "Asia/Tehran";
    cfg.Wiki = "/var/lib/orim-agent/home/wiki";
    reg_ = New(cfg, st_.get());
    sub_ = st_->Bus.Subscribe();
  }

  // The settings row and the secrets row as stored ("-" when absent).
  std::string Row(const std::string& key) {
    if (QueryInt(*store::testing::WriterPool(*st_), "SELECT count(*) FROM settings WHERE key='" + key + "'") == 0) {
      return "-";
    }
    return QueryText(*store::testing::WriterPool(*st_), "SELECT value FROM settings WHERE key='" + key + "'");
  }
  bool HasSecret(const std::string& key) {
    return QueryInt(*store::testing::WriterPool(*st_), "SELECT count(*) FROM secrets WHERE key='" + key + "'") > 0;
  }
  void PutRow(const std::string& key, const std::string& raw) {
    ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, "INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)",
                                    store::args(key, raw)));
  }
  // Stores a secrets row encrypted under another key: present but unreadable.
  void PutForeignSecret(const std::string& key) {
    auto other = secrets::New(dir_.File("other.key"), st_.get());
    auto token = other->Encrypt(ctx_, "sk-0123456789abcdef");
    ASSERT_TRUE(token) << token.error().What();
    ASSERT_TRUE(st_->SetSecret(ctx_, key, *token));
  }

  std::string ValueText(const std::string& key) {
    auto v = reg_->Value(ctx_, key);
    return v ? Text(*v) : "error: " + v.error().What();
  }
  std::string PublicText(const std::string& key) {
    auto v = reg_->Public(ctx_, key);
    return v ? Text(*v) : "error: " + v.error().What();
  }
  // Update's result: its event JSON, or the error text.
  std::string Apply(std::string_view changes) {
    auto ev = reg_->Update(ctx_, ParseObj(changes));
    return ev ? Text(ev->ToJSON()) : "error: " + ev.error().What();
  }

  std::unique_ptr<Registry> reg_;
  std::shared_ptr<bus::Subscription> sub_;
};

}  // namespace orim::registry::testing
