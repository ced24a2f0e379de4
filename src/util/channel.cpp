/*
 * Chooses addresses, ports and names from a stable and a dev set. The getters ask for the channel
 * again on each call through one helper and cache nothing, so a changed environment variable takes
 * effect at the next call.
 */
#include "util/channel.hpp"

#include "util/env.hpp"
#include "util/strings.hpp"

namespace util {

std::string runtimeChannel() {
  std::string v = toLower(trimSpace(env::get("TARVIK_CHANNEL")));
  // " Dev " counts as dev, while "develop" or an unset variable falls through to stable.
  if (v == "dev") return "dev";
  return "stable";
}

bool isDevChannel() { return runtimeChannel() == "dev"; }

std::string channelNodeName(std::string_view name) {
  std::string n(name);
  if (!isDevChannel()) return n;
  // The size test keeps the subtraction from wrapping on short names. Returning early makes a
  // second call harmless: "node-dev" stays as it is.
  if (n.size() >= 4 && n.compare(n.size() - 4, 4, "-dev") == 0) return n;
  return n + "-dev";
}

namespace {
std::string byChannel(const char* stable, const char* dev) { return isDevChannel() ? dev : stable; }
}  // namespace

std::string frontendAddr() { return byChannel("127.0.0.1:8088", "127.0.0.1:18088"); }
std::string defaultSessiondAddr() { return byChannel("127.0.0.1:8099", "127.0.0.1:18099"); }
std::string meshGuardAddr() { return byChannel("127.0.0.1:7766", "127.0.0.1:17766"); }
std::string meshGuardPort() { return byChannel("7766", "17766"); }
std::string sessiondPort() { return byChannel("8099", "18099"); }
std::string lanPort() { return byChannel("7780", "17780"); }
std::string adbForwardAddr() { return byChannel("127.0.0.1:15555", "127.0.0.1:16555"); }
std::string serviceName() { return byChannel("TarvikPerimo", "TarvikPerimoDev"); }
std::string serviceDisplayName() { return byChannel("Tarvik Perimo Agent", "Tarvik Dev Agent"); }

}  // namespace util
