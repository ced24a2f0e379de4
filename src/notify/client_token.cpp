/*
 * Looks for the owner token in three places in a fixed order and returns the first that is not
 * blank, together with where it was found. clientToken() is the short form for callers that need
 * only the value. clientTokenHint() walks the same places again to explain a refusal, so a change
 * of order or of places has to be made in both walks.
 */
#include "notify/client_token.hpp"

#include <optional>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace notify {
namespace {

constexpr size_t kTokenFileCap = 1u << 20;

std::string besideExecutable() {
  std::string dir = util::executableDir();
  return dir.empty() ? std::string() : util::joinPath(dir, ".token");
}

// The trimmed body of `path`; nullopt when it cannot be read.
std::optional<std::string> tokenFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto body = util::readFile(path, kTokenFileCap);
  if (!body) return std::nullopt;
  // A blank file gives "" rather than nullopt; the hint needs that difference to tell "is empty"
  // from "cannot be read".
  return std::string(util::trimSpace(*body));
}

}  // namespace

// A place that is unset, unreadable or blank does not stop the search; the next one is tried.
ClientToken findClientTokenIn(const std::string& exeDir) {
  if (std::string t(util::trimSpace(env::get("QUORVEL_BETA_TOKEN"))); !t.empty()) return {t, "QUORVEL_BETA_TOKEN"};
  std::string file(util::trimSpace(env::get("QUORVEL_BETA_TOKEN_FILE")));
  if (auto t = tokenFile(file); t && !t->empty()) return {*t, file};
  std::string beside = exeDir.empty() ? std::string() : util::joinPath(exeDir, ".token");
  if (auto t = tokenFile(beside); t && !t->empty()) return {*t, beside};
  return {};
}

ClientToken findClientToken() { return findClientTokenIn(util::executableDir()); }

std::string clientToken() { return findClientToken().token; }

std::string clientTokenHint() {
  auto state = [](const std::optional<std::string>& body) {
    if (!body) return std::string("cannot be read");
    return body->empty() ? std::string("is empty") : std::string("holds a token");
  };
  // Reads the environment and files afresh, so it describes the state now. It prints paths and
  // states, but not the token itself.
  std::string var = env::get("QUORVEL_BETA_TOKEN");
  std::string out = "the owner token is read from QUORVEL_BETA_TOKEN (";
  out += util::trimSpace(var).empty() ? "unset" : "set";
  out += "), else the file named by QUORVEL_BETA_TOKEN_FILE (";
  std::string file(util::trimSpace(env::get("QUORVEL_BETA_TOKEN_FILE")));
  out += file.empty() ? "unset" : file + " " + state(tokenFile(file));
  std::string beside = besideExecutable();
  out += "), else " + (beside.empty() ? std::string(".token beside the executable") : beside) + " (";
  out += beside.empty() ? "no executable path" : state(tokenFile(beside));
  out += ")";
  ClientToken used = findClientToken();
  // "was refused" is assumed, not checked: call this only after a server has turned the token
  // down.
  out += used.token.empty() ? "; none was found" : "; this one came from " + used.source + " and was refused";
  return out;
}

}  // namespace notify
