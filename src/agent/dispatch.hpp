#pragma once
// The entry point: the first command-line argument (the word) chooses what
// the process is. Each word has one row in the table in dispatch.cpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {
class Manager;
}

namespace agent {

// What a word's handler is given.
struct Invocation {
  std::string word;
  std::vector<std::string> argv;  // the whole command line, argv[0] included
  std::vector<std::string> args;  // the arguments after the word
  std::string listenAddr;         // "serve"/"proxy": last "--addr", else the front end address
  std::string hostAddr;           // "sessiond": last "--addr", else the durable host address
  std::string backendAddr;        // "proxy": last "--backend", else the durable host address
  // The process's session manager; null for "mcp-stdio" and "room".
  std::shared_ptr<session::Manager> manager;
};

// A handler returns the process's exit status (0 when it simply returns).
using WordHandler = int (*)(const Invocation&);

struct WordEntry {
  const char* word;
  WordHandler run;
  bool needsManager;  // false only for "mcp-stdio" and "room"
  // The handler parses its flags itself (util/flagset.hpp) and is handed
  // the "--" that ends them.
  bool ownFlags = false;
  // The word answers the same whatever its arguments (a stub of another
  // edition), so no flag of them is checked first.
  bool anyArgs = false;
};

// The 35 words in table order.
const std::vector<WordEntry>& wordTable();
const WordEntry* findWord(std::string_view word);

// What "--version" prints: the version, then what the build was made from
// (`git describe` of its tree) in parentheses when it recorded that.
std::string versionLine(std::string_view version, std::string_view describe);

// The value after the last occurrence of `flag` that has one; "" when none.
std::string lastFlagValue(const std::vector<std::string>& argv, std::string_view flag);

// The text of "hooks" with `exe` as the emitter's program (quoted for a
// shell where it needs it).
std::string hooksText(const std::string& exe);
// The program the hooks text names: $QUORVEL_AGENT_EXE when set, else this
// executable's absolute path (the sessions' PATH need not hold `agent`).
std::string hooksExecutable();

// What the entry point answers itself before any word runs, with nothing
// set up, no state touched and no connection made: help, the version, an
// unknown word, a flag the word does not define. The exit status when it
// answered; nullopt when the word `argv[1]` is to run, with `args` the
// arguments its handler gets.
std::optional<int> answerBeforeRunning(const std::vector<std::string>& argv, std::vector<std::string>& args);

// Runs the command line; returns the exit status.
int runMain(int argc, char** argv);

}  // namespace agent
