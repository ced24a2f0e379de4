#pragma once
// The status report: whether the channel's three long-running processes
// listen, whether this PC is paired, and any channel split; no request to
// the agent's API is made.
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace ops {

struct statusService {
  std::string address;
  bool up = false;
};

struct statusProblem {
  std::string check, want, got;
};

struct statusReport {
  int Schema = 1;
  std::string GeneratedAt;
  std::string Channel;
  statusService Sessiond, Serve, MeshGuard;
  bool Paired = false;
  std::string ControlURL;
  std::string StateDir;
  std::vector<statusProblem> Problems;
};

// A TCP connection to "host:port" succeeds within 350 ms.
bool addressUp(const std::string& address);
statusReport collectStatus();
ordered_json statusJSON(const statusReport& r);

int runStatusArgs(const std::vector<std::string>& args);
// `ip`: brings the mesh node up in this process and prints its overlay
// address; an unpaired PC exits 1 without touching the mesh.
int runIP();

}  // namespace ops
