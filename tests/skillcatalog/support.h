// Catalogue test helpers: entries built from file contents, an Ed25519
// key pair made in the test, and gzip tar archives written with libarchive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog::testing {

// An entry whose declared files, tree hash and size match the contents.
Entry MakeEntry(const std::string& slug, const std::map<std::string, std::string>& files,
                const std::string& version = "1.0.0");
// A catalogue document holding the entries (one pack "pk" lists them all,
// the bundle "default" too).
Doc MakeDoc(std::vector<Entry> entries);
// The document as JSON text.
std::string DocJSON(const Doc& d);

struct KeyPair {
  std::string pub_hex;
  void* key = nullptr;  // EVP_PKEY*
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  // The signature of the bytes, as 128 hex digits.
  std::string Sign(const std::string& data) const;
};

// One member of a test archive.
struct TarMember {
  std::string name;
  std::string data;
  enum Type { kFile, kDir, kSymlink, kHardlink } type = kFile;
  std::string link;       // target of a link
  int64_t declared = -1;  // size to write in the header; -1: data's
};
// A gzip-compressed tar archive (pax) of the members, in order.
std::string Targz(const std::vector<TarMember>& members);
// The plain tar stream of the members.
std::string Tar(const std::vector<TarMember>& members);
// Gzip of the bytes (one member), with a header comment of that many bytes
// (to make a stream of an exact length).
std::string Gzip(const std::string& data, size_t comment = 0);

}  // namespace orim::skillcatalog::testing
