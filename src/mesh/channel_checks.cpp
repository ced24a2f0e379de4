/*
 * Gathers what the running channel implies for ports, node name and paths, and compares each with
 * what is really in effect. The checks run one after another and only append rows to a shared
 * list, so a failed check doesn't hide later ones and nothing is corrected here.
 */
#include "mesh/channel_checks.hpp"

#include "mesh/mesh.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace mesh {

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool inDevTree(std::string_view path) {
  return util::toLower(util::replaceAll(path, "/", "\\")).find("tarvik-dev") != std::string::npos;
}
}  // namespace

std::vector<channelSplit> channelChecks() {
  std::vector<channelSplit> out;
  const std::string ch = util::runtimeChannel();
  const bool dev = ch == "dev";
  const std::string compiled = util::kCompiledChannel;

  // 1 and 2: the channel variable itself.
  if (auto raw = env::lookup("TARVIK_CHANNEL")) {
    std::string v = util::toLower(util::trimSpace(*raw));
    if (!v.empty() && v != "stable" && v != "dev") out.push_back({"TARVIK_CHANNEL", "stable|dev", *raw});
    // Compared with the compiled channel, not with ch. For a stable binary, "dev" gives a row
    // wanting "stable"; an unknown word such as "beta" was already reported above and is not
    // reported twice.
    if ((v == "stable" || v == "dev") && v != compiled)
      out.push_back({"TARVIK_CHANNEL vs compiled binary", compiled, v});
  }

  // 3: the mesh node's single-instance guard address.
  {
    std::string port = dev ? "17766" : "7766";
    std::string addr(util::trimSpace(env::get("QUORVEL_BETA_MESH_GUARD")));
    // The fallback always carries the port wanted below, so only an explicitly set address can
    // fail.
    if (addr.empty()) addr = dev ? "127.0.0.1:17766" : "127.0.0.1:7766";
    // The colon matters: on stable, an address with port 17766 ends in "7766" but not in ":7766",
    // so it is still reported.
    if (!endsWith(addr, ":" + port)) out.push_back({"QUORVEL_BETA_MESH_GUARD", "*:" + port, addr});
  }

  // 4: the mesh node name.
  const std::string node = mesh::nodeHostname();
  if (!dev && endsWith(node, "-dev")) out.push_back({"node hostname", "no -dev suffix", node});
  if (dev && !endsWith(node, "-dev")) out.push_back({"node hostname", "*-dev", node});

  // 5: the state paths and the variables that can override them.
  const std::pair<std::string, const char*> paths[] = {
      {mesh::stateDir(node), "QUORVEL_BETA_MESH_DIR"},
      {mesh::pairingFile(), "QUORVEL_BETA_PAIRING_DIR"},
      {mesh::agentKeyPath(), "QUORVEL_BETA_AGENT_KEY"},
  };
  for (const auto& [p, var] : paths) {
    bool inside = inDevTree(p);
    // The resolved path is tested even when its variable is unset; the variable's name just labels
    // the row.
    if (dev && !inside) out.push_back({var, "under the Tarvik-Dev tree", p});
    if (!dev && inside) out.push_back({var, "NOT under the Tarvik-Dev tree", p});
  }

  // 6: an explicit durable host address.
  {
    std::string port = dev ? "18099" : "8099";
    std::string v(util::trimSpace(env::get("QUORVEL_BETA_SESSIOND")));
    std::string lv = util::toLower(v);
    static const char* kWords[] = {"1", "on", "off", "yes", "none", "true", "false", "default", "disabled"};
    bool word = false;
    for (const char* w : kWords) word = word || lv == w;
    // Switch words and values without a colon name no port, so they pass. On dev, a value ending
    // in ":8099" gives a row wanting "*:18099".
    if (!v.empty() && !word && v.find(':') != std::string::npos && !endsWith(v, ":" + port))
      out.push_back({"QUORVEL_BETA_SESSIOND", "*:" + port, v});
  }
  return out;
}

}  // namespace mesh
