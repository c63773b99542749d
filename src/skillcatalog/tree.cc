// The built-in tree and the publisher key that signs its catalogue.
#include <cerrno>

#include "base/strings.h"
#include "base/syserr.h"
#include "skillcatalog/embedded.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog {

namespace {

class EmbeddedTree : public FS {
 public:
  // Scans the table for an exact path match and returns a copy of the data. An unknown path gives
  // ENOENT, as opening a missing file on disk would.
  Result<std::string> ReadFile(std::string_view path) const override {
    for (size_t i = 0; i < kEmbeddedCount; ++i) {
      if (kEmbedded[i].path == path) return std::string(kEmbedded[i].data);
    }
    return base::PathErrno("open", path, ENOENT);
  }
};

}  // namespace

const FS& EmbeddedFS() {
  static const EmbeddedTree tree;
  return tree;
}

std::string_view PublicKey() {
  // The lambda runs once, on the first call. Callers get a view into this static string, so it
  // stays valid afterwards.
  static const std::string key = [] {
    auto k = EmbeddedFS().ReadFile("data/public_key.txt");
    return k ? std::string(base::TrimSpace(*k)) : std::string();
  }();
  return key;
}

}  // namespace orim::skillcatalog
