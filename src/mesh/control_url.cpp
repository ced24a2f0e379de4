/*
 * Resolves the control server address from sources in falling priority. A source that is empty,
 * unreadable or malformed is passed over silently, so the caller gets no error to handle.
 */
#include "mesh/control_url.hpp"

#include "mesh/mesh.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#ifndef AGENT_DEFAULT_CONTROL_URL
#define AGENT_DEFAULT_CONTROL_URL "https://control.tarvik.app"
#endif

namespace mesh {

std::string defaultControlURL() { return AGENT_DEFAULT_CONTROL_URL; }

std::string controlURL() {
  if (std::string v = env::get("QUORVEL_CONTROL"); !v.empty()) return v;
  if (auto body = util::readFile(pairingFile(), 1 << 20)) {
    try {
      json meta = json::parse(*body);
      if (meta.is_object()) {
        auto it = meta.find("control_url");
        // A missing, non-string or empty value falls through to the default, as does a parse
        // error.
        if (it != meta.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      }
    } catch (const std::exception&) {
    }
  }
  return defaultControlURL();
}

}  // namespace mesh
