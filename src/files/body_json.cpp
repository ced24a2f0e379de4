/*
 * Turns a request body into a JSON object and reads text members from it, folding failed reads,
 * undecodable bytes and wrong types into nullopt.
 */
#include "files/body_json.hpp"

#include "util/json.hpp"

namespace files {

std::optional<json> readBodyObject(net::Request& r, size_t cap) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  auto v = util::jsonDecodeFirst(*body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> textMember(const json& obj, const char* key) {
  try {
    return util::jstr(obj, key).value_or("");
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

}  // namespace files
