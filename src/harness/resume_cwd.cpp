/*
 * Turns a folder into a comparison key, testing for blank text before the path is cleaned.
 */
#include "harness/resume_cwd.hpp"

#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

std::string resumeCwdKey(std::string_view folder) {
  std::string_view t = util::trimSpace(folder);
  if (t.empty()) return "";
  return util::cleanPath(t);
}

}  // namespace harness
