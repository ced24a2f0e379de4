/*
 * Turns a device label into a name people can read. A label that starts like a known model code is
 * looked up by prefix in a fixed table, other codes of that family get the maker's name in front,
 * and the rest passes through trimmed.
 */
#include "identity/devicename.hpp"

#include <utility>

#include "util/strings.hpp"

namespace identity {
namespace {

// Model-code prefix (7 characters) to marketing name. No prefix begins
// another, so at most one row matches.
constexpr std::pair<std::string_view, std::string_view> samsungModelNames[] = {
    {"SM-S928", "Galaxy S24 Ultra"}, {"SM-S926", "Galaxy S24+"},          {"SM-S921", "Galaxy S24"},
    {"SM-S938", "Galaxy S25 Ultra"}, {"SM-S936", "Galaxy S25+"},          {"SM-S931", "Galaxy S25"},
    {"SM-S918", "Galaxy S23 Ultra"}, {"SM-S916", "Galaxy S23+"},          {"SM-S911", "Galaxy S23"},
    {"SM-S908", "Galaxy S22 Ultra"}, {"SM-S906", "Galaxy S22+"},          {"SM-S901", "Galaxy S22"},
    {"SM-F956", "Galaxy Z Fold6"},   {"SM-F946", "Galaxy Z Fold5"},       {"SM-F741", "Galaxy Z Flip6"},
    {"SM-F731", "Galaxy Z Flip5"},   {"SM-X916", "Galaxy Tab S10 Ultra"}, {"SM-X816", "Galaxy Tab S9+"},
    {"SM-X716", "Galaxy Tab S9"},
};

}  // namespace

// Matching runs on an upper-case copy, so "sm-s921b" gives "Galaxy S24"; an unlisted code keeps
// its own spelling after the maker's name.
std::string humanDeviceName(std::string_view label) {
  std::string_view trimmed = util::trimSpace(label);
  if (trimmed.empty()) return "";
  std::string upper = util::toUpper(trimmed);
  if (upper.size() < 3 || !upper.starts_with("SM-")) return std::string(trimmed);
  for (const auto& [prefix, name] : samsungModelNames)
    if (upper.starts_with(prefix)) return std::string(name);
  return "Samsung " + std::string(trimmed);
}

std::string deviceDisplayName(std::string_view label) {
  std::string_view trimmed = util::trimSpace(label);
  std::string name = humanDeviceName(label);
  // "SM-S921B" becomes "Galaxy S24 (SM-S921B)", while a label that is already its own name is not
  // repeated.
  if (!name.empty() && name != trimmed) return name + " (" + std::string(trimmed) + ")";
  return name;
}

}  // namespace identity
