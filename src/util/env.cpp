/*
 * Answers environment reads from a table of overrides first and from the real process environment
 * second. Constructing a ScopedOverride puts an entry in that table and destroying it restores
 * what was there before, so overlapping overrides of one name must end in reverse order. The mutex
 * guards the table alone.
 */
#include "util/env.hpp"

#include <unistd.h>
#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace env {
namespace {
std::mutex gMu;
// name -> override (nullopt: reads as unset). Never destroyed: detached
// workers may still read the environment while the process exits.
std::map<std::string, std::optional<std::string>, std::less<>>& overrides() {
  static auto& m = *new std::map<std::string, std::optional<std::string>, std::less<>>;
  return m;
}
}  // namespace

std::optional<std::string> lookup(std::string_view name) {
  {
    std::lock_guard lk(gMu);
    auto& m = overrides();
    if (auto it = m.find(name); it != m.end()) return it->second;
  }
  // The view may not end in a null byte, which getenv needs, hence the copy.
  std::string key(name);
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string get(std::string_view name) { return lookup(name).value_or(""); }

std::vector<std::string> environ() {
  std::vector<std::string> out;
  std::map<std::string, std::optional<std::string>, std::less<>> ov;
  {
    std::lock_guard lk(gMu);
    // Works on a copy, so the lock isn't held while the list is built.
    ov = overrides();
  }
  for (char** e = ::environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view k = eq == std::string_view::npos ? kv : kv.substr(0, eq);
    // Overridden names are skipped here and added below if they have a value, so an override to
    // nullopt drops the variable from the list.
    if (ov.find(k) != ov.end()) continue;
    out.emplace_back(kv);
  }
  for (auto& [k, v] : ov)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

ScopedOverride::ScopedOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  std::lock_guard lk(gMu);
  auto& m = overrides();
  if (auto it = m.find(name_); it != m.end()) {
    // Kept apart from previous_, because an earlier override may itself be nullopt, which differs
    // from having had none.
    hadPrevious_ = true;
    previous_ = it->second;
  }
  m[name_] = std::move(value);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lk(gMu);
  auto& m = overrides();
  if (hadPrevious_) m[name_] = previous_;
  else m.erase(name_);
}

}  // namespace env
