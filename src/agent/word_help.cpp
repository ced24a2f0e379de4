/*
 * Keeps the command line's help text in one constant table and answers questions about it: a
 * lookup by word, a test whether arguments ask for help, and two functions that build the printed
 * text. The full listing walks the table in row order, while a single word's usage goes through
 * the lookup first. Nothing here prints or runs a word; callers get strings, pointers or a bool
 * back. The table is the sole shared state and is not changed once built, so calls may come in any
 * order and from several threads.
 */
#include "agent/word_help.hpp"

#include <algorithm>

namespace agent {

// Returns a reference to the one table, so callers may keep pointers to its rows while the program
// runs. Row order is what the user sees in the listing, and a new word needs just a new row here.
const std::vector<WordHelp>& wordHelpTable() {
  // Built on the first call, which C++ guarantees happens once even when threads race. Each row
  // needs all three strings: a field left out would be a null pointer, and the functions below
  // read them without a check.
  static const std::vector<WordHelp> table = {
      {"help", "list every word, or print one word's usage", "usage: agent help [word]\n"},
      {"version", "print the version", "usage: agent version\n"},
      {"serve", "run the front end (HTTP, WebSocket, web page) and the LAN TLS listener",
       "usage: agent serve [--addr host:port]\n"
       "  Forwards to the durable session host, starting it when needed (QUORVEL_BETA_SESSIOND=off: in-process).\n"
       "  The LAN TLS listener serves on every interface, port 7780 (QUORVEL_BETA_LAN_OFF=1 turns it off).\n"},
      {"sessiond", "run the durable session host", "usage: agent sessiond [--addr host:port]\n"},
      {"proxy", "forward the front end's address to a session host",
       "usage: agent proxy [--addr host:port] [--backend host:port]\n"},
      {"selftest", "check the session host end to end inside this process, one line per test",
       "usage: agent selftest\n"},
      {"room", "agent-to-agent rooms (not in this edition)", "usage: agent room\n"},
      {"hooks", "print how to wire a tool's hooks to the agent's notifications", "usage: agent hooks\n"},
      {"mcp-stdio", "bridge an MCP client on standard input/output to the running agent", "usage: agent mcp-stdio\n"},
      {"hook-emit", "report a hook event (approval, done, status) of the current session",
       "usage: agent hook-emit [--type approval|done|error|status|info] [--tool T] [--arg A] [--risk R]\n"
       "                       [--summary S] [--ttl SECONDS] [--session ID] [--transcript PATH]\n"
       "  Reads the harness's hook event as JSON from standard input when it is not a terminal;\n"
       "  flags win over the event.\n"},
      {"devices", "list, revoke, trust or add paired devices",
       "usage: agent devices list|revoke <id>|trust <id>|untrust <id>|add <pubkeyB64|-> <label>\n"},
      {"zumble-bridge", "a development-edition bridge (not in this edition)", "usage: agent zumble-bridge\n"},
      {"mesh-serve", "serve the API on this host's overlay address", "usage: agent mesh-serve [authkey|-]\n"},
      {"mesh-test", "bring up a test node and create a session on another agent over the overlay",
       "usage: agent mesh-test <authkey> <agentIP>\n"},
      {"pair", "pair a phone: open a pairing window (through the coordination server)",
       "usage: agent pair [--fresh] [--broker URL] [--fleet-join TOKEN]\n"},
      {"pair-arm", "arm a pairing window with a known code", "usage: agent pair-arm <code> [ttlSeconds]\n"},
      {"pair-offline", "pair a phone on the same LAN without the internet", "usage: agent pair-offline [label]\n"},
      {"fleet-invite", "make a token with which another PC joins this PC's tenant",
       "usage: agent fleet-invite [--broker URL]\n"},
      {"org", "manage the organisation (members and roles)",
       "usage: agent org init [--label L]\n"
       "       agent org invite [--role member|admin|owner] [--label L] [--ttl-min N]\n"
       "       agent org members\n"
       "       agent org role --member <id> --role <member|admin|owner>\n"
       "       agent org remove --member <id>\n"},
      {"gemini-live", "a terminal conversation with a Gemini Live model",
       "usage: agent gemini-live [--model M] [--system TEXT] [--once PROMPT] [--timeout 60s]\n"},
      {"resume-rewrite", "turn saved sessions' run lines into their harness's resume command",
       "usage: agent resume-rewrite\n"},
      {"status", "which of this agent's servers answer, and the pairing", "usage: agent status [--json]\n"},
      {"ip", "print this agent's overlay address", "usage: agent ip\n"},
      {"doctor", "check the running agent; exits 1 when unhealthy", "usage: agent doctor [--json]\n"},
      {"diag", "the running agent's client diagnostics", "usage: agent diag [chat-latency]\n"},
      {"probe", "probe the coordination server, the relays or the providers",
       "usage: agent probe pairing|providers|relay [--json]\n"},
      {"relay-report", "the same as `agent probe relay`", "usage: agent relay-report [--json]\n"},
      {"test", "run the built-in selftest as a child and report", "usage: agent test e2e [--json]\n"},
      {"logs", "write a redacted support bundle", "usage: agent logs bundle --redact [--out path] [--json]\n"},
      {"update", "verify, stage or roll back a signed update",
       "usage: agent update verify|stage --manifest path [--json] | rollback --version version [--json]\n"},
      {"service", "install and control the systemd service that keeps the stack running",
       "usage: agent service install|uninstall|start|stop|status|logs|run\n"},
      {"key", "send a named key to a session", "usage: agent key <session-id> <key>\n"},
      {"type", "type text into a session",
       "usage: agent type <session-id> \"<text>\" [--enter] [--expect RE] [--timeout 30s]\n"
       "  Text that starts with a dash follows \"--\": agent type s1 -- \"-v\"\n"},
      {"screen", "print a session's screen", "usage: agent screen <session-id> [--tail N]\n"},
      {"expect", "wait until a session's screen matches a regular expression",
       "usage: agent expect <session-id> \"<regex>\" [--timeout 30s]\n"
       "  A pattern that starts with a dash follows \"--\".\n"},
      {"smoke", "check that Enter submits in AI sessions (types a probe into each)",
       "usage: agent smoke [session-id...] [--yes] [--only providers] [--settle 1.2s] [--no-send] [--debug]\n"
       "  Asks before typing on a terminal; without one it needs --yes or session ids.\n"},
  };
  return table;
}

// Scans the rows from the top for an exact, case-sensitive match, so "Help" or "serv" finds
// nothing and the first of two equal words would win. The result points into the table; the caller
// must not free it.
const WordHelp* findWordHelp(std::string_view word) {
  for (const auto& h : wordHelpTable())
    if (word == h.word) return &h;
  return nullptr;
}

// Looks at whole arguments from left to right, and the first "--" or help flag decides. An empty
// list gives false.
bool asksForHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // What follows "--" is the word's own text, not flags: {"s1", "--", "-h"} gives false, so "-h"
    // can be typed into a session, while {"-h", "--"} gives true.
    if (a == "--") return false;
    if (a == "--help" || a == "-h" || a == "-help") return true;
  }
  return false;
}

