// Where the program keeps its files on each operating system: the
// configuration file, data folder, key file, logs, tools and service file,
// for the "user" and the "system" layout. Nothing here reads the
// configuration; For reads no file at all.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace orim::paths {

// Layout names the folder layout asked for: "user" or "system"; empty
// means "system".
using Layout = std::string;
inline constexpr const char* kUser = "user";
inline constexpr const char* kSystem = "system";

// The folders of one system and layout.
struct Folders {
  std::string OS;           // "windows", "darwin" or "linux"
  std::string Layout;       // the resolved layout
  std::string ConfigDir;    // folder of the configuration file and default key file
  std::string ConfigPath;   // the configuration file
  std::string DataDir;      // database and the server's working files
  std::string KeyFile;      // the secret key file
  std::string LogDir;       // empty in the Linux "system" layout (the journal)
  std::string BinDir;       // installed tools and the engine
  std::string ClaudeBin;    // default path of the engine program
  std::string ServiceFile;  // service definition; empty where none is installed
  bool operator==(const Folders&) const = default;
};

// For gives the folders of the system os ("windows", "darwin"; any other
// name gets the Linux paths and reports "linux") for the layout. home is
// the home folder; lookup is consulted for LOCALAPPDATA, USERPROFILE and
// the XDG base folders (no lookup finds nothing).
Folders For(std::string_view os, std::string_view layout, const std::string& home,
            const base::LookupEnv& lookup);

// The name of the system this program was built for, in the same words.
std::string RunningOS();

// DBPath is the database file of a data folder: orim-agent.db, or the
// earlier release's kelmo-agent.db when only that one is there.
std::string DBPath(const std::string& data_dir);

// LegacyPath puts the earlier release's names back into a path.
std::string LegacyPath(std::string_view path);

// Existing moves the record to the earlier release's folders when only
// those hold a configuration file.
Folders Existing(Folders f);

// UserHome is HOME when set and not empty, else the account's home folder,
// else "/". UserHomeWith reads HOME through the lookup.
std::string UserHome();
std::string UserHomeWith(const base::LookupEnv& lookup);

// Default sub-folders of a data folder.
std::string HomeDir(const std::string& data_dir);
std::string TasksRoot(const std::string& data_dir);
std::string FilesDir(const std::string& data_dir);
std::string BackupDir(const std::string& data_dir);

// Join joins with the running system's separator and cleans the result
// ("/a//b/../c" -> "/a/c"); empty parts are left out, and no parts at all
// give "".
std::string Join(std::initializer_list<std::string_view> parts);
// Clean resolves "." and ".." and collapses separators of a "/" path.
std::string Clean(std::string_view path);
// Dir is the folder part of a "/" path: everything before its last
// separator, cleaned ("a/b/c" -> "a/b", "/a" -> "/", "a" -> ".").
std::string Dir(std::string_view path);
// IsAbs tells whether a path is absolute on the running system.
bool IsAbs(std::string_view path);

// Windows path rules, used for the Windows folders on any system.
bool WinAbs(std::string_view path);
// WinVolumeLen is the length of the volume name a Windows path starts with:
// 2 for "C:", the length of "\\server\share" for a UNC path, else 0.
size_t WinVolumeLen(std::string_view path);
std::string WinJoin(std::initializer_list<std::string_view> parts);

}  // namespace orim::paths
