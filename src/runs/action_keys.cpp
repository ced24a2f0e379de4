/*
 * Turns the key names a client sends into the exact bytes to type, taken from closed lists, so
 * input outside them is refused instead of reaching the terminal.
 */
#include "runs/action_keys.hpp"

#include <map>

#include "harness/screen_phrases.hpp"
#include "util/strings.hpp"

namespace runs {

std::optional<std::string> approvalKeyBytes(std::string_view key, bool deny) {
  if (key.empty()) return deny ? std::string("n\r") : std::string("\r");
  static const char* kAllowed[] = {"\r", "\n", "\x1b", " ", "y", "n", "Y", "N", "y\r", "n\r"};
  for (const char* k : kAllowed)
    if (key == k) return std::string(key);
  // A menu digit passes only on its own: "3" is accepted, "0" and "12" are not.
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') return std::string(key);
  return std::nullopt;
}

std::optional<std::string> approvalKeyBytes(std::string_view key, bool deny, std::string_view harnessID) {
  if (key.empty()) {
    const harness::ScreenPhrases& p = harness::screenPhrasesFor(harnessID);
    const std::string& own = deny ? p.denyKey : p.approveKey;
    // A harness's own answer serves only an empty key; a given key still has to pass the allowed
    // list below.
    if (!own.empty()) return own;
  }
  return approvalKeyBytes(key, deny);
}

util::Result<std::string> sendKeysBytes(std::string_view names) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"enter", "\r"}, {"cr", "\r"},     {"tab", "\t"},      {"esc", "\x1b"},     {"space", " "},
      {"c-c", "\x03"}, {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"}, {"left", "\x1b[D"},
  };
  std::string out;
  size_t count = 0, i = 0;
  while (i < names.size()) {
    size_t j = names.find_first_of(" \t\r\n,", i);
    if (j == std::string_view::npos) j = names.size();
    std::string name = util::toLower(names.substr(i, j - i));
    i = j + 1;
    // "up, enter" gives "up", an empty token between the comma and the blank, then "enter";
    // skipping empty tokens lets separators repeat.
    if (name.empty()) continue;
    auto it = kKeys.find(name);
    if (it == kKeys.end()) return util::fail("key token not allowed: " + name);
    out += it->second;
    ++count;
  }
  if (count == 0) return util::fail("keys required");
  return out;
}

}  // namespace runs
