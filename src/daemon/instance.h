// The instance file daemon.json and the checks other processes use to find
// and verify a running server: its pid, its health endpoint and its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::daemon {

// The record of daemon.json.
struct Instance {
  int64_t PID = 0;
  int APIPort = 0;
  int MCPPort = 0;
  std::string ID;
  std::string Version;
  double Started = 0;     // seconds since the Unix epoch
  std::string Socket;     // the local MCP socket (in-process mode only)
  std::string OpsSocket;  // the operator socket, when it could be opened
  // A desktop in-process server, reachable only through its sockets.
  bool NoTCP() const { return APIPort == 0 && !Socket.empty(); }
};

// One chat bot a server polls, as GET /health lists it.
struct HealthBridge {
  std::string Name;
  std::string TokenFingerprint;
};

// What a probe reads of GET /health.
struct Health {
  bool OK = false;
  std::string Instance;
  std::vector<HealthBridge> Bridges;
};

// The path of daemon.json in a data folder.
std::string InstancePath(const std::string& data_dir);

// Where an instance id's bytes come from: n bytes, or the source's error.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

// A new instance id: 16 bytes of the random source (none: the system's
// cryptographic source) as 32 lower-case hexadecimal characters. A source
// that fails gives "daemon: no randomness: " and its error, which ends the
// server's start.
Result<std::string> NewInstanceID(const RandomSource& random = {});

// WriteInstance writes daemon.json compactly (keys pid, api_port, mcp_port,
// instance, version, started, then socket and ops_socket when not empty; no
// final line break) owner-only through a temporary file and a rename, so a
// reader sees the old file or the whole new one.
Result<void> WriteInstance(const std::string& data_dir, int64_t pid, int api_port, int mcp_port,
                           const std::string& id, const std::string& version, double started,
                           const std::string& socket, const std::string& ops_socket);

// ReadInstance reads and checks daemon.json. `out` holds whatever could be
// decoded, also when an error comes back ("daemon.json: incomplete" for a
// record without a pid, an id, or a usable API port or socket).
Result<void> ReadInstance(const std::string& data_dir, Instance& out);

// RemoveInstance removes daemon.json only when it names the instance `id`;
// a newer server's file stays. Errors are ignored.
void RemoveInstance(const std::string& data_dir, const std::string& id);

struct Liveness {
  bool Alive = false;
  bool SameUser = false;
};

// ProcessAlive: whether a process with the pid runs (a zombie does not),
// and whether it runs as this process's effective user.
Liveness ProcessAlive(int64_t pid);
// processAlive is the platform test behind ProcessAlive, for callers that
// have already checked the pid.
Liveness processAlive(int64_t pid);

struct Probe {
  bool OK = false;
  std::string Instance;
  std::vector<HealthBridge> Bots;
};

// ProbeHealth asks base_url + "/health" within 2 s, with no proxy (the
// environment's proxy variables are ignored), no connection reuse and no
// redirects. Errors: "/health: HTTP %d", "/health: <decode error>",
// "/health: not ok"; `out` gets the decoded fields also with the last two.
Result<void> ProbeHealth(const base::Context& ctx, const std::string& base_url, Probe& out);

// isUnreachable tells a peer that is not running (connection refused) from
// one that runs but is unhealthy or slow (a time-out is not unreachable).
bool isUnreachable(const Error& err);

}  // namespace orim::daemon
