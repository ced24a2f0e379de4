/*
 * Deletes escape sequences from a copy of the text; the catch-all pattern must run last, or it
 * would remove only a sequence's first two characters and leave its body visible.
 */
#include "harness/terminal_controls.hpp"

#include <re2/re2.h>

namespace harness {

std::string stripTerminalControls(std::string_view text) {
  static const RE2 strings(R"((?s)\x1b[PX^_].*?(?:\x1b\\|\x07|$))");
  static const RE2 osc(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?)");
  static const RE2 csi(R"(\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e])");
  static const RE2 rest(R"(\x1b[^\n]?)");
  std::string s(text);
  RE2::GlobalReplace(&s, strings, "");
  RE2::GlobalReplace(&s, osc, "");
  RE2::GlobalReplace(&s, csi, "");
  RE2::GlobalReplace(&s, rest, "");
  return s;
}

}  // namespace harness
