// The pinned tool bundle: the built-in manifest of tools (rtk, codegraph,
// uv, chromium), their install folders under <data>/bundle with an install
// record and a tree hash, the shims in <data>/bundle/bin, and Ensure, which
// downloads, verifies, unpacks and links whatever is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/engine.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::bundle {

inline constexpr ErrorKind kErrManifest{"bundle manifest"};
inline constexpr ErrorKind kErrArchive{"bundle archive refused"};
inline constexpr ErrorKind kErrHTTPS{"bundle downloads must use https"};
inline constexpr ErrorKind kErrChecksum{"bundle checksum mismatch"};

// ---- the manifest -------------------------------------------------------

struct Asset {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Format;  // "tar.gz", "zip" or "dmg"
  std::vector<std::string> Exec;
  // ExecIn places the start command in an install folder: "{dir}/" words
  // become paths inside dir.
  std::vector<std::string> ExecIn(const std::string& dir) const;
};

struct Tool {
  std::string ID, Name, Version, License, Homepage, Command;
  std::map<std::string, bundle::Asset> Assets;  // by platform name
  std::optional<bundle::Asset> Asset(std::string_view platform) const;
  orim::Result<void> validate() const;
};

struct Manifest {
  std::vector<bundle::Tool> Tools;
  std::optional<bundle::Tool> Tool(std::string_view id) const;
};

// Parse reads and validates a manifest; nothing partly valid comes back.
orim::Result<std::shared_ptr<const Manifest>> Parse(std::string_view json);
// The built-in document, and its parsed form, made once per process (a
// document that does not parse stops the program).
extern const std::string_view ManifestJSON;
std::shared_ptr<const Manifest> BuiltIn();

// ---- layout, status and the install record -----------------------------

std::string Root(const std::string& data_dir);
std::string BinDir(const std::string& data_dir);
std::string ToolDir(const std::string& data_dir, const Tool& t);

inline constexpr std::string_view kRecordName = ".kelmo-bundle.json";

struct Status {
  std::string ID, Version, Platform, State, Detail, Dir;
  std::vector<std::string> Exec;
  bool OK() const { return State == "installed" || State == "present"; }
  json::Obj ToJSON() const;
};

struct Record {
  std::string ID, Version, Platform, SHA256, Tree;
  int64_t Files = 0;
};

// The record's written form (two-space indent, no final line break).
std::string RecordBytes(const Record& r);
// readRecord: nullopt when the file is missing or does not decode.
std::optional<Record> readRecord(const std::string& dir);
// writeSynced writes, flushes and closes a file created owner-only.
orim::Result<void> writeSynced(const std::string& path, std::string_view content, mode_t mode);
// recordMatches: the record names exactly this tool, version, platform and archive.
bool recordMatches(const Record& r, const Tool& t, std::string_view platform, const bundle::Asset& a);

struct TreeSum {
  std::string Hash;
  int64_t Files = 0;
};
orim::Result<TreeSum> TreeHash(const std::string& dir);
orim::Result<std::string> fileSHA(const std::string& path);

// Installed: whether a tool is usable, from disk alone.
std::pair<Status, bool> Installed(const std::string& data_dir, std::shared_ptr<const Manifest> m,
                                  std::string_view id);

struct Verification {
  bundle::Status Status;
  std::string SHA256;
  int64_t Files = 0;
  bool Linked = false;
};
// Verify: Installed, then the tree hash against the record, and the shim.
std::pair<Verification, orim::Result<void>> Verify(const std::string& data_dir, std::shared_ptr<const Manifest> m,
                                                   std::string_view id);

// ---- the installer ------------------------------------------------------

struct Options {
  std::string DataDir;
  std::shared_ptr<const bundle::Manifest> Manifest;  // unset: the built-in one
  std::shared_ptr<const engine::Host> Host;          // unset: detected once per process
  std::optional<std::vector<std::string>> Only;      // unset: every tool
  bool Offline = false;
  std::optional<outbound::Transport> Transport;  // unset: outbound client with Proxy, NoProxy, TLS
  std::string Proxy, NoProxy;
  std::optional<outbound::TLSConfig> TLS;
  std::chrono::nanoseconds DownloadTimeout{0};  // <= 0: 20 minutes
  std::string GOOS;                             // shim style; empty: the running system
  base::LogFunc Logf;                           // empty: no logging

  // Seams for tests and for the macOS build: the disk-image programs, and
  // the rename that moves folders into place.
  std::string Hdiutil = "/usr/bin/hdiutil";
  std::string Ditto = "/usr/bin/ditto";
  std::function<int(const std::string& from, const std::string& to)> Rename;
};

// Ensure makes the chosen tools usable and reports one Status per tool,
// in manifest order; it never fails as a whole.
std::vector<Status> Ensure(const base::Context& ctx, const Options& o);

// ---- pieces, exposed for the tests -------------------------------------

// Unpacking (every refusal wraps kErrArchive).
struct budget {
  int64_t bytes = 0;
  int64_t files = 0;
  orim::Result<void> take(int64_t declared);
};
inline constexpr int64_t kMaxBytes = int64_t{2147483648};
inline constexpr int64_t kMaxFiles = 50000;
// entryPath: the path of an entry inside dir; "" means skip it.
orim::Result<std::string> entryPath(const std::string& dir, std::string_view name);
orim::Result<void> untar(const std::string& archive, const std::string& dir);
orim::Result<void> unzip(const std::string& archive, const std::string& dir);
orim::Result<void> unpackBrowserDiskImage(const base::Context& ctx, const std::string& image, const std::string& dir,
                                          const Options& o);

// Shims.
orim::Result<void> link(const Options& o, const std::vector<std::string>& words, const Tool& t);
std::string cmdQuote(std::string_view w);
std::string cmdShim(const std::vector<std::string>& words);
std::string shShim(const std::vector<std::string>& words);
std::string tmpName(const std::string& path);
// Base36 of a count (digits 0-9 and a-z).
std::string Base36(uint64_t n);

}  // namespace orim::bundle
