#include "agent/channel.hpp"

#include <unistd.h>

#include <cstdio>

#include "mesh/mesh.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace agent {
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
    if ((v == "stable" || v == "dev") && v != compiled)
      out.push_back({"TARVIK_CHANNEL vs compiled binary", compiled, v});
  }

  // 3: the mesh node's single-instance guard address.
  {
    std::string port = dev ? "17766" : "7766";
    std::string addr(util::trimSpace(env::get("QUORVEL_BETA_MESH_GUARD")));
    if (addr.empty()) addr = dev ? "127.0.0.1:17766" : "127.0.0.1:7766";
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
    if (!v.empty() && !word && v.find(':') != std::string::npos && !endsWith(v, ":" + port))
      out.push_back({"QUORVEL_BETA_SESSIOND", "*:" + port, v});
  }
  return out;
}

std::string channelRefusalText(std::string_view role, const std::vector<channelSplit>& splits) {
  const std::string bar(68, '=');
  const std::string ch = util::runtimeChannel();
  std::string s;
  s += "\n" + bar + "\nTARVIK CHANNEL POISONED (" + std::string(role) +
       ") - refusing to start on the wrong channel\n  resolved channel=" + util::goQuote(ch) +
       "  TARVIK_CHANNEL=" + util::goQuote(env::get("TARVIK_CHANNEL")) +
       "  compiled=" + util::goQuote(util::kCompiledChannel) + "\n";
  for (const auto& sp : splits)
    s += "  SPLIT " + sp.which + ": want " + util::goQuote(sp.want) + ", got " + util::goQuote(sp.got) + "\n";
  s += "  A leaked env var flipped the channel; the guard/state would target the OTHER channel and this\n"
       "  launch would silently no-op (2026-07-12 black-screen incident). Relaunch via the pinned\n"
       "  run_{serve,sessiond,mesh}_" +
       ch + ".cmd (setlocal-pinned env) - do NOT inherit this shell's env.\n" + bar + "\n";
  return s;
}

void assertChannelConsistent(std::string_view role) {
  auto splits = channelChecks();
  if (splits.empty()) return;
  std::string text = channelRefusalText(role, splits);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  // _exit, not exit: threads started before the check (watchers, the
  // notifier) are still running, and static destructors must not run under
  // them. The refusal was written straight to the descriptor; stdio is
  // flushed by hand.
  std::fflush(nullptr);
  ::_exit(3);
}

}  // namespace agent
