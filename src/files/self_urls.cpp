/*
 * Builds the URL list from two independent sources, a state file read on each call and a callback
 * set beforehand; either may yield nothing, so the list holds zero to two entries.
 */
#include "files/self_urls.hpp"

#include <mutex>

#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

namespace {
std::mutex gSelfUrlsMu;
std::function<LanEndpoint()> gLan;
}  // namespace

void setLanEndpoint(std::function<LanEndpoint()> f) {
  std::lock_guard lk(gSelfUrlsMu);
  gLan = std::move(f);
}

std::vector<std::string> meshSelfURLs() {
  std::vector<std::string> out;
  if (std::string base = util::baseStateDir(); !base.empty()) {
    if (auto raw = util::readFile(util::joinPath(base, "mesh_ip.txt"), 4096)) {
      std::string ip(util::trimSpace(*raw));
      if (!ip.empty() && ip != "(none)")
        out.push_back("http://" + ip + ":" + (util::isDevChannel() ? "17777" : "7777"));
    }
  }
  std::function<LanEndpoint()> lan;
  {
    // Copied under the lock but called after its release, so a callback may itself call
    // setLanEndpoint without deadlock.
    std::lock_guard lk(gSelfUrlsMu);
    lan = gLan;
  }
  if (lan) {
    LanEndpoint e = lan();
    if (!e.ipv4.empty() && !e.port.empty()) out.push_back("https://" + e.ipv4 + ":" + e.port);
  }
  return out;
}

}  // namespace files
