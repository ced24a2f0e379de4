#pragma once
// The task text of an agent run: cleaned so nothing in it acts as terminal
// input, cut to size, and quoted as one argument for the shell that really
// runs in the session.
#include <string>
#include <string_view>

namespace runs {

inline constexpr size_t kTaskMaxBytes = 8192;
inline constexpr size_t kCommandMaxBytes = 1024;

// CR, LF and Tab become spaces, every other C0 control and DEL is dropped:
// a ^C or ^U typed into a shell line would end or erase the quoted argument
// and run the rest as a command.
std::string cleanTaskText(std::string_view text);
// cleanTaskText, trimmed, cut to its first kTaskMaxBytes at a character
// boundary.
std::string runTaskText(std::string_view text);

// Whether the text holds a C0 control other than tab, line feed and
// carriage return, or DEL. Text from outside that holds one is refused
// rather than typed: ^C or ESC acts on the console before any quoting does.
bool holdsConsoleControl(std::string_view text);

// How the program behind a session shell name quotes one argument.
enum class ShellQuoting { Posix, Fish, PowerShell };
ShellQuoting shellQuotingFor(std::string_view shellName);
// The task as one single-quoted argument for the session's shell.
std::string quoteTaskForShell(std::string_view task, std::string_view shellName);
std::string quoteTaskAs(std::string_view task, ShellQuoting q);

}  // namespace runs
