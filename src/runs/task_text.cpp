/*
 * Prepares free text to be typed as one shell argument. Text is cleaned, trimmed and cut first;
 * then the session's shell name picks a quoting style and the text is wrapped in single quotes.
 * Quoting removes no control characters, so cleaning has to come before it.
 */
#include "runs/task_text.hpp"

#include "platform/shells_exec.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace runs {

std::string cleanTaskText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, whose multi-byte characters use only bytes from 0x80 up.
  // CR LF becomes two spaces.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == '\t') out.push_back(' ');
    else if (c < 0x20 || c == 0x7F) continue;
    else out.push_back(ch);
  }
  return out;
}

std::string runTaskText(std::string_view text) {
  std::string clean = cleanTaskText(text);
  // Trimmed before the cut, so spaces at the edges do not use up the byte limit.
  return std::string(util::cutUTF8(util::trimSpace(clean), kTaskMaxBytes));
}

bool holdsConsoleControl(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
  }
  return false;
}

ShellQuoting shellQuotingFor(std::string_view shellName) {
  std::vector<std::string> argv = platform::shellCommand(shellName);
  if (argv.empty()) return ShellQuoting::Posix;
  std::string prog = argv.front();
  // Only the last path component counts: "/usr/bin/fish" is compared as "fish".
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  if (prog == "fish") return ShellQuoting::Fish;
  if (prog == "pwsh" || prog == "powershell") return ShellQuoting::PowerShell;
  return ShellQuoting::Posix;
}

std::string quoteTaskAs(std::string_view task, ShellQuoting q) {
  std::string out = "'";
  size_t i = 0;
  while (i < task.size()) {
    size_t len = 1;
    char32_t r = util::decodeRune(task, i, len);
    std::string_view piece = task.substr(i, len);
    i += len;
    switch (q) {
      case ShellQuoting::Posix:
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (r == '\'') out += "'\\''";
        else out += piece;
        break;
      case ShellQuoting::Fish:
        // Inside single quotes fish still reads a backslash as an escape, so it needs one too.
        if (r == '\'' || r == '\\') out += '\\';
        out += piece;
        break;
      case ShellQuoting::PowerShell:
        // PowerShell takes the typographic single quotes as quote marks too.
        if (r == '\'' || (r >= 0x2018 && r <= 0x201B)) out += piece;
        // With the copy above, a quote mark comes out doubled: it's becomes 'it''s'.
        out += piece;
        break;
    }
  }
  out += "'";
  return out;
}

std::string quoteTaskForShell(std::string_view task, std::string_view shellName) {
  return quoteTaskAs(task, shellQuotingFor(shellName));
}

}  // namespace runs
