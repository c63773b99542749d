// A workspace service over a fresh store and registry in a temporary
// folder, and helpers to lay out files and drive real git there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "registry/registry.h"
#include "store/store.h"
#include "store/store_fixture.h"
#include "wiki/wiki.h"

namespace orim::wiki::testing {

class WikiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the workspace (folders made as needed).
  void Put(const std::string& rel, const std::string& data);
  std::string Slurp(const std::string& abs);
  std::string Abs(const std::string& rel) const { return ws_ + "/" + rel; }
  // Runs a shell command with HOME at the test home; its standard output.
  std::string Sh(const std::string& cmd);
  // Makes ws_ a clone of a bare remote (remote_) that has one commit.
  void InitRepo();
  // Makes ws_ a plain folder: its .git is moved out of the workspace in one
  // step (a walk that deletes it fails when an entry appears meanwhile, and
  // leaves a half-removed checkout until it ends).
  void DropCheckout();
  void SetOwner(const std::string& name);

  store::testing::TempDir dir_;
  std::string ws_, home_, remote_;
  config::Config cfg_;
  // The store's clocks; a test sets them before SetUp.
  base::Clocks* store_clocks_ = &base::RealClocks();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<registry::Registry> reg_;
  std::unique_ptr<Wiki> w_;
  base::Context ctx_;
};

}  // namespace orim::wiki::testing