// Goes over the table twice: once to measure the widest word, then to write the rows with their
// summaries aligned.
std::string helpListing() {
  // Counted in bytes, which equals columns as long as the words stay plain ASCII. The longest now
  // is "resume-rewrite", giving 14.
  size_t width = 0;
  for (const auto& h : wordHelpTable()) width = std::max(width, std::string_view(h.word).size());
  std::string out = "usage: agent <word> [arguments]   (agent <word> --help prints a word's usage)\n\nwords:\n";
  for (const auto& h : wordHelpTable()) {
    std::string w = h.word;
    // Pads and never cuts, since no word is longer than the width: "ip" gets 12 spaces, and each
    // summary starts after 2 + 14 + 2 = 18 characters.
    w.resize(width, ' ');
    out += "  " + w + "  " + h.summary + "\n";
  }
  return out;
}

// Unlike the listing, puts the usage before the summary.
std::optional<std::string> wordUsage(std::string_view word) {
  const WordHelp* h = findWordHelp(word);
  // Lets the caller tell an unknown word from one with text to print.
  if (!h) return std::nullopt;
  // The usage already ends its last line, so the added line feed makes a blank line before the
  // summary: "ip" gives "usage: agent ip", an empty line, then "print this agent's overlay
  // address". The summary has no line end of its own and gets one here.
  return std::string(h->usage) + "\n" + h->summary + "\n";
}

}  // namespace agent
