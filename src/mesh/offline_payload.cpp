#include "mesh/offline_payload.hpp"

#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace mesh {

std::string encodeOfflinePayload(const offlinePayload& p) {
  ordered_json j;
  j["v"] = 1;
  j["mode"] = "lan-tls";
  j["ep"] = p.ep;
  j["cert_sha256"] = p.cert_sha256;
  j["tok"] = p.tok;
  j["apub"] = p.apub;
  j["exp"] = p.exp;
  return util::base64UrlEncode(util::jsonEncode(j));
}

std::string offlineLabel(const std::vector<std::string>& args) {
  if (args.empty() || util::trimSpace(args[0]).empty()) return "offline-lan";
  // Characters, not bytes: a label is cut between code points.
  const std::string& in = args[0];
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < in.size() && kept < 40;) {
    size_t len = 1;
    char32_t c = util::decodeRune(in, i, len);
    i += len;
    if (c < 32 || c == 127) continue;
    util::appendRune(out, c);
    kept++;
  }
  return out.empty() ? "device" : out;
}

}  // namespace mesh
