/*
 * Builds the inputs for the catalogue tests: entries and documents whose sizes and hashes match
 * given contents, their JSON form, Ed25519 signatures, and tar and gzip archives. MakeEntry and
 * MakeDoc work together through the pack slug "pk", which both use. Targz chains Tar and Gzip,
 * which can also be called alone to build unusual archives. Everything is made in memory, and the
 * key functions abort on an OpenSSL error rather than return a value.
 */
#include "support.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace orim::skillcatalog::testing {

Entry MakeEntry(const std::string& slug, const std::map<std::string, std::string>& files,
                const std::string& version) {
  Entry e;
  e.Slug = slug;
  e.Name = slug;
  e.TitleFA = "عنوان";
  e.DescriptionFA = "شرح";
  e.Description = "A test skill.";
  e.Category = "dev";
  e.Version = version;
  e.Permissions = std::vector<std::string>{"files"};
  e.License = "MIT";
  e.Source = {"https://example.invalid/repo", "in-tree"};
  // The map yields paths in sorted order, so equal contents give the same file list whatever order
  // the caller wrote them in.
  for (const auto& [path, data] : files) {
    e.Files.push_back({path, static_cast<int64_t>(data.size()), SHA(data)});
    e.Size += static_cast<int64_t>(data.size());
  }
  // Hashes the finished list, so it has to follow the loop. The version is not part of it: two
  // versions with the same files share this hash.
  e.SHA256 = TreeSHA(e.Files);
  e.Pack = "pk";
  return e;
}

// Puts all entries into one pack and makes the default bundle equal to it; tests that need less
// overwrite the lists.
Doc MakeDoc(std::vector<Entry> entries) {
  Doc d;
  d.Schema = 1;
  Pack p;
  p.Slug = "pk";
  p.Group = "kelmo";
  p.TitleFA = "بسته";
  p.DescriptionFA = "شرح";
  p.Category = "dev";
  p.Version = "2.0.0";
  p.License = "MIT";
  p.Source = {"https://example.invalid/repo", "in-tree"};
  p.Recommended = true;
  for (const auto& e : entries) p.Members.push_back(e.Slug);
  // Copied here because p is moved away on the next line; for the same reason the slugs are read
  // before entries is moved.
  d.Bundles["default"] = p.Members;
  d.Packs.push_back(std::move(p));
  d.Entries = std::move(entries);
  return d;
}

// Packs and entries keep their order, while bundles come out sorted by name because they are held
// in a map.
std::string DocJSON(const Doc& d) {
  json::List packs, entries;
  for (const auto& p : d.Packs) packs.emplace_back(p.ToJSON());
  for (const auto& e : d.Entries) entries.emplace_back(e.ToJSON());
  json::Obj bundles;
  for (const auto& [name, list] : d.Bundles) bundles.Add(name, list);
  json::Obj o{{"schema", d.Schema}, {"packs", packs}, {"entries", entries}, {"bundles", bundles}};
  return *json::Marshal(json::Value(std::move(o)));
}

// Makes a new random key each time, so signatures cannot be compared between runs. The 32-byte
// public key becomes 64 lowercase hex digits.
KeyPair::KeyPair() {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1) std::abort();
  EVP_PKEY_CTX_free(c);
  key = k;
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &n) != 1) std::abort();
  for (size_t i = 0; i < n; ++i) pub_hex += fmt::format("{:02x}", pub[i]);
}

// The object owns the key held in the untyped pointer, which is cast back here to be freed.
KeyPair::~KeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::string KeyPair::Sign(const std::string& data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument must be null and the data is signed in
  // one call. The 64-byte signature is returned as 128 hex digits.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key)) != 1 ||
      EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", sig[i]);
  return out;
}

namespace {

// Write callback for libarchive: data is the output string given to archive_write_open, and
// returning n reports that all bytes were taken.
la_ssize_t Append(archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string Targz(const std::vector<TarMember>& members) { return Gzip(Tar(members)); }

std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Turns off padding of the last block, so small test archives stay small.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.type) {
      case TarMember::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        // A declared size of 0 or more goes into the header in place of the real one, so a test
        // can make header and data disagree; a negative value means the real size.
        archive_entry_set_size(e, m.declared >= 0 ? m.declared : static_cast<int64_t>(m.data.size()));
        break;
      case TarMember::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case TarMember::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case TarMember::kHardlink:
        // A hard link is a regular entry with a link target and no body, hence size 0.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    archive_write_header(a, e);
    if (m.type == TarMember::kFile && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Gzip(const std::string& data, size_t comment) {
  z_stream z{};
  // Adding 16 to MAX_WBITS (15) asks zlib for a gzip wrapper instead of its own format.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A comment of the given length makes the gzip header as long as a test wants. zlib reads it up
  // to the null, which std::string provides.
  std::string text(comment, 'c');
  gz_header h{};
  h.comment = reinterpret_cast<Bytef*>(text.data());
  h.os = 3;
  // Must come after deflateInit2 and before the first deflate, which writes the header.
  if (comment > 0) deflateSetHeader(&z, &h);
  // Large enough for data, header and comment together, so the single deflate call with Z_FINISH
  // can complete; the unused rest is cut off by total_out.
  std::string out(deflateBound(&z, data.size()) + comment + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace orim::skillcatalog::testing
