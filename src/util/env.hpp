#pragma once
// The one place the process environment is read. Tests override values
// without setenv (which races with getenv in other threads on glibc).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// The variable's value, or "" when unset.
std::string get(std::string_view name);
// The variable's value, or nullopt when unset (set-but-empty is "").
std::optional<std::string> lookup(std::string_view name);
// The whole environment as "KEY=value" entries, overrides applied.
std::vector<std::string> environ();

// Test hook: while alive, `name` reads as `value` (nullopt: unset).
class ScopedOverride {
 public:
  ScopedOverride(std::string name, std::optional<std::string> value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string name_;
  bool hadPrevious_ = false;
  std::optional<std::string> previous_;
};

}  // namespace env
